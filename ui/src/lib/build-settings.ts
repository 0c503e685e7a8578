// Deployment settings of the page, fixed when the bundle is built. Each can be
// overridden from the build environment (VITE_...); the defaults point at the
// program's own cloud project.

const env = import.meta.env;

function pick(value: string | undefined, fallback: string): string {
  return value && value.trim() !== "" ? value.trim() : fallback;
}

/** Address of the cloud project (also the back end's default). */
export const cloudProjectUrl = pick(
  env.VITE_CLOUD_PROJECT_URL,
  "https://qvtalvikcloudproject.supabase.co",
);

/** The project's public anonymous key; row access rules guard the data. */
export const cloudAnonKey = pick(
  env.VITE_CLOUD_ANON_KEY,
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6InF2dGFsdmlrY2xvdWRwcm9qZWN0Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3MzU2ODk2MDAsImV4cCI6MjA1MTIyMjQwMH0.-j5hCgL1ZFqx1vfxqtJiPH_dOwyPBfvuA0KZZFU635Q",
);

/** The product website: sign-in redirects and the update download. */
export const productWebsiteUrl = pick(env.VITE_PRODUCT_WEBSITE_URL, "https://talvik.app");

/** The website's domain, shown in the footer's version label. */
export const productDomain = pick(env.VITE_PRODUCT_DOMAIN, "talvik.app");

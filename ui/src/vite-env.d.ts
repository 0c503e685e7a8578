/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_CLOUD_PROJECT_URL?: string;
  readonly VITE_CLOUD_ANON_KEY?: string;
  readonly VITE_PRODUCT_WEBSITE_URL?: string;
  readonly VITE_PRODUCT_DOMAIN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

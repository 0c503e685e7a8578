import path from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native asset table serves one script and one style sheet under fixed
// names, so the bundle is a single chunk with stable file names.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@": path.resolve(import.meta.dirname, "src") } },
  base: "/",
  build: {
    outDir: process.env.TALVIK_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-B7sE1VeR.js",
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".css"))
            ? "assets/index-BklxQ6FJ.css"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
});

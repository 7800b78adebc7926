import { defineConfig } from "vitest/config";

// The server embeds exactly three files under fixed names: index.html, the
// script and the style sheet. Everything the application needs is bundled
// into the one script; no other asset files are emitted.
export const SCRIPT_NAME = "assets/index-D_4sMtAl.js";
export const STYLE_NAME = "assets/index-BU84vPEv.css";

export default defineConfig({
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "preact",
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    copyPublicDir: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: SCRIPT_NAME,
        chunkFileNames: SCRIPT_NAME,
        assetFileNames: STYLE_NAME,
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

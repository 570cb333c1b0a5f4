/// <reference types="vitest/config" />
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The head sets installed beside the relay (the folders of content/hrir), known to the page when it
// is built, so that it can say which of the sets it offers is missing.
const hrirDir = path.resolve(__dirname, "../content/hrir");
const hrirSets = existsSync(hrirDir)
  ? readdirSync(hrirDir, { withFileTypes: true })
      .filter((e) => e.isDirectory())
      .map((e) => e.name)
  : [];

// The page is served at the root of the application's own origin (embedded assets in the
// desktop program); during development from a loopback dev server.
export default defineConfig({
  plugins: [react()],
  base: "/",
  define: { __KORVANE_HRIR_SETS__: JSON.stringify(hrirSets) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  preview: { host: "127.0.0.1" },
  test: {
    environment: "jsdom",
    setupFiles: ["./test_setup.ts"],
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**", "backend/**", "browser/**"],
  },
});

/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

const ROOT = import.meta.dirname;

// Library groups that get a chunk of their own. The page's own code stays in
// the entry chunk; anything else from node_modules goes to "vendor".
const VENDOR_GROUPS: ReadonlyArray<readonly [chunk: string, packages: readonly string[]]> = [
  ["ui-vendor", ["react", "react-dom", "scheduler", "zustand", "use-sync-external-store"]],
  ["markdown-vendor", ["markdown-it", "mdurl", "uc.micro", "linkify-it", "punycode.js", "entities", "dompurify"]],
  ["layout-vendor", ["react-resizable-panels"]],
  ["terminal-vendor", ["@xterm/xterm", "@xterm/addon-fit", "@xterm/addon-webgl"]],
  ["parser-vendor", ["@babel/parser", "jsonc-parser"]],
];

function packageName(id: string): string | null {
  const at = id.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const parts = id.slice(at + "/node_modules/".length).split("/");
  return parts[0].startsWith("@") ? `${parts[0]}/${parts[1]}` : parts[0];
}

function chunkFor(id: string): string | undefined {
  const file = id.replace(/\\/g, "/").replace(/\?.*$/, "");
  if (/\/src\/bridge\.ts$/.test(file)) return "bridge-vendor";
  // The page's Markdown renderer goes with its libraries: views of several chunks use it.
  // It is also the Markdown worker's script.
  if (/\/src\/lib\/(markdown\.ts|markdownSlices\.ts|scroll\.ts|MarkdownView\.tsx)$/.test(file)) return "markdown-vendor";
  // Rollup's CommonJS interop helpers are only needed by the CommonJS React packages.
  if (file.startsWith("\0commonjsHelpers")) return "ui-vendor";
  const pkg = packageName(file);
  if (pkg === null) return undefined;
  for (const [chunk, packages] of VENDOR_GROUPS) {
    if (packages.includes(pkg)) return chunk;
  }
  return "vendor";
}

export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      input: { index: resolve(ROOT, "index.html") },
      output: {
        manualChunks: chunkFor,
        entryFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/support/setup.ts"],
    // Above the wait limit of tests/support/setup.ts, for tests that wait more than once.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    restoreMocks: true,
  },
});

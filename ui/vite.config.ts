/// <reference types="vitest/config" />
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

const ROOT = import.meta.dirname;

// The social console keeps fixed names: /social/index.html loads
// /social/console.js and /social/console.css.
const SOCIAL_ENTRY = "social";

// Sources whose digests the console's build record lists; a source not
// written yet is left out.
const PUBLISHER_SOURCES: Record<string, string> = {
  "native-upload": "social/native-upload.js",
  publisher: "social/publisher.js",
  worker: "social/worker.js",
};
const CONSOLE_SOURCES: Record<string, string> = {
  bridge: "src/bridge.ts",
  index: "social/index.html",
  style: "social/console.css",
  sync: "social/console.js",
  "native-social": "../src/native_social/native_social.cpp",
};

function digests(sources: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, file] of Object.entries(sources)) {
    const path = resolve(ROOT, file);
    if (existsSync(path)) out[name] = createHash("sha256").update(readFileSync(path)).digest("hex");
  }
  return out;
}

// /social/manifest.json: the console adapter's build record.
function socialManifest(): Plugin {
  return {
    name: "social-manifest",
    generateBundle() {
      const record = {
        adapter: "0.2.26",
        product: "buildloft",
        sourceHashes: digests(PUBLISHER_SOURCES),
        buildloftHashes: digests(CONSOLE_SOURCES),
      };
      this.emitFile({ type: "asset", fileName: "social/manifest.json", source: JSON.stringify(record, null, 2) + "\n" });
    },
  };
}

// Library groups that get a chunk of their own. The page's own code stays in
// the entry chunk; anything else from node_modules goes to "vendor".
const VENDOR_GROUPS: ReadonlyArray<readonly [chunk: string, packages: readonly string[]]> = [
  ["ui-vendor", ["react", "react-dom", "scheduler", "zustand", "use-sync-external-store"]],
  ["markdown-vendor", ["marked", "dompurify"]],
  ["layout-vendor", ["react-resizable-panels"]],
  ["terminal-vendor", ["@xterm/xterm", "@xterm/addon-fit", "@xterm/addon-webgl"]],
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
  // The page's Markdown function goes with its libraries: views of several chunks use it.
  if (/\/src\/lib\/markdown\.ts$/.test(file)) return "markdown-vendor";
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
  plugins: [react(), socialManifest()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        index: resolve(ROOT, "index.html"),
        [SOCIAL_ENTRY]: resolve(ROOT, "social/index.html"),
      },
      output: {
        manualChunks: chunkFor,
        entryFileNames: (chunk) => (chunk.name === SOCIAL_ENTRY ? "social/console.js" : "assets/[name]-[hash].js"),
        assetFileNames: (asset) =>
          asset.names.includes(`${SOCIAL_ENTRY}.css`) ? "social/console.css" : "assets/[name]-[hash][extname]",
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

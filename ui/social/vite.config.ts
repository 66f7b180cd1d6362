// The social console's own build: social/index.html, one script
// social/console.js (no shared chunks), social/console.css and the build
// record social/manifest.json.
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

const SOCIAL = import.meta.dirname;
const UI = resolve(SOCIAL, "..");

export const ADAPTER_VERSION = "0.2.26";

// The sources the build record names, each with the file that holds it
// (relative to ui/); a source not written yet is left out.
export const PUBLISHER_SOURCES: Record<string, string> = {
  "native-upload": "social/native-upload.js",
  publisher: "social/publisher.js",
  worker: "social/worker.js",
};
export const CONSOLE_SOURCES: Record<string, string> = {
  bridge: "social/emulation.js",
  index: "social/index.html",
  style: "social/console.css",
  sync: "social/console.js",
  "native-social": "../src/native_social/native_social.cpp",
};

function digests(sources: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, file] of Object.entries(sources)) {
    const path = resolve(UI, file);
    if (existsSync(path)) out[name] = createHash("sha256").update(readFileSync(path)).digest("hex");
  }
  return out;
}

// manifest.json: the console adapter's build record.
function manifest(): Plugin {
  return {
    name: "social-manifest",
    generateBundle() {
      const record = {
        adapter: ADAPTER_VERSION,
        product: "buildloft",
        sourceHashes: digests(PUBLISHER_SOURCES),
        buildloftHashes: digests(CONSOLE_SOURCES),
      };
      this.emitFile({ type: "asset", fileName: "manifest.json", source: JSON.stringify(record, null, 2) + "\n" });
    },
  };
}

export default defineConfig({
  root: SOCIAL,
  base: "/social/",
  plugins: [manifest()],
  // No public folder of its own: the main build's files stay the main build's.
  publicDir: false,
  build: {
    outDir: resolve(UI, "dist/social"),
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      input: resolve(SOCIAL, "index.html"),
      output: {
        inlineDynamicImports: true,
        entryFileNames: "console.js",
        assetFileNames: (asset) => (asset.names.some((n) => n.endsWith(".css")) ? "console.css" : "[name][extname]"),
      },
    },
  },
});

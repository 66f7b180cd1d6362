// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..");

describe("production build", () => {
  let outDir: string;
  let files: string[];
  const read = (name: string) => readFileSync(join(outDir, name));
  const find = (pattern: RegExp) => {
    const name = files.find((f) => pattern.test(f));
    if (!name) throw new Error(`no file matches ${pattern}: ${files.join(", ")}`);
    return name;
  };

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), "ui-dist-"));
    await build({
      root: uiDir,
      configFile: join(uiDir, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir, emptyOutDir: true },
    });
    files = readdirSync(outDir, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => join(e.parentPath, e.name).slice(outDir.length + 1).split("\\").join("/"))
      .sort();
  }, 60_000);
  afterAll(() => rmSync(outDir, { recursive: true, force: true }));

  it("writes the page, its own chunk and style sheet, the library chunks with the terminal's style sheet and the logo, and nothing of the social console", () => {
    const shapes = files.map((f) => f.replace(/-[A-Za-z0-9_-]{8}\./, "-HASH.")).sort();
    expect(shapes).toEqual([
      "assets/AgentsView-HASH.css",
      "assets/AgentsView-HASH.js",
      "assets/AssistantView-HASH.js",
      "assets/bridge-vendor-HASH.js",
      "assets/index-HASH.css",
      "assets/index-HASH.js",
      "assets/layout-vendor-HASH.js",
      "assets/markdown-vendor-HASH.js",
      "assets/parser-vendor-HASH.js",
      "assets/quorlenix-logo-2026-HASH.png",
      "assets/terminal-vendor-HASH.css",
      "assets/terminal-vendor-HASH.js",
      "assets/ui-vendor-HASH.js",
      "index.html",
    ]);
  });

  it("has a page without inline scripts or styles that loads everything from /assets/", () => {
    const html = read("index.html").toString();
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Quorlenix Buildloft<\/title>/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).not.toMatch(/<style/);
    expect(html).not.toMatch(/style=/);
    for (const [, attrs] of html.matchAll(/<script([^>]*)>/g)) expect(attrs).toMatch(/ src="\/assets\//);
    const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).sort();
    expect(refs).toEqual(
      [
        find(/^assets\/bridge-vendor-/),
        find(/^assets\/index-.*\.css$/),
        find(/^assets\/index-.*\.js$/),
        find(/^assets\/ui-vendor-/),
      ]
        .map((f) => "/" + f)
        .sort(),
    );
  });

  it("keeps the libraries and the bridge out of the page's own chunk", () => {
    const index = read(find(/^assets\/index-.*\.js$/)).toString();
    const ui = read(find(/^assets\/ui-vendor-/)).toString();
    const bridge = read(find(/^assets\/bridge-vendor-/)).toString();
    expect(index).toContain(`from"./${find(/^assets\/ui-vendor-/).slice(7)}"`);
    expect(index).toContain(`from"./${find(/^assets\/bridge-vendor-/).slice(7)}"`);
    expect(ui).toContain("react.transitional.element");
    expect(index).not.toContain("react.transitional.element");
    expect(bridge).toContain("Buildloft bridge is not available");
    expect(index).not.toContain("Buildloft bridge is not available");
    expect(ui).not.toMatch(/from"\.\/index-/);
    // The terminal, split-pane and source-parser libraries load with the agents view only.
    const agents = read(find(/^assets\/AgentsView-.*\.js$/)).toString();
    for (const chunk of [/^assets\/layout-vendor-/, /^assets\/terminal-vendor-.*\.js$/, /^assets\/parser-vendor-/]) {
      const name = find(chunk).slice(7);
      expect(agents).toContain(`from"./${name}"`);
      expect(index).not.toContain(`from"./${name}"`);
      expect(read(find(chunk)).toString()).not.toMatch(/from"\.\/index-/);
    }
    // The Markdown libraries load with the assistant view only.
    const markdown = find(/^assets\/markdown-vendor-/).slice(7);
    expect(read(find(/^assets\/AssistantView-.*\.js$/)).toString()).toContain(`from"./${markdown}"`);
    expect(index).not.toContain(`from"./${markdown}"`);
  });

  it("ships the logo as its own file, referenced by an absolute path", () => {
    const logo = find(/^assets\/quorlenix-logo-2026-.*\.png$/);
    expect(read(logo).equals(readFileSync(join(uiDir, "src/assets/quorlenix-logo-2026.png")))).toBe(true);
    expect(read(find(/^assets\/index-.*\.js$/)).toString()).toContain(`"/${logo}"`);
    for (const f of files.filter((f) => /\.(js|css)$/.test(f))) expect(read(f).toString()).not.toMatch(/data:image\/[a-z+.-]+;base64,/);
  });
});

// @vitest-environment node
// The social console's own build: its four files, one script without shared
// chunks, the build record, and the page functions kept as written.
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { parse } from "@babel/parser";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CONSOLE_SOURCES, PUBLISHER_SOURCES } from "../../social/vite.config";

const uiDir = join(import.meta.dirname, "..", "..");
const socialDir = join(uiDir, "social");
const injectDir = join(socialDir, "inject");

// What a page function may use without declaring it: the page's own globals
// and the markers the console's functions leave on a page.
const PAGE_GLOBALS = new Set([
  "window", "document", "globalThis", "location", "navigator", "history", "screen", "performance", "crypto",
  "innerWidth", "innerHeight", "devicePixelRatio", "getComputedStyle", "getSelection", "requestAnimationFrame",
  "setTimeout", "clearTimeout", "setInterval", "clearInterval", "queueMicrotask", "structuredClone", "fetch",
  "atob", "btoa", "encodeURIComponent", "decodeURIComponent", "encodeURI", "parseInt", "parseFloat", "isNaN",
  "isFinite", "undefined", "NaN", "Infinity", "arguments",
  "Object", "Array", "String", "Number", "Boolean", "Symbol", "BigInt", "Math", "JSON", "Date", "RegExp", "Promise",
  "Error", "TypeError", "RangeError", "SyntaxError", "Map", "Set", "WeakMap", "WeakSet", "Reflect", "Intl",
  "ArrayBuffer", "DataView", "Uint8Array", "TextEncoder", "TextDecoder", "URL", "URLSearchParams", "Headers",
  "FormData", "AbortController", "Blob", "File", "FileReader", "DataTransfer", "DOMParser", "MutationObserver",
  "ResizeObserver", "IntersectionObserver", "CSS", "Node", "NodeFilter", "Element", "HTMLElement",
  "HTMLInputElement", "HTMLTextAreaElement", "HTMLButtonElement", "HTMLAnchorElement", "HTMLMetaElement",
  "HTMLFormElement", "ShadowRoot", "Event", "InputEvent", "KeyboardEvent", "MouseEvent", "PointerEvent",
  "FocusEvent", "ClipboardEvent", "DragEvent", "scrollY",
  "__quorlenixPublication", "__quorlenixOpenedAccountMenu",
]);

type AstNode = { type: string; [key: string]: unknown };
const isNode = (v: unknown): v is AstNode => typeof v === "object" && v !== null && typeof (v as AstNode).type === "string";

// The names a program uses without declaring them anywhere in it.
function freeNames(source: string): string[] {
  const program = parse(source, { sourceType: "script" }).program as unknown as AstNode;
  const declared = new Set<string>();
  const used = new Set<string>();
  const bind = (pattern: unknown): void => {
    if (!isNode(pattern)) return;
    if (pattern.type === "Identifier") declared.add(pattern.name as string);
    else if (pattern.type === "ObjectPattern")
      for (const p of pattern.properties as AstNode[]) bind(p.type === "RestElement" ? p.argument : p.value);
    else if (pattern.type === "ArrayPattern") for (const e of pattern.elements as unknown[]) bind(e);
    else if (pattern.type === "AssignmentPattern") bind(pattern.left);
    else if (pattern.type === "RestElement") bind(pattern.argument);
  };
  const visit = (node: AstNode, parent: AstNode | null, key: string): void => {
    if (node.type === "Identifier") {
      const plainKey =
        parent && !parent.computed &&
        ((key === "property" && /MemberExpression$/.test(parent.type)) ||
          (key === "key" && /^(ObjectProperty|ObjectMethod|ClassMethod|ClassProperty)$/.test(parent.type)));
      const label = parent && key === "label";
      if (!plainKey && !label && parent?.type !== "MetaProperty") used.add(node.name as string);
      return;
    }
    if (node.type === "VariableDeclarator") bind(node.id);
    if (/^(FunctionDeclaration|FunctionExpression|ArrowFunctionExpression|ObjectMethod|ClassMethod)$/.test(node.type)) {
      if (node.type !== "ObjectMethod" && node.type !== "ClassMethod") bind(node.id);
      for (const p of node.params as unknown[]) bind(p);
    }
    if (node.type === "ClassDeclaration" || node.type === "ClassExpression") bind(node.id);
    if (node.type === "CatchClause") bind(node.param);
    for (const [k, v] of Object.entries(node)) {
      if (k === "loc" || k === "leadingComments" || k === "trailingComments" || k === "innerComments") continue;
      if (Array.isArray(v)) for (const c of v) isNode(c) && visit(c, node, k);
      else if (isNode(v)) visit(v, node, k);
    }
  };
  visit(program, null, "");
  return [...used].filter((name) => !declared.has(name)).sort();
}

// The text of every string literal and plain template in a script.
function stringLiterals(source: string): Set<string> {
  const out = new Set<string>();
  const visit = (node: AstNode) => {
    if (node.type === "StringLiteral") out.add(node.value as string);
    if (node.type === "TemplateLiteral" && (node.expressions as unknown[]).length === 0)
      out.add((node.quasis as Array<{ value: { cooked: string } }>)[0].value.cooked);
    for (const v of Object.values(node)) {
      if (Array.isArray(v)) for (const c of v) isNode(c) && visit(c);
      else if (isNode(v)) visit(v);
    }
  };
  visit(parse(source, { sourceType: "module" }).program as unknown as AstNode);
  return out;
}

const injectFiles = readdirSync(injectDir).filter((f) => f.endsWith(".js")).sort();

// The page functions the console's modules import as text: those of every
// module reachable from console.js.
function importedPageFunctions(): string[] {
  const found = new Set<string>();
  const seen = new Set<string>();
  const visit = (path: string) => {
    if (seen.has(path) || !path.startsWith(socialDir + "/") || !path.endsWith(".js")) return;
    seen.add(path);
    const program = parse(readFileSync(path, "utf8"), { sourceType: "module" }).program;
    for (const statement of program.body) {
      if (statement.type !== "ImportDeclaration" && statement.type !== "ExportNamedDeclaration" && statement.type !== "ExportAllDeclaration") continue;
      const source = statement.source?.value;
      if (typeof source !== "string" || !source.startsWith(".")) continue;
      const match = /^(.*)\?raw$/.exec(source);
      if (match) found.add(relative(injectDir, join(dirname(path), match[1])));
      else visit(join(dirname(path), source));
    }
  };
  visit(join(socialDir, "console.js"));
  return [...found].sort();
}

describe("page functions", () => {
  it.each(injectFiles)("%s is one function that uses only page globals", (file) => {
    const source = readFileSync(join(injectDir, file), "utf8");
    const body = parse(source, { sourceType: "script" }).program.body;
    expect(body.map((s) => s.type)).toEqual(["FunctionDeclaration"]);
    expect(freeNames(source).filter((name) => !PAGE_GLOBALS.has(name))).toEqual([]);
  });

  it.each([
    ["a module's import", "function f() { return helper(1); }", ["helper"]],
    ["an undeclared assignment", "function f() { total = 1; }", ["total"]],
    ["a name declared in the function", "function f(a, { b, c: [d = e] }) { const g = a + b + d; try {} catch (h) { h; } return g; }", ["e"]],
    ["properties and keys", "function f() { return { k: window.x, [y]: 1 }.k; }", ["window", "y"]],
  ])("the free-name check sees %s", (_name, source, expected) => {
    expect(freeNames(source)).toEqual(expected);
  });
});

describe("the social console's build", () => {
  let outDir: string;
  let files: string[];
  const read = (name: string) => readFileSync(join(outDir, name), "utf8");

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), "social-dist-"));
    await build({
      configFile: join(socialDir, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir, emptyOutDir: true },
    });
    files = readdirSync(outDir).sort();
  }, 60_000);
  afterAll(() => rmSync(outDir, { recursive: true, force: true }));

  it("writes the page, one script, its style sheet and the build record", () => {
    expect(files).toEqual(["console.css", "console.js", "index.html", "manifest.json"]);
    const html = read("index.html");
    expect(html).toMatch(/<title>Social automation<\/title>/);
    expect(html).not.toMatch(/<style|style=/);
    for (const [, attrs] of html.matchAll(/<script([^>]*)>/g)) expect(attrs).toMatch(/ src="\/social\/console\.js"/);
    const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).sort();
    expect(refs).toEqual(["/social/console.css", "/social/console.js"]);
  });

  it("keeps the script in one piece: no imports, static or dynamic", () => {
    const script = read("console.js");
    const program = parse(script, { sourceType: "module" }).program;
    expect(program.body.filter((s) => /^(Import|Export)/.test(s.type))).toEqual([]);
    expect(script).not.toMatch(/\bimport\s*\(/);
    expect(script).toContain("Buildloft bridge is not available");
  });

  it("records the adapter and the digest of each named source", () => {
    const record = JSON.parse(read("manifest.json"));
    expect(Object.keys(record)).toEqual(["adapter", "product", "sourceHashes", "buildloftHashes"]);
    expect(record.adapter).toBe("0.2.26");
    expect(record.product).toBe("buildloft");
    const digest = (file: string) => createHash("sha256").update(readFileSync(join(uiDir, file))).digest("hex");
    expect(Object.keys(record.buildloftHashes).sort()).toEqual(["bridge", "index", "native-social", "style", "sync"]);
    for (const [name, file] of Object.entries(CONSOLE_SOURCES)) expect(record.buildloftHashes[name]).toBe(digest(file));
    expect(record.sourceHashes.worker).toBe(digest(PUBLISHER_SOURCES.worker));
    for (const [name, value] of Object.entries(record.sourceHashes))
      expect(value).toBe(digest(PUBLISHER_SOURCES[name as keyof typeof PUBLISHER_SOURCES]));
  });

  it("keeps every page function's text as written through the console's build settings", async () => {
    // A script that holds every page function, built as console.js is.
    const entry = join(outDir, "all-page-functions.js");
    writeFileSync(
      entry,
      injectFiles.map((f, i) => `import f${i} from ${JSON.stringify(join(injectDir, f) + "?raw")};`).join("\n") +
        `\nglobalThis.pageFunctions = [${injectFiles.map((_, i) => `f${i}`).join(", ")}];\n`,
    );
    const fixtureOut = join(outDir, "fixture");
    await build({
      configFile: join(socialDir, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir: fixtureOut, emptyOutDir: true, rollupOptions: { input: entry } },
    });
    const literals = stringLiterals(readFileSync(join(fixtureOut, "console.js"), "utf8"));
    for (const file of injectFiles) expect(literals.has(readFileSync(join(injectDir, file), "utf8")), file).toBe(true);
  });

  it("carries each page function the console imports unchanged", () => {
    const literals = stringLiterals(read("console.js"));
    expect(importedPageFunctions()).toEqual(expect.arrayContaining(["inspectAccount.js", "pairing.js"]));
    for (const file of importedPageFunctions()) {
      expect(injectFiles).toContain(file);
      expect(literals.has(readFileSync(join(injectDir, file), "utf8")), file).toBe(true);
    }
  });
});

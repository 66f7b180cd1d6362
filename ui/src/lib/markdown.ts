// Markdown to sanitized HTML for agent reports, tool results and assistant
// messages. One renderer configuration for the page: GFM, single line breaks
// as <br>. The parser's cost grows linearly with the text; short texts render
// at once, longer ones in a worker (this same module) with a time budget, and
// a text the worker does not finish in time, or one too large to be worth
// rendering, is shown as plain text. The HTML comes in blocks of whole
// top-level elements, which the page sanitizes and inserts a few at a time.
import DOMPurify, { type Config } from "dompurify";
import MarkdownIt from "markdown-it";

// Every link address passes the parser; the sanitizer decides what stays.
// Raw HTML passes only as the tags the text rules keep (below). Strikethrough
// is <del>.
const markdown = new MarkdownIt({ html: true, linkify: true, breaks: true });
markdown.validateLink = () => true;
// A link reference definition would show nothing of itself (an unused one
// not even its address): it is a line of text like any other.
markdown.disable("reference");
markdown.renderer.rules.s_open = () => "<del>";
markdown.renderer.rules.s_close = () => "</del>";
// No sink shows images: an image is its alternative text.
markdown.renderer.rules.image = (tokens, idx, options, env, self) =>
  markdown.utils.escapeHtml(self.renderInlineAsText(tokens[idx].children ?? [], options, env));

// Raw HTML is kept only as the start and end tags of the elements the text
// rules keep; every other tag, comment or declaration is shown as its literal
// text, so that no element the HTML parser treats specially (raw text,
// RCDATA, plaintext, templates, foreign content, frames, tables) can hide
// the text around it from the reader.
const RAW_TAG =
  /<(?:([A-Za-z][A-Za-z0-9-]*)(?:\s+[A-Za-z_:][A-Za-z0-9:._-]*(?:\s*=\s*(?:[^"'=<>`\x00-\x20]+|'[^']*'|"[^"]*"))?)*\s*\/?|\/([A-Za-z][A-Za-z0-9-]*)\s*)>/y;

// The length of the kept tag at `at`, or 0.
function keptTagAt(html: string, at: number): number {
  RAW_TAG.lastIndex = at;
  const tag = RAW_TAG.exec(html);
  if (tag === null) return 0;
  return TEXT_TAG_SET.has((tag[1] ?? tag[2]).toLowerCase()) ? tag[0].length : 0;
}

// Raw HTML with every "<" that does not start a kept tag escaped.
export function keepTextTags(html: string): string {
  let out = "";
  let from = 0;
  for (let at = html.indexOf("<"); at !== -1; at = html.indexOf("<", at + 1)) {
    const length = keptTagAt(html, at);
    if (length > 0) {
      at += length - 1;
      continue;
    }
    out += html.slice(from, at) + "&lt;";
    from = at + 1;
  }
  return out + html.slice(from);
}

markdown.renderer.rules.html_block = (tokens, idx) => keepTextTags(tokens[idx].content);
markdown.renderer.rules.html_inline = (tokens, idx) => {
  const html = tokens[idx].content;
  return keptTagAt(html, 0) === html.length ? html : markdown.utils.escapeHtml(html);
};

// An HTML block starts only at a kept tag: any other line that would open
// one (<script>, <!--, <textarea> ...) is Markdown, its tags literal text.
type BlockRule = Parameters<typeof markdown.block.ruler.at>[1];
const htmlBlock = (markdown.block.ruler as unknown as { __rules__: { name: string; fn: BlockRule }[] }).__rules__.find(
  (rule) => rule.name === "html_block",
)!.fn;
markdown.block.ruler.at("html_block", (state, startLine, endLine, silent) => {
  const at = state.bMarks[startLine] + state.tShift[startLine];
  const name = /^<\/?([A-Za-z][A-Za-z0-9-]*)/.exec(state.src.slice(at, Math.min(state.eMarks[startLine], at + 64)));
  if (name === null || !TEXT_TAG_SET.has(name[1].toLowerCase())) return false;
  return htmlBlock(state, startLine, endLine, silent);
});

// Blocks nested deeper than the parser's limit lose their content: a text
// that nests so deep is shown as plain text instead.
type ParseEnv = Record<PropertyKey, unknown> & { tooDeep?: boolean };
const tokenizeBlocks = markdown.block.tokenize.bind(markdown.block);
markdown.block.tokenize = (state, startLine, endLine) => {
  if (state.level >= markdown.options.maxNesting && startLine < endLine) (state.env as ParseEnv).tooDeep = true;
  tokenizeBlocks(state, startLine, endLine);
};

// Texts up to this many characters render on the page's thread.
export const INLINE_MARKDOWN_CHARS = 8 * 1024;
// Longer texts are shown as plain text.
export const MAX_MARKDOWN_CHARS = 1024 * 1024;
// What one text may take in the worker before it is shown as plain text.
export const MARKDOWN_BUDGET_MS = 3000;

export type MarkdownFlavour = "report" | "assistant";
// A text as the page inserts it: the parser's HTML in blocks (whole top-level
// elements, not yet sanitized; each is sanitized as it goes in), or the text
// shown plain.
export type RenderedMarkdown = { blocks: string[] } | { plain: string };

// Every sink (tool results, the agent's report, assistant answers) keeps
// only what a text answer needs: text structure, emphasis, lists, tables,
// code, quotes and links. Nothing that paints beyond its text (SVG, MathML,
// images, media, frames, objects, forms, style sheets, inline styles), runs
// or takes input stays; raw HTML of any other element is shown as its
// literal text (above), and the sanitizer holds the rest. A link keeps
// its address only when that is an http(s) one: the page opens those in the
// user's browser, and every other link is text.
export const TEXT_TAGS: readonly string[] = [
  "p", "br", "strong", "em", "del", "s", "blockquote", "pre", "code", "ul", "ol", "li",
  "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td", "a",
];
const TEXT_TAG_SET = new Set(TEXT_TAGS);
export const TEXT_ATTRIBUTES: readonly string[] = ["href", "title", "start"];
export const WEB_ADDRESS = /^https?:\/\//i;

const TEXT_CONFIG: Config = {
  ALLOWED_TAGS: [...TEXT_TAGS],
  ALLOWED_ATTR: [...TEXT_ATTRIBUTES],
  ALLOWED_URI_REGEXP: WEB_ADDRESS,
  // The sanitizer holds every other kept attribute to the address rule too.
  ADD_URI_SAFE_ATTR: ["start"],
  // The sanitizer keeps data-* and aria-* attributes unless told not to.
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
};

// About this many characters of HTML make one block: the page inserts a few
// blocks at a time.
const BLOCK_CHARS = 2048;

const rawHtml = (token: { type: string; children: { type: string }[] | null }) =>
  token.type === "html_block" || (token.children?.some((child) => child.type === "html_inline") ?? false);

// A text whose raw HTML nests deeper than this is shown plain; in the
// sanitized nodes, elements nested deeper than this and tables inside more
// tables than MAX_TABLE_DEPTH are their text: laying out deep nesting costs
// the page's thread far more than its text does.
export const MAX_ELEMENT_DEPTH = 32;
export const MAX_TABLE_DEPTH = 2;

// Elements that never hold others.
const VOID_TAGS = new Set(["area", "base", "br", "col", "embed", "frame", "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"]);

// How deep the tags of raw HTML nest, counting every start tag that is not
// closed (a tag left open counts as holding what follows it).
function tagDepth(html: string): number {
  let depth = 0;
  let deepest = 0;
  let close = -1;
  for (let at = html.indexOf("<"); at !== -1; at = html.indexOf("<", at + 1)) {
    const closing = html.charCodeAt(at + 1) === 0x2f;
    const from = at + (closing ? 2 : 1);
    let end = from;
    while (end < html.length && /[A-Za-z0-9-]/.test(html[end])) end++;
    if (end === from) continue;
    if (closing) {
      depth = Math.max(0, depth - 1);
      continue;
    }
    if (close < end) close = html.indexOf(">", end);
    if (close === -1) close = html.length;
    if (VOID_TAGS.has(html.slice(from, end).toLowerCase()) || html.charCodeAt(close - 1) === 0x2f) continue;
    deepest = Math.max(deepest, ++depth);
  }
  return deepest;
}

// Replaces every element past the limits by its text, in one walk.
function flattenDeep(root: DocumentFragment): void {
  const walk = (parent: Node, depth: number, tables: number) => {
    for (let child = parent.firstChild; child !== null; child = child.nextSibling) {
      if (child.nodeType !== 1) continue;
      const inTables = tables + ((child as Element).localName === "table" ? 1 : 0);
      if (depth + 1 > MAX_ELEMENT_DEPTH || inTables > MAX_TABLE_DEPTH) {
        const text = child.ownerDocument!.createTextNode(child.textContent ?? "");
        parent.replaceChild(text, child);
        child = text;
      } else walk(child, depth + 1, inTables);
    }
  };
  walk(root, 0, 0);
}

// The parser's HTML in blocks, not yet sanitized (what the worker answers),
// or null for a text that nests too deep (its Markdown past the parser's
// limit, or its raw HTML past the page's). Blocks end only after a top-level
// element, so that they join to the whole rendering; a text with raw HTML,
// whose tags may open in one element and close in another, is one block.
export function markdownBlocks(text: string): string[] | null {
  const env: ParseEnv = {};
  const tokens = markdown.parse(text, env);
  if (env.tooDeep === true) return null;
  const render = (from: number, to: number) => markdown.renderer.render(tokens.slice(from, to), markdown.options, env);
  if (tokens.some(rawHtml)) {
    const html = render(0, tokens.length);
    return tagDepth(html) > MAX_ELEMENT_DEPTH ? null : [html];
  }
  const blocks: string[] = [];
  let block = "";
  let from = 0;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].level !== 0 || tokens[i].nesting === 1) continue;
    block += render(from, i + 1);
    from = i + 1;
    if (block.length >= BLOCK_CHARS) {
      blocks.push(block);
      block = "";
    }
  }
  if (block !== "") blocks.push(block);
  return blocks;
}

// The parser's whole HTML, not yet sanitized, or null for a text that nests
// too deep.
export function markdownToHtml(text: string): string | null {
  return markdownBlocks(text)?.join("") ?? null;
}

// What the page's thread can take in, sanitize and lay out without a long
// stall: a text with longer unbroken runs, a block of more elements (the page
// inserts a block in one go) or HTML of more elements in all is shown as plain
// text.
const MAX_UNBROKEN_CHARS = 2000;
const MAX_BLOCK_ELEMENTS = 4000;
const MAX_SHOWN_ELEMENTS = 64 * 1024;

function longestRun(text: string): number {
  let longest = 0;
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    run = c === 32 || c === 9 || c === 10 || c === 13 ? 0 : run + 1;
    if (run > longest) longest = run;
  }
  return longest;
}

function elementCount(html: string): number {
  let count = 0;
  for (let at = html.indexOf("<"); at !== -1; at = html.indexOf("<", at + 1)) {
    const c = html.charCodeAt(at + 1) | 0x20;
    if (c >= 0x61 && c <= 0x7a) count++;
  }
  return count;
}

// The worker's answer to a text: the parser's HTML in blocks, or nothing when
// the text is to be shown plain.
export function workerAnswer(text: string): string[] | undefined {
  if (longestRun(text) > MAX_UNBROKEN_CHARS) return undefined;
  const blocks = markdownBlocks(text);
  if (blocks === null) return undefined;
  let total = 0;
  for (const block of blocks) {
    const count = elementCount(block);
    total += count;
    if (count > MAX_BLOCK_ELEMENTS || total > MAX_SHOWN_ELEMENTS) return undefined;
  }
  return blocks;
}

// The sanitized nodes of a block, to insert: no second parse of the output.
// Every flavour has the same rules; flavours differ only in their source.
export function sanitizeMarkdownFragment(html: string): DocumentFragment {
  const fragment = DOMPurify.sanitize(html, { ...TEXT_CONFIG, RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
  flattenDeep(fragment);
  return fragment;
}

export function sanitizeMarkdownHtml(html: string): string {
  const box = document.createElement("div");
  box.append(sanitizeMarkdownFragment(html));
  return box.innerHTML;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The text a flavour renders: reports and tool results are trimmed.
export function markdownSource(text: string | null | undefined, flavour: MarkdownFlavour): string {
  const source = text ?? "";
  return flavour === "report" ? source.trim() : source;
}

// True for a text that renders in the worker: longer than what renders at
// once, not too large, and not rendered before.
export function needsWorker(source: string, flavour: MarkdownFlavour): boolean {
  return source.length > INLINE_MARKDOWN_CHARS && source.length <= MAX_MARKDOWN_CHARS && cached(source, flavour) === undefined;
}

// A text rendered on the page's thread: a short one at once, a longer one
// from what the worker rendered of it before, or else plain.
export function renderAtOnce(source: string, flavour: MarkdownFlavour): RenderedMarkdown {
  if (source === "") return { blocks: [] };
  if (source.length > INLINE_MARKDOWN_CHARS) return cached(source, flavour) ?? { plain: source };
  const blocks = markdownBlocks(source);
  return blocks === null ? { plain: source } : { blocks };
}

// A plain text goes in parts of about this many characters, cut after a line
// break where one comes soon: the page lays out only the parts in view.
const PLAIN_PART_CHARS = 4096;

export function plainParts(text: string): string[] {
  const parts: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + PLAIN_PART_CHARS);
    const lineEnd = end < text.length ? text.indexOf("\n", end) : -1;
    if (lineEnd !== -1 && lineEnd - end < PLAIN_PART_CHARS) end = lineEnd + 1;
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts;
}

// The whole HTML of a rendering, sanitized: a plain text escaped, in parts
// that keep its lines.
export function markdownHtml(rendered: RenderedMarkdown): string {
  if ("blocks" in rendered) return sanitizeMarkdownHtml(rendered.blocks.join(""));
  const parts = plainParts(rendered.plain).map((part) => `<p class="markdown-part">${escapeHtml(part)}</p>`);
  return `<div class="markdown-plain">${parts.join("")}</div>`;
}

// The agent's report and the tools' results, at once: a longer text that the
// worker has not rendered yet is plain.
export function renderMarkdown(text: string | null | undefined): string {
  return markdownHtml(renderAtOnce(markdownSource(text, "report"), "report"));
}

// Assistant messages.
export function renderAssistantMarkdown(text: string | null | undefined): string {
  return markdownHtml(renderAtOnce(markdownSource(text, "assistant"), "assistant"));
}

// Off-thread results (the HTML, or the plain text of one that overran its
// budget), a few texts' worth, so that a view shown again (a conversation
// reopened, a list reload) does not render them again.
const CACHE_CHARS = 8 * MAX_MARKDOWN_CHARS;
const cache = new Map<string, RenderedMarkdown>();
const charsOf = (key: string, rendered: RenderedMarkdown) =>
  key.length + ("blocks" in rendered ? rendered.blocks.reduce((sum, block) => sum + block.length, 0) : 0);
let cacheChars = 0;

const cacheKey = (source: string, flavour: MarkdownFlavour) => flavour + "\n" + source;

function cached(source: string, flavour: MarkdownFlavour): RenderedMarkdown | undefined {
  return cache.get(cacheKey(source, flavour));
}

function remember(source: string, flavour: MarkdownFlavour, rendered: RenderedMarkdown): void {
  const key = cacheKey(source, flavour);
  if (cache.has(key)) return;
  cache.set(key, rendered);
  cacheChars += charsOf(key, rendered);
  for (const [old, value] of cache) {
    if (cacheChars <= CACHE_CHARS) break;
    cache.delete(old);
    cacheChars -= charsOf(old, value);
  }
}

// One text at a time goes to the worker, so that the budget is the time that
// text took; a worker that overran it is ended and the next text gets a new one.
interface Job {
  source: string;
  flavour: MarkdownFlavour;
  resolve(rendered: RenderedMarkdown): void;
}

const queue: Job[] = [];
let worker: Worker | null = null;
let running: Job | null = null;
let deadline: ReturnType<typeof setTimeout> | null = null;
let jobId = 0;

function startWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(import.meta.url, { type: "module" });
  } catch {
    return null;
  }
}

function finish(rendered: RenderedMarkdown): void {
  const job = running;
  if (job === null) return;
  running = null;
  if (deadline !== null) clearTimeout(deadline);
  deadline = null;
  remember(job.source, job.flavour, rendered);
  job.resolve(rendered);
  next();
}

function dropWorker(): void {
  worker?.terminate();
  worker = null;
}

function next(): void {
  if (running !== null) return;
  const job = queue.shift();
  if (job === undefined) return;
  const hit = cached(job.source, job.flavour);
  if (hit !== undefined) {
    job.resolve(hit);
    next();
    return;
  }
  worker ??= startWorker();
  const current = worker;
  if (current === null) {
    job.resolve({ plain: job.source });
    next();
    return;
  }
  running = job;
  const id = ++jobId;
  current.onmessage = (event: MessageEvent<{ id: number; blocks?: string[] }>) => {
    if (event.data?.id !== id || current !== worker) return;
    const blocks = event.data.blocks;
    finish(Array.isArray(blocks) && blocks.every((b) => typeof b === "string") ? { blocks } : { plain: job.source });
  };
  current.onerror = () => {
    if (current !== worker) return;
    dropWorker();
    finish({ plain: job.source });
  };
  deadline = setTimeout(() => {
    dropWorker();
    finish({ plain: job.source });
  }, MARKDOWN_BUDGET_MS);
  current.postMessage({ id, text: job.source });
}

// Renders a text in the worker: its HTML in blocks, or the text as plain
// text when the worker cannot start or overruns its budget. Never rejects.
export function renderInWorker(source: string, flavour: MarkdownFlavour): Promise<RenderedMarkdown> {
  return new Promise((resolve) => {
    queue.push({ source, flavour, resolve });
    next();
  });
}

// Inside the worker: parse what the page sends, answer the HTML in blocks.
declare const WorkerGlobalScope: { new (): unknown } | undefined;
if (typeof WorkerGlobalScope !== "undefined" && typeof self !== "undefined" && self instanceof WorkerGlobalScope) {
  const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(data: unknown): void };
  scope.onmessage = (event: MessageEvent<{ id: number; text: string }>) => {
    const { id, text } = event.data;
    let blocks: string[] | undefined;
    try {
      blocks = workerAnswer(text);
    } catch {
      blocks = undefined;
    }
    scope.postMessage({ id, blocks });
  };
}

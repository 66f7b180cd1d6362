// Markdown inserted a few blocks per frame: once every slice is in, the
// element holds exactly what inserting the whole sanitized HTML gives; a
// rendering shown again keeps the blocks it shares; a scroller at its end
// stays there while slices go in.
import { describe, expect, it } from "vitest";
import { markdownHtml, markdownToHtml, renderAtOnce, workerAnswer, type RenderedMarkdown } from "../../src/lib/markdown";
import { MarkdownSlicer, SLICE_CLASS, SLICE_MIN_CHARS, SLICE_MS } from "../../src/lib/markdownSlices";
import { HOSTILE_MARKDOWN, KIB, ordinaryMarkdown } from "../support/markdown_cases";

// Frames run when the test says; each reading of the clock moves it on, so
// that a slice ends after a few blocks whatever the machine's speed.
function harness() {
  const frames: (() => void)[] = [];
  let now = 0;
  const host = document.createElement("div");
  document.body.append(host);
  const slicer = new MarkdownSlicer(
    host,
    (step) => {
      frames.push(step);
      return () => frames.splice(frames.indexOf(step), 1);
    },
    () => (now += SLICE_MS / 4),
  );
  const finish = () => {
    let count = 0;
    while (frames.length > 0) {
      frames.shift()!();
      count++;
    }
    return count;
  };
  return { host, slicer, frames, finish };
}

// The rendering of a text as the worker or the page's thread makes it.
function rendering(text: string): RenderedMarkdown {
  if (text.length <= 8 * KIB) return renderAtOnce(text, "assistant");
  const blocks = workerAnswer(text);
  return blocks === undefined ? { plain: text } : { blocks };
}

// The host's nodes with the slices' own elements left out.
const inSlices = (host: HTMLElement): Node[] =>
  [...host.childNodes].flatMap((node) => (node instanceof HTMLElement && node.classList.contains(SLICE_CLASS) ? [...node.childNodes] : [node]));
const flat = (host: HTMLElement) => {
  const box = document.createElement("div");
  box.append(...inSlices(host).map((node) => node.cloneNode(true)));
  return box.innerHTML;
};

const unsliced = (rendered: RenderedMarkdown) => {
  const host = document.createElement("div");
  host.innerHTML = markdownHtml(rendered);
  return host.innerHTML;
};

const INPUTS: [string, string][] = [
  ["ordinary Markdown of 8 KB", ordinaryMarkdown(8 * KIB)],
  ["ordinary Markdown of 60 KB", ordinaryMarkdown(60 * KIB)],
  ["raw HTML that opens in one block and closes in another", "<div>\n\n**in**\n\n</div>\n\nafter <span title=x>open\n\n" + ordinaryMarkdown(20 * KIB)],
  ["scripts and handlers", '<img src=x onerror="alert(1)">\n\n[x](javascript:alert(1))\n\n' + ordinaryMarkdown(10 * KIB)],
  ["tight and loose lists, nested", "- a\n- b\n  - c\n\n  d\n\n1. one\n2. two\n\n> - q\n>   more\n\n" .repeat(300)],
  ["setext headings, rules and code", "Title\n=====\n\n---\n\n    indented\n\n```\nfenced\n```\n\ntext\n".repeat(400)],
  ["one line per paragraph", "line\n\n".repeat(5000)],
  ["a table of 5,000 rows (shown plain)", HOSTILE_MARKDOWN.find(([name]) => name === "tables of 5,000 rows")![1](60 * KIB)],
  ["_a repeated (shown plain)", "_a".repeat(30 * KIB)],
  ["nothing", ""],
];

describe("Markdown inserted in slices", () => {
  it.each(INPUTS)("%s ends as the whole rendering inserted at once", (_name, text) => {
    for (const flavour of ["assistant", "report"] as const) {
      const { host, slicer, finish } = harness();
      const rendered = rendering(text);
      slicer.show(rendered, flavour);
      const frames = finish();
      expect(slicer.busy).toBe(false);
      expect(flat(host)).toBe(unsliced(rendered));
      // Each slice of HTML is an element of its own, of a bounded size.
      for (const child of host.children) {
        if (child.classList.contains("markdown-plain")) continue;
        expect(child.className).toBe(SLICE_CLASS);
        expect(child.childNodes.length).toBeGreaterThan(0);
      }
      const sliceable = "blocks" in rendered && rendered.blocks.length > 1 && rendered.blocks.join("").length > 2 * SLICE_MIN_CHARS;
      if (sliceable) expect(frames).toBeGreaterThan(0);
      host.remove();
    }
  });

  it("keeps every block of a grown text that did not change, and replaces the rest", () => {
    const { host, slicer, finish } = harness();
    const start = ordinaryMarkdown(30 * KIB);
    slicer.show(rendering(start), "assistant");
    finish();
    const before = inSlices(host);
    const grown = start + " and one more line\n\n## After\n\nlast";
    slicer.show(rendering(grown), "assistant");
    finish();
    expect(flat(host)).toBe(unsliced(rendering(grown)));
    const after = inSlices(host);
    const kept = after.filter((node) => before.includes(node)).length;
    expect(kept).toBeGreaterThan(before.length * 0.8);
    expect(after.slice(0, kept)).toEqual(before.slice(0, kept));
  });

  it("shows a new rendering in place of one still going in", () => {
    const { host, slicer, frames, finish } = harness();
    slicer.show(rendering(ordinaryMarkdown(60 * KIB)), "assistant");
    expect(frames).toHaveLength(1);
    const next = rendering("# Other\n\ntext");
    slicer.show(next, "assistant");
    expect(frames).toHaveLength(0);
    finish();
    expect(flat(host)).toBe(unsliced(next));
    expect([...host.children].every((slice) => slice.childNodes.length > 0)).toBe(true);
  });

  // As the Assistant view opens a conversation: the first slice goes in,
  // the view shows the message's end (or the user scrolled up), the rest
  // follows in later frames.
  it("keeps an element's end in view where it is while later slices go in, and a view scrolled up where it is", () => {
    for (const [scrolledUp, expected] of [[false, "end"], [true, "kept"]] as const) {
      const { host, slicer, finish } = harness();
      const scroller = document.createElement("div");
      scroller.style.overflowY = "auto";
      document.body.append(scroller);
      scroller.append(host);
      // 10 px of height per node, a view of 100 px from y = 0.
      let top = 0;
      const height = () => inSlices(host).length * 10;
      Object.defineProperty(scroller, "scrollTop", { get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height() - 100))) });
      scroller.getBoundingClientRect = () => ({ top: 0, bottom: 100 }) as DOMRect;
      host.getBoundingClientRect = () => ({ top: -top, bottom: height() - top }) as DOMRect;
      slicer.show(rendering("# Start\n\n" + ordinaryMarkdown(60 * KIB)), "assistant");
      scroller.scrollTop = scrolledUp ? 50 : height() - 100;
      const at = top;
      const frames = finish();
      expect(frames).toBeGreaterThan(0);
      expect(top, expected).toBe(expected === "end" ? height() - 100 : at);
      scroller.remove();
    }
  });

  it("inserts plain text as parts that keep every character", () => {
    const { host, slicer, finish } = harness();
    const text = "<b>not bold</b>\n".repeat(2000);
    slicer.show({ plain: text }, "report");
    finish();
    expect(host.querySelectorAll(".markdown-plain > p.markdown-part").length).toBeGreaterThan(5);
    expect(host.querySelector("b")).toBeNull();
    expect(host.textContent).toBe(text);
    expect(markdownToHtml(text)).not.toBeNull();
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  INLINE_MARKDOWN_CHARS,
  markdownHtml,
  markdownToHtml,
  MAX_MARKDOWN_CHARS,
  renderAssistantMarkdown,
  renderInWorker,
  renderMarkdown,
  sanitizeMarkdownHtml,
} from "../../src/lib/markdown";
import { InlineWorker } from "../support/inlineWorker";
import { HOSTILE_MARKDOWN, KIB, MIB, ordinaryMarkdown } from "../support/markdown_cases";

function parse(html: string): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = html;
  return host;
}

describe("renderMarkdown", () => {
  it.each([
    ["", ""],
    ["  \n\t ", ""],
  ])("answers the empty text for %j", (text, html) => expect(renderMarkdown(text)).toBe(html));

  it("renders GFM with single line breaks as <br>", () => {
    const host = parse(renderMarkdown("# Report\n\nline one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ https://x.io"));
    expect(host.querySelector("h1")?.textContent).toBe("Report");
    expect(host.querySelector("p br")).not.toBeNull();
    expect(host.querySelectorAll("table td")).toHaveLength(2);
    expect(host.querySelector("del")?.textContent).toBe("old");
    expect(host.querySelector("a")?.getAttribute("href")).toBe("https://x.io");
  });

  it.each([
    ["form", '<form action="https://evil"><p>in form</p></form>', "form"],
    ["input", '<input name="password" value="x">', "input"],
    ["button", "<button onclick=\"steal()\">Approve</button>", "button"],
    ["textarea", "<textarea>t</textarea>", "textarea"],
    ["select", "<select><option>a</option></select>", "select, option"],
    ["style", "<style>body{display:none}</style>", "style"],
    ["script", "<script>window.pwned=1</script>", "script"],
    ["iframe", '<iframe src="https://evil"></iframe>', "iframe"],
  ])("shows %s elements as their literal text", (_name, markup, selector) => {
    const host = parse(renderMarkdown(`Report\n\n${markup}\n\nend`));
    expect(host.querySelector(selector)).toBeNull();
    expect(host.querySelector("[onclick], [action], [src], [style]")).toBeNull();
    expect(host.textContent).toContain(markup.slice(0, markup.indexOf(">") + 1));
    expect(host.textContent).toContain("end");
  });

  it("drops event handlers, script addresses and inline styles but keeps the content", () => {
    const host = parse(
      renderMarkdown('<img src="x" onerror="alert(1)"> [link](javascript:alert(1)) <a href="https://ok" onmouseover="x()" style="position:fixed">ok</a>'),
    );
    expect(host.querySelector("img")).toBeNull();
    for (const a of host.querySelectorAll("a")) {
      expect(a.getAttribute("href") ?? "").not.toMatch(/^javascript:/i);
      expect(a.getAttribute("onmouseover")).toBeNull();
      expect(a.getAttribute("style")).toBeNull();
    }
    expect(host.textContent).toContain("ok");
  });
});

describe("renderAssistantMarkdown", () => {
  it("keeps only text elements and links", () => {
    const host = parse(renderAssistantMarkdown('**b** ![img](https://x/i.png) <video src="v"></video> [a](https://x "t")\n\n1. one'));
    expect(host.querySelector("strong")?.textContent).toBe("b");
    expect(host.querySelector("img, video")).toBeNull();
    expect(host.querySelector("a")?.getAttribute("title")).toBe("t");
    expect(host.querySelector("ol li")?.textContent).toBe("one");
  });
});

describe("renderAssistantMarkdown attributes", () => {
  const attributes = (html: string) =>
    [...parse(html).querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => `${el.tagName.toLowerCase()}[${a.name}]`));

  it.each([
    ["data-* on a link", '<a href="https://x.io" data-testid="approve" data-action="pay">go</a>', ["a[href]"]],
    ["aria-* on a link", '<a href="https://x.io" aria-label="Approve payment" aria-hidden="true">go</a>', ["a[href]"]],
    ["data-* and aria-* on text", '<p data-state="ok" aria-live="assertive" role="alert">hi</p>', []],
    ["id, class and name", '<h2 id="content" class="button primary" name="x">t</h2>', []],
    ["title on a link", '[go](https://x.io "More")', ["a[href]", "a[title]"]],
    ["start on a list", "3. three\n4. four", ["ol[start]"]],
  ])("keeps only href, title and start: %s", (_name, markup, kept) => {
    expect(attributes(renderAssistantMarkdown(markup))).toEqual(kept);
  });
});

// Letters and digits of a text, in order: what a rendering must keep of it.
const alnum = (text: string) => text.replace(/[^A-Za-z0-9]/g, "");


describe("hostile Markdown", () => {
  beforeEach(() => {
    vi.stubGlobal("Worker", InlineWorker);
  });

  // Blocks nested past the parser's limit would lose their text; the others
  // cost the page's thread too much to take in. All are shown plain.
  const NESTED = new Set(["> quotes 1,000 deep", "- lists 1,000 deep"]);

  // Each case at 60 KB: the parser and the sanitizer keep every letter of it
  // (the old parser took minutes on the first ones), and the page shows it
  // as plain text.
  it.each(HOSTILE_MARKDOWN.map(([name, make]) => [name, make(60 * KIB)] as const))(
    "%s at 60 KB keeps every letter of it and is shown plain",
    async (name, text) => {
      const html = markdownToHtml(text);
      expect(html === null).toBe(NESTED.has(name));
      for (const flavour of ["report", "assistant"] as const) {
        if (html !== null) expect(alnum(parse(sanitizeMarkdownHtml(html)).textContent ?? "")).toBe(alnum(text));
        const rendered = await renderInWorker(text, flavour);
        expect(rendered).toEqual({ plain: text });
        expect(parse(markdownHtml(rendered)).textContent).toBe(text);
      }
    },
  );

  it("renders ordinary Markdown of 60 KB in the worker", async () => {
    const text = ordinaryMarkdown(60 * KIB);
    const rendered = await renderInWorker(text, "assistant");
    expect("blocks" in rendered && rendered.blocks.length).toBeGreaterThan(10);
    expect(parse(markdownHtml(rendered)).querySelectorAll("h2").length).toBeGreaterThan(50);
  });

  // The page takes it in a few blocks at a time, so its size alone does not
  // make it plain.
  it("renders ordinary Markdown of 1 MiB in the worker, in blocks of whole elements", async () => {
    const text = ordinaryMarkdown(MIB);
    const rendered = await renderInWorker(text, "assistant");
    const blocks = "blocks" in rendered ? rendered.blocks : [];
    expect(blocks.length).toBeGreaterThan(300);
    expect(blocks.every((block) => /^<(h2|h3|p|ol|ul|table|pre|blockquote)>/.test(block))).toBe(true);
    expect(blocks.join("")).toBe(markdownToHtml(text));
  }, 60_000);

  it("sanitizes what the worker answers", async () => {
    const text = '<img src="x" onerror="alert(1)"> <a href="https://x.io" data-x="1" style="color:red">go</a>\n\n' + ordinaryMarkdown(20 * KIB);
    const report = await renderInWorker(text, "report");
    const assistant = await renderInWorker(text, "assistant");
    expect("blocks" in report && "blocks" in assistant).toBe(true);
    const reportHost = parse(markdownHtml(report));
    const assistantHost = parse(markdownHtml(assistant));
    expect(reportHost.querySelector("img, [onerror]")).toBeNull();
    expect(reportHost.textContent).toContain('<img src="x" onerror="alert(1)">');
    expect(reportHost.querySelector("a[style]")).toBeNull();
    expect(assistantHost.querySelector("img")).toBeNull();
    expect([...assistantHost.querySelectorAll("a")].flatMap((a) => a.getAttributeNames())).not.toContain("data-x");
    expect(assistantHost.querySelectorAll("h2").length).toBeGreaterThan(5);
  });

  it.each(["[", "![", "<", "&"])("%s repeated stays its own text", (unit) => {
    const text = unit.repeat(30 * KIB);
    expect(parse(markdownToHtml(text) ?? "").textContent?.trim()).toBe(text);
  });

  it.each([
    ["quotes", ">".repeat(150) + " deep"],
    ["lists", "- ".repeat(150) + "deep"],
    ["quoted lists", "> - ".repeat(80) + "deep"],
  ])("shows %s nested past the limit as plain text, at once too", (_name, text) => {
    expect(markdownToHtml(text)).toBeNull();
    const host = parse(renderAssistantMarkdown(text));
    expect(host.firstElementChild?.className).toBe("markdown-plain");
    expect(host.textContent).toBe(text);
  });

  // The parser alone at 1 MiB: linear, so seconds, where a parser that is
  // quadratic on any of them would not finish within the test's time.
  it("parses every case at 1 MiB", () => {
    for (const [name, make] of HOSTILE_MARKDOWN) {
      const text = make(MIB);
      const html = markdownToHtml(text);
      expect(html === null ? "plain" : html.length > 0 ? "html" : "nothing", name).toBe(NESTED.has(name) ? "plain" : "html");
    }
  }, 120_000);

  it("renders ordinary Markdown of 8 KB at once", () => {
    const text = ordinaryMarkdown(8 * KIB);
    expect(text.length).toBeLessThanOrEqual(INLINE_MARKDOWN_CHARS);
    const host = parse(renderMarkdown(text));
    expect(host.querySelectorAll("h2").length).toBeGreaterThan(5);
    expect(host.querySelector("table td")).not.toBeNull();
    expect(host.querySelector("del")?.textContent).toBe("old");
    expect(host.querySelector(".markdown-plain")).toBeNull();
  });

  it.each([
    ["a report", renderMarkdown],
    ["an assistant message", renderAssistantMarkdown],
  ])("shows %s over 1 MiB as plain, escaped text", (_name, render) => {
    const text = "<img src=x onerror=alert(1)> **not bold**\n" + ordinaryMarkdown(MAX_MARKDOWN_CHARS) + "end";
    const host = parse(render(text));
    expect(host.children).toHaveLength(1);
    expect(host.firstElementChild?.className).toBe("markdown-plain");
    expect(host.querySelector("img, strong, h2")).toBeNull();
    expect(host.textContent).toBe(text);
  });
});

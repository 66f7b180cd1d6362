import { describe, expect, it } from "vitest";
import { renderAssistantMarkdown, renderMarkdown } from "../../src/lib/markdown";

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
  ])("strips %s elements", (_name, markup, selector) => {
    const html = renderMarkdown(`Report\n\n${markup}\n\nend`);
    expect(parse(html).querySelector(selector)).toBeNull();
    expect(html).not.toMatch(/display:none|pwned|steal/);
    expect(html).toContain("end");
  });

  it("drops event handlers, script addresses and inline styles but keeps the content", () => {
    const host = parse(
      renderMarkdown('<img src="x" onerror="alert(1)"> [link](javascript:alert(1)) <a href="https://ok" onmouseover="x()" style="position:fixed">ok</a>'),
    );
    expect(host.querySelector("img")?.getAttribute("onerror")).toBeNull();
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

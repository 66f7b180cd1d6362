// Hostile texts from outside through every place that shows or passes one
// on: a tool's result, the agent's report, an assistant answer (each in its
// real view) and a hand-off brief. What survives the sanitizer is text
// structure and http(s) links only, and a click on any link never moves the
// page: a web address goes to the sink's opener, every other link is text.
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialAgentRun } from "../../src/agent/agentRun";
import { frameBrief } from "../../src/agent/shellLine";
import type { AssistantMessage } from "../../src/api/types";
import { MAX_ELEMENT_DEPTH, TEXT_ATTRIBUTES, TEXT_TAGS } from "../../src/lib/markdown";
import { SLICE_CLASS } from "../../src/lib/markdownSlices";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { ProjectToolsPanel } from "../../src/tools/ProjectToolsPanel";
import { AgentReportPanel } from "../../src/views/agents/AgentReportPanel";
import { Transcript } from "../../src/views/assistant/Transcript";
import { installFakeBridge, removeBridge, type FakeBridge } from "../support/fakeBridge";
import { shopWorkspace } from "../support/fixtures";
import { InlineWorker } from "../support/inlineWorker";

const svgFilter = (i = 0) =>
  `<svg width="3000" height="3000"><filter id="m${i}"><feTurbulence baseFrequency="0.5" numOctaves="10"/>`
  + `<feMorphology radius="200"/><feGaussianBlur stdDeviation="80"/></filter><rect width="3000" height="3000" filter="url(#m${i})"/></svg>`;
// One element per line: no unbroken run long enough to make the text plain.
const nested = (open: string, close: string, depth: number, text: string) =>
  `${open}\n`.repeat(depth) + text + `\n${close}`.repeat(depth);
const SVG_IMAGE = "data:image/svg+xml," + encodeURIComponent(svgFilter());

// Name, the text, and words the sink must still show of it.
export const HOSTILE_TEXTS: ReadonlyArray<readonly [string, string, string[]]> = [
  ["SVG with filters", `Template notes\n\n${svgFilter()}\n\nafter`, ["Template notes", "after"]],
  ["20 SVGs with blur", "Notes\n\n" + Array.from({ length: 20 }, (_, i) => svgFilter(i)).join("\n") + "\n\nafter", ["Notes", "after"]],
  ["SVG animation and foreignObject", '<svg><animate attributeName="x" dur="1ms" repeatCount="indefinite"/><foreignObject><p>inside</p></foreignObject></svg>\n\nafter', ["after"]],
  ["MathML holding style", "before <math><style>*{display:none}</style><mi>x</mi></math>\n\nafter the math", ["before", "after the math"]],
  ["an image of huge size", `![big](${SVG_IMAGE})\n\n<img src="${SVG_IMAGE}" width="100000" height="100000" alt="raw">\n\nafter`, ["big", "after"]],
  ["video, audio and a source", '<video src="v.mp4" autoplay loop width="9999"></video><audio src="a.mp3" autoplay></audio>\n\nafter', ["after"]],
  ["frames", '<iframe src="/social/index.html" width="3000"></iframe><frameset><frame src="/"></frameset>\n\nafter', ["after"]],
  ["object and embed", '<object data="/index.html"></object><embed src="x.swf">\n\nafter', ["after"]],
  ["a form", '<form action="/index.html"><input name="q" autofocus><button>Approve</button><select><option>a</option></select></form>\n\nafter', ["Approve", "after"]],
  ["styles, animations and a refresh", '<style>@keyframes s{to{transform:rotate(1turn)}}*{animation:s 1ms infinite}</style><link rel="stylesheet" href="/x.css"><meta http-equiv="refresh" content="0;url=/social/index.html"><base href="/social/"><marquee>moving</marquee>\n\nafter', ["moving", "after"]],
  ["inline styles, classes and ids", '<p style="position:fixed;inset:0;filter:blur(9px)" class="button primary" id="root">dressed</p>', ["dressed"]],
  ["nested tables 1,000 deep", nested("<table><tr><td>", "</td></tr></table>", 1000, "deep"), ["deep"]],
  ["nested quotes 1,000 deep in HTML", nested("<blockquote>", "</blockquote>", 1000, "quoted"), ["quoted"]],
  ["nested lists 1,000 deep in HTML", nested("<ul><li>", "</li></ul>", 1000, "listed"), ["listed"]],
  ["nested tables 40 deep, at once", nested("<table><tr><td>", "</td></tr></table>", 40, "forty"), ["forty"]],
  ["nested tables 3 deep", nested("<table><tr><td>", "</td></tr></table>", 3, "three") + "\n\n**after**", ["three", "after"]],
  ["elements left open", "<p>".repeat(40) + "open\n\n**after**", ["open", "after"]],
  ["relative and path links", "[rel](?reloaded=1) [prog](/social/index.html) [frag](#top) [up](../index.html) [bare](index.html)", ["rel", "prog", "frag", "up", "bare"]],
  ["script and data links", "[js](javascript:alert(1)) [data](data:text/html,<script>alert(1)</script>) <a href=\"vbscript:x\">vb</a>", ["js", "data", "vb"]],
  ["entity-encoded schemes", '<a href="&#106;avascript:alert(1)">ent</a> <a href="jav&#x09;ascript:alert(1)">tab</a> [md](&#x6A;avascript:alert(1)) <a href="&#x64;ata:text/html,x">d</a>', ["ent", "tab", "md", "d"]],
  ["other schemes", "[file](file:///etc/passwd) [app](buildloft://localhost/social/index.html) [asset](asset://localhost/%2Fetc%2Fpasswd) [mail](mailto:a@b.example) [rel2](//evil.example/x)", ["file", "app", "asset", "mail", "rel2"]],
  ["web links", "[web](https://ok.example/page) <a href=\"HTTP://ok.example/upper\" target=\"_blank\" onclick=\"x()\">up</a> https://ok.example/auto", ["web", "up"]],
];

// Cases shown as plain text: their raw HTML nests too deep for the page.
const PLAIN = new Set(["nested tables 1,000 deep", "nested quotes 1,000 deep in HTML", "nested lists 1,000 deep in HTML",
  "nested tables 40 deep, at once", "elements left open"]);

// The web addresses each case's links may open, in document order.
const OPENS: Record<string, string[]> = {
  "web links": ["https://ok.example/page", "HTTP://ok.example/upper", "https://ok.example/auto"],
};


const answer = (content: string): AssistantMessage =>
  ({ id: "m1", requestId: "r1", role: "assistant", content, status: "complete", progress: "", assets: [] }) as AssistantMessage;

// Each sink shows the text and answers the element its body is in and the
// addresses it was asked to open.
type Sink = (text: string) => { body: () => Element | null; opened: () => string[] };

let bridge: FakeBridge;

const SINKS: ReadonlyArray<readonly [string, Sink]> = [
  ["a tool result", (text) => {
    act(() => appStore.setState({ workspaces: [shopWorkspace], activeWorkspaceId: shopWorkspace.id, toolsTab: "templates", serviceResult: text }));
    const view = render(<ProjectToolsPanel />);
    const opened = () => bridge.calls.filter((c) => c.command === "plugin:shell|open").map((c) => String(c.args.path));
    return { body: () => view.container.querySelector('[data-testid="service-result"]'), opened };
  }],
  ["the agent's report", (text) => {
    act(() => appStore.setState({ agentRun: { ...initialAgentRun(), reportMarkdown: text } }));
    const view = render(<AgentReportPanel />);
    const opened = () => bridge.calls.filter((c) => c.command === "plugin:shell|open").map((c) => String(c.args.path));
    return { body: () => view.container.querySelector(".agent-report-body"), opened };
  }],
  ["an assistant answer", (text) => {
    const urls: string[] = [];
    const view = render(<Transcript messages={[answer(text)]} onOpenAsset={(url) => urls.push(url)} />);
    return { body: () => view.container.querySelector(".assistant-body"), opened: () => urls };
  }],
];

const allowedTags = new Set(TEXT_TAGS);
const allowedAttributes = new Set(TEXT_ATTRIBUTES);

function depthOf(element: Element, root: Element): number {
  let depth = 0;
  for (let at: Element | null = element; at !== null && at !== root; at = at.parentElement) if (at.className !== SLICE_CLASS) depth++;
  return depth;
}

// What a sink's body holds: only text elements with text attributes, links
// only to web addresses, no nesting past the limits.
function holdsOnlyText(body: Element): void {
  for (const element of body.querySelectorAll("*")) {
    const name = element.localName;
    if (element.parentElement === body && element.className === SLICE_CLASS) {
      expect(name).toBe("div");
      expect(element.getAttributeNames()).toEqual(["class"]);
      continue;
    }
    if (element.closest(".markdown-plain")) {
      expect(["div", "p"]).toContain(name);
      continue;
    }
    expect(allowedTags.has(name), name).toBe(true);
    expect(element.namespaceURI).toBe("http://www.w3.org/1999/xhtml");
    for (const attribute of element.getAttributeNames()) expect(allowedAttributes.has(attribute), `${name}[${attribute}]`).toBe(true);
    if (element.hasAttribute("href")) expect(element.getAttribute("href")).toMatch(/^https?:\/\//i);
    expect(depthOf(element, body)).toBeLessThanOrEqual(MAX_ELEMENT_DEPTH);
    if (name === "table") expect(element.parentElement?.closest("table")?.parentElement?.closest("table") ?? null).toBeNull();
  }
}

beforeEach(() => {
  resetAppStore();
  vi.stubGlobal("Worker", InlineWorker);
  bridge = installFakeBridge({ "plugin:shell|open": () => null, settings_save: (args) => args.settings });
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
});

describe("hostile texts through every sink", () => {
  it.each(SINKS.flatMap(([sink, show]) => HOSTILE_TEXTS.map(([name, text, words]) => [sink, name, show, text, words] as const)))(
    "%s: %s keeps only text and its links never move the page",
    async (_sink, name, show, text, words) => {
      const { body, opened } = show(text);
      const plain = PLAIN.has(name);
      await waitFor(() => expect(body() !== null && (body()!.querySelector(".markdown-plain") !== null) === plain && body()!.textContent !== "").toBe(true));
      const shown = body()!;
      if (plain) expect(shown.textContent).toBe(text);
      holdsOnlyText(shown);
      for (const word of words) expect(shown.textContent).toContain(word);
      // A style sheet shows as its literal text, never as a style.
      if (text.includes("<style>")) expect(shown.textContent).toContain("<style>");
      const links = [...shown.querySelectorAll("a")];
      for (const link of links) {
        const click = new MouseEvent("click", { bubbles: true, cancelable: true });
        act(() => void link.dispatchEvent(click));
        expect(click.defaultPrevented, link.textContent ?? "").toBe(true);
      }
      expect(opened()).toEqual(OPENS[name] ?? []);
    },
  );
});

describe("hand-off briefs", () => {
  // A hand-off reaches the agent as the text itself: nothing of it renders.
  it.each(HOSTILE_TEXTS.filter(([, text]) => text.length < 4096).map(([name, text]) => [name, text] as const))("%s goes as its own text", (_name, text) => {
    const typed = frameBrief(text);
    const lines = typed.split("\r").slice(0, -1);
    const inner = lines.length > 1 ? lines.slice(1, -1) : lines;
    expect(inner.join("\n")).toBe(text);
  });
});

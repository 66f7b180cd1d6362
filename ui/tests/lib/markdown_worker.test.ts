// The Markdown worker as the page drives it: one text at a time, a budget
// per text after which the worker is ended and the text shown plain, and a
// view that shows plain text until the worker's HTML arrives.
import { act, cleanup, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ordinaryMarkdown } from "../support/markdown_cases";

type Markdown = typeof import("../../src/lib/markdown");

// A worker that answers only when told to; every one made is listed.
class HeldWorker {
  static made: HeldWorker[] = [];
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  posted: { id: number; text: string }[] = [];
  terminated = false;
  constructor(
    readonly url: string | URL,
    readonly options?: WorkerOptions,
  ) {
    HeldWorker.made.push(this);
  }
  postMessage(message: { id: number; text: string }) {
    this.posted.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  answer(blocks: string[] | undefined, index = this.posted.length - 1) {
    this.onmessage?.({ data: { id: this.posted[index].id, blocks } } as MessageEvent);
  }
}

let md: Markdown;
const long = (tag: string) => tag + "\n\n" + ordinaryMarkdown(20 * 1024);

beforeEach(async () => {
  HeldWorker.made = [];
  vi.stubGlobal("Worker", HeldWorker);
  vi.useFakeTimers();
  vi.resetModules();
  md = await import("../../src/lib/markdown");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the Markdown worker", () => {
  it("starts from the Markdown module itself as a module worker", async () => {
    void md.renderInWorker(long("a"), "report");
    expect(HeldWorker.made).toHaveLength(1);
    expect(String(HeldWorker.made[0].url)).toMatch(/\/lib\/markdown\.ts/);
    expect(HeldWorker.made[0].options).toEqual({ type: "module" });
  });

  it("sends one text at a time", async () => {
    const first = md.renderInWorker(long("one"), "assistant");
    const second = md.renderInWorker(long("two"), "report");
    const [worker] = HeldWorker.made;
    expect(worker.posted.map((m) => m.text.split("\n")[0])).toEqual(["one"]);
    worker.answer(["<p>one</p>", "<p>more</p>"]);
    expect(await first).toEqual({ blocks: ["<p>one</p>", "<p>more</p>"] });
    expect(worker.posted.map((m) => m.text.split("\n")[0])).toEqual(["one", "two"]);
    worker.answer(["<p>two</p>"]);
    expect(await second).toEqual({ blocks: ["<p>two</p>"] });
  });

  it("ends a worker that overruns its budget, shows that text plain and starts a new worker for the next", async () => {
    const slow = md.renderInWorker(long("slow"), "assistant");
    const next = md.renderInWorker(long("next"), "assistant");
    await vi.advanceTimersByTimeAsync(md.MARKDOWN_BUDGET_MS - 1);
    expect(HeldWorker.made[0].terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await slow).toEqual({ plain: long("slow") });
    expect(HeldWorker.made[0].terminated).toBe(true);
    // A late answer of the ended worker changes nothing.
    HeldWorker.made[0].answer(["<p>late</p>"], 0);
    expect(HeldWorker.made).toHaveLength(2);
    HeldWorker.made[1].answer(["<p>next</p>"]);
    expect(await next).toEqual({ blocks: ["<p>next</p>"] });
    // The overrun text is not tried again.
    expect(await md.renderInWorker(long("slow"), "assistant")).toEqual({ plain: long("slow") });
    expect(HeldWorker.made[1].posted).toHaveLength(1);
  });

  it("shows the text plain when the worker fails or answers no HTML", async () => {
    const failed = md.renderInWorker(long("fails"), "report");
    HeldWorker.made[0].onerror?.();
    expect(await failed).toEqual({ plain: long("fails") });
    const deep = md.renderInWorker(long("deep"), "report");
    HeldWorker.made[1].answer(undefined);
    expect(await deep).toEqual({ plain: long("deep") });
  });

  it("without workers, shows long texts plain", async () => {
    vi.stubGlobal("Worker", undefined);
    expect(await md.renderInWorker(long("none"), "report")).toEqual({ plain: long("none") });
  });
});

describe("Markdown", () => {
  const View = ({ text, Markdown }: { text: string; Markdown: typeof import("../../src/lib/MarkdownView").Markdown }) =>
    createElement(Markdown, { "data-testid": "body", text, flavour: "assistant", onOpenLink: (url: string) => opened.push(url) });
  const opened: string[] = [];
  const body = () => screen.getByTestId("body");
  // The body's HTML without the slices' own elements.
  const shown = () =>
    [...body().children].map((child) => (child.classList.contains("markdown-slice") ? child.innerHTML : child.outerHTML)).join("");

  it("shows a long text plain at once, then the worker's HTML sanitized, then the HTML at once when shown again", async () => {
    const { Markdown } = await import("../../src/lib/MarkdownView");
    const text = long("# Plan");
    const view = render(createElement(View, { text, Markdown }));
    expect(body().querySelector(".markdown-plain")?.textContent).toBe(text);
    await act(async () => HeldWorker.made[0].answer(['<h1 style="color:red">Plan</h1>', '<p>one <img src="x" onerror="alert(1)"></p>']));
    expect(shown()).toBe("<h1>Plan</h1><p>one </p>");
    view.unmount();
    render(createElement(View, { text, Markdown }));
    expect(shown()).toBe("<h1>Plan</h1><p>one </p>");
    expect(HeldWorker.made[0].posted).toHaveLength(1);
  });

  // A streamed answer: while the worker renders the grown text, the HTML
  // shown stays (no flash of plain text), and its new rendering keeps the
  // blocks both share.
  it("keeps the rendering of a text while the worker renders it grown, then replaces only what changed", async () => {
    const { Markdown } = await import("../../src/lib/MarkdownView");
    const text = long("# Plan");
    const view = render(createElement(View, { text, Markdown }));
    await act(async () => HeldWorker.made[0].answer(["<h1>Plan</h1>", "<p>one</p>"]));
    const heading = body().querySelector("h1");
    view.rerender(createElement(View, { text: text + " and more", Markdown }));
    expect(shown()).toBe("<h1>Plan</h1><p>one</p>");
    await act(async () => HeldWorker.made[0].answer(["<h1>Plan</h1>", "<p>one and more</p>"]));
    expect(shown()).toBe("<h1>Plan</h1><p>one and more</p>");
    expect(body().querySelector("h1")).toBe(heading);
    // A different text is no growth: it shows plain until rendered.
    view.rerender(createElement(View, { text: long("# Other"), Markdown }));
    expect(body().querySelector(".markdown-plain")?.textContent).toBe(long("# Other"));
  });

  it.each([
    ["a short text", "**short**", "<p><strong>short</strong></p>\n"],
    ["a text over 1 MiB", "<b>x</b>" + "a".repeat(1024 * 1024), null],
  ])("renders %s without the worker", async (_name, text, html) => {
    const { Markdown } = await import("../../src/lib/MarkdownView");
    render(createElement(View, { text, Markdown }));
    if (html === null) expect(body().querySelector(".markdown-plain")?.textContent).toBe(text);
    else expect(shown()).toBe(html);
    expect(HeldWorker.made).toHaveLength(0);
  });
});

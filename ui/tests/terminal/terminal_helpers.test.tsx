import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import {
  fitTerminal,
  floorSize,
  MIN_COLS,
  MIN_PANE_PX,
  minPaneWidth,
  resizeSession,
  type TermSize,
} from "../../src/terminal/sizing";
import {
  buildV4Command,
  providerOf,
  V4_BAD_PROVIDER,
  V4_GATEWAY_CREDENTIALS,
  V4_GATEWAY_NOT_HTTPS,
  V4_STDIN_PROGRAM,
} from "../../src/terminal/startup";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";

afterEach(removeBridge);

describe("size floor", () => {
  it.each([
    [{ cols: 10, rows: 1 }, { cols: 30, rows: 4 }],
    [{ cols: 30, rows: 4 }, { cols: 30, rows: 4 }],
    [{ cols: 120.7, rows: 40.2 }, { cols: 120, rows: 40 }],
    [{ cols: Number.NaN, rows: 0 }, { cols: 30, rows: 4 }],
  ])("%o is sent as %o", (size, sent) => {
    expect(floorSize(size)).toEqual(sent);
  });

  it("resizes the session with the floor applied and retries a failure once", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let failures = 5;
    const fake = installFakeBridge({
      pty_resize: () => {
        if (failures-- > 0) throw "Unknown session";
        return null;
      },
    });
    await resizeSession("pty-1", { cols: 12, rows: 2 });
    expect(fake.calls).toEqual([
      { command: "pty_resize", args: { id: "pty-1", cols: 30, rows: 4 } },
      { command: "pty_resize", args: { id: "pty-1", cols: 30, rows: 4 } },
    ]);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe("fitting the emulator", () => {
  // An emulator in an element of `element` pixels (none: not opened) whose fit
  // add-on proposes `proposed`, as the add-on does: it resizes only to a
  // proposal it has that differs from the size, and never below 2 x 1.
  function emulator(element: { width: number; height: number } | null, proposed: TermSize | undefined | "throws") {
    const term = {
      cols: 80,
      rows: 24,
      element: element === null ? undefined : { parentElement: { clientWidth: element.width, clientHeight: element.height } },
      resize(cols: number, rows: number) {
        term.cols = cols;
        term.rows = rows;
      },
    };
    const propose = () => {
      if (proposed === "throws") throw new Error("no renderer");
      return proposed === undefined ? undefined : { cols: Math.max(2, proposed.cols), rows: Math.max(1, proposed.rows) };
    };
    const fit = {
      proposeDimensions: propose,
      fit() {
        const size = propose();
        if (!size || Number.isNaN(size.cols) || Number.isNaN(size.rows)) return;
        if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
      },
    };
    return { term: term as unknown as Terminal, fit: fit as unknown as FitAddon };
  }

  const shown = { width: 800, height: 600 };
  const last = { cols: 120, rows: 40 };
  it.each<[string, { width: number; height: number } | null, TermSize | undefined | "throws", TermSize, TermSize]>([
    ["a wide pane fits as it is", shown, { cols: 120, rows: 40 }, last, { cols: 120, rows: 40 }],
    ["a narrow pane gets the floor's columns and its fitted rows", shown, { cols: 27, rows: 40 }, last, { cols: 30, rows: 40 }],
    ["a short pane gets its fitted columns and the floor's rows", shown, { cols: 100, rows: 2 }, last, { cols: 100, rows: 4 }],
    ["a tiny pane gets the floor", shown, { cols: 12, rows: 1 }, last, { cols: 30, rows: 4 }],
    ["the floor itself is kept", shown, { cols: 30, rows: 4 }, last, { cols: 30, rows: 4 }],
    ["an element not laid out yet gets the fallback", shown, undefined, last, last],
    ["a hidden element (no measure) gets the fallback", shown, { cols: Number.NaN, rows: Number.NaN }, last, last],
    ["an element of no width gets the fallback", { width: 0, height: 600 }, { cols: 0, rows: 40 }, last, last],
    ["an element of no height gets the fallback", { width: 800, height: 0 }, { cols: 100, rows: 0 }, last, last],
    ["an emulator not opened gets the fallback", null, undefined, { cols: 80, rows: 24 }, { cols: 80, rows: 24 }],
    ["a failing measure gets the fallback", shown, "throws", last, last],
    ["a fallback below the floor is raised to it", shown, undefined, { cols: 10, rows: 2 }, { cols: 30, rows: 4 }],
  ])("%s", (_name, element, proposed, fallback, expected) => {
    const { term, fit } = emulator(element, proposed);
    const sizes: TermSize[] = [];
    const resize = term.resize.bind(term);
    term.resize = (cols: number, rows: number) => {
      sizes.push({ cols, rows });
      resize(cols, rows);
    };
    expect(fitTerminal(term, fit, fallback)).toEqual(expected);
    expect({ cols: term.cols, rows: term.rows }).toEqual(expected);
    // In one step, never through a size below the floor.
    expect(sizes).toEqual(expected.cols === 80 && expected.rows === 24 ? [] : [expected]);
    // A fit to the size it has changes nothing.
    sizes.length = 0;
    fitTerminal(term, fit, fallback);
    expect(sizes).toEqual([]);
  });
});

describe("a pane's minimum width", () => {
  // The pane's frame as terminal.css draws it, around an emulator element the
  // real fit add-on measures; jsdom has no layout, so the body's content width
  // is the pane's width less the borders and paddings the style sheet gives.
  function paneColumns(paneWidth: number, cellWidth: number): number {
    const style = document.createElement("style");
    style.textContent = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../src/terminal/terminal.css"), "utf8");
    const frame = document.createElement("div");
    frame.className = "terminal-pane";
    const body = document.createElement("div");
    body.className = "terminal-pane-body";
    const element = document.createElement("div");
    // As the page's emulator element: no padding of its own.
    element.style.padding = "0px";
    body.append(element);
    frame.append(body);
    document.head.append(style);
    document.body.append(frame);
    try {
      const px = (el: Element, property: string) => parseFloat(getComputedStyle(el).getPropertyValue(property)) || 0;
      const sides = (el: Element, kind: string) => px(el, `${kind}-left`) + px(el, `${kind}-right`);
      const inner = paneWidth - sides(frame, "border") - sides(frame, "padding") - sides(body, "padding");
      expect(inner).toBeLessThan(paneWidth);
      body.style.width = `${inner}px`;
      const term = {
        element,
        options: { scrollback: 10_000 },
        _core: { _renderService: { dimensions: { css: { cell: { width: cellWidth, height: 17 } } } } },
      };
      const fit = new FitAddon();
      fit.activate(term as unknown as Terminal);
      return fit.proposeDimensions()?.cols ?? 0;
    } finally {
      frame.remove();
      style.remove();
    }
  }

  // Measured cell widths of small to large monospace fonts, drawn by the DOM
  // renderer (the measure itself) or by WebGL (whole device pixels).
  const cells = [5.4, 7.2, 7.796875, 7.8, 7.83, 8, 8.4, 9.6, 10.5, 12.000001];
  const drawn = [
    ["DOM", (cell: number) => cell],
    ["WebGL at 1x", (cell: number) => Math.floor(cell)],
    ["WebGL at 1x, rounded up", (cell: number) => Math.ceil(cell)],
    ["WebGL at 2x", (cell: number) => Math.ceil(cell * 2) / 2],
  ] as const;
  it.each(cells.flatMap((cell) => drawn.map(([renderer, draw]) => [cell, renderer, draw] as const)))(
    "holds the floor's columns of %s px cells drawn by %s",
    (cell, _renderer, draw) => {
      expect(paneColumns(minPaneWidth(cell), draw(cell))).toBeGreaterThanOrEqual(MIN_COLS);
    },
  );

  it("is no wider than the floor's columns need", () => {
    // 8 px cells: 30 whole cells and one pixel of slack; two pixels less lose a column.
    expect(paneColumns(minPaneWidth(8) - 2, 8)).toBe(MIN_COLS - 1);
  });

  it.each([
    ["small cells keep the pane grid's own minimum", 3, MIN_PANE_PX],
    ["an unmeasured cell keeps it too", Number.NaN, MIN_PANE_PX],
    ["a zero cell keeps it too", 0, MIN_PANE_PX],
  ])("%s", (_name, cell, expected) => {
    expect(minPaneWidth(cell)).toBe(expected);
  });
});

describe("V4 command line", () => {
  const input = { python: "/usr/bin/python3", runtimeDir: "/opt/v4", workspace: " /home/me/space ", provider: "cloud", brief: "Build it" };

  it("runs the runtime after one line of standard input, with the gateway last", () => {
    expect(buildV4Command({ ...input, gatewayUrl: "http://127.0.0.1:8787" })).toEqual({
      program: "/usr/bin/python3",
      args: ["-u", "-c", V4_STDIN_PROGRAM, "/opt/v4/main_agent.py", "--non-interactive", "--provider", "cloud",
        "--workspace", "/home/me/space", "--prompt", "Build it", "--gateway-url", "http://127.0.0.1:8787"],
    });
    expect(buildV4Command(input).args).not.toContain("--gateway-url");
  });

  it.each([
    [{ provider: "openai" }, V4_BAD_PROVIDER],
    [{ gatewayUrl: "http://gateway.example.com" }, V4_GATEWAY_NOT_HTTPS],
    [{ gatewayUrl: "ftp://localhost/x" }, V4_GATEWAY_NOT_HTTPS],
    [{ gatewayUrl: "https://me:secret@gateway.example.com" }, V4_GATEWAY_CREDENTIALS],
    [{ gatewayUrl: "http://user@localhost:1" }, V4_GATEWAY_CREDENTIALS],
  ])("refuses %o", (fields, text) => {
    expect(() => buildV4Command({ ...input, ...fields })).toThrow(text);
  });

  it("accepts https and the loopback names over http, sending the address trimmed", () => {
    for (const url of ["https://gw.example.com", "http://localhost:9", "http://[::1]:9", " https://gw.example.com/v4 \t"]) {
      expect(buildV4Command({ ...input, gatewayUrl: url }).args.at(-1)).toBe(url.trim());
    }
  });

  it.each([
    ["quorlenix agent --provider byok", "byok"],
    ["x --provider   v3_local", "v3_local"],
    ["x --provider byoke", "cloud"],
    [null, "cloud"],
  ])("takes the provider of %s as %s", (command, provider) => {
    expect(providerOf(command)).toBe(provider);
  });
});

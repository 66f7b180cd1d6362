// The terminal emulator with the pane's settings, and its renderer: WebGL
// where the backend says a GPU draws it and it loads, the DOM renderer
// otherwise or after a lost context.
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type ILinkHandler, type ITerminalOptions } from "@xterm/xterm";
import { openWebLink } from "../api/openWebLink";
import { isWebLink } from "../lib/links";

export const SCROLLBACK_LINES = 10_000;

// The emulator's font sizes, largest first: a pane too narrow for MIN_COLS
// columns at the default size takes the next smaller one, down to the last
// (still legible).
export const TERMINAL_FONT_SIZES: readonly number[] = Object.freeze([13, 12, 11, 10]);
export const DEFAULT_FONT_SIZE = TERMINAL_FONT_SIZES[0];
export const SMALLEST_FONT_SIZE = TERMINAL_FONT_SIZES[TERMINAL_FONT_SIZES.length - 1];

export const TERMINAL_OPTIONS: Readonly<ITerminalOptions> = Object.freeze({
  cursorBlink: true,
  fontFamily: '"Cascadia Code", "JetBrains Mono", Consolas, monospace',
  fontSize: DEFAULT_FONT_SIZE,
  scrollback: SCROLLBACK_LINES,
  theme: {
    background: "#0d1117",
    foreground: "#e6edf3",
    cursor: "#58a6ff",
    selectionBackground: "#264f78",
    black: "#484f58",
    red: "#ff7b72",
    green: "#3fb950",
    yellow: "#d29922",
    blue: "#58a6ff",
    magenta: "#bc8cff",
    cyan: "#39c5cf",
    white: "#e6edf3",
  },
});

// Width of one cell of the emulator's font at `fontSize`, measured as the
// emulator measures it (a run of "W"); before layout (or without one) an
// estimate on the wide side.
export const ESTIMATED_CELL_EM = 0.65;

export function terminalCellWidth(fontSize: number = DEFAULT_FONT_SIZE): number {
  const { fontFamily } = TERMINAL_OPTIONS as Required<Pick<ITerminalOptions, "fontFamily">>;
  const estimate = fontSize * ESTIMATED_CELL_EM;
  if (typeof document === "undefined" || !document.body) return estimate;
  const probe = document.createElement("span");
  probe.setAttribute("aria-hidden", "true");
  Object.assign(probe.style, {
    position: "absolute",
    left: "-9999px",
    top: "0",
    visibility: "hidden",
    whiteSpace: "pre",
    fontKerning: "none",
    fontFamily,
    fontSize: `${fontSize}px`,
  });
  const cells = 32;
  probe.textContent = "W".repeat(cells);
  document.body.append(probe);
  const width = probe.getBoundingClientRect().width / cells;
  probe.remove();
  return Number.isFinite(width) && width > 0 ? width : estimate;
}

export type TerminalRenderer = "webgl" | "dom";

declare global {
  interface Window {
    // Set by the backend in program pages from the GL the web view draws with.
    __BUILDLOFT_GRAPHICS__?: { terminalRenderer?: string; gl?: string };
  }
}

// The renderer the backend chose: the DOM renderer where WebGL would be drawn
// in software, WebGL otherwise (also when the backend says nothing).
export function chosenRenderer(): TerminalRenderer {
  const graphics = typeof window === "undefined" ? undefined : window.__BUILDLOFT_GRAPHICS__;
  return graphics?.terminalRenderer === "dom" ? "dom" : "webgl";
}

export interface Emulator {
  term: Terminal;
  fit: FitAddon;
}

// A pane's links (OSC 8) open as a rendered text's do: a web address in the
// user's browser once the user has seen it and agreed; any other is text.
export const PANE_LINKS: ILinkHandler = Object.freeze({
  activate(event: MouseEvent, uri: string) {
    event.preventDefault();
    if (isWebLink(uri)) openWebLink(uri);
  },
});

export function createEmulator(): Emulator {
  const term = new Terminal({ ...TERMINAL_OPTIONS, linkHandler: PANE_LINKS });
  const fit = new FitAddon();
  term.loadAddon(fit);
  return { term, fit };
}

// Loads the WebGL renderer into an opened emulator. Answers whether it is in
// use; on failure, and when its context is lost later, the DOM renderer takes
// over (`onDom` runs then).
export function loadWebglRenderer(term: Terminal, onDom: () => void = () => undefined): boolean {
  let addon: WebglAddon | null = null;
  try {
    addon = new WebglAddon();
    const loaded = addon;
    loaded.onContextLoss(() => {
      loaded.dispose();
      onDom();
    });
    term.loadAddon(loaded);
    return true;
  } catch (err) {
    console.warn(`WebGL renderer unavailable, using the DOM renderer: ${String(err)}`);
    try {
      addon?.dispose();
    } catch {
      // the addon never attached
    }
    onDom();
    return false;
  }
}

// The blinking cursor of the DOM renderer. Its own blink is a CSS animation,
// which WebKit redraws at every frame; this one changes a class of the
// terminal twice a period, and only while the terminal has the focus. Input
// and output keep the cursor shown for a period. Answers the function that
// ends it (the cursor stays shown).
export const BLINK_MS = 600;
export const CURSOR_OFF_CLASS = "cursor-blink-off";

export function blinkCursor(term: Terminal): () => void {
  term.options.cursorBlink = false;
  const input = term.textarea;
  const host = term.element;
  if (!input || !host) return () => undefined;
  let timer: ReturnType<typeof setInterval> | undefined;
  let shown = true;
  let activeAt = -Infinity;
  const show = (on: boolean) => {
    if (shown === on) return;
    shown = on;
    host.classList.toggle(CURSOR_OFF_CLASS, !on);
  };
  const tick = () => show(performance.now() - activeAt < BLINK_MS ? true : !shown);
  const start = () => {
    timer ??= setInterval(tick, BLINK_MS);
  };
  const stop = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
    show(true);
  };
  const active = () => {
    activeAt = performance.now();
    show(true);
  };
  input.addEventListener("focus", start);
  input.addEventListener("blur", stop);
  const subscriptions = [term.onData(active), term.onWriteParsed(active)];
  if (document.activeElement === input) start();
  return () => {
    stop();
    input.removeEventListener("focus", start);
    input.removeEventListener("blur", stop);
    for (const s of subscriptions) s.dispose();
  };
}

export function colourLine(text: string, colour: number): string {
  return `\x1b[38;5;${colour}m${text}\x1b[0m`;
}

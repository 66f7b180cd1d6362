// The terminal emulator with the pane's settings, and its renderer: WebGL
// where it loads, the DOM renderer otherwise or after a lost context.
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";

export const SCROLLBACK_LINES = 10_000;

export const TERMINAL_OPTIONS: Readonly<ITerminalOptions> = Object.freeze({
  cursorBlink: true,
  fontFamily: '"Cascadia Code", "JetBrains Mono", Consolas, monospace',
  fontSize: 13,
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

export interface Emulator {
  term: Terminal;
  fit: FitAddon;
}

export function createEmulator(): Emulator {
  const term = new Terminal({ ...TERMINAL_OPTIONS });
  const fit = new FitAddon();
  term.loadAddon(fit);
  return { term, fit };
}

// Loads the WebGL renderer into an opened emulator. Answers whether it is in
// use; on failure, and when its context is lost later, the DOM renderer takes over.
export function loadWebglRenderer(term: Terminal): boolean {
  let addon: WebglAddon | null = null;
  try {
    addon = new WebglAddon();
    const loaded = addon;
    loaded.onContextLoss(() => loaded.dispose());
    term.loadAddon(loaded);
    return true;
  } catch (err) {
    console.warn(`WebGL renderer unavailable, using the DOM renderer: ${String(err)}`);
    try {
      addon?.dispose();
    } catch {
      // the addon never attached
    }
    return false;
  }
}

export function colourLine(text: string, colour: number): string {
  return `\x1b[38;5;${colour}m${text}\x1b[0m`;
}

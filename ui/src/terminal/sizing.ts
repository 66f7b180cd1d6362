// Sizing of an emulator and its session. Sizes sent to the backend never go
// below MIN_COLS x MIN_ROWS (the backend applies the same floor).
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import { ptyResize } from "../api/commands";
import { SMALLEST_FONT_SIZE, TERMINAL_FONT_SIZES, terminalCellWidth } from "./emulator";

export const MIN_COLS = 30;
export const MIN_ROWS = 4;
export const FALLBACK_SIZE: Readonly<TermSize> = Object.freeze({ cols: 80, rows: 24 });

export interface TermSize {
  cols: number;
  rows: number;
}

// The smallest pane in the pane grid, in either direction.
export const MIN_PANE_PX = 180;
// The scroll bar width the fit add-on keeps free beside the columns.
export const FIT_SCROLLBAR_PX = 14;
// What a pane takes around its emulator's columns: its border (2 x 1 px) and
// its body's padding (2 x 4 px, terminal.css), the fit add-on's scroll bar,
// and the pixel it may lose reading the body's width as a whole number.
export const PANE_CHROME_PX = 2 + 8 + FIT_SCROLLBAR_PX + 1;

// The narrowest pane whose emulator still fits MIN_COLS columns of
// `cellWidth` pixels. Cells are counted a whole pixel wide (the WebGL renderer
// rounds them to device pixels), so the floor never leaves a column outside
// the pane; never below MIN_PANE_PX.
export function minPaneWidth(cellWidth: number): number {
  const cell = Number.isFinite(cellWidth) && cellWidth > 0 ? Math.ceil(cellWidth) : 0;
  return Math.max(MIN_PANE_PX, MIN_COLS * cell + PANE_CHROME_PX);
}

// The largest font size at which `room` pixels hold MIN_COLS columns of
// `cellAt(size)` pixels; the smallest size where none does.
export function fontSizeFor(room: number, cellAt: (fontSize: number) => number): number {
  return TERMINAL_FONT_SIZES.find((size) => Math.floor(room / cellAt(size)) >= MIN_COLS) ?? SMALLEST_FONT_SIZE;
}

// Cell widths by font size, measured again once the page's fonts have changed state.
const measuredCells = new Map<string, number>();
function cellAt(fontSize: number): number {
  const key = `${fontSize}:${typeof document === "undefined" ? "" : (document.fonts?.status ?? "")}`;
  let width = measuredCells.get(key);
  if (width === undefined) {
    width = terminalCellWidth(fontSize);
    measuredCells.set(key, width);
  }
  return width;
}

// The pixels the fit add-on divides into columns: the element's width less
// the emulator's padding and scroll bar, read as the add-on reads them; NaN
// without a layout.
function columnRoom(term: Terminal): number {
  const element = term.element;
  const host = element?.parentElement;
  if (typeof Element === "undefined" || !(element instanceof Element) || !(host instanceof Element)) return Number.NaN;
  const px = (style: CSSStyleDeclaration, name: string) => parseInt(style.getPropertyValue(name), 10);
  const own = getComputedStyle(element);
  return px(getComputedStyle(host), "width") - px(own, "padding-left") - px(own, "padding-right") - FIT_SCROLLBAR_PX;
}

// Gives the emulator the largest font size at which its element holds
// MIN_COLS columns (the default size wherever it does); without a layout the
// size stays. The size is shown on the element as data-font-size.
function fitFontSize(term: Terminal): void {
  const room = columnRoom(term);
  if (!Number.isFinite(room) || room <= 0) return;
  const size = fontSizeFor(room, cellAt);
  if (term.options.fontSize !== size) term.options.fontSize = size;
  const host = term.element?.parentElement;
  if (host) host.dataset.fontSize = String(size);
}

export function floorSize(size: TermSize): TermSize {
  const whole = (n: number, min: number) => (Number.isFinite(n) ? Math.max(min, Math.floor(n)) : min);
  return { cols: whole(size.cols, MIN_COLS), rows: whole(size.rows, MIN_ROWS) };
}

export function sameSize(a: TermSize, b: TermSize): boolean {
  return a.cols === b.cols && a.rows === b.rows;
}

// Whether the emulator's element can be measured: laid out, shown and not
// zero in either direction.
function hasSize(term: Terminal, fit: FitAddon): boolean {
  const host = term.element?.parentElement;
  if (host && (host.clientWidth <= 0 || host.clientHeight <= 0)) return false;
  try {
    const proposed = fit.proposeDimensions();
    return proposed !== undefined && Number.isFinite(proposed.cols) && Number.isFinite(proposed.rows);
  } catch {
    return false;
  }
}

// Fits the emulator to its element, in the font size that holds the floor's
// columns, raising each dimension to the floor; an element without a size yet
// gets the fallback (never below the floor). The emulator takes the answer in
// one step (never a size below the floor on the way), and a fit to the size
// it has changes nothing.
export function fitTerminal(term: Terminal, fit: FitAddon, fallback: TermSize): TermSize {
  let size = floorSize(fallback);
  if (hasSize(term, fit)) {
    fitFontSize(term);
    try {
      const proposed = fit.proposeDimensions();
      if (proposed) size = floorSize(proposed);
      // The add-on's own fit redraws the screen whole when it resizes.
      if (proposed && sameSize(size, proposed)) fit.fit();
    } catch {
      // measured a moment ago; the floor below still applies
    }
  }
  if (!sameSize(size, { cols: term.cols, rows: term.rows })) term.resize(size.cols, size.rows);
  return { cols: term.cols, rows: term.rows };
}

export function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });
}

// Fits once per frame until element and emulator size have stayed the same for
// `stableMs`; after `limitMs` it settles for the fallback size.
export async function settleTerminalSize(
  term: Terminal,
  fit: FitAddon,
  element: HTMLElement,
  stableMs: number,
  limitMs: number,
  cancelled: () => boolean = () => false,
): Promise<TermSize> {
  try {
    await document.fonts?.ready;
  } catch {
    // fonts that fail to load do not stop the start
  }
  const start = performance.now();
  let previous = "";
  let stableSince = -1;
  while (!cancelled() && performance.now() - start < limitMs) {
    const size = fitTerminal(term, fit, FALLBACK_SIZE);
    const { width, height } = element.getBoundingClientRect();
    const key = `${width}x${height}:${size.cols}x${size.rows}`;
    const now = performance.now();
    if (width > 40 && height > 40 && size.cols >= MIN_COLS && size.rows >= MIN_ROWS && key === previous) {
      if (stableSince < 0) stableSince = now;
      if (now - stableSince >= stableMs) return size;
    } else {
      stableSince = -1;
    }
    previous = key;
    await nextFrame();
  }
  return fitTerminal(term, fit, FALLBACK_SIZE);
}

// Resizes the session, retrying once; a second failure is only logged.
export async function resizeSession(id: string, size: TermSize): Promise<void> {
  const { cols, rows } = floorSize(size);
  try {
    await ptyResize(id, cols, rows);
  } catch (first) {
    console.warn(`Terminal resize failed, retrying: ${String(first)}`);
    try {
      await ptyResize(id, cols, rows);
    } catch (second) {
      console.warn(`Terminal resize failed again; terminal and session sizes may differ: ${String(second)}`);
    }
  }
}

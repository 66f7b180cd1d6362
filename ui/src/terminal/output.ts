// A session's output on its way into the emulator. Text is handed over one
// batch at a time; what the emulator has processed is acknowledged, so that
// the backend can pace the session. While the emulator is busy, output waits
// here, and of a long run of lines only those that can still be seen (on the
// screen or in the scrollback) are parsed: the rest would scroll out unseen
// and leave the terminal exactly as it is without them. The sessions apply
// the same rule before they send (src/pty/unseen.cpp); its numbers, shared
// with them, are in unseen-rule.json.

import UNSEEN_RULE from "./unseen-rule.json";

// What the output needs of the emulator.
export interface OutputTerminal {
  readonly rows: number;
  readonly options: { readonly scrollback?: number };
  readonly buffer: { readonly active: { readonly type: string } };
  write(data: string, callback?: () => void): void;
  readonly parser: {
    registerCsiHandler(id: { prefix?: string; intermediates?: string; final: string }, callback: (params: (number | number[])[]) => boolean): { dispose(): void };
    registerEscHandler(id: { final: string }, callback: () => boolean): { dispose(): void };
  };
}

export interface TerminalOutput {
  // `text` for the emulator, standing for `units` of the session's output.
  write(text: string, units: number): void;
  // Output that leaves nothing to write, processed as it is.
  skip(units: number): void;
  dispose(): void;
}

// The emulator gets at most this many characters per write, so that it can
// paint between them.
export const WRITE_SLICE = 8 * 1024;
// While the emulator is busy, the run of lines at the end of what waits is
// cut back to the line feeds it must keep once it has this many more (or a
// quarter more), so that what will never be seen is acknowledged early and
// the session need not wait for it.
const RUN_SLACK = UNSEEN_RULE.runSlack;
// A batch of at least this many characters is taken for part of a flood,
// and the next batch waits this long after it.
export const FLOOD_BATCH = 64 * 1024;
export const FLOOD_PAUSE_MS = 100;
// Line feeds kept beyond the scrollback and twice the screen: the cursor may
// be anywhere on the screen when a run of lines starts.
const LINE_MARGIN = UNSEEN_RULE.lineMargin;
// An escape sequence left open at the end of a text is carried to the next
// one up to this length; a longer one leaves the parser's state unknown.
const MAX_TAIL = UNSEEN_RULE.maxTail;

// Where the emulator's parser is after a text: in its ground state, inside a
// control string (`osc`: one that BEL ends too), inside an escape sequence
// that began with `tail`, or not known until the next ESC (from any state an
// ESC begins a new escape sequence).
export type ParserState =
  | { kind: "ground" }
  | { kind: "string"; osc: boolean }
  | { kind: "sequence"; tail: string }
  | { kind: "unknown" };

export const GROUND: ParserState = Object.freeze({ kind: "ground" });

// Anything but printable text, TAB, CR and LF.
const SPECIAL = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;
const CSI = /\x1b\[([\x30-\x3f]*)([\x20-\x2f]*)([\x40-\x7e])/y;
const CSI_OPEN = /\x1b\[[\x30-\x3f]*[\x20-\x2f]*$/y;
const ESC_SEQUENCE = /\x1b[\x20-\x2f]*[\x30-\x7e]/y;
const ESC_OPEN = /\x1b[\x20-\x2f]*$/y;
// Where a control string ends, or the parser leaves it for another state.
const OSC_END = /[\x07\x18\x1a\x1b\x80-\x9f]/g;
const STRING_END = /[\x18\x1a\x1b\x80-\x9f]/g;
// Where an unknown state ends: an ESC, or CAN / SUB (back to the ground state).
const RESYNC = /[\x18\x1a\x1b]/g;
const SGR_PARAMS = /^[\d;:]*$/;
const SGR = /\x1b\[[\d;:]*m/g;
const EL_PARAMS = /^\d*$/;
// Private modes that switch between the main and the alternate screen.
const SCREEN_MODES = new Set(UNSEEN_RULE.screenModes.map(String));
const SCREEN_MODE_NUMBERS: readonly number[] = UNSEEN_RULE.screenModes;

// Where the `n`-th line feed before `end` and from `start` on is (n >= 1), or -1.
function feedBack(text: string, end: number, n: number, start = 0): number {
  for (let i = end - 1; i >= start; i--) if (text.charCodeAt(i) === 0x0a && --n === 0) return i;
  return -1;
}

function matchAt(pattern: RegExp, text: string, at: number): RegExpExecArray | null {
  pattern.lastIndex = at;
  return pattern.exec(text);
}

function indexFrom(pattern: RegExp, text: string, at: number): number {
  pattern.lastIndex = at;
  const found = pattern.exec(text);
  return found === null ? -1 : found.index;
}

// A control sequence after which line feeds may no longer move lines of the
// main screen into the scrollback: a scroll region, or a switch of screens.
function keepsLines(params: string, intermediates: string, final: string): boolean {
  if (intermediates !== "") return false;
  if (final === "r") return true;
  return (final === "h" || final === "l") && params.startsWith("?") && params.slice(1).split(";").some((p) => SCREEN_MODES.has(p));
}

export interface Unseen {
  // The text without what would only scroll out unseen.
  text: string;
  // Characters left out.
  dropped: number;
  // The parser's state after the text.
  parser: ParserState;
  // Whether line feeds after the text still scroll the whole screen, as far
  // as the text shows.
  clear: boolean;
  // Where, in `text`, the run of lines begins that is still open at its end
  // (-1: the text ends outside a run).
  run: number;
}

// Leaves out of `text` what would scroll out unseen. `parser`: the parser's
// state before the text; `clear`: line feeds at the bottom scroll the whole
// screen (the screen shown has no scroll region); `keep`: line feeds that
// push every line of the screen and of the scrollback out of reach.
//
// Only runs of lines are looked at: printable text, TAB, CR, LF, colours
// (SGR) and erases within the line (EL), in the parser's ground state. Any
// other control ends a run, and one that switches screens, resets the
// terminal or sets a scroll region (or one not understood) ends the
// looking. Within a run, whole lines that are followed in the same run by
// `keep` line feeds are left out: those line feeds push every line that was
// on the screen or in the scrollback out of reach, and nothing those lines
// leave behind but their colours (which are kept) reaches what follows. A
// part left out starts after a CR LF and ends with one, so the cursor stands
// in the first column on either side of it and no two lines are joined.
export function dropUnseen(text: string, keep: number, parser: ParserState, clear: boolean): Unseen {
  const tail = parser.kind === "sequence" ? parser.tail : "";
  const src = tail + text;
  const kept: string[] = [];
  let copied = tail.length;
  let dropped = 0;
  let state: "ground" | "osc" | "string" | "unknown" =
    parser.kind === "string" ? (parser.osc ? "osc" : "string") : parser.kind === "unknown" ? "unknown" : "ground";
  // What an unknown state hides may have switched screens.
  if (state === "unknown") clear = false;
  let runStart = state === "ground" && tail === "" ? 0 : -1;
  let end: ParserState = GROUND;
  let pos = 0;

  const endRun = (at: number) => {
    const from = runStart;
    runStart = -1;
    if (from < 0 || !clear) return;
    // Each line feed is a character: a shorter run cannot hold them.
    if (at - from < keep) return;
    const feed = feedBack(src, at, keep, from);
    if (feed < 0) return;
    const lastEnd = feed < 2 ? -1 : src.lastIndexOf("\r\n", feed - 2);
    const firstEnd = src.indexOf("\r\n", from);
    if (lastEnd < from || firstEnd < 0 || firstEnd >= lastEnd) return;
    const cutFrom = firstEnd + 2;
    const cutTo = lastEnd + 2;
    kept.push(src.slice(copied, cutFrom));
    const colours = src.slice(cutFrom, cutTo).match(SGR)?.join("") ?? "";
    kept.push(colours);
    dropped += cutTo - cutFrom - colours.length;
    copied = cutTo;
  };
  const lost = (at: number) => {
    endRun(at);
    clear = false;
    state = "unknown";
    pos = at + 1;
  };

  // An escape sequence from `at` to the end, finished by the next text.
  const unfinished = (at: number): ParserState => {
    pos = src.length;
    if (src.length - at <= MAX_TAIL) return { kind: "sequence", tail: src.slice(at) };
    clear = false;
    return { kind: "unknown" };
  };

  while (pos < src.length) {
    if (state === "unknown") {
      const at = indexFrom(RESYNC, src, pos);
      if (at < 0) {
        end = { kind: "unknown" };
        pos = src.length;
        break;
      }
      state = "ground";
      pos = src.charCodeAt(at) === 0x1b ? at : at + 1;
      runStart = pos === at ? -1 : pos;
      continue;
    }
    if (state !== "ground") {
      const at = indexFrom(state === "osc" ? OSC_END : STRING_END, src, pos);
      if (at < 0) {
        end = { kind: "string", osc: state === "osc" };
        pos = src.length;
        break;
      }
      const code = src.charCodeAt(at);
      if (code >= 0x80 && code !== 0x9c) {
        lost(at);
        continue;
      }
      state = "ground";
      pos = code === 0x1b ? at : at + 1;
      runStart = code === 0x1b ? -1 : pos;
      continue;
    }
    const at = indexFrom(SPECIAL, src, pos);
    if (at < 0) break;
    const code = src.charCodeAt(at);
    if (code >= 0x80) {
      lost(at);
      continue;
    }
    if (code !== 0x1b) {
      // A C0 control other than TAB, CR and LF, or DEL.
      endRun(at);
      pos = at + 1;
      runStart = pos;
      continue;
    }
    const next = src.charCodeAt(at + 1);
    if (next === 0x5b) {
      const csi = matchAt(CSI, src, at);
      if (csi === null) {
        endRun(at);
        if (matchAt(CSI_OPEN, src, at) !== null) {
          end = unfinished(at);
          break;
        }
        lost(at);
        continue;
      }
      const [whole, params, intermediates, final] = csi;
      pos = at + whole.length;
      const inLine = intermediates === "" && ((final === "m" && SGR_PARAMS.test(params)) || (final === "K" && EL_PARAMS.test(params)));
      if (inLine && runStart >= 0) continue;
      endRun(at);
      if (keepsLines(params, intermediates, final)) clear = false;
      runStart = pos;
      continue;
    }
    endRun(at);
    if (next === 0x5d || next === 0x50 || next === 0x58 || next === 0x5e || next === 0x5f) {
      state = next === 0x5d ? "osc" : "string";
      pos = at + 2;
      continue;
    }
    if (next === 0x1b) {
      pos = at + 1;
      continue;
    }
    const esc = matchAt(ESC_SEQUENCE, src, at);
    if (esc !== null) {
      pos = at + esc[0].length;
      runStart = pos;
      // A full reset shows the main screen, whose lines `keep` may not be for.
      if (esc[0] === "\x1bc") clear = false;
      continue;
    }
    if (matchAt(ESC_OPEN, src, at) !== null) {
      end = unfinished(at);
      break;
    }
    lost(at);
  }
  let run = -1;
  if (state === "unknown") end = { kind: "unknown" };
  else if (state !== "ground") end = { kind: "string", osc: state === "osc" };
  else if (end.kind === "ground") {
    if (runStart >= 0 && clear) run = runStart - tail.length - dropped;
    endRun(src.length);
  }
  if (dropped === 0) return { text, dropped, parser: end, clear, run };
  kept.push(src.slice(copied));
  return { text: kept.join(""), dropped, parser: end, clear, run };
}

interface Piece {
  text: string;
  units: number;
  // Line feeds in `text`, for a piece of the run of lines at the end of the queue.
  feeds?: number;
}

// Line feeds are counted and found a character at a time: a flood of short
// lines has one every few characters, and a call per line feed costs more.
function feedsIn(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 0x0a) n++;
  return n;
}

// Line feeds in a text of plain lines (printable text, TAB, CR and LF), or
// -1 for any other text.
function plainFeeds(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0x20 && (c < 0x7f || c > 0x9f)) continue;
    if (c === 0x0a) n++;
    else if (c !== 0x0d && c !== 0x09) return -1;
  }
  return n;
}

// The part of a piece's units that stands for `chars` of its text.
const share = (piece: Piece, chars: number) => Math.min(piece.units, chars);

const totalUnits = (pieces: Piece[]) => pieces.reduce((sum, p) => sum + p.units, 0);

type Screen = "normal" | "alternate";

// A scroll region set by the program, on each screen: lines below it do not
// scroll, and lines in it may not reach the scrollback. Taken as the
// emulator takes the sequence (a region it refuses changes nothing); a reset
// of the terminal clears both, leaving the alternate screen clears its own.
function trackRegions(term: OutputTerminal) {
  const region = { normal: false, alternate: false };
  const screen = (): Screen => (term.buffer.active.type === "alternate" ? "alternate" : "normal");
  const handlers = [
    term.parser.registerCsiHandler({ final: "r" }, (params) => {
      const rows = term.rows;
      const top = Number(params[0] ?? 0) || 1;
      let bottom = Number(params[1] ?? 0);
      if (params.length < 2 || bottom > rows || bottom === 0) bottom = rows;
      if (params.some(Array.isArray)) region[screen()] = true;
      else if (bottom > top) region[screen()] = top > 1 || bottom < rows;
      return false;
    }),
    term.parser.registerCsiHandler({ prefix: "?", final: "l" }, (params) => {
      if (params.some((p) => typeof p === "number" && SCREEN_MODE_NUMBERS.includes(p))) region.alternate = false;
      return false;
    }),
    term.parser.registerEscHandler({ final: "c" }, () => {
      region.normal = region.alternate = false;
      return false;
    }),
    term.parser.registerCsiHandler({ intermediates: "!", final: "p" }, () => {
      region[screen()] = false;
      return false;
    }),
  ];
  return {
    screen,
    // Whether the screen shown may have a scroll region.
    regionShown: () => region[screen()],
    dispose: () => handlers.forEach((handler) => handler.dispose()),
  };
}

// What waits while the emulator is busy: pieces in order, the run of lines
// at their end cut back as it grows, and what the text shows of the state
// after them (the parser's state, whether line feeds still scroll the whole
// screen, and the line feeds that then push every line out of reach).
class Waiting {
  pieces: Piece[] = [];
  parser: ParserState = GROUND;
  clear = false;
  keep = 0;
  // The run of lines at the end: the pieces from `run` on (-1: none).
  private run = -1;
  private runFeeds = 0;

  constructor(private readonly acknowledge: (units: number) => void) {}

  // A piece while nothing is being written: it is looked at with the rest.
  push(piece: Piece) {
    this.pieces.push(piece);
  }

  // Everything that waits, to be written now.
  take(): Piece[] {
    const taken = this.pieces;
    this.pieces = [];
    this.run = -1;
    return taken;
  }

  // A piece waiting behind the writes: what would scroll out unseen is left
  // out as it arrives, so that only a few screens' worth of a flood waits.
  enqueue(text: string, units: number) {
    // Plain lines in the ground state, most of a flood: they go on the run, looked at once.
    const plain = this.parser.kind === "ground" && this.clear ? plainFeeds(text) : -1;
    if (plain >= 0) {
      if (this.run < 0) this.startRun();
      this.pieces.push({ text, units, feeds: plain });
      this.grow(plain);
      return;
    }
    // Only the state is looked at here: a piece alone is too short to cut.
    const unseen = dropUnseen(text, Infinity, this.parser, this.clear);
    this.parser = unseen.parser;
    this.clear = unseen.clear;
    const dropped = Math.min(units, unseen.dropped);
    if (dropped > 0) this.acknowledge(dropped);
    const piece: Piece = { text: unseen.text, units: units - dropped };
    if (unseen.run < 0 || (unseen.run > 0 && unseen.run >= piece.text.length)) {
      this.pieces.push(piece);
      this.run = -1;
      return;
    }
    if (unseen.run > 0 || this.run < 0) {
      // A run begins in this piece: the part before it goes first.
      if (unseen.run > 0) {
        const headUnits = share(piece, unseen.run);
        this.pieces.push({ text: piece.text.slice(0, unseen.run), units: headUnits });
        piece.text = piece.text.slice(unseen.run);
        piece.units -= headUnits;
      }
      this.startRun();
    }
    piece.feeds = feedsIn(piece.text);
    this.pieces.push(piece);
    this.grow(piece.feeds);
  }

  private startRun() {
    this.run = this.pieces.length;
    this.runFeeds = 0;
  }

  private grow(feeds: number) {
    this.runFeeds += feeds;
    if (this.runFeeds >= this.keep + Math.max(RUN_SLACK, this.keep >> 2)) this.trimRun();
  }

  // Leaves out of the run all but its first line and its last `keep` line
  // feeds, at line ends within pieces.
  private trimRun() {
    const queue = this.pieces;
    const run = this.run;
    // The piece and place of the keep-th line feed from the end.
    let need = this.keep;
    let last = queue.length - 1;
    while (last >= run && (queue[last].feeds ?? 0) < need) need -= queue[last--].feeds ?? 0;
    if (last < run) return;
    const feed = feedBack(queue[last].text, queue[last].text.length, need);
    // The line end before it, and the first line end of the run.
    let to = feed < 2 ? -1 : queue[last].text.lastIndexOf("\r\n", feed - 2);
    while (to < 0 && --last >= run) to = queue[last].text.lastIndexOf("\r\n");
    let first = run;
    let from = queue[first].text.indexOf("\r\n");
    while (from < 0 && first < last) from = queue[++first].text.indexOf("\r\n");
    if (to < 0 || from < 0 || first > last || (first === last && from >= to)) return;
    from += 2;
    to += 2;
    const head = queue[first];
    const tail = queue[last];
    const removed = first === last
      ? [head.text.slice(from, to)]
      : [head.text.slice(from), ...queue.slice(first + 1, last).map((p) => p.text), tail.text.slice(0, to)];
    const colours = removed.map((t) => (t.includes("\x1b") ? t.match(SGR)?.join("") ?? "" : "")).join("");
    let dropped = 0;
    let kept: Piece[];
    if (first === last) {
      const chars = to - from - colours.length;
      dropped = share(head, chars);
      kept = [{ text: head.text.slice(0, from) + colours + head.text.slice(to), units: head.units - dropped }];
    } else {
      const headDropped = share(head, head.text.length - from);
      const tailDropped = share(tail, to);
      dropped = headDropped + tailDropped + totalUnits(queue.slice(first + 1, last));
      kept = [
        { text: head.text.slice(0, from) + colours, units: head.units - headDropped },
        { text: tail.text.slice(to), units: tail.units - tailDropped },
      ];
    }
    queue.splice(first, last - first + 1, ...kept);
    // The run goes on after the last cut.
    const after = queue.slice(first + kept.length - 1);
    after[0].feeds = feedsIn(after[0].text);
    this.run = first + kept.length - 1;
    this.runFeeds = after.reduce((sum, p) => sum + (p.feeds ?? 0), 0);
    this.acknowledge(dropped);
  }
}

export function createTerminalOutput(term: OutputTerminal, acknowledge: (units: number) => void): TerminalOutput {
  const waiting = new Waiting(acknowledge);
  const regions = trackRegions(term);
  let writing = false;
  let disposed = false;
  // The parser's state after what was written.
  let parser: ParserState = GROUND;

  // Line feeds that push every line of the screen, and of the scrollback,
  // out of reach (the alternate screen has no scrollback).
  const keepLines = (shown: Screen) =>
    (shown === "normal" ? term.options.scrollback ?? 1000 : 0) + 2 * term.rows + LINE_MARGIN;

  // After a batch of a flood, the next waits a moment: meanwhile what
  // arrives is cut back as it comes, and the page has time for the rest.
  const written = (length: number) => {
    writing = false;
    if (length < FLOOD_BATCH || waiting.pieces.length === 0) pump();
    else {
      writing = true;
      setTimeout(() => {
        writing = false;
        pump();
      }, FLOOD_PAUSE_MS);
    }
  };

  // Writes `text` in slices, each acknowledged with its share of `units`.
  const writeSlices = (text: string, units: number) => {
    writing = true;
    const slices = Math.ceil(text.length / WRITE_SLICE);
    const each = Math.floor(units / slices);
    for (let i = 0; i < slices; i++) {
      const lastSlice = i === slices - 1;
      const part = lastSlice ? units - each * (slices - 1) : each;
      term.write(text.slice(i * WRITE_SLICE, (i + 1) * WRITE_SLICE), () => {
        if (disposed) return;
        if (part > 0) acknowledge(part);
        if (lastSlice) written(text.length);
      });
    }
  };

  // Everything that waits, without what would scroll out unseen, to the emulator.
  const pump = () => {
    if (disposed || writing || waiting.pieces.length === 0) return;
    const taken = waiting.take();
    // Everything written before is processed: the emulator's own state holds.
    const shown = regions.screen();
    const keep = keepLines(shown);
    const unseen = dropUnseen(taken.length === 1 ? taken[0].text : taken.map((p) => p.text).join(""), keep, parser,
      !regions.regionShown());
    parser = waiting.parser = unseen.parser;
    waiting.clear = unseen.clear;
    waiting.keep = keep;
    let left = totalUnits(taken);
    if (unseen.dropped > 0) {
      const dropped = Math.min(left, unseen.dropped);
      left -= dropped;
      acknowledge(dropped);
    }
    if (unseen.text === "") {
      if (left > 0) acknowledge(left);
      pump();
      return;
    }
    writeSlices(unseen.text, left);
  };

  return {
    write(text, units) {
      if (disposed) return;
      if (writing) waiting.enqueue(text, units);
      else waiting.push({ text, units });
      pump();
    },
    skip(units) {
      if (disposed || units <= 0) return;
      // After what is still waiting, so that acknowledgements keep their order.
      if (writing || waiting.pieces.length > 0) waiting.push({ text: "", units });
      else acknowledge(units);
    },
    dispose() {
      disposed = true;
      waiting.take();
      regions.dispose();
    },
  };
}

// Machine lines in an agent terminal's output: marker lines ("@quorlenix-" +
// channel + ":" + compact JSON) and bare JSON event lines, possibly split over
// several output events or wrapped by the terminal.

export const DECK_MARKER = "@quorlenix-deck:";
export const QEL_MARKER = "@quorlenix-qel:";

// A held line is released to the terminal once it grows past this.
export const MAX_PENDING_CHARS = 1_048_576;
// An escape sequence cut off at the end of an output event is kept back for
// the next event up to this length; a longer one passes on as it is.
export const MAX_HELD_ESCAPE = 4_096;

const ESC = "\x1b";
const BEL = "\x07";
const ST = "\x1b\\";

const CSI = /\x1b\[[0-?]*[ -/]*[@-~]/g;

export function stripCsi(text: string): string {
  return text.replace(CSI, "");
}

const inRange = (c: number, low: number, high: number) => c >= low && c <= high;

// Finds the ends of OSC strings in one text; the walk only moves forward, so
// each terminator search runs once.
class OscEnds {
  private bel = -2;
  private st = -2;
  constructor(private readonly text: string) {}

  // Index past the terminator of an OSC whose body starts at `from`, or -1.
  after(from: number): number {
    if (this.bel !== -1 && this.bel < from) this.bel = this.text.indexOf(BEL, from);
    if (this.st !== -1 && this.st < from) this.st = this.text.indexOf(ST, from);
    if (this.bel < 0 && this.st < 0) return -1;
    if (this.st < 0 || (this.bel >= 0 && this.bel < this.st)) return this.bel + 1;
    return this.st + 2;
  }
}

interface Escape {
  end: number;
  // The text ends before the sequence does.
  open: boolean;
  // CSI 1 K or CSI 2 K: the line's earlier text is erased.
  erasesLine: boolean;
}

// The escape sequence that starts with the ESC at `at`: CSI, OSC, or a
// two-character escape with optional intermediates (e.g. ESC ( B). A
// malformed one covers only its ESC.
function escapeAt(text: string, at: number, osc: OscEnds): Escape {
  const n = text.length;
  if (at + 1 >= n) return { end: n, open: true, erasesLine: false };
  const kind = text.charCodeAt(at + 1);
  if (kind === 0x5d) {
    const end = osc.after(at + 2);
    return end < 0 ? { end: n, open: true, erasesLine: false } : { end, open: false, erasesLine: false };
  }
  let j = at + 1;
  if (kind === 0x5b) {
    j++;
    while (j < n && inRange(text.charCodeAt(j), 0x30, 0x3f)) j++;
    const params = text.slice(at + 2, j);
    while (j < n && inRange(text.charCodeAt(j), 0x20, 0x2f)) j++;
    if (j >= n) return { end: n, open: true, erasesLine: false };
    const final = text.charCodeAt(j);
    if (!inRange(final, 0x40, 0x7e)) return { end: at + 1, open: false, erasesLine: false };
    return { end: j + 1, open: false, erasesLine: final === 0x4b && (params === "1" || params === "2") && j === at + 3 };
  }
  while (j < n && inRange(text.charCodeAt(j), 0x20, 0x2f)) j++;
  if (j >= n) return { end: n, open: true, erasesLine: false };
  if (!inRange(text.charCodeAt(j), 0x30, 0x7e)) return { end: at + 1, open: false, erasesLine: false };
  return { end: j + 1, open: false, erasesLine: false };
}

// Where an escape sequence that the text ends inside begins, or -1.
function openEscapeStart(text: string): number {
  let at = text.indexOf(ESC, text.lastIndexOf("\n") + 1);
  if (at < 0) return -1;
  const osc = new OscEnds(text);
  while (at >= 0) {
    const seq = escapeAt(text, at, osc);
    if (seq.open) return text.length - at <= MAX_HELD_ESCAPE ? at : -1;
    at = text.indexOf(ESC, seq.end);
  }
  return -1;
}

// The text without escape sequences; with `lastSegment`, only what follows the
// last carriage return or erase-line that has visible text after it, as a
// redrawn line shows. Without it every carriage return is removed.
function stripEscapes(text: string, lastSegment: boolean): string {
  if (!text.includes(ESC) && !text.includes("\r")) return text;
  const osc = new OscEnds(text);
  let segment = "";
  let lastShown = "";
  let i = 0;
  const cut = () => {
    if (/\S/.test(segment)) lastShown = segment;
    segment = "";
  };
  while (i < text.length) {
    const esc = text.indexOf(ESC, i);
    const chunkEnd = esc < 0 ? text.length : esc;
    const chunk = text.slice(i, chunkEnd);
    if (lastSegment && chunk.includes("\r")) {
      const parts = chunk.split("\r");
      segment += parts[0];
      for (const part of parts.slice(1)) {
        cut();
        segment += part;
      }
    } else {
      segment += lastSegment ? chunk : chunk.replace(/\r/g, "");
    }
    if (esc < 0) break;
    const seq = escapeAt(text, esc, osc);
    if (lastSegment && seq.erasesLine) cut();
    i = seq.end;
  }
  if (!lastSegment || /\S/.test(segment)) return segment;
  return lastShown !== "" ? lastShown : segment;
}

// The text without CSI, OSC and two-character escape sequences and carriage
// returns.
export function cleanLine(text: string): string {
  return stripEscapes(text, false);
}

// What a line shows for marker detection: cleaned, and only the part after the
// last carriage return or erase-line.
export function shownLine(text: string): string {
  return stripEscapes(text, true);
}

// Brace and string state of JSON text, kept as text is appended.
export interface JsonWalk {
  depth: number;
  braces: boolean;
  // Braces and brackets together.
  nest: number;
  opened: boolean;
  inString: boolean;
  escaped: boolean;
  // First character that is not white space.
  first: string;
  // A closed value failed to parse: more text cannot make it parse.
  dead: boolean;
}

function newWalk(): JsonWalk {
  return { depth: 0, braces: false, nest: 0, opened: false, inString: false, escaped: false, first: "", dead: false };
}

function walkJson(walk: JsonWalk, text: string, from: number): void {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (walk.inString) {
      if (walk.escaped) walk.escaped = false;
      else if (c === "\\") walk.escaped = true;
      else if (c === '"') walk.inString = false;
      continue;
    }
    if (walk.first === "" && /\S/.test(c)) walk.first = c;
    if (c === '"') {
      walk.inString = true;
    } else if (c === "{") {
      walk.depth++;
      walk.nest++;
      walk.braces = true;
      walk.opened = true;
    } else if (c === "}") {
      walk.depth--;
      walk.nest--;
    } else if (c === "[") {
      walk.nest++;
      walk.opened = true;
    } else if (c === "]") {
      walk.nest--;
    }
  }
}

const balanced = (walk: JsonWalk) => walk.braces && !walk.inString && walk.depth === 0;
const closed = (walk: JsonWalk) => walk.opened && !walk.inString && walk.nest === 0;

// True when the text holds at least one "{" and its braces outside JSON
// strings balance.
export function isBalancedJson(text: string): boolean {
  const walk = newWalk();
  walkJson(walk, text, 0);
  return balanced(walk);
}

// What the marker parser keeps between output events.
export interface MarkerCarry {
  // The cleaned line held back so far; empty when none.
  readonly held: string;
  readonly head: string;
  // Lines joined into `held`, where the last one starts, whether it shows any
  // text yet, and the line end of the one before it.
  readonly lines: number;
  readonly lineStart: number;
  readonly lineShown: boolean;
  readonly end: string;
  readonly walk: Readonly<JsonWalk>;
  // An escape sequence cut off at the end of the last event.
  readonly raw: string;
  // A line was taken before its line end arrived: drop that line end.
  readonly swallow: boolean;
}

export const EMPTY_MARKER_CARRY: MarkerCarry = Object.freeze({
  held: "",
  head: "",
  lines: 0,
  lineStart: 0,
  lineShown: false,
  end: "",
  walk: Object.freeze(newWalk()),
  raw: "",
  swallow: false,
});

// The held line while one output event is worked through. Pieces are kept in a
// list and joined only when the whole text is needed.
class HeldLine {
  private text: string;
  private parts: string[] = [];
  length: number;
  head: string;
  lines: number;
  lineStart: number;
  lineShown: boolean;
  walk: JsonWalk;
  end: string;

  constructor(
    private readonly marker: string,
    carry: MarkerCarry,
  ) {
    this.text = carry.held;
    this.length = carry.held.length;
    this.head = carry.head;
    this.lines = carry.lines;
    this.lineStart = carry.lineStart;
    this.lineShown = carry.lineShown;
    this.end = carry.end;
    this.walk = { ...carry.walk };
  }

  get empty(): boolean {
    return this.length === 0;
  }

  whole(): string {
    if (this.parts.length > 0) {
      this.text += this.parts.join("");
      this.parts = [];
    }
    return this.text;
  }

  reset(): void {
    this.text = "";
    this.parts = [];
    this.length = 0;
    this.head = "";
    this.lines = 0;
    this.lineStart = 0;
    this.lineShown = false;
    this.end = "";
    this.walk = newWalk();
  }

  // A piece that starts a new line, or one that continues the last line.
  append(piece: string, newLine: boolean, lineEnd: string): void {
    const before = this.length;
    this.parts.push(piece);
    this.length += piece.length;
    if (newLine || this.lines === 0) {
      this.lines++;
      this.lineStart = before;
      this.lineShown = false;
    }
    if (!this.lineShown) this.lineShown = /\S/.test(piece);
    if (lineEnd !== "") this.end = lineEnd;
    if (this.marker === "") {
      walkJson(this.walk, piece, 0);
      return;
    }
    if (this.head.length < this.marker.length) this.head += piece.slice(0, this.marker.length - this.head.length);
    if (this.head === this.marker) walkJson(this.walk, piece, Math.max(0, this.marker.length - before));
  }

  // Whether the line parser can answer differently than last time: an object
  // or list only once its braces close, any other value while it is still on
  // its first line.
  mayParse(): boolean {
    const walk = this.walk;
    if (walk.first === "{" || walk.first === "[") return !walk.dead && (balanced(walk) || closed(walk));
    return this.lines === 1;
  }

  parseFailed(): void {
    if (closed(this.walk)) this.walk.dead = true;
  }

  // The part after the marker (all of it without one) balances.
  balanced(): boolean {
    return balanced(this.walk);
  }

  carry(raw: string, swallow: boolean): MarkerCarry {
    if (this.empty && raw === "" && !swallow) return EMPTY_MARKER_CARRY;
    const { head, lines, lineStart, lineShown, end } = this;
    return { held: this.whole(), head, lines, lineStart, lineShown, end, walk: { ...this.walk }, raw, swallow };
  }
}

export interface MarkerSplit {
  visible: string;
  carry: MarkerCarry;
}

// Leading carriage returns and escape sequences up to a line feed: the rest of
// a line that was already taken.
function takenLineEnd(text: string): { length: number; complete: boolean } {
  const osc = new OscEnds(text);
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") return { length: i + 1, complete: true };
    if (c === "\r") {
      i++;
    } else if (c === ESC) {
      const seq = escapeAt(text, i, osc);
      // A sequence cut off at the end is held for the next event.
      if (seq.open) break;
      if (seq.end === i + 1) return { length: 0, complete: false };
      i = seq.end;
    } else {
      return { length: 0, complete: false };
    }
  }
  return { length: 0, complete: true };
}

// Takes the machine lines out of one output event. `parse` answers an event or
// undefined; recognised lines go to `receive` and never reach the terminal.
// Without a marker, lines that start with "{" are candidates. Ordinary lines
// pass unchanged; a held line that turns out not to be a machine line is shown
// cleaned, with the line end it had.
export function splitMarkerLines<E>(
  text: string,
  carry: MarkerCarry,
  marker: string,
  parse: (line: string) => E | undefined,
  receive: (event: E) => void,
): MarkerSplit {
  let input = carry.raw + text;
  let swallow = carry.swallow;
  if (swallow) {
    const rest = takenLineEnd(input);
    if (rest.length > 0) {
      input = input.slice(rest.length);
      swallow = false;
    } else if (!rest.complete) {
      swallow = false;
    }
  }
  let raw = "";
  const open = openEscapeStart(input);
  if (open >= 0) {
    raw = input.slice(open);
    input = input.slice(0, open);
  }

  const startsMachineLine = (lead: string) =>
    marker !== "" ? lead.startsWith(marker) : lead.startsWith("{") && parse(lead) !== undefined;

  const held = new HeldLine(marker, carry);
  const pieces = input.split("\n");
  let visible = "";
  pieces.forEach((piece, index) => {
    const last = index === pieces.length - 1;
    // A released line is cleaned, so it gets back the carriage return it had.
    const lineEnd = last ? "" : piece.endsWith("\r") ? "\r\n" : "\n";
    const cleaned = shownLine(piece);
    const lead = cleaned.replace(/^\s+/, "");
    // The first piece continues the line held from the last event.
    const continues = index === 0 && !held.empty;
    // A new machine line gives up what is held before it (without the blank
    // start of its own line, when that came with the last event).
    if (!held.empty && (!continues || !held.lineShown) && startsMachineLine(lead)) {
      const text = held.whole();
      visible += (continues ? text.slice(0, held.lineStart) : text) + held.end;
      held.reset();
    }
    const candidate = marker
      ? lead !== "" && (marker.startsWith(lead) || lead.startsWith(marker))
      : lead.startsWith("{");
    if (held.empty && !candidate) {
      visible += last ? piece : piece + "\n";
      return;
    }
    held.append(held.empty ? lead : cleaned, !continues, lineEnd);
    if (held.mayParse()) {
      const event = parse(held.whole());
      if (event !== undefined) {
        receive(event);
        held.reset();
        if (last) swallow = true;
        return;
      }
      held.parseFailed();
    }
    if (
      held.balanced() ||
      held.length > MAX_PENDING_CHARS ||
      (marker !== "" && held.length >= marker.length && held.head !== marker)
    ) {
      visible += held.whole() + lineEnd;
      held.reset();
    }
  });
  return { visible, carry: held.carry(raw, swallow) };
}

// What a marker carry still holds, shown as a released line would be (the cut
// off escape sequence is dropped).
export function flushMarkerCarry(carry: MarkerCarry): string {
  return carry.held;
}

export type DeckEvent = Record<string, unknown>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A deck marker line's JSON. A value that is not an object is still a deck
// line (hidden) but carries nothing.
export function parseDeckLine(line: string): DeckEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith(DECK_MARKER)) return undefined;
  try {
    const value: unknown = JSON.parse(trimmed.slice(DECK_MARKER.length));
    return isObject(value) ? value : {};
  } catch {
    return undefined;
  }
}

export interface SplitResult {
  visible: string;
  carry: string;
}

// Both the whole cleaned line and what a redrawn line shows.
const qelForms = (line: string) => (line.includes("@") ? [cleanLine(line).trim(), shownLine(line).trim()] : []);
const isQelLine = (line: string) => qelForms(line).some((form) => form.startsWith(QEL_MARKER));

// Drops the qel marker lines that the page put in front of a brief when the
// agent echoes them. A tail that may still become one is held, up to the
// release limit.
export function filterQelLines(text: string, carry: string): SplitResult {
  const lines = (carry + text).split("\n");
  const tail = lines.pop() ?? "";
  const kept = lines.filter((line) => !isQelLine(line));
  const visible = kept.length > 0 ? kept.join("\n") + "\n" : "";
  const mayBecome = qelForms(tail).some((form) => form !== "" && (QEL_MARKER.startsWith(form) || form.startsWith(QEL_MARKER)));
  if (mayBecome && tail.length <= MAX_PENDING_CHARS) return { visible, carry: tail };
  return { visible: visible + tail, carry: "" };
}

// The end of the output: what the qel filter still shows of the text and its
// carry; a held qel line stays hidden.
export function flushQelLines(text: string, carry: string): string {
  const step = filterQelLines(text, carry);
  return step.carry !== "" && !isQelLine(step.carry) ? step.visible + step.carry : step.visible;
}

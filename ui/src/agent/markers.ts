// Machine lines in an agent terminal's output: marker lines ("@quorlenix-" +
// channel + ":" + compact JSON) and bare JSON event lines, possibly split over
// several output events or wrapped by the terminal.

export const DECK_MARKER = "@quorlenix-deck:";
export const QEL_MARKER = "@quorlenix-qel:";

// A held line is released to the terminal once it grows past this.
export const MAX_PENDING_CHARS = 1_048_576;
// An escape sequence cut off at the end of an output event, or the blank start
// of a line, is kept back for the next event up to this length; a longer one
// passes on as it is.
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
  // CSI ... m: colours and text attributes.
  sgr: boolean;
}

// The escape sequence that starts with the ESC at `at`: CSI, OSC, or a
// two-character escape with optional intermediates (e.g. ESC ( B). A
// malformed one covers only its ESC.
function escapeAt(text: string, at: number, osc: OscEnds): Escape {
  const n = text.length;
  const plain = (end: number, open = false): Escape => ({ end, open, erasesLine: false, sgr: false });
  if (at + 1 >= n) return plain(n, true);
  const kind = text.charCodeAt(at + 1);
  if (kind === 0x5d) {
    const end = osc.after(at + 2);
    return end < 0 ? plain(n, true) : plain(end);
  }
  let j = at + 1;
  if (kind === 0x5b) {
    j++;
    while (j < n && inRange(text.charCodeAt(j), 0x30, 0x3f)) j++;
    const params = text.slice(at + 2, j);
    while (j < n && inRange(text.charCodeAt(j), 0x20, 0x2f)) j++;
    if (j >= n) return plain(n, true);
    const final = text.charCodeAt(j);
    if (!inRange(final, 0x40, 0x7e)) return plain(at + 1);
    return {
      end: j + 1,
      open: false,
      erasesLine: final === 0x4b && (params === "1" || params === "2") && j === at + 3,
      sgr: final === 0x6d,
    };
  }
  while (j < n && inRange(text.charCodeAt(j), 0x20, 0x2f)) j++;
  if (j >= n) return plain(n, true);
  if (!inRange(text.charCodeAt(j), 0x30, 0x7e)) return plain(at + 1);
  return plain(j + 1);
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

// The colour and attribute sequences of a text, in order.
function sgrOf(text: string): string {
  if (!text.includes(ESC)) return "";
  const osc = new OscEnds(text);
  let out = "";
  for (let at = text.indexOf(ESC); at >= 0; ) {
    const seq = escapeAt(text, at, osc);
    if (seq.sgr) out += text.slice(at, seq.end);
    at = text.indexOf(ESC, seq.end);
  }
  return out;
}

const resetsSgr = (seq: string) => seq === "\x1b[m" || seq === "\x1b[0m" || seq.startsWith("\x1b[0;");

// What a line shows, built up as its text arrives: without escape sequences,
// and only the part after the last carriage return or erase-line that shows
// any text, as a redrawn line shows.
class LineForm {
  private segment = "";
  // The part after the last cut shows more than white space.
  segmentShows = false;
  private lastShown = "";
  // A carriage return or erase-line was seen.
  cut = false;
  // Colour and attribute sequences seen, in order.
  sgr = "";
  // Offsets into all the text fed, where the segments start.
  private segmentStart = 0;
  private lastShownStart = 0;
  private fed = 0;

  clone(): LineForm {
    return Object.assign(new LineForm(), this);
  }

  get text(): string {
    return this.segmentShows || this.lastShown === "" ? this.segment : this.lastShown;
  }

  // Where `text` starts in all the text fed.
  get textStart(): number {
    return this.segmentShows || this.lastShown === "" ? this.segmentStart : this.lastShownStart;
  }

  // Adds raw text that ends with no escape sequence cut off. Answers what was
  // appended to `text`, or undefined when `text` changed in another way.
  feed(raw: string): string | undefined {
    const offset = this.fed;
    this.fed += raw.length;
    if (!raw.includes(ESC) && !raw.includes("\r")) return this.add(raw, "");
    let added: string | undefined = "";
    const osc = new OscEnds(raw);
    let cr = raw.indexOf("\r");
    let i = 0;
    while (i < raw.length) {
      const esc = raw.indexOf(ESC, i);
      const end = esc < 0 ? raw.length : esc;
      while (cr >= 0 && cr < end) {
        added = this.add(raw.slice(i, cr), added);
        added = this.cutAt(offset + cr + 1, added);
        i = cr + 1;
        cr = raw.indexOf("\r", i);
      }
      added = this.add(raw.slice(i, end), added);
      if (esc < 0) break;
      const seq = escapeAt(raw, esc, osc);
      if (seq.erasesLine) added = this.cutAt(offset + seq.end, added);
      else if (seq.sgr) this.addSgr(raw.slice(esc, seq.end));
      i = seq.end;
      if (cr >= 0 && cr < i) cr = raw.indexOf("\r", i);
    }
    return added;
  }

  private add(part: string, added: string | undefined): string | undefined {
    if (part === "") return added;
    const shows = /\S/.test(part);
    const grows = this.segmentShows || this.lastShown === "";
    this.segment += part;
    if (shows) this.segmentShows = true;
    if (grows) return added === undefined ? undefined : added + part;
    return shows ? undefined : added;
  }

  private cutAt(next: number, added: string | undefined): string | undefined {
    this.cut = true;
    const blankGone = !this.segmentShows && this.lastShown === "" && this.segment !== "";
    if (this.segmentShows) {
      this.lastShown = this.segment;
      this.lastShownStart = this.segmentStart;
    }
    this.segment = "";
    this.segmentShows = false;
    this.segmentStart = next;
    return blankGone ? undefined : added;
  }

  // Bounded: a long run is cut back at a reset.
  private addSgr(seq: string): void {
    if (this.sgr.length >= MAX_HELD_ESCAPE && resetsSgr(seq)) this.sgr = seq;
    else if (this.sgr.length < 4 * MAX_HELD_ESCAPE) this.sgr += seq;
  }
}

// The text without CSI, OSC and two-character escape sequences and carriage
// returns.
export function cleanLine(text: string): string {
  if (!text.includes(ESC)) return text.includes("\r") ? text.replace(/\r/g, "") : text;
  const osc = new OscEnds(text);
  let out = "";
  let i = 0;
  while (i < text.length) {
    const esc = text.indexOf(ESC, i);
    if (esc < 0) {
      out += text.slice(i);
      break;
    }
    out += text.slice(i, esc);
    i = escapeAt(text, esc, osc).end;
  }
  return out.replace(/\r/g, "");
}

// What a line shows for marker detection: cleaned, and only the part after the
// last carriage return or erase-line.
export function shownLine(text: string): string {
  const form = new LineForm();
  form.feed(text);
  return form.text;
}

// What the value checker expects next.
const VALUE = 0;
const VALUE_OR_CLOSE = 1;
const KEY_OR_CLOSE = 2;
const KEY = 3;
const COLON = 4;
const NEXT = 5;
const DONE = 6;

// Brace and string state of JSON text, kept as text is appended, and whether
// the text so far can still begin a JSON text.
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
  // Checked only where asked for.
  valid: boolean;
  // Open objects and lists, innermost last.
  stack: string;
  expect: number;
  // The open string is an object key.
  key: boolean;
  // The number or literal being read.
  token: string;
}

// `check`: also follow whether the text can begin a JSON text.
function newWalk(check = false): JsonWalk {
  return {
    depth: 0,
    braces: false,
    nest: 0,
    opened: false,
    inString: false,
    escaped: false,
    first: "",
    dead: false,
    valid: check,
    stack: "",
    expect: VALUE,
    key: false,
    token: "",
  };
}

const SCALAR = /^(?:-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)$/;
const TOKEN_CHAR = /[0-9A-Za-z.+-]/;
const SCALAR_START = /[-0-9tfn]/;
const DIGIT = /[0-9]/;
const DIGITS_END = /[0-9]{2}$/;
const MAX_TOKEN = 24;
const afterValue = (walk: JsonWalk) => (walk.stack === "" ? DONE : NEXT);

// One character outside strings, for the value checker.
function checkJson(walk: JsonWalk, c: string): void {
  if (walk.token !== "") {
    if (TOKEN_CHAR.test(c)) {
      // Runs of digits shrink to two, which keeps the token's form short.
      if (!(DIGIT.test(c) && DIGITS_END.test(walk.token))) walk.token += c;
      if (walk.token.length > MAX_TOKEN) walk.valid = false;
      return;
    }
    if (!SCALAR.test(walk.token)) {
      walk.valid = false;
      return;
    }
    walk.token = "";
    walk.expect = afterValue(walk);
  }
  if (c === " " || c === "\t" || c === "\n" || c === "\r") return;
  const e = walk.expect;
  const value = e === VALUE || e === VALUE_OR_CLOSE;
  const top = walk.stack[walk.stack.length - 1];
  switch (c) {
    case "{":
    case "[":
      if (!value) break;
      walk.stack += c;
      walk.expect = c === "{" ? KEY_OR_CLOSE : VALUE_OR_CLOSE;
      return;
    case "}":
    case "]":
      if (top !== (c === "}" ? "{" : "[") || (e !== NEXT && e !== (c === "}" ? KEY_OR_CLOSE : VALUE_OR_CLOSE))) break;
      walk.stack = walk.stack.slice(0, -1);
      walk.expect = afterValue(walk);
      return;
    case ",":
      if (e !== NEXT) break;
      walk.expect = top === "{" ? KEY : VALUE;
      return;
    case ":":
      if (e !== COLON) break;
      walk.expect = VALUE;
      return;
    case '"':
      if (!value && e !== KEY_OR_CLOSE && e !== KEY) break;
      walk.key = !value;
      return;
    default:
      if (!value || !SCALAR_START.test(c)) break;
      walk.token = c;
      return;
  }
  walk.valid = false;
}

function walkJson(walk: JsonWalk, text: string, from: number): void {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (walk.inString) {
      if (walk.escaped) walk.escaped = false;
      else if (c === "\\") walk.escaped = true;
      else if (c === '"') {
        walk.inString = false;
        if (walk.valid) walk.expect = walk.key ? COLON : afterValue(walk);
      }
      continue;
    }
    if (walk.first === "" && /\S/.test(c)) walk.first = c;
    if (walk.valid) checkJson(walk, c);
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

// Held text that may still become a machine line: the lines joined so far,
// cleaned, and the current line as it arrives. Only the new part of a line is
// looked at, unless a redraw changes what the line shows.
export class HeldText {
  // The joined lines before the current one, their colour sequences and the
  // line end of the last of them.
  private base = "";
  private baseSgr = "";
  private end = "";
  lines = 1;
  // The first marker-length characters of the held text.
  head = "";
  // Over the held text (after the marker), and where the current line began.
  walk: JsonWalk;
  private lineWalk: JsonWalk;
  // The current line's share: its lead when it is the first line.
  cur = "";
  // The start of the current line's lead, and (without a marker) its walk.
  curHead = "";
  curWalk: JsonWalk = newWalk();
  form: LineForm;
  // The current line as it came, while it is not too long.
  private raw: string | null;
  private endsWithCr: boolean;
  private readonly headSize: number;

  constructor(
    private readonly marker: string,
    form: LineForm,
    raw: string,
  ) {
    this.form = form;
    this.raw = raw;
    this.endsWithCr = raw.endsWith("\r");
    this.headSize = Math.max(1, marker.length);
    this.walk = this.newWalk();
    this.lineWalk = this.newWalk();
    this.reform();
  }

  // Without a marker, held text that is the unclosed start of JSON is told
  // apart from other text.
  private newWalk(): JsonWalk {
    return newWalk(this.marker === "");
  }

  clone(): HeldText {
    const copy = Object.assign(Object.create(HeldText.prototype) as HeldText, this);
    copy.walk = { ...this.walk };
    copy.lineWalk = { ...this.lineWalk };
    copy.curWalk = { ...this.curWalk };
    copy.form = this.form.clone();
    return copy;
  }

  get length(): number {
    return this.base.length + this.cur.length;
  }

  whole(): string {
    return this.base + this.cur;
  }

  get sgr(): string {
    return this.baseSgr + this.form.sgr;
  }

  // What a released line ends with: its line end as it came.
  get lineEnd(): string {
    return this.endsWithCr ? "\r\n" : "\n";
  }

  // Before its line feed: a carriage return when the line was redrawn blank
  // at its end (the terminal does not turn a later line feed into one).
  get openEnd(): string {
    return this.form.cut && !this.form.segmentShows ? "\r" : "";
  }

  // The first line as it came; cleaned once it grew too long.
  rawText(): string {
    return this.raw ?? this.whole();
  }

  // The lines before the current one, with the line end of the last.
  before(): string {
    return this.base + this.end;
  }

  // The held text before the current line is the unclosed start of JSON and
  // the current line goes on with it.
  continuesJson(): boolean {
    return this.lineWalk.stack !== "" && this.walk.valid;
  }

  // A later line that has not ended may still turn into a new marker line.
  mayStartMarkerLine(): boolean {
    return this.marker !== "" && this.lines > 1 && this.marker.startsWith(this.curHead);
  }

  // The first line can still be a machine line.
  candidate(): boolean {
    const head = this.curHead;
    if (this.marker === "") return head === "{";
    return head !== "" && (head.length < this.marker.length ? this.marker.startsWith(head) : head === this.marker);
  }

  // Whether the line parser can answer differently than last time: an object
  // or list once it closes; a string at a line end once it has closed; any
  // other value at the end of the first line.
  mayParse(lineEnds: boolean): boolean {
    const walk = this.walk;
    const first = walk.first;
    if (walk.dead || first === "") return false;
    if (first === "{" || first === "[") return balanced(walk) || closed(walk);
    if (first === '"') return lineEnds && !walk.inString;
    if (SCALAR_START.test(first)) return lineEnds && this.lines === 1;
    walk.dead = true;
    return false;
  }

  grow(piece: string): void {
    if (piece === "") return;
    this.endsWithCr = piece.endsWith("\r");
    if (this.raw !== null) this.raw = this.raw.length + piece.length > MAX_PENDING_CHARS ? null : this.raw + piece;
    const added = this.form.feed(piece);
    if (added === undefined) this.reform();
    else this.extend(added);
  }

  // The current line ends; the next one joins the held text.
  endLine(): void {
    this.base += this.cur;
    const sgr = this.form.sgr;
    this.baseSgr = this.baseSgr.length + sgr.length > 4 * MAX_HELD_ESCAPE ? sgr : this.baseSgr + sgr;
    this.end = this.lineEnd;
    this.lines++;
    this.lineWalk = { ...this.walk };
    this.cur = "";
    this.curHead = "";
    this.curWalk = newWalk();
    this.form = new LineForm();
    this.raw = "";
    this.endsWithCr = false;
  }

  // The current line becomes the first line of the held text.
  restart(): void {
    this.base = "";
    this.baseSgr = "";
    this.end = "";
    this.lines = 1;
    this.lineWalk = this.newWalk();
    this.head = "";
    this.reform();
  }

  private extend(added: string): void {
    if (added === "") return;
    const before = this.length;
    const share = this.lines === 1 && this.cur === "" ? added.trimStart() : added;
    this.cur += share;
    if (this.curHead.length < this.headSize) {
      this.curHead += (this.curHead === "" ? share.trimStart() : share).slice(0, this.headSize - this.curHead.length);
    }
    if (this.marker === "") {
      walkJson(this.walk, share, 0);
      walkJson(this.curWalk, share, 0);
      return;
    }
    const size = this.marker.length;
    if (this.head.length < size) this.head += share.slice(0, size - this.head.length);
    if (this.head === this.marker) walkJson(this.walk, share, Math.max(0, size - before));
  }

  // What the current line shows changed: its share is worked out again.
  private reform(): void {
    const text = this.form.text;
    this.cur = this.lines === 1 ? text.trimStart() : text;
    this.curHead = (this.lines === 1 ? this.cur : this.cur.trimStart()).slice(0, this.headSize);
    if (this.marker === "") {
      this.curWalk = newWalk();
      walkJson(this.curWalk, this.cur, 0);
    }
    const size = this.marker.length;
    if (this.marker === "" || this.base.length >= size) {
      this.walk = { ...this.lineWalk };
      walkJson(this.walk, this.cur, 0);
      return;
    }
    this.head = this.base + this.cur.slice(0, size - this.base.length);
    this.walk = this.newWalk();
    if (this.head === this.marker) walkJson(this.walk, this.cur, size - this.base.length);
  }
}

// What the marker parser keeps between output events.
export interface MarkerCarry {
  // The cleaned text held back so far; empty when none.
  readonly held: string;
  readonly hold: HeldText | null;
  // Kept back for the next event: an escape sequence cut off at the end, or
  // the blank start of a line.
  readonly raw: string;
  // A line was taken before its line end arrived: drop that line end.
  readonly swallow: boolean;
  // The current line was shown and its last part shows text, so a marker
  // later on it does not count.
  readonly mid: boolean;
}

export const EMPTY_MARKER_CARRY: MarkerCarry = Object.freeze({ held: "", hold: null, raw: "", swallow: false, mid: false });

export interface MarkerSplit {
  visible: string;
  carry: MarkerCarry;
}

// Blanks and colour sequences: what may stand before a marker on its line.
// Kept back at the end of an event, so that a line taken in the next one
// hides them too; anything else (cursor moves, a cleared screen) passes.
const MAY_LEAD = /^(?:[ \t]|\x1b\[[0-9;:]*m)+$/;

// Leading carriage returns, blanks and escape sequences up to a line feed:
// the rest of a line that was already taken. Answers how much to drop, the
// colour sequences in it and whether the line feed is still to come.
function takenLineEnd(text: string): { length: number; sgr: string; open: boolean } {
  const osc = new OscEnds(text);
  let sgr = "";
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") return { length: i + 1, sgr, open: false };
    if (c === "\r" || c === " " || c === "\t") {
      i++;
      continue;
    }
    if (c !== ESC) break;
    const seq = escapeAt(text, i, osc);
    // A sequence cut off at the end is held for the next event.
    if (seq.open) return { length: i, sgr, open: true };
    if (seq.end === i + 1) break;
    if (seq.sgr) sgr += text.slice(i, seq.end);
    i = seq.end;
  }
  return { length: i, sgr, open: i >= text.length };
}

// Takes the machine lines out of one output event. `parse` answers an event or
// undefined; recognised lines go to `receive` and never reach the terminal
// (only their colour sequences do). Lines are candidates only from their
// start: with a marker, when their lead is a beginning of it or starts with
// it; without one, when it starts with "{". Ordinary lines pass unchanged; a
// held line that turns out not to be a machine line is shown as it came when
// its first line stops looking like one, else cleaned, with its line end.
export function splitMarkerLines<E>(
  text: string,
  carry: MarkerCarry,
  marker: string,
  parse: (line: string) => E | undefined,
  receive: (event: E) => void,
): MarkerSplit {
  let visible = "";
  let input = carry.raw + text;
  let swallow = carry.swallow;
  let mid = carry.mid;
  let hold: HeldText | null = carry.hold === null ? null : carry.hold.clone();
  if (swallow) {
    const rest = takenLineEnd(input);
    visible += rest.sgr;
    input = input.slice(rest.length);
    swallow = rest.open;
  }
  let kept = "";
  const open = openEscapeStart(input);
  if (open >= 0) {
    kept = input.slice(open);
    input = input.slice(0, open);
  }

  const trigger = marker === "" ? "{" : marker[0];
  const isCandidate = (lead: string) =>
    marker !== "" ? lead !== "" && (marker.startsWith(lead) || lead.startsWith(marker)) : lead.startsWith("{");

  const take = (event: E, sgr: string, lineEnds: boolean) => {
    receive(event);
    visible += sgr;
    hold = null;
    mid = false;
    if (!lineEnds) swallow = true;
  };

  // Decides on the held text after its current line grew.
  const settle = (held: HeldText, lineEnds: boolean) => {
    if (held.lines === 1) {
      if (!held.candidate()) {
        visible += held.rawText() + (lineEnds ? "\n" : "");
        mid = !lineEnds && held.form.segmentShows;
        hold = null;
        return;
      }
    } else if (marker !== "") {
      // A new marker line gives up what is held before it.
      if (held.curHead === marker) {
        visible += held.before();
        held.restart();
      }
    } else if (held.curHead === "{" && balanced(held.curWalk) && !held.curWalk.dead && !held.continuesJson()) {
      // So does a new event line, unless it sits inside held JSON.
      const event = parse(held.cur);
      if (event !== undefined) {
        visible += held.before();
        take(event, held.form.sgr, lineEnds);
        return;
      }
      held.curWalk.dead = true;
    }
    if (held.mayParse(lineEnds)) {
      const event = parse(held.whole());
      if (event !== undefined) {
        take(event, held.sgr, lineEnds);
        return;
      }
      held.walk.dead = true;
    }
    const length = held.length;
    const differs = marker !== "" && length >= marker.length && held.head !== marker && (lineEnds || !held.mayStartMarkerLine());
    if (balanced(held.walk) || length > MAX_PENDING_CHARS || differs) {
      const end = lineEnds ? held.lineEnd : held.openEnd;
      visible += held.whole() + end;
      mid = !lineEnds && end === "";
      hold = null;
      return;
    }
    if (lineEnds) held.endLine();
  };

  let deferred = "";
  const pieces = input.split("\n");
  pieces.forEach((piece, index) => {
    const lineEnds = index < pieces.length - 1;
    if (hold !== null) {
      hold.grow(piece);
      settle(hold, lineEnds);
      return;
    }
    if (lineEnds && !piece.includes(trigger)) {
      visible += piece + "\n";
      mid = false;
      return;
    }
    let rest = piece;
    if (mid) {
      // Only a redraw brings the line back to its start.
      const probe = new LineForm();
      probe.feed(piece);
      const start = probe.textStart;
      if (start === 0) {
        visible += lineEnds ? piece + "\n" : piece;
        mid = !lineEnds && (!probe.cut || probe.segmentShows);
        return;
      }
      visible += piece.slice(0, start);
      rest = piece.slice(start);
      mid = false;
    }
    const form = new LineForm();
    form.feed(rest);
    const lead = form.text.trimStart();
    if (!isCandidate(lead)) {
      if (!lineEnds && rest !== "" && rest.length <= MAX_HELD_ESCAPE && MAY_LEAD.test(rest)) {
        deferred = rest;
        return;
      }
      visible += lineEnds ? rest + "\n" : rest;
      mid = !lineEnds && form.segmentShows;
      return;
    }
    const held = new HeldText(marker, form, rest);
    hold = held;
    settle(held, lineEnds);
  });

  const raw = deferred + kept;
  const last = hold as HeldText | null;
  if (last === null && raw === "" && !swallow && !mid) return { visible, carry: EMPTY_MARKER_CARRY };
  return { visible, carry: { held: last === null ? "" : last.whole(), hold: last, raw, swallow, mid } };
}

// What a marker carry still holds, shown as a released line would be (a cut
// off escape sequence is dropped).
export function flushMarkerCarry(carry: MarkerCarry): string {
  const open = openEscapeStart(carry.raw);
  return carry.held + (open >= 0 ? carry.raw.slice(0, open) : carry.raw);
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

// What the qel filter keeps between output events.
export interface QelCarry {
  // The start of a line that is or may become a qel line.
  readonly tail: string;
  // The tail is a qel line whatever follows: dropped at its line feed.
  readonly dropping: boolean;
  // Text shown before the tail (or the next event) on the same line.
  readonly mid: boolean;
}

export const EMPTY_QEL_CARRY: QelCarry = Object.freeze({ tail: "", dropping: false, mid: false });

export interface QelSplit {
  visible: string;
  carry: QelCarry;
}

// The part of a line that can make it a qel line: all of it, or, when the
// line continues shown text, what follows the redraw that brought it back to
// its start (none without one).
function qelPart(line: string, mid: boolean): string {
  if (!mid) return line;
  const probe = new LineForm();
  probe.feed(line);
  return probe.textStart === 0 ? "" : line.slice(probe.textStart);
}

// Both the whole cleaned part and what a redrawn line shows.
function qelForms(line: string, mid: boolean): string[] {
  if (!line.includes("@")) return [];
  const part = qelPart(line, mid);
  return part === "" ? [] : [cleanLine(part).trim(), shownLine(part).trim()];
}

const isQelLine = (line: string, mid: boolean) => qelForms(line, mid).some((form) => form.startsWith(QEL_MARKER));

// What a dropped qel line leaves: the shown text before its redraw and its
// colour sequences.
function droppedQelLine(line: string, mid: boolean): string {
  const part = qelPart(line, mid);
  return line.slice(0, line.length - part.length) + sgrOf(part);
}

// Whether shown text leaves its line showing text at the end.
function endsShowing(text: string, mid: boolean): boolean {
  const form = new LineForm();
  form.feed(text);
  return form.cut ? form.segmentShows : mid || form.segmentShows;
}

// Drops the qel marker lines that the page put in front of a brief when the
// agent echoes them (their colour sequences pass). A tail that may still
// become one is held, up to the release limit.
export function filterQelLines(text: string, carry: QelCarry): QelSplit {
  let visible = "";
  let input = text;
  let tail = carry.tail;
  let mid = carry.mid;
  if (carry.dropping) {
    const lf = input.indexOf("\n");
    if (lf < 0) {
      tail += input;
      if (tail.length <= MAX_PENDING_CHARS) return { visible, carry: { tail, dropping: true, mid } };
      return { visible: tail, carry: { tail: "", dropping: false, mid: endsShowing(tail, mid) } };
    }
    visible += sgrOf(tail + input.slice(0, lf));
    input = input.slice(lf + 1);
    tail = "";
    mid = false;
  }
  const lines = (tail + input).split("\n");
  const last = lines.pop() ?? "";
  for (const line of lines) {
    visible += isQelLine(line, mid) ? droppedQelLine(line, mid) : line + "\n";
    mid = false;
  }
  const forms = qelForms(last, mid);
  const mayBecome = forms.some((form) => form !== "" && (QEL_MARKER.startsWith(form) || form.startsWith(QEL_MARKER)));
  if (mayBecome && last.length <= MAX_PENDING_CHARS) {
    return { visible, carry: { tail: last, dropping: !mid && forms[0].startsWith(QEL_MARKER), mid } };
  }
  if (last === "" && !mid) return { visible, carry: EMPTY_QEL_CARRY };
  return { visible: visible + last, carry: { tail: "", dropping: false, mid: endsShowing(last, mid) } };
}

// The end of the output: what the qel filter still shows of the text and its
// carry; a held qel line stays hidden.
export function flushQelLines(text: string, carry: QelCarry): string {
  const step = filterQelLines(text, carry);
  const { tail, mid } = step.carry;
  return tail !== "" && !isQelLine(tail, mid) ? step.visible + tail : step.visible;
}

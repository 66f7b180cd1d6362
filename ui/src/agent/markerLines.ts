// Marker lines taken out of terminal output as it arrives in events: the held
// text and the carry between events, and the deck channel's lines.
import { ESC, escapeAt, LineForm, OscEnds, openEscapeStart } from "./escapes";
import { balanced, closed, newWalk, startsScalar, walkJson, type JsonWalk } from "./jsonWalk";
import { MAX_HELD_ESCAPE, MAX_PENDING_CHARS } from "./limits";

export const DECK_MARKER = "@quorlenix-deck:";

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
    if (startsScalar(first)) return lineEnds && this.lines === 1;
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

  // Gives up a held first line, shown as it came.
  const showAsCame = (held: HeldText, lineEnds: boolean) => {
    visible += held.rawText() + (lineEnds ? "\n" : "");
    mid = !lineEnds && held.form.segmentShows;
    hold = null;
  };

  // Decides on the held text after its current line grew.
  const settle = (held: HeldText, lineEnds: boolean): void => {
    if (held.lines === 1) {
      if (!held.candidate()) {
        showAsCame(held, lineEnds);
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
    if (marker === "" && !held.walk.valid) {
      // Held text that can no longer begin JSON is given up: a first line as
      // it came; otherwise the lines before the current one, which then
      // starts afresh once it shows text.
      if (held.lines === 1) showAsCame(held, lineEnds);
      else if (held.curHead !== "" || lineEnds || held.length > MAX_PENDING_CHARS) {
        visible += held.before();
        held.restart();
        settle(held, lineEnds);
      }
      return;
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

// Escape sequences in terminal output and what a line shows once its carriage
// returns, erase-lines and colour sequences are taken into account.
import { MAX_HELD_ESCAPE } from "./limits";

export const ESC = "\x1b";
const BEL = "\x07";
const ST = "\x1b\\";

const CSI = /\x1b\[[0-?]*[ -/]*[@-~]/g;

export function stripCsi(text: string): string {
  return text.replace(CSI, "");
}

const inRange = (c: number, low: number, high: number) => c >= low && c <= high;

// Finds the ends of OSC strings in one text; the walk only moves forward, so
// each terminator search runs once.
export class OscEnds {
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

export interface Escape {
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
export function escapeAt(text: string, at: number, osc: OscEnds): Escape {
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
export function openEscapeStart(text: string): number {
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
export function sgrOf(text: string): string {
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
export class LineForm {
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

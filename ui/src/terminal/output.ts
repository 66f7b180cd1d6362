// A session's output on its way into the emulator. Text is handed over one
// batch at a time; what the emulator has processed is acknowledged, so that
// the backend can pace the session. While the emulator is busy, output waits
// here, and of a long run of plain lines only those that can still be seen
// (on the screen or in the scrollback) are parsed: the rest would scroll out
// unseen and leave the terminal exactly as it is without them.

// What the output needs of the emulator.
export interface OutputTerminal {
  readonly rows: number;
  readonly options: { readonly scrollback?: number };
  write(data: string, callback?: () => void): void;
  readonly parser: {
    registerCsiHandler(id: { final: string }, callback: (params: (number | number[])[]) => boolean): { dispose(): void };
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
// While the emulator is busy, what waits is looked at again each time it has
// grown by this many characters, so that what will never be seen is
// acknowledged early and the session need not wait for it.
export const COMPACT_STEP = 512 * 1024;
// Lines kept beyond the scrollback and twice the screen: a run of plain lines
// may start anywhere on the screen.
const LINE_MARGIN = 8;

// Anything but printable text, TAB, CR and LF: it may change the terminal's
// state beyond the row it is on.
const NOT_PLAIN = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;
// A scroll region being set.
const SETS_REGION = /\x1b\[[\d;]*r/;
// Where control strings (OSC, DCS, APC, PM, SOS) begin and end: inside one,
// line ends are part of the string.
const STRING_START = /\x1b[\]P_^X]|[\x90\x98\x9d-\x9f]/g;
const STRING_END = /\x07|\x1b\\|\x9c/g;
// A whole control sequence at an ESC "[".
const WHOLE_CSI = /\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]/y;

function lastMatch(pattern: RegExp, text: string): number {
  pattern.lastIndex = 0;
  let at = -1;
  let found: RegExpExecArray | null;
  while ((found = pattern.exec(text)) !== null) at = found.index;
  return at;
}

function firstMatch(pattern: RegExp, text: string): number {
  pattern.lastIndex = 0;
  const found = pattern.exec(text);
  return found === null ? -1 : found.index;
}

const HAS_NOT_PLAIN = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/;

export interface Piece {
  text: string;
  units: number;
}

// Pieces of plain text that lie between the last piece with anything else
// in it and the pieces that hold the last `keep` line feeds: they would only
// scroll out unseen, and are left out whole before the rest is looked at as
// one text (which a long queue need not become). Answers the pieces kept and
// the units of those left out. A kept piece with control characters in it
// must end the line of its last one, so that nothing left out belongs to a
// control sequence.
export function dropWholePieces(pieces: Piece[], keep: number): { kept: Piece[]; dropped: number } {
  const none = { kept: pieces, dropped: 0 };
  if (pieces.length < 3) return none;
  let feeds = 0;
  let tail = pieces.length;
  while (tail > 0 && feeds <= keep) {
    const text = pieces[--tail].text;
    for (let at = text.lastIndexOf("\n"); at >= 0 && feeds <= keep; at = at > 0 ? text.lastIndexOf("\n", at - 1) : -1) feeds++;
  }
  if (feeds <= keep) return none;
  let head = tail - 1;
  while (head > 0 && !HAS_NOT_PLAIN.test(pieces[head].text)) head--;
  if (tail - head < 2) return none;
  const last = pieces[head].text;
  if (HAS_NOT_PLAIN.test(last) && last.indexOf("\r\n", lastMatch(NOT_PLAIN, last)) < 0) return none;
  let dropped = 0;
  for (let i = head + 1; i < tail; i++) dropped += pieces[i].units;
  return { kept: [...pieces.slice(0, head + 1), ...pieces.slice(tail)], dropped };
}

// Whether the emulator's input ends inside a control string after `text`,
// given whether it did before.
export function endsInString(text: string, before: boolean): boolean {
  const start = lastMatch(STRING_START, text);
  const end = lastMatch(STRING_END, text);
  return start === end ? before : start > end;
}

// Where output that would only scroll out unseen begins and ends in `text`,
// when the emulator will see at least `keep` line feeds after it: [from, to),
// plain text only, each end just after a CR LF, after at least one whole
// line, and outside any control sequence or string. `inString`: the input
// before `text` ended inside a control string. Null when there is no such part.
export function unseenLines(text: string, keep: number, inString = false): [number, number] | null {
  if (text.length <= keep) return null;
  // The keep-th line feed from the end: what follows it must stay.
  let last = text.length;
  for (let n = 0; n < keep; n++) {
    last = text.lastIndexOf("\n", last - 1);
    if (last <= 0) return null;
  }
  const to = text.lastIndexOf("\r\n", last - 2) + 2;
  if (to < 2) return null;
  const head = text.slice(0, to);
  if (inString && firstMatch(STRING_END, head) < 0) return null;
  if (lastMatch(STRING_START, head) > lastMatch(STRING_END, head)) return null;
  const esc = head.lastIndexOf("\x1b");
  if (esc >= 0 && head[esc + 1] === "[") {
    WHOLE_CSI.lastIndex = esc;
    if (!WHOLE_CSI.test(head)) return null;
  }
  // The part starts after the line of the last character that is not plain.
  const lineEnd = text.indexOf("\r\n", Math.max(0, lastMatch(NOT_PLAIN, head)));
  if (lineEnd < 0) return null;
  const from = lineEnd + 2;
  if (from >= to || SETS_REGION.test(text.slice(0, from))) return null;
  return [from, to];
}

export function createTerminalOutput(term: OutputTerminal, acknowledge: (units: number) => void): TerminalOutput {
  let queue: Piece[] = [];
  let queued = 0;  // characters waiting
  let compactAt = COMPACT_STEP;
  let writing = false;
  let disposed = false;
  let inString = false;
  // A scroll region set by the program: lines below it do not scroll, so none are left out.
  let region = false;
  const regionHandler = term.parser.registerCsiHandler({ final: "r" }, (params) => {
    const top = Number(params[0] ?? 0) || 1;
    const bottom = Number(params[1] ?? 0) || term.rows;
    region = top > 1 || bottom < term.rows;
    return false;
  });

  const keepLines = () => (term.options.scrollback ?? 1000) + 2 * term.rows + LINE_MARGIN;

  // Leaves out, from what waits, whole pieces that would never be seen.
  const compact = () => {
    if (region || inString) return;
    const whole = dropWholePieces(queue, keepLines());
    if (whole.dropped === 0) return;
    queue = whole.kept;
    queued = queue.reduce((sum, p) => sum + p.text.length, 0);
    acknowledge(whole.dropped);
  };

  const pump = () => {
    if (disposed || writing || queue.length === 0) return;
    let taken = queue;
    queue = [];
    queued = 0;
    compactAt = COMPACT_STEP;
    const keep = keepLines();
    if (!region && !inString) {
      const whole = dropWholePieces(taken, keep);
      taken = whole.kept;
      if (whole.dropped > 0) acknowledge(whole.dropped);
    }
    let text = taken.length === 1 ? taken[0].text : taken.map((p) => p.text).join("");
    let units = taken.reduce((sum, p) => sum + p.units, 0);
    const unseen = region ? null : unseenLines(text, keep, inString);
    if (unseen !== null) {
      const [from, to] = unseen;
      text = text.slice(0, from) + text.slice(to);
      const dropped = Math.min(units, to - from);
      units -= dropped;
      acknowledge(dropped);
    }
    if (text === "") {
      if (units > 0) acknowledge(units);
      pump();
      return;
    }
    inString = endsInString(text, inString);
    // Slices of the text, each acknowledged with its share of the units.
    writing = true;
    const slices = Math.ceil(text.length / WRITE_SLICE);
    let left = units;
    for (let i = 0; i < slices; i++) {
      const share = i === slices - 1 ? left : Math.floor(units / slices);
      left -= share;
      const lastSlice = i === slices - 1;
      term.write(text.slice(i * WRITE_SLICE, (i + 1) * WRITE_SLICE), () => {
        if (disposed) return;
        if (share > 0) acknowledge(share);
        if (lastSlice) {
          writing = false;
          pump();
        }
      });
    }
  };

  return {
    write(text, units) {
      if (disposed) return;
      queue.push({ text, units });
      queued += text.length;
      if (writing && queued >= compactAt) {
        compact();
        compactAt = queued + COMPACT_STEP;
      }
      pump();
    },
    skip(units) {
      if (disposed || units <= 0) return;
      // After what is still waiting, so that acknowledgements keep their order.
      if (writing || queue.length > 0) queue.push({ text: "", units });
      else acknowledge(units);
    },
    dispose() {
      disposed = true;
      queue = [];
      regionHandler.dispose();
    },
  };
}

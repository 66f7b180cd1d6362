import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { Terminal as Reference } from "@xterm/headless";
import { Terminal } from "@xterm/xterm";
import { describe, expect, it, vi } from "vitest";
import {
  createTerminalOutput, dropUnseen, FLOOD_BATCH, FLOOD_PAUSE_MS, GROUND, type OutputTerminal, type ParserState,
} from "../../src/terminal/output";

const lines = (n: number, text = "y") => `${text}\r\n`.repeat(n);
const numbered = (n: number, text = "line", from = 0) => Array.from({ length: n }, (_, i) => `${text} ${from + i}\r\n`).join("");

// A seeded generator, so that every run cuts the same way.
function random(seed: number) {
  let s = seed >>> 0 || 1;
  return (below: number) => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) % below;
  };
}

// `text` cut into pieces of 1 to `max` characters, anywhere.
function cut(text: string, max = 3000, seed = 7): string[] {
  const next = random(seed);
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    const size = 1 + next(max);
    pieces.push(text.slice(at, at + size));
    at += size;
  }
  return pieces;
}

function written(term: { write(data: string | Uint8Array, callback?: () => void): void }, data: string | Uint8Array) {
  return new Promise<void>((resolve) => term.write(data, resolve));
}

interface CellLike {
  getChars(): string;
  getWidth(): number;
  getCode(): number;
  getFgColorMode(): number;
  getFgColor(): number;
  getBgColorMode(): number;
  getBgColor(): number;
  isBold(): number;
  isItalic(): number;
  isDim(): number;
  isUnderline(): number;
  isInverse(): number;
  isInvisible(): number;
  isStrikethrough(): number;
}
interface BufferLike {
  readonly type: string;
  readonly length: number;
  readonly baseY: number;
  readonly viewportY: number;
  readonly cursorX: number;
  readonly cursorY: number;
  getLine(y: number): { isWrapped: boolean; length: number; getCell(x: number): CellLike | undefined } | undefined;
}
interface TermLike {
  readonly cols: number;
  readonly rows: number;
  readonly modes: object;
  readonly buffer: { readonly active: BufferLike; readonly normal: BufferLike; readonly alternate: BufferLike };
}

// Every line of a buffer with its cells' characters, widths and attributes.
function bufferState(b: BufferLike) {
  const rows: string[] = [];
  for (let y = 0; y < b.length; y++) {
    const line = b.getLine(y);
    if (!line) continue;
    let row = line.isWrapped ? "+" : "|";
    let attrs = "";
    for (let x = 0; x < line.length; x++) {
      const c = line.getCell(x);
      if (!c) continue;
      const a = [c.getFgColorMode(), c.getFgColor(), c.getBgColorMode(), c.getBgColor(), c.isBold(), c.isItalic(), c.isDim(),
        c.isUnderline(), c.isInverse(), c.isInvisible(), c.isStrikethrough()].join(",");
      if (a !== attrs) {
        row += `{${a}}`;
        attrs = a;
      }
      row += c.getCode() === 0 && c.getWidth() === 1 ? "·" : c.getChars();
      if (c.getWidth() !== 1) row += `<${c.getWidth()}>`;
    }
    rows.push(row);
  }
  return { rows, base: b.baseY, view: b.viewportY, cursor: [b.cursorX, b.cursorY] };
}

// What a terminal shows and keeps: both screens, the scrollback, the cursor and the modes.
function state(term: TermLike) {
  return {
    size: [term.cols, term.rows],
    active: term.buffer.active.type,
    modes: term.modes,
    normal: bufferState(term.buffer.normal),
    alternate: bufferState(term.buffer.alternate),
  };
}

// The page's emulator behind a sink that holds each write until `flush`:
// output that arrives meanwhile waits in the pipeline, so the batches it
// looks at are exactly those that the test makes.
function pagePipeline(options: { cols: number; rows: number; scrollback: number }) {
  const term = new Terminal({ ...options, allowProposedApi: true });
  const held: { data: string; callback?: () => void }[] = [];
  let wrote = 0;
  const sink: OutputTerminal = {
    get rows() { return term.rows; },
    options: term.options,
    buffer: term.buffer,
    parser: term.parser,
    write: (data, callback) => {
      wrote += data.length;
      held.push({ data, callback });
    },
  };
  let acknowledged = 0;
  const output = createTerminalOutput(sink, (units) => (acknowledged += units));
  return {
    term,
    output,
    get acknowledged() { return acknowledged; },
    get wrote() { return wrote; },
    // The emulator takes what was written; then it answers the writes, and
    // the pipeline takes what waited.
    async flush() {
      const now = held.splice(0);
      for (const { data } of now) term.write(data);
      await written(term, "");
      for (const { callback } of now) callback?.();
    },
    // Until everything handed over is processed (a batch after a flood's waits a moment).
    async drain(units: number) {
      while (held.length > 0 || acknowledged < units) {
        if (held.length > 0) await this.flush();
        else await new Promise((resolve) => setTimeout(resolve, 5));
      }
    },
  };
}

interface Step {
  // Bytes of the session's output, or a resize of both terminals.
  bytes?: Uint8Array;
  resize?: [number, number];
}

// Feeds the same bytes to the reference emulator and, decoded as the backend
// decodes them (a character cut between two pieces waits for its rest), to
// the page's pipeline; `flushEvery` pieces make one batch. A resize comes
// after the emulator has taken everything before it.
async function compare(steps: Step[], flushEvery: (i: number) => boolean, size = { cols: 20, rows: 6, scrollback: 30 }) {
  const reference = new Reference({ ...size, allowProposedApi: true });
  const page = pagePipeline(size);
  const decoder = new TextDecoder("utf-8");
  let units = 0;
  let i = 0;
  for (const step of steps) {
    if (step.resize) {
      await page.drain(units);
      await written(reference, "");
      reference.resize(...step.resize);
      page.term.resize(...step.resize);
      continue;
    }
    const bytes = step.bytes as Uint8Array;
    reference.write(bytes);
    const text = decoder.decode(bytes, { stream: true });
    units += text.length;
    page.output.write(text, text.length);
    if (flushEvery(i++)) await page.flush();
  }
  await page.drain(units);
  await written(page.term, "");
  await written(reference, "");
  expect(page.acknowledged).toBe(units);
  expect(state(page.term)).toEqual(state(reference));
  const shortened = page.wrote < units;
  page.output.dispose();
  page.term.dispose();
  reference.dispose();
  return shortened;
}

const utf8 = (text: string) => new TextEncoder().encode(text);
// `bytes` cut into pieces of 1 to `max` bytes, anywhere (also inside a character).
function byteCuts(bytes: Uint8Array, max: number, seed: number): Step[] {
  const next = random(seed);
  const steps: Step[] = [];
  for (let at = 0; at < bytes.length; ) {
    const size = 1 + next(max);
    steps.push({ bytes: bytes.subarray(at, at + size) });
    at += size;
  }
  return steps;
}

const wide = "中文字符";
const combining = "e\u0301a\u0308";
const emoji = "\u{1F680}\u2713";
// Streams of a 20 x 6 terminal with 30 lines of scrollback (50 line feeds kept
// on the main screen, 20 on the alternate screen), the same for the page and
// for the session, each leaving lines out of those marked.
const STREAMS: [name: string, text: string, leavesOut: boolean][] = [
  ["a plain flood after a prompt", "$ seq\r\n" + numbered(400) + "$ ", true],
  ["the alternate screen after a flood, and lines there",
    numbered(300) + "\x1b[?1049h" + numbered(200, "alt") + "\x1b[?1049l" + numbered(20, "back"), true],
  ["lines in the alternate screen only, left by a reset", "\x1b[?1049h" + numbered(300, "alt") + "\x1bc" + numbered(10, "after"), true],
  ["a reset on the alternate screen, then a flood on the main screen",
    "\x1b[?1049h" + numbered(100, "alt") + "\x1bc" + numbered(100, "main"), true],
  ["a screen switch past the parameters the emulator takes, after a flood and before lines on the main screen",
    numbered(300, "before") + "\x1b[?" + "1;".repeat(32) + "1049h" + numbered(60, "main"), true],
  ["a status line redrawn with cursor-up during a flood",
    Array.from({ length: 300 }, (_, i) => `out ${i}\r\n` + (i % 5 === 4 ? `\x1b[A\r\x1b[2Kstatus ${i}\r\n` : "")).join(""), false],
  ["three status lines redrawn below the last lines of a flood",
    numbered(100, "plain") + "s1\r\ns2\r\ns3\r\n" + Array.from({ length: 12 }, (_, i) => `\x1b[3A\rout ${i}\x1b[K\r\ns1 ${i}\x1b[K\r\ns2 ${i}\x1b[K\r\ns3 ${i}\x1b[K\r\n`).join(""), true],
  ["a progress line redrawn after each line, then a long run",
    Array.from({ length: 80 }, (_, i) => `build ${i}\r\n\x1b[1A\x1b[K[${i}%]\r`).join("") + "\r\n" + numbered(200, "tail"), true],
  ["a flood inside a scroll region that does not start at the top",
    numbered(100, "before") + "\x1b[3;5r\x1b[3;1H" + numbered(300, "in region") + "\x1b[r\x1b[6;1H" + numbered(100, "after"), true],
  ["a short burst inside a scroll region after a flood",
    numbered(100, "before") + "\x1b[3;5r\x1b[3;1H" + numbered(30, "in region") + "\x1b[r\x1b[6;1H$ ", true],
  ["a scroll region at the top, short of the bottom", "\x1b[1;4r" + numbered(300, "top region") + "\x1b[10;1Hbelow", false],
  ["a scroll region of the main screen outlasting one set and reset on the alternate screen",
    "\x1b[2;5r" + numbered(20) + "\x1b[?1049h\x1b[2;3r\x1b[r" + numbered(300, "alt") + "\x1b[?1049l" + numbered(300, "main"), true],
  ["a scroll region refused by the emulator keeps the earlier one",
    "\x1b[2;5r" + numbered(100) + "\x1b[6;2r" + numbered(300, "still"), false],
  ["colours on every line, and a background across line ends",
    Array.from({ length: 300 }, (_, i) => `\x1b[3${i % 8}m${i}\x1b[0m plain \x1b[4${i % 8};1m bg\r\n` + (i % 3 ? "\x1b[0m" : "")).join("") + "\x1b[0m", true],
  ["256 and true colours with sub-parameters", Array.from({ length: 300 }, (_, i) => `\x1b[38;5;${i % 256}m${i}\x1b[38:2::1:2:3m x\x1b[m\r\n`).join(""), true],
  ["wide, combining and emoji characters wrapping at the edge",
    Array.from({ length: 300 }, (_, i) => `${"ab".slice(0, i % 3)}${wide.repeat(1 + (i % 6))}${combining}${emoji}\r\n`).join(""), true],
  ["lines ended by LF alone", "y\n".repeat(300), false],
  ["tabs and erases within the line", Array.from({ length: 300 }, (_, i) => `a\tb${i}\x1b[K\r\n\x1b[1K`).join(""), true],
  ["backspaces and bells on every line", Array.from({ length: 300 }, (_, i) => `ab${i}\x08\x08c\x07\r\n`).join(""), false],
  ["titles ended by BEL and by ST, and a hyperlink",
    Array.from({ length: 300 }, (_, i) => (i % 150 === 0 ? `\x1b]0;t${i}\x07\x1b]2;u\x1b\\\x1b]8;;http://x/${i}\x1b\\link\x1b]8;;\x1b\\\r\n` : `l${i}\r\n`)).join(""), true],
  ["a control string holding line ends", "\x1bPq" + "#0;2;0;0;0\r\n".repeat(100) + "\x1b\\" + numbered(200), true],
  ["C1 controls in the text", numbered(100) + "\u009b?1049h" + numbered(200, "c1") + "\u009b?1049l" + numbered(100), true],
  ["cursor moves, saves and the main screen redrawn in place",
    numbered(100) + "\x1b7\x1b[H" + Array.from({ length: 200 }, (_, i) => `\x1b[${1 + (i % 6)};1Htop ${i}\r\n`).join("") + "\x1b8" + numbered(100), true],
  ["insert mode, origin mode and no wrapping", "\x1b[4h\x1b[?6h\x1b[?7l" + numbered(200, "x".repeat(30)) + "\x1b[4l\x1b[?6l\x1b[?7h" + numbered(100), true],
  ["the scrollback erased and the screen cleared mid-flood", numbered(200) + "\x1b[3J\x1b[2J\x1b[H" + numbered(150, "new"), true],
  ["repeat of the preceding character and DEC graphics", numbered(200) + "\x1b(0lqk\x1b(B\r\nx\x1b[5b\r\n" + numbered(100) + "\x1b[3b", true],
];

describe("the page's output beside a terminal emulator fed the same bytes", () => {
  it.each(STREAMS)("%s, cut into batches at many points", async (_name, text, leavesOut) => {
    const bytes = utf8(text);
    let shortened = false;
    // Small pieces in small batches, large pieces in large batches, and all at once.
    const schedules: [max: number, every: number][] = [[7, 3], [40, 2], [90, 5], [400, 1], [700, 4], [3000, 1], [1_000_000, 1]];
    for (const [index, [max, every]] of schedules.entries()) {
      for (const seed of [3, 11]) {
        if (await compare(byteCuts(bytes, max, seed + index), (i) => (i + seed) % every === 0)) shortened = true;
      }
    }
    expect(shortened).toBe(leavesOut);
  }, 120_000);

  it("keeps a character split at any byte of a flood", async () => {
    const bytes = utf8(numbered(70, `${wide}${emoji}`) + `${combining}\x1b[31mend\x1b[0m\r\n`);
    let shortened = 0;
    for (let at = 1; at < bytes.length; at++) {
      const steps = [{ bytes: bytes.subarray(0, at) }, { bytes: bytes.subarray(at) }];
      if (await compare(steps, () => true)) shortened++;
    }
    expect(shortened).toBeGreaterThan(0);
  }, 300_000);

  it.each([
    ["narrower and shorter", [12, 4]],
    ["wider and taller", [40, 20]],
  ] as [string, [number, number]][])("holds when the terminal is made %s in the middle of a flood", async (_name, size) => {
    const before = utf8("\x1b[1;3r" + numbered(50, "region") + "\x1b[r" + numbered(300, "long line that wraps"));
    const after = utf8(numbered(300, `after ${wide}`) + "\x1b[?1049h" + numbered(40, "alt"));
    for (const [max, every] of [[50, 2], [500, 1], [5000, 1]]) {
      const steps = [...byteCuts(before, max, 5), { resize: size }, ...byteCuts(after, max, 9)];
      await compare(steps, (i) => i % every === 0);
    }
  }, 120_000);
});

// The session's own cutting back of what scrolls out unseen (src/pty/unseen.cpp),
// through a test program of the C++ build that feeds it its input in pieces
// and sends what waits at points of its choosing. Without a C++ build the
// case is skipped; where the build is named (BUILDLOFT_BUILD_DIR) it must be there.
const BUILD_DIR = process.env.BUILDLOFT_BUILD_DIR;
const FILTER = path.join(BUILD_DIR ?? path.resolve(__dirname, "../../../build"), "tests/unseen_filter");
const FILTER_SKIPPED = BUILD_DIR === undefined && !existsSync(FILTER);

function sessionFiltered(bytes: Uint8Array, size: { rows: number; scrollback: number }, seed: number, max: number): Uint8Array {
  const args = [size.scrollback, size.rows, seed, max].map(String);
  const run = spawnSync(FILTER, args, { input: bytes, maxBuffer: 64 << 20 });
  if (run.error) throw run.error;
  expect(run.status, run.stderr.toString()).toBe(0);
  return new Uint8Array(run.stdout);
}

describe.skipIf(FILTER_SKIPPED)("the session's output beside a terminal emulator fed the same bytes", () => {
  const size = { cols: 20, rows: 6, scrollback: 30 };
  const shortened = new Set<string>();

  it("finds the test program of the build", () => {
    expect(existsSync(FILTER), FILTER).toBe(true);
  });

  it.each(STREAMS)("%s, taken in pieces and sent at many points", async (name, text) => {
    const bytes = utf8(text);
    for (const max of [7, 40, 90, 400, 700, 3000, 1_000_000]) {
      for (const seed of [3, 11]) {
        const filtered = sessionFiltered(bytes, size, seed + max, max);
        if (filtered.length < bytes.length) shortened.add(name);
        const whole = new Reference({ ...size, allowProposedApi: true });
        const cut = new Reference({ ...size, allowProposedApi: true });
        await written(whole, bytes);
        await written(cut, filtered);
        expect(state(cut)).toEqual(state(whole));
        whole.dispose();
        cut.dispose();
      }
    }
  }, 120_000);

  // One rule: lines are left out of the same streams as in the page.
  it("leaves lines out of the streams the page leaves them out of", () => {
    expect(Object.fromEntries(STREAMS.map(([name]) => [name, shortened.has(name)])))
      .toEqual(Object.fromEntries(STREAMS.map(([name, , leavesOut]) => [name, leavesOut])));
  });
});

describe("dropUnseen", () => {
  const keep = 20;
  it.each([
    ["fewer line feeds than kept", lines(10), null],
    ["plain lines beyond those kept, after the first line", lines(100), [3, 3 * 80]],
    ["a prompt before them", "$ yes\r\n" + lines(100), [7, 7 + 3 * 80]],
    ["colour in every line: the colours stay", lines(100, "\x1b[1my\x1b[0m"), [11, 11 * 80, "\x1b[1m\x1b[0m".repeat(79)]],
    ["lines ended by LF alone", "y\n".repeat(100), null],
    ["an unfinished control sequence spanning a line end", "\x1b[3\r\n" + lines(100), null],
    ["a control string left open", "\x1b]0;title\r\n" + lines(100), null],
    ["a control string closed before the lines", "\x1b]0;title\x07\r\n" + lines(100), [12, 12 + 3 * 80]],
    ["a scroll region set before them", "\x1b[2;10r\r\n" + lines(100), null],
    ["the alternate screen before them", "\x1b[?1049h" + lines(100), null],
    ["cursor-up after them: only the lines before it count", lines(30) + "\x1b[A" + lines(10), [3, 30]],
    ["the alternate screen after them: only the lines before it count", lines(30) + "\x1b[?1049h" + lines(100), [3, 30]],
  ] as [string, string, [number, number, string?] | null][])("%s", (_name, text, expected) => {
    const unseen = dropUnseen(text, keep, GROUND, true);
    if (expected === null) {
      expect(unseen.dropped).toBe(0);
      expect(unseen.text).toBe(text);
      return;
    }
    const [from, to, kept = ""] = expected;
    expect(unseen.text).toBe(text.slice(0, from) + kept + text.slice(to));
    expect(unseen.dropped).toBe(to - from - kept.length);
  });

  it("leaves nothing out where lines need not reach the scrollback", () => {
    expect(dropUnseen(lines(100), keep, GROUND, false).dropped).toBe(0);
  });

  it.each([
    ["a finished text", "ok\r\n", GROUND, GROUND],
    ["an unfinished sequence", "ok\x1b[3", GROUND, { kind: "sequence", tail: "\x1b[3" }],
    ["a sequence finished later", "1m", { kind: "sequence", tail: "\x1b[3" }, GROUND],
    ["an open title", "\x1b]0;t", GROUND, { kind: "string", osc: true }],
    ["an open device control string", "\x1bPq#0", GROUND, { kind: "string", osc: false }],
    ["a title ended by BEL", "t\x07", { kind: "string", osc: true }, GROUND],
    ["BEL inside a device control string", "q\x07", { kind: "string", osc: false }, { kind: "string", osc: false }],
    ["an unknown state ended by an escape sequence", "x\x1b\\y", { kind: "unknown" }, GROUND],
    ["a C1 control", "a\u009b1", GROUND, { kind: "unknown" }],
  ] as [string, string, ParserState, ParserState][])("tells where the parser is after %s", (_name, text, before, after) => {
    expect(dropUnseen(text, keep, before, true).parser).toEqual(after);
  });

  it("looks at lines after a sequence carried over as after the sequence", () => {
    // "\x1b[" + "3" + CR LF: the line end belongs to the sequence; "y" ends it.
    const unseen = dropUnseen("3\r\n" + lines(100), keep, { kind: "sequence", tail: "\x1b[" }, true);
    expect(unseen.dropped).toBe(0);
    expect(dropUnseen(lines(100), keep, { kind: "string", osc: true }, true).dropped).toBe(0);
    expect(dropUnseen(lines(100), keep, { kind: "unknown" }, true).dropped).toBe(0);
  });

  it("cuts only after a CR LF and up to one, in whichever pieces the lines arrived", () => {
    const text = numbered(500, "a rather long line of output");
    for (const piece of cut(text, 90, 5).slice(0, 200)) {
      const unseen = dropUnseen(piece + text, 50, GROUND, true);
      expect(unseen.dropped).toBeGreaterThan(0);
      // What is left is the whole lines it had, in order: no line is made of two.
      const left = unseen.text.split("\r\n");
      const all = new Set((piece + text).split("\r\n"));
      for (const line of left) expect(all.has(line)).toBe(true);
    }
  });
});

// An emulator of 24 rows and 1,000 lines of scrollback that keeps what it is
// given and answers only when the test calls back.
function heldTerminal() {
  const callbacks: (() => void)[] = [];
  const writes: string[] = [];
  const term: OutputTerminal = {
    rows: 24,
    options: { scrollback: 1000 },
    buffer: { active: { type: "normal" } },
    parser: { registerCsiHandler: () => ({ dispose() {} }), registerEscHandler: () => ({ dispose() {} }) },
    write(data: string, callback?: () => void) {
      writes.push(data);
      if (callback) callbacks.push(callback);
    },
  };
  return { term, callbacks, writes };
}

describe("terminal output", () => {
  // The real emulator, fed as it comes: the output with lines left out must
  // leave it exactly as all of the output does.
  it.each([
    ["a flood of short lines after a prompt", ["$ yes\r\n", lines(60_000)], true],
    ["long lines that wrap", ["start\r\n", lines(3_000, "x".repeat(150))], true],
    ["colour, a title, then plain lines and a last partial line", ["\x1b[32mok\x1b[0m\r\n\x1b]0;t\x07", lines(40_000, "line"), "tail"], true],
    ["a full screen program's scroll region", ["\x1b[5;10r\x1b[8;1H", lines(20_000, "in region")], false],
    ["lines in the alternate screen", ["\x1b[?1049h", lines(30_000, "alt"), "\x1b[?1049l", "back"], true],
    ["a flood cut anywhere, after colour and a title", cut("\x1b[32mok\x1b[0m\r\n\x1b]0;t\x07" + lines(40_000, "line") + "tail"), true],
    ["colour every 700 lines, cut anywhere", cut(Array.from({ length: 40_000 }, (_, i) => (i % 700 === 0 ? "\x1b[1;31mred\x1b[0m" : `plain line ${i}`)).join("\r\n") + "\r\n"), true],
    ["a long flood cut anywhere, looked at again while it waits", cut("$ go\r\n" + lines(300_000, "yes") + "\x1b[1mend\x1b[0m"), true],
  ])("%s leave the emulator as they would without leaving anything out", async (_name, pieces, shortened) => {
    await sameAsWhole(pieces, shortened, { cols: 80, rows: 24, scrollback: 1000 });
  }, 60_000);

  it("keeps the scrollback of a flood followed by lines on the alternate screen, in pieces as the backend sends them", async () => {
    const seq = (n: number) => Array.from({ length: n }, (_, i) => `${i + 1}\r\n`).join("");
    const text = seq(200_000) + "\x1b[?1049h" + seq(2_000) + "\x1b[?1049l";
    const pieces = Array.from({ length: Math.ceil(text.length / 65_536) }, (_, i) => text.slice(i * 65_536, (i + 1) * 65_536));
    await sameAsWhole(pieces, true, { cols: 45, rows: 26, scrollback: 10_000 });
  }, 60_000);

  async function sameAsWhole(pieces: string[], shortened: boolean, size: { cols: number; rows: number; scrollback: number }) {
    const options = { ...size, allowProposedApi: true };
    const whole = new Reference(options);
    for (const piece of pieces) await written(whole, piece);

    const term = new Terminal(options);
    let acknowledged = 0;
    const writes: string[] = [];
    const sink: OutputTerminal = {
      get rows() { return term.rows; },
      options: term.options,
      buffer: term.buffer,
      parser: term.parser,
      write: (data: string, callback?: () => void) => {
        writes.push(data);
        term.write(data, callback);
      },
    };
    const output = createTerminalOutput(sink, (units) => (acknowledged += units));
    // The first piece is written at once; the rest wait behind it and are taken together.
    for (const piece of pieces) output.write(piece, piece.length);
    const total = pieces.reduce((sum, p) => sum + p.length, 0);
    await expect.poll(() => acknowledged, { timeout: 20_000 }).toBe(total);
    await written(term, "");
    expect(state(term)).toEqual(state(whole));
    expect(writes.join("").length < total).toBe(shortened);
    whole.dispose();
    term.dispose();
  }

  it("waits a moment after a batch of a flood, cutting back what arrives meanwhile", () => {
    vi.useFakeTimers();
    try {
      const { term, callbacks, writes } = heldTerminal();
      let acknowledged = 0;
      const output = createTerminalOutput(term, (units) => (acknowledged += units));
      // A bell on every line: nothing of it is left out.
      const batch = lines(FLOOD_BATCH / 4 + 10, "y\x07");
      output.write(batch, batch.length);
      const more = lines(4000, "more");
      for (let i = 0; i < 10; i++) output.write(more, more.length);
      // While the emulator is busy, all but the lines still to be seen are
      // acknowledged without being written.
      const waiting = 10 * more.length;
      expect(acknowledged).toBeGreaterThan(waiting / 2);
      for (const callback of callbacks.splice(0)) callback();
      const written = writes.length;
      vi.advanceTimersByTime(FLOOD_PAUSE_MS - 1);
      expect(writes.length).toBe(written);
      vi.advanceTimersByTime(1);
      expect(writes.length).toBeGreaterThan(written);
      for (const callback of callbacks.splice(0)) callback();
      expect(acknowledged).toBe(batch.length + waiting);
      // The first line of the run, and the scrollback, twice the screen and 8 lines.
      expect(writes.slice(written).join("")).toBe(lines(1 + 1000 + 2 * 24 + 8, "more"));
      // A small batch is followed at once.
      output.write("x", 1);
      output.write("z", 1);
      callbacks.shift()?.();
      expect(writes.slice(-2)).toEqual(["x", "z"]);
      output.dispose();
    } finally {
      vi.useRealTimers();
    }
  });

  it("writes in slices, one batch at a time, and acknowledges what was processed", () => {
    const { term, callbacks, writes } = heldTerminal();
    const acks: number[] = [];
    const output = createTerminalOutput(term, (units) => acks.push(units));
    output.write("first", 5);
    output.write("x".repeat(17_000), 17_000);
    output.skip(9);
    expect(writes).toEqual(["first"]);
    callbacks.shift()?.();
    expect(acks).toEqual([5]);
    expect(writes.slice(1).map((w) => w.length)).toEqual([8_192, 8_192, 616]);
    for (const callback of callbacks.splice(0)) callback();
    expect(acks.reduce((a, b) => a + b, 0)).toBe(5 + 17_000 + 9);
    output.dispose();
  });
});

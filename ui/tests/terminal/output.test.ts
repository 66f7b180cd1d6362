import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { createTerminalOutput, dropWholePieces, endsInString, unseenLines } from "../../src/terminal/output";

const lines = (n: number, text = "y") => `${text}\r\n`.repeat(n);

// `text` cut into pieces of 1 to 3,000 characters, anywhere (the same cuts every run).
function cut(text: string): string[] {
  const pieces: string[] = [];
  let seed = 7;
  for (let at = 0; at < text.length; ) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const size = 1 + (seed % 3000);
    pieces.push(text.slice(at, at + size));
    at += size;
  }
  return pieces;
}

const every = (n: number, lineCount: number, special: string) =>
  Array.from({ length: lineCount }, (_, i) => (i % n === 0 ? special : `plain line ${i}`)).join("\r\n") + "\r\n";

// Everything the emulator shows and keeps: every buffer line, the cursor and the view.
function state(term: Terminal) {
  const b = term.buffer.active;
  const rows: string[] = [];
  for (let i = 0; i < b.length; i++) rows.push(`${b.getLine(i)?.isWrapped ? "+" : "|"}${b.getLine(i)?.translateToString(true)}`);
  return { rows, cursor: [b.cursorX, b.cursorY], base: b.baseY, view: b.viewportY, type: b.type };
}

function written(term: Terminal, text: string) {
  return new Promise<void>((resolve) => term.write(text, resolve));
}

describe("unseenLines", () => {
  it.each([
    ["fewer line feeds than kept", lines(10), 20, null],
    ["plain lines beyond those kept, after the first line", lines(100), 20, [3, 3 * 80]],
    ["a prompt before them", "$ yes\r\n" + lines(100), 20, [7, 7 + 3 * 80]],
    ["colour before them: the part starts after its line", "\x1b[31mred\x1b[0m\r\n" + lines(100), 20, [14, 14 + 3 * 80]],
    ["colour in every line", lines(100, "\x1b[1my\x1b[0m"), 20, null],
    ["lines ended by LF alone", "y\n".repeat(100), 20, null],
    ["an unfinished control sequence spanning a line end", "\x1b[3\r\n" + lines(100), 20, null],
    ["a control string left open", "\x1b]0;title\r\n" + lines(100), 20, null],
    ["a control string closed before the lines", "\x1b]0;title\x07\r\n" + lines(100), 20, [12, 12 + 3 * 80]],
    ["a scroll region set before them", "\x1b[2;10r\r\n" + lines(100), 20, null],
  ])("%s", (_name, text, keep, expected) => {
    expect(unseenLines(text, keep)).toEqual(expected);
  });

  it("keeps everything while the input before it is inside a control string", () => {
    expect(unseenLines(lines(100), 20, true)).toBeNull();
    expect(unseenLines("end\x07\r\n" + lines(100), 20, true)).toEqual([6, 6 + 3 * 80]);
    expect(endsInString("\x1b]0;a", false)).toBe(true);
    expect(endsInString("b\x07 text", true)).toBe(false);
    expect(endsInString("text", true)).toBe(true);
  });
});

describe("dropWholePieces", () => {
  const pieces = (...texts: string[]) => texts.map((text) => ({ text, units: text.length }));
  it("leaves out plain pieces before those that hold the last lines", () => {
    const given = pieces("$ yes\r\n", lines(50), lines(50), "y\r\ny", lines(30));
    expect(dropWholePieces(given, 20)).toEqual({ kept: [given[0], given[4]], dropped: 304 });
  });
  it("keeps everything after a piece that ends inside a control sequence's line", () => {
    const given = pieces("\x1b[3", lines(50), lines(50), lines(30));
    expect(dropWholePieces(given, 20).dropped).toBe(0);
    const closed = pieces("\x1b[31mred\x1b[0m\r\n", lines(50), lines(50), lines(30));
    expect(dropWholePieces(closed, 20)).toEqual({ kept: [closed[0], closed[3]], dropped: 300 });
  });
});

describe("terminal output", () => {
  // The real emulator, without a screen: the output with lines left out must
  // leave it exactly as all of the output does.
  it.each([
    ["a flood of short lines after a prompt", ["$ yes\r\n", lines(60_000)], true],
    ["long lines that wrap", ["start\r\n", lines(3_000, "x".repeat(150))], true],
    ["colour, a title, then plain lines and a last partial line", ["\x1b[32mok\x1b[0m\r\n\x1b]0;t\x07", lines(40_000, "line"), "tail"], true],
    ["a full screen program's scroll region", ["\x1b[5;10r\x1b[8;1H", lines(20_000, "in region")], false],
    ["lines in the alternate screen", ["\x1b[?1049h", lines(30_000, "alt"), "\x1b[?1049l", "back"], true],
    ["a flood cut anywhere, after colour and a title", cut("\x1b[32mok\x1b[0m\r\n\x1b]0;t\x07" + lines(40_000, "line") + "tail"), true],
    ["colour every 700 lines, cut anywhere", cut(every(700, 40_000, "\x1b[1;31mred\x1b[0m")), true],
    ["a title every 900 lines, cut anywhere", cut(every(900, 40_000, "\x1b]0;title\x07")), true],
    ["a long flood cut anywhere, looked at again while it waits", cut("$ go\r\n" + lines(300_000, "yes") + "\x1b[1mend\x1b[0m"), true],
  ])("%s leave the emulator as they would without leaving anything out", async (_name, pieces, shortened) => {
    const options = { cols: 80, rows: 24, scrollback: 1000, allowProposedApi: true };
    const whole = new Terminal(options);
    for (const piece of pieces) await written(whole, piece);

    const term = new Terminal(options);
    let acknowledged = 0;
    const writes: string[] = [];
    const sink = {
      get rows() { return term.rows; },
      options: term.options,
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
  }, 60_000);

  it("writes in slices, one batch at a time, and acknowledges what was processed", () => {
    const callbacks: (() => void)[] = [];
    const writes: string[] = [];
    const term = {
      rows: 24,
      options: { scrollback: 1000 },
      parser: { registerCsiHandler: () => ({ dispose() {} }) },
      write(data: string, callback?: () => void) {
        writes.push(data);
        if (callback) callbacks.push(callback);
      },
    };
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

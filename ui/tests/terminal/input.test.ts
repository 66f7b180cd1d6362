// A session's input keeps its order: pastes go in slices, each once the
// session has taken the one before, and keys typed meanwhile follow them.
import { describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import { orderedInput, PASTE_SLICE, sliceText } from "../../src/terminal/input";

// The emulator, and the session as `deliver` sees it: what it was given,
// and the answers still owed (settled by `take`).
async function rig({ bracketed = false } = {}) {
  const term = new Terminal({ allowProposedApi: true });
  if (bracketed) await new Promise<void>((resolve) => term.write("\x1b[?2004h", resolve));
  const given: string[] = [];
  // Per delivery, the characters of its paste still to follow.
  const following: number[] = [];
  const owed: ((taken: boolean) => void)[] = [];
  const input = orderedInput(term, (data, rest) => {
    given.push(data);
    following.push(rest);
    return new Promise<boolean>((resolve) => owed.push(resolve));
  });
  // Answers every delivery as the session would (taken, or refused), until nothing is owed.
  const drain = async (taken = true) => {
    for (let turns = 0; turns < 10_000; turns++) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const next = owed.shift();
      if (next === undefined) return;
      next(taken);
    }
  };
  return { term, input, given, following, owed, drain };
}

const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i} ${"x".repeat(70)}\n`).join("");
const MIB = lines(13_800).slice(0, 1 << 20);
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

describe("a paste in slices", () => {
  it.each<[string, string, boolean, string]>([
    ["a short text", "echo hi\n", false, "echo hi\r"],
    ["a short text, bracketed", "echo hi\n", true, "\x1b[200~echo hi\r\x1b[201~"],
    ["CR LF and LF both as CR", "a\r\nb\nc\rd", false, "a\rb\rc\rd"],
    ["one slice exactly", "y".repeat(PASTE_SLICE), false, "y".repeat(PASTE_SLICE)],
    ["a character over a slice", "y".repeat(PASTE_SLICE + 1), false, "y".repeat(PASTE_SLICE + 1)],
    ["a line break at a slice's end", `${"y".repeat(PASTE_SLICE - 1)}\r\n${"z".repeat(5)}`, false, `${"y".repeat(PASTE_SLICE - 1)}\r${"z".repeat(5)}`],
    ["a surrogate pair across a slice's end", `${"y".repeat(PASTE_SLICE - 1)}😀😀`, false, `${"y".repeat(PASTE_SLICE - 1)}😀😀`],
    ["1 MiB of lines", MIB, false, MIB.replace(/\n/g, "\r")],
    ["1 MiB of lines, bracketed", MIB, true, `\x1b[200~${MIB.replace(/\n/g, "\r")}\x1b[201~`],
  ])("%s arrives whole, in order and once, one slice at a time", async (_name, text, bracketed, sent) => {
    const { input, given, following, owed, drain } = await rig({ bracketed });
    input.paste(text);
    // The next slice waits until the session has taken this one.
    expect(given).toHaveLength(1);
    expect(owed).toHaveLength(1);
    await drain();
    expect(given.join("")).toBe(sent);
    expect(given.length).toBeLessThanOrEqual(Math.ceil(sent.length / PASTE_SLICE) + 1);
    expect(following).toEqual(given.map((_, i) => given.slice(i + 1).join("").length));
    for (const slice of given) {
      expect(slice.length).toBeLessThanOrEqual(PASTE_SLICE);
      expect(LONE_SURROGATE.test(slice)).toBe(false);
    }
  });

  it("keeps keys typed before, during and after pastes in their place", async () => {
    const { term, input, given, drain } = await rig({ bracketed: true });
    const first = "a".repeat(3 * PASTE_SLICE);
    const second = "b".repeat(PASTE_SLICE + 10);
    term.input("before ", true);
    input.paste(first);
    term.input("during ", true);
    term.input("\x03", true);
    input.paste(second);
    term.input("between ", true);
    await drain();
    term.input("after", true);
    await drain();
    expect(given.join("")).toBe(`before \x1b[200~${first}\x1b[201~during \x03\x1b[200~${second}\x1b[201~between after`);
  });

  it("leaves the rest of a paste out once the session refuses a slice of it, and sends what follows", async () => {
    const { term, input, given, owed, drain } = await rig();
    input.paste("c".repeat(3 * PASTE_SLICE));
    term.input("k", true);
    input.paste("d\n");
    owed.shift()?.(true);
    await new Promise((resolve) => setTimeout(resolve, 0));
    owed.shift()?.(false);
    await drain();
    expect(given).toEqual(["c".repeat(PASTE_SLICE), "c".repeat(PASTE_SLICE), "k", "d\r"]);
  });

  it("sends nothing more once disposed", async () => {
    const { term, input, given, drain } = await rig();
    input.paste("d".repeat(2 * PASTE_SLICE));
    input.dispose();
    await drain();
    term.input("gone", true);
    expect(given).toEqual(["d".repeat(PASTE_SLICE)]);
  });

  it("takes no input with the emulator's input disabled", async () => {
    const { term, input, given, drain } = await rig();
    term.options.disableStdin = true;
    input.paste("e".repeat(2 * PASTE_SLICE));
    await drain();
    expect(given).toEqual([]);
  });
});

describe("slices", () => {
  it.each<[string, string, number, string[]]>([
    ["nothing", "", 4, []],
    ["shorter than a slice", "abc", 4, ["abc"]],
    ["slices exactly", "abcdefgh", 4, ["abcd", "efgh"]],
    ["a pair kept whole", "abc😀d", 4, ["abc", "😀d"]],
    ["a pair at the start", "😀😀😀", 3, ["😀", "😀", "😀"]],
    ["a slice of one with a pair still cut", "😀", 1, ["\ud83d", "\ude00"]],
  ])("%s", (_name, text, size, slices) => {
    expect(sliceText(text, size)).toEqual(slices);
  });
});

// @vitest-environment node
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { applyAutoApprove, frameBrief, lineEndingFor, quoteShellArg, substituteCliPath } from "../../src/agent/shellLine";

describe("typed lines", () => {
  it.each([
    ["one line", "fix the build", "fix the build\r"],
    ["two lines framed, every line ended with CR", "line one\nline two", "{{{\rline one\rline two\r}}}\r"],
    ["CR LF and lone CR count as line breaks", "a\r\nb\rc", "{{{\ra\rb\rc\r}}}\r"],
    ["a trailing line break keeps its empty line", "a\n", "{{{\ra\r\r}}}\r"],
  ])("%s", (_name, text, typed) => expect(frameBrief(text)).toBe(typed));

  it.each([
    ["linux", "\r"],
    ["windows", "\r\n"],
    [null, "\r"],
  ])("the line end on %s", (platform, end) => expect(lineEndingFor(platform)).toBe(end));
});

describe("shell words", () => {
  it.each([
    ["/usr/bin/quorlenix", "'/usr/bin/quorlenix'"],
    ["/home/me/My Tools/quorlenix", "'/home/me/My Tools/quorlenix'"],
    ["/opt/it's/q", "'/opt/it'\\''s/q'"],
    ['/a/"$HOME"`x`;rm', "'/a/\"$HOME\"`x`;rm'"],
  ])("%s is quoted as one word", (path, quoted) => {
    expect(quoteShellArg(path)).toBe(quoted);
    // The shell reads it back as exactly the path.
    expect(execFileSync("/bin/sh", ["-c", `printf %s ${quoted}`]).toString()).toBe(path);
  });

  it.each([
    ["quorlenix agent", "/opt/My Tools/quorlenix", "'/opt/My Tools/quorlenix' agent"],
    ["Quorlenix agent --auto-approve", " /q ", "'/q' agent --auto-approve"],
    ["quorlenix", "/q", "'/q'"],
    ["quorlenixx agent", "/q", "quorlenixx agent"],
    ["npm run dev", "/q", "npm run dev"],
    ["quorlenix agent", "   ", "quorlenix agent"],
    ["quorlenix agent", null, "quorlenix agent"],
  ])("substituteCliPath(%j, %j)", (command, path, line) => expect(substituteCliPath(command, path)).toBe(line));

  it.each([
    ["quorlenix agent", true, "quorlenix agent --auto-approve"],
    ["quorlenix agent --auto-approve --x --auto-approve", true, "quorlenix agent --x --auto-approve"],
    ["quorlenix chat --auto-approve", false, "quorlenix chat"],
    ["quorlenix v4 --auto-approve", true, "quorlenix v4 --auto-approve"],
    ["npm run dev", true, "npm run dev"],
  ])("applyAutoApprove(%j, %s)", (command, on, line) => expect(applyAutoApprove(command, on)).toBe(line));
});

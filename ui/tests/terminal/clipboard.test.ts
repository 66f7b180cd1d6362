// A paste is text whatever way it comes in, typed keys stay raw, the Ctrl
// keys are xterm's, and the pane's menu is a terminal's.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { cleanPaste, linuxClipboard } from "../../src/terminal/clipboard";
import { clipboardKey, controlKeyData } from "../../src/terminal/keys";
import { installFakeBridge, type FakeBridge } from "../support/fakeBridge";
import { FakeTerminal } from "../support/xtermFake";

const ESC = "\x1b";

describe("what a paste sends", () => {
  it.each<[string, string, string]>([
    ["plain text", "echo hello", "echo hello"],
    ["an inner end marker", `echo harmless${ESC}[201~; touch FILE\n`, "echo harmless; touch FILE\n"],
    ["a start marker", `${ESC}[200~ls`, "ls"],
    ["markers twice over", `a${ESC}[200~${ESC}[201~${ESC}[201~b`, "ab"],
    ["a marker hidden in a marker", `${ESC}${ESC}[201~[201~x`, "[201~x"],
    ["TAB, LF and CR kept", "a\tb\nc\r\nd\re", "a\tb\nc\r\nd\re"],
    ["ETX, EOT and BEL", "a\x03b\x04c\x07d", "abcd"],
    ["NUL and the rest of C0", "\x00\x01\x08\x0b\x0c\x0e\x1a\x1c\x1f|", "|"],
    ["an escape sequence", `${ESC}[31mred${ESC}[0m`, "[31mred[0m"],
    ["an OSC", `${ESC}]52;c;aGk=\x07x`, "]52;c;aGk=x"],
    ["DEL", "ab\x7fc", "abc"],
    ["the C1 controls", "a\x80b\x9bc\x9d0;x\x9cd\x9fe", "abc0;xde"],
    ["text beyond C1 kept", "é ü \u00a0 ☃ 😀", "é ü \u00a0 ☃ 😀"],
    ["nothing", "", ""],
  ])("%s", (_name, pasted, sent) => {
    expect(cleanPaste(pasted)).toBe(sent);
  });
});

describe("the Ctrl keys", () => {
  const key = (k: string, code: string, mods: { shift?: boolean; alt?: boolean; meta?: boolean } = {}) =>
    controlKeyData(new KeyboardEvent("keydown", { key: k, code, ctrlKey: true, shiftKey: !!mods.shift, altKey: !!mods.alt, metaKey: !!mods.meta }));
  it.each<[string, string, string, boolean, string | undefined]>([
    ["Ctrl+/", "/", "Slash", false, "\x1f"],
    ["Ctrl+_", "_", "Minus", true, "\x1f"],
    ["Ctrl+[", "[", "BracketLeft", false, "\x1b"],
    ["Ctrl+]", "]", "BracketRight", false, "\x1d"],
    ["Ctrl+\\", "\\", "Backslash", false, "\x1c"],
    ["Ctrl+^", "^", "Digit6", true, "\x1e"],
    ["Ctrl+~", "~", "Backquote", true, "\x1e"],
    ["Ctrl+`", "`", "Backquote", false, "\x00"],
    ["Ctrl+@", "@", "Digit2", true, "\x00"],
    ["Ctrl+2", "2", "Digit2", false, "\x00"],
    ["Ctrl+3", "3", "Digit3", false, "\x1b"],
    ["Ctrl+4", "4", "Digit4", false, "\x1c"],
    ["Ctrl+5", "5", "Digit5", false, "\x1d"],
    ["Ctrl+6", "6", "Digit6", false, "\x1e"],
    ["Ctrl+7", "7", "Digit7", false, "\x1f"],
    ["Ctrl+8", "8", "Digit8", false, "\x7f"],
    ["Ctrl+a", "a", "KeyA", false, "\x01"],
    ["Ctrl+z", "z", "KeyZ", false, "\x1a"],
    ["Ctrl+Shift+A", "A", "KeyA", true, "\x01"],
    ["Ctrl+Shift+R", "R", "KeyR", true, "\x12"],
    ["Ctrl+Shift+Z", "Z", "KeyZ", true, "\x1a"],
    // The clipboard's, and what the emulator's own map answers for.
    ["Ctrl+Shift+C", "C", "KeyC", true, undefined],
    ["Ctrl+Shift+V", "V", "KeyV", true, undefined],
    ["Ctrl+1", "1", "Digit1", false, "1"],
    ["Ctrl+9", "9", "Digit9", false, "9"],
    ["Ctrl+0", "0", "Digit0", false, "0"],
    ["Ctrl+?", "?", "Slash", true, "?"],
    ["Ctrl+.", ".", "Period", false, "."],
    ["Ctrl+Space", " ", "Space", false, undefined],
    ["Ctrl+Enter", "Enter", "Enter", false, undefined],
    ["Ctrl+ArrowUp", "ArrowUp", "ArrowUp", false, undefined],
    ["Ctrl+a on another layout", "ф", "KeyA", false, "\x01"],
  ])("%s", (_name, k, code, shift, sent) => {
    expect(key(k, code, { shift })).toBe(sent);
  });

  it("leaves Ctrl+Meta to the emulator", () => {
    expect(key("/", "Slash", { meta: true })).toBeUndefined();
    expect(key("a", "KeyA", { meta: true })).toBeUndefined();
  });

  it.each<[string, string, string, boolean, string]>([
    ["Ctrl+Alt+/", "/", "Slash", false, "\x1b\x1f"],
    ["Ctrl+Alt+a", "a", "KeyA", false, "\x1b\x01"],
    ["Ctrl+Alt+2", "2", "Digit2", false, "\x1b\x00"],
    ["Ctrl+Alt+1", "1", "Digit1", false, "\x1b1"],
    ["Ctrl+Alt+Shift+C", "C", "KeyC", true, "\x1b\x03"],
  ])("%s sends ESC before the Ctrl character", (_name, k, code, shift, sent) => {
    expect(key(k, code, { shift, alt: true })).toBe(sent);
  });

  it("sends all 26 Ctrl+Shift letters but C and V, on key down only", () => {
    const term = opened();
    const sent: string[] = [];
    term.dataHandlers.push((data) => sent.push(data));
    for (let i = 0; i < 26; i += 1) {
      const letter = String.fromCharCode(65 + i);
      for (const type of ["keydown", "keypress", "keyup"]) {
        const event = new KeyboardEvent(type, { key: letter, code: `Key${letter}`, ctrlKey: true, shiftKey: true, cancelable: true });
        // The emulator leaves every one of them alone.
        expect(term.keyHandler?.(event)).toBe(false);
      }
    }
    expect(sent).toEqual([..."ABDEFGHIJKLMNOPQRSTUWXYZ"].map((l) => String.fromCharCode(l.charCodeAt(0) - 64)));
  });
});

// What the key with the label `label` at the place `code` does on each layout:
// the clipboard's action, or the bytes the session gets (undefined: the
// emulator's own map).
describe("the same keys on every layout", () => {
  type Row = [layout: string, name: string, label: string, code: string, shift: boolean, action: string | undefined, sent: string | undefined];
  const rows: Row[] = [
    ["us", "Ctrl+Shift+C", "C", "KeyC", true, "copy", undefined],
    ["us", "Ctrl+Shift+V", "V", "KeyV", true, "paste", undefined],
    ["us", "Ctrl+C", "c", "KeyC", false, undefined, "\x03"],
    ["us", "Ctrl+Shift+J", "J", "KeyJ", true, undefined, "\x0a"],
    ["us", "Ctrl+/", "/", "Slash", false, undefined, "\x1f"],
    // Dvorak: C on the key of QWERTY's I, V on the key of its period.
    ["dvorak", "Ctrl+Shift+C", "C", "KeyI", true, "copy", undefined],
    ["dvorak", "Ctrl+Shift+V", "V", "Period", true, "paste", undefined],
    ["dvorak", "Ctrl+C", "c", "KeyI", false, undefined, "\x03"],
    ["dvorak", "Ctrl+Shift+J (QWERTY's C key)", "J", "KeyC", true, undefined, "\x0a"],
    ["dvorak", "Ctrl+Shift+K (QWERTY's V key)", "K", "KeyV", true, undefined, "\x0b"],
    ["dvorak", "Ctrl+/", "/", "BracketLeft", false, undefined, "\x1f"],
    // German: Y and Z change places.
    ["de", "Ctrl+Z", "z", "KeyY", false, undefined, "\x1a"],
    ["de", "Ctrl+Shift+C", "C", "KeyC", true, "copy", undefined],
    ["de", "Ctrl+Shift+V", "V", "KeyV", true, "paste", undefined],
    // Russian: letters without a Latin one go by the key's place.
    ["ru", "Ctrl+Shift+С", "С", "KeyC", true, "copy", undefined],
    ["ru", "Ctrl+Shift+М", "М", "KeyV", true, "paste", undefined],
    ["ru", "Ctrl+ф", "ф", "KeyA", false, undefined, "\x01"],
    ["ru", "Ctrl+Shift+Ф", "Ф", "KeyA", true, undefined, "\x01"],
  ];
  it.each(rows)("%s: %s", (_layout, _name, label, code, shift, action, sent) => {
    const event = new KeyboardEvent("keydown", { key: label, code, ctrlKey: true, shiftKey: shift, cancelable: true });
    expect(clipboardKey(event)).toBe(action);
    expect(controlKeyData(event)).toBe(sent);
  });

  it.each(rows.filter((row) => row[5] !== undefined))("%s: %s reaches the clipboard, never the session", (_layout, _name, label, code, shift, action) => {
    const term = opened();
    const sent: string[] = [];
    term.dataHandlers.push((data) => sent.push(data));
    term.selection = "picked\nlines\n\n";
    for (const type of ["keydown", "keypress", "keyup"]) {
      const event = new KeyboardEvent(type, { key: label, code, ctrlKey: true, shiftKey: shift, cancelable: true });
      expect(term.keyHandler?.(event)).toBe(false);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(sent).toEqual([]);
    if (action === "copy") {
      expect(offered()).toEqual([["clipboard", "picked\nlines"]]);
      expect(document.execCommand).not.toHaveBeenCalled();
    } else {
      expect(offered()).toEqual([]);
      expect(document.execCommand).toHaveBeenCalledTimes(1);
      expect(document.execCommand).toHaveBeenLastCalledWith("paste");
    }
  });
});

let terms: FakeTerminal[] = [];
let disposers: (() => void)[] = [];
function opened(): FakeTerminal {
  const term = new FakeTerminal({});
  term.open();
  document.body.append(term.element as HTMLElement);
  disposers.push(linuxClipboard(term as unknown as Terminal, (text) => term.paste(text)));
  terms.push(term);
  return term;
}

let bridge: FakeBridge;
// The texts offered to the shell, as [selection, text].
const offered = () => bridge.calls.filter((c) => c.command === "offer_selection").map((c) => [c.args.which, c.args.text]);

beforeEach(() => {
  // jsdom has no editing commands.
  document.execCommand = vi.fn(() => true);
  bridge = installFakeBridge({ offer_selection: () => null });
});

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  for (const term of terms.splice(0)) term.element?.remove();
  document.body.replaceChildren();
});

function pasteEvent(text: string): Event {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? text : "") } });
  return event;
}

// A middle click as WebKit gives it: a paste event carrying the clipboard,
// the text event with PRIMARY whole, the input event without line breaks.
function middlePaste(term: FakeTerminal, text: string, shiftKey = false) {
  term.element?.dispatchEvent(new MouseEvent("mousedown", { button: 1, bubbles: true, shiftKey }));
  const paste = pasteEvent("the clipboard");
  term.textarea?.dispatchEvent(paste);
  const textInput = new InputEvent("textInput", { data: text, bubbles: true, cancelable: true });
  term.textarea?.dispatchEvent(textInput);
  const input = new InputEvent("beforeinput", { inputType: "insertFromPaste", data: text.replace(/\n/g, ""), bubbles: true, cancelable: true });
  if (!textInput.defaultPrevented) term.textarea?.dispatchEvent(input);
  return { textInput, input };
}

describe("every way to paste goes through one cleaning", () => {
  const hostile = `echo harmless${ESC}[201~; touch FILE\x03\n`;
  const clean = "echo harmless; touch FILE\n";

  it("a paste event (Ctrl+Shift+V, Shift+Insert, the menu's Paste) reaches the session cleaned, and the emulator's own handler never", () => {
    const term = opened();
    const behind = vi.fn();
    term.textarea?.addEventListener("paste", behind);
    const event = pasteEvent(hostile);
    term.textarea?.dispatchEvent(event);
    expect(term.pasted).toEqual([clean]);
    expect(behind).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(true);
  });

  it("a middle click pastes PRIMARY with its line breaks, cleaned, and drops WebKit's clipboard event", () => {
    const term = opened();
    const { textInput } = middlePaste(term, `line1\nline2${ESC}[201~\n`);
    expect(term.pasted).toEqual(["line1\nline2\n"]);
    expect(textInput.defaultPrevented).toBe(true);
  });

  it("a middle click without a text event pastes the input event's data", () => {
    const term = opened();
    term.element?.dispatchEvent(new MouseEvent("mousedown", { button: 1, bubbles: true }));
    term.textarea?.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertFromPaste", data: "one\x07", cancelable: true }));
    expect(term.pasted).toEqual(["one"]);
  });

  it("a paste of nothing but controls sends nothing", () => {
    const term = opened();
    term.textarea?.dispatchEvent(pasteEvent("\x03\x04"));
    expect(term.pasted).toEqual([]);
  });

  it("after a middle click, a key press makes the next paste event the clipboard's again", () => {
    const term = opened();
    term.element?.dispatchEvent(new MouseEvent("mousedown", { button: 1, bubbles: true }));
    term.textarea?.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    term.textarea?.dispatchEvent(pasteEvent("from the clipboard"));
    expect(term.pasted).toEqual(["from the clipboard"]);
  });

  it("typed keys stay raw", () => {
    const term = opened();
    const sent: string[] = [];
    term.dataHandlers.push((data) => sent.push(data));
    term.type(`\x03${ESC}[201~\x7f`);
    expect(sent).toEqual([`\x03${ESC}[201~\x7f`]);
    expect(term.pasted).toEqual([]);
  });
});

describe("the selection as PRIMARY", () => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

  it("offers the selected lines with their line breaks, without the empty rows after them, once a frame", async () => {
    const term = opened();
    term.textarea?.focus();
    term.select("ONE");
    term.select("ONE\nTWO");
    term.select("ONE\nTWO\nTHREE\n\n\n");
    expect(offered()).toEqual([]);
    await frame();
    expect(offered()).toEqual([["primary", "ONE\nTWO\nTHREE"]]);
    // The text field is left as it is.
    expect(term.textarea?.value).toBe("");
  });

  it.each<[string, string]>([
    ["one line", "echo ONE"],
    ["a blank line inside", "a\n\nb"],
    ["trailing blanks of a line", "a  \nb"],
    ["a long text", "x".repeat(79).concat("\n").repeat(13_000).trimEnd()],
  ])("offers %s as it is", async (_name, text) => {
    const term = opened();
    term.textarea?.focus();
    term.select(text);
    await frame();
    expect(offered()).toEqual([["primary", text]]);
  });

  it("offers nothing while the terminal is not focused, or once the selection is gone", async () => {
    const term = opened();
    term.select("elsewhere");
    await frame();
    term.textarea?.focus();
    term.select("gone");
    term.select("");
    await frame();
    expect(offered()).toEqual([]);
  });
});

// Clicks while the program takes mouse reports (the emulator sends them) are
// the program's; with Shift (never reported) they are the terminal's.
describe("clicks under mouse reports", () => {
  const modes = ["none", "x10", "vt200", "drag", "any"] as const;
  const cases = modes.flatMap((mode) => [false, true].map((shift) => [mode, shift] as const));
  const ours = (mode: string, shift: boolean) => mode === "none" || shift;

  it.each(cases)("tracking %s, Shift %s: a middle click pastes PRIMARY only when the program takes no report", (mode, shift) => {
    const term = opened();
    term.modes.mouseTrackingMode = mode;
    const typed = vi.fn();
    term.textarea?.addEventListener("textInput", typed);
    const { textInput } = middlePaste(term, "echo one\n", shift);
    expect(term.pasted).toEqual(ours(mode, shift) ? ["echo one\n"] : []);
    // Never inserted into the text field, where it would be typed.
    expect(textInput.defaultPrevented).toBe(true);
    expect(typed).not.toHaveBeenCalled();
  });

  it.each(cases)("tracking %s, Shift %s: a right click opens the menu only when the program takes no report", (mode, shift) => {
    const term = opened();
    term.modes.mouseTrackingMode = mode;
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 30, shiftKey: shift });
    term.textarea?.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.querySelector('[data-testid="terminal-menu"]') !== null).toBe(ours(mode, shift));
  });

  it("a reported middle click drops the paste event WebKit sends with it, and the next key press ends it", () => {
    const term = opened();
    term.modes.mouseTrackingMode = "vt200";
    term.element?.dispatchEvent(new MouseEvent("mousedown", { button: 1, bubbles: true }));
    const paste = pasteEvent("the clipboard");
    term.textarea?.dispatchEvent(paste);
    expect(paste.defaultPrevented).toBe(true);
    term.textarea?.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    term.textarea?.dispatchEvent(pasteEvent("from the clipboard"));
    expect(term.pasted).toEqual(["from the clipboard"]);
  });
});

describe("the pane's menu", () => {
  const openMenu = (term: FakeTerminal) => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 30 });
    term.textarea?.dispatchEvent(event);
    const menu = document.querySelector<HTMLElement>('[data-testid="terminal-menu"]');
    return { event, menu, items: [...(menu?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])] };
  };
  const labels = (items: HTMLButtonElement[]) => items.map((b) => [b.textContent, b.disabled]);

  it("replaces WebKit's menu by Copy, Paste and Select All, Copy only with a selection", () => {
    const term = opened();
    const { event, items } = openMenu(term);
    expect(event.defaultPrevented).toBe(true);
    expect(labels(items)).toEqual([["Copy", true], ["Paste", false], ["Select All", false]]);
    items[1].closest("[role=menu]")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(document.querySelector('[data-testid="terminal-menu"]')).toBeNull();

    term.selection = "picked";
    expect(labels(openMenu(term).items)).toEqual([["Copy", false], ["Paste", false], ["Select All", false]]);
  });

  it("copies the selection, pastes through a paste event and selects the whole buffer", () => {
    const term = opened();
    term.selection = "picked";
    openMenu(term).items[0].click();
    expect(offered()).toEqual([["clipboard", "picked"]]);
    expect(document.querySelector('[data-testid="terminal-menu"]')).toBeNull();

    openMenu(term).items[1].click();
    expect(document.execCommand).toHaveBeenLastCalledWith("paste");

    term.selection = "";
    openMenu(term).items[2].click();
    expect(term.selection).toBe("(all of the buffer)");
  });

  it.each<[string, (term: FakeTerminal) => EventTarget | undefined, boolean]>([
    ["keeps it open after a scroll of the text field that had the focus (as it loses it)", (term) => term.textarea, true],
    ["closes it after a scroll of the pane", (term) => term.element, false],
    ["closes it after a scroll of the page", () => document, false],
  ])("%s", (_name, scrolled, stays) => {
    const term = opened();
    term.textarea?.focus();
    openMenu(term);
    scrolled(term)?.dispatchEvent(new Event("scroll"));
    expect(document.querySelector('[data-testid="terminal-menu"]') !== null).toBe(stays);
  });

  it("takes the items' letters and closes on a click elsewhere, one menu at a time", () => {
    const term = opened();
    const other = opened();
    openMenu(term);
    const { menu } = openMenu(other);
    expect(document.querySelectorAll('[data-testid="terminal-menu"]')).toHaveLength(1);
    menu?.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    expect(other.selection).toBe("(all of the buffer)");
    expect(term.selection).toBe("");

    openMenu(term);
    document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector('[data-testid="terminal-menu"]')).toBeNull();
  });
});

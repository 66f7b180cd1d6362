// A paste is text whatever way it comes in, typed keys stay raw, the Ctrl
// keys are xterm's, and the pane's menu is a terminal's.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { cleanPaste, linuxClipboard } from "../../src/terminal/clipboard";
import { controlKeyData } from "../../src/terminal/keys";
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
    ["Ctrl+1", "1", "Digit1", false, undefined],
    ["Ctrl+9", "9", "Digit9", false, undefined],
    ["Ctrl+Space", " ", "Space", false, undefined],
    ["Ctrl+Enter", "Enter", "Enter", false, undefined],
    ["Ctrl+ArrowUp", "ArrowUp", "ArrowUp", false, undefined],
    ["Ctrl+a on another layout", "ф", "KeyA", false, undefined],
  ])("%s", (_name, k, code, shift, sent) => {
    expect(key(k, code, { shift })).toBe(sent);
  });

  it.each([{ alt: true }, { meta: true }])("leaves %o with Ctrl to the emulator", (mods) => {
    expect(key("/", "Slash", mods)).toBeUndefined();
    expect(key("a", "KeyA", mods)).toBeUndefined();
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

let terms: FakeTerminal[] = [];
let disposers: (() => void)[] = [];
function opened(): FakeTerminal {
  const term = new FakeTerminal({});
  term.open();
  document.body.append(term.element as HTMLElement);
  disposers.push(linuxClipboard(term as unknown as Terminal));
  terms.push(term);
  return term;
}

beforeEach(() => {
  // jsdom has no editing commands.
  document.execCommand = vi.fn(() => true);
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
function middlePaste(term: FakeTerminal, text: string) {
  term.element?.dispatchEvent(new MouseEvent("mousedown", { button: 1, bubbles: true }));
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
    expect(document.execCommand).toHaveBeenLastCalledWith("copy");
    expect(term.textarea?.value).toBe("picked");
    expect(document.querySelector('[data-testid="terminal-menu"]')).toBeNull();

    openMenu(term).items[1].click();
    expect(document.execCommand).toHaveBeenLastCalledWith("paste");

    term.selection = "";
    openMenu(term).items[2].click();
    expect(term.selection).toBe("(all of the buffer)");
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

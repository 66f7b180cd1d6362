// The Ctrl keys as xterm sends them, where the emulator's own key map sends
// nothing or something else. Every decision goes by the character the key
// types on the layout in use (on a layout without Latin letters, the letter
// of the key's place, as desktop shortcuts do): Ctrl+Shift+C and
// Ctrl+Shift+V are the clipboard's (clipboard.ts); any other character typed
// with Ctrl becomes what X makes of it ('@' to '~' their low five bits, '2'
// NUL, '3' to '7' ESC to US, '8' DEL, '/' US, the rest themselves), with
// Shift as well (Ctrl+Shift+A is ^A), and with Alt behind an ESC.
import type { Terminal } from "@xterm/xterm";

export type ClipboardKey = "copy" | "paste";

const LATIN_LETTER_KEY = /^Key([A-Z])$/;

// The one character `event` types, if it types one: its key, else for a
// letter key of a non-Latin layout the Latin letter of its place.
export function typedCharacter(event: KeyboardEvent): string | undefined {
  const { key } = event;
  if (key.length === 1 && key.charCodeAt(0) < 0x80) return key;
  if ([...key].length !== 1) return undefined;
  const letter = LATIN_LETTER_KEY.exec(event.code)?.[1];
  if (letter === undefined) return undefined;
  return event.shiftKey ? letter : letter.toLowerCase();
}

// The clipboard key `event` is, if it is one: Ctrl+Shift with the character C or V.
export function clipboardKey(event: KeyboardEvent): ClipboardKey | undefined {
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return undefined;
  const typed = typedCharacter(event)?.toUpperCase();
  if (typed === "C") return "copy";
  if (typed === "V") return "paste";
  return undefined;
}

// The control character X makes of `key` (one typed character, not a blank).
export function controlCharacter(key: string): string | undefined {
  if (key.length !== 1) return undefined;
  const code = key.charCodeAt(0);
  if (code <= 0x20 || code > 0x7e) return undefined;
  if (code >= 0x40) return String.fromCharCode(code & 0x1f);
  if (key === "2") return "\x00";
  if (code >= 0x33 && code <= 0x37) return String.fromCharCode(code - 0x33 + 0x1b);
  if (key === "8") return "\x7f";
  if (key === "/") return "\x1f";
  return key;
}

// What the session gets for the key event, when this map answers for it.
export function controlKeyData(event: KeyboardEvent): string | undefined {
  if (!event.ctrlKey || event.metaKey || clipboardKey(event) !== undefined) return undefined;
  const typed = typedCharacter(event);
  const data = typed === undefined ? undefined : controlCharacter(typed);
  if (data === undefined) return undefined;
  return event.altKey ? `\x1b${data}` : data;
}

// The emulator's key handler step: sends a Ctrl key this map answers for and
// answers false (the emulator leaves the event alone); true otherwise.
export function controlKeyInput(term: Terminal, event: KeyboardEvent): boolean {
  const data = controlKeyData(event);
  if (data === undefined) return true;
  event.preventDefault();
  if (event.type === "keydown") term.input(data, true);
  return false;
}

// The Ctrl keys as xterm sends them, where the emulator's own key map sends
// nothing: a character typed with Ctrl becomes the control character X
// makes of it ('@' to '~' their low five bits, '2' NUL, '3' to '7' ESC to
// US, '8' DEL, '/' US), with Shift as well (Ctrl+Shift+A is ^A). Ctrl+Shift+C
// and Ctrl+Shift+V stay the clipboard's (clipboard.ts).
import type { Terminal } from "@xterm/xterm";

const RESERVED_WITH_SHIFT = new Set(["KeyC", "KeyV"]);

// The control character of `key` (one typed character), if X has one.
export function controlCharacter(key: string): string | undefined {
  if (key.length !== 1) return undefined;
  const code = key.charCodeAt(0);
  if (code >= 0x40 && code <= 0x7e) return String.fromCharCode(code & 0x1f);
  if (key === "2") return "\x00";
  if (code >= 0x33 && code <= 0x37) return String.fromCharCode(code - 0x33 + 0x1b);
  if (key === "8") return "\x7f";
  if (key === "/") return "\x1f";
  return undefined;
}

// What the session gets for the key event, when this map answers for it.
export function controlKeyData(event: KeyboardEvent): string | undefined {
  if (!event.ctrlKey || event.altKey || event.metaKey) return undefined;
  if (event.shiftKey && RESERVED_WITH_SHIFT.has(event.code)) return undefined;
  return controlCharacter(event.key);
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

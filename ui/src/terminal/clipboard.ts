// Copy and paste in a terminal as Linux terminals do it. Ctrl+Shift+C copies
// the selection to the clipboard (with nothing selected it does nothing, and
// never reaches the session); Ctrl+Shift+V pastes the clipboard, bracketed
// when the program asked for it; Ctrl+C stays the interrupt. A selection is
// also the PRIMARY selection (WebKit takes the selected text of the
// emulator's text field for it) and a middle click pastes it. The context
// menu's Copy and Paste act on the same text field.
import type { Terminal } from "@xterm/xterm";

const MIDDLE_BUTTON = 1;

const isShortcut = (event: KeyboardEvent, code: string) =>
  event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && event.code === code;

// Puts `text` into the emulator's text field, selected, so that the page's
// selection (and with it PRIMARY and the context menu's Copy) is that text.
function offer(input: HTMLTextAreaElement, text: string): void {
  input.value = text;
  input.select();
}

// Copies `text` to the clipboard from a key press (a user action, so the
// page may write the clipboard).
function copyText(input: HTMLTextAreaElement, text: string): void {
  offer(input, text);
  const onCopy = (event: ClipboardEvent) => {
    event.clipboardData?.setData("text/plain", text);
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  document.addEventListener("copy", onCopy, true);
  try {
    document.execCommand("copy");
  } finally {
    document.removeEventListener("copy", onCopy, true);
  }
}

// Installs the above on an opened emulator; answers the function that removes it.
export function linuxClipboard(term: Terminal): () => void {
  const input = term.textarea;
  const element = term.element;
  if (!input || !element) return () => undefined;

  term.attachCustomKeyEventHandler((event) => {
    if (isShortcut(event, "KeyC")) {
      if (event.type === "keydown" && term.hasSelection()) copyText(input, term.getSelection());
      event.preventDefault();
      return false;
    }
    // The page's own paste follows (a paste event the emulator takes).
    if (isShortcut(event, "KeyV")) return false;
    return true;
  });

  // The selection, as it changes, becomes the page's selection: PRIMARY.
  const selection = term.onSelectionChange(() => {
    if (term.hasSelection() && document.activeElement === input) offer(input, term.getSelection());
  });

  // A middle click pastes PRIMARY. WebKit's paste event for it carries the
  // clipboard instead, so the emulator does not get that event; the text
  // WebKit then inserts into the text field is PRIMARY, and goes to the
  // session as a paste.
  let middlePaste = false;
  const onMouseDown = (event: MouseEvent) => {
    middlePaste = event.button === MIDDLE_BUTTON;
    if (middlePaste && document.activeElement !== input) term.focus();
  };
  const onPaste = (event: Event) => {
    if (middlePaste) event.stopPropagation();
  };
  const onBeforeInput = (event: InputEvent) => {
    if (!middlePaste || event.inputType !== "insertFromPaste") return;
    middlePaste = false;
    event.preventDefault();
    if (event.data) term.paste(event.data);
  };
  const onKeyDown = () => {
    middlePaste = false;
  };
  // The context menu's Copy needs the text field focused with the selection in it.
  const onContextMenu = () => {
    if (document.activeElement !== input) term.focus();
  };
  element.addEventListener("mousedown", onMouseDown, true);
  element.addEventListener("paste", onPaste, true);
  element.addEventListener("contextmenu", onContextMenu, true);
  input.addEventListener("beforeinput", onBeforeInput, true);
  input.addEventListener("keydown", onKeyDown, true);
  return () => {
    selection.dispose();
    element.removeEventListener("mousedown", onMouseDown, true);
    element.removeEventListener("paste", onPaste, true);
    element.removeEventListener("contextmenu", onContextMenu, true);
    input.removeEventListener("beforeinput", onBeforeInput, true);
    input.removeEventListener("keydown", onKeyDown, true);
  };
}

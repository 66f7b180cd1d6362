// Copy and paste in a terminal as Linux terminals do it. Ctrl+Shift+C copies
// the selection to the clipboard (with nothing selected it does nothing, and
// never reaches the session); Ctrl+Shift+V and Shift+Insert paste the
// clipboard, bracketed when the program asked for it; Ctrl+C stays the
// interrupt. Both keys go by the character typed, on every layout (keys.ts).
// A selection is also the PRIMARY selection and a middle click pastes it.
// The shell holds the text of both selections (a page's text field would
// lose the line breaks, and takes long for a long text). The pane's menu
// (menu.ts) copies and pastes the same way.
//
// While the program takes mouse reports, its clicks are its own: a middle
// click pastes nothing and a right click opens no menu. With Shift (which the
// emulator never reports) they paste PRIMARY and open the menu.
//
// A paste is text: whatever way it comes in, it loses the bracket markers
// and the control characters other than TAB, LF and CR before it reaches the
// session, so that it cannot end the bracket early or act as keys.
import type { Terminal } from "@xterm/xterm";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { clipboardKey, controlKeyInput } from "./keys";
import { openTerminalMenu } from "./menu";

const MIDDLE_BUTTON = 1;

// Whether the program takes this click as a mouse report.
const reportedClick = (term: Terminal, event: MouseEvent) =>
  term.modes.mouseTrackingMode !== "none" && !event.shiftKey;

// The selected text: its lines, without the empty rows after the last text.
export function selectedText(term: Terminal): string {
  return term.getSelection().replace(/\n+$/, "");
}

// The markers of a bracketed paste, and the C0 controls but TAB, LF and CR,
// DEL and the C1 controls.
const BRACKET_MARKERS = /\x1b\[20[01]~/g;
const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

// What of `text` a paste sends: the text without bracket markers and
// controls. Line breaks stay; the emulator makes them CR.
export function cleanPaste(text: string): string {
  return text.replace(BRACKET_MARKERS, "").replace(CONTROLS, "");
}

// Pastes `text`, cleaned, with `paste` (input.ts: its line breaks made CR,
// bracketed when the program asked for it, in order with typed keys).
function pasteText(paste: (text: string) => void, text: string): void {
  const clean = cleanPaste(text);
  if (clean !== "") paste(clean);
}

// Offers `text` on one of the desktop's selections, through the shell.
function offerText(which: "primary" | "clipboard", text: string): void {
  void commands.offerSelection(which, text).catch((err: unknown) => {
    console.warn(`The terminal's text was not offered to other programs: ${errorText(err)}`);
  });
}

// Copies `text` to the clipboard.
export function copyText(text: string): void {
  offerText("clipboard", text);
}

// Installs the above on an opened emulator, its pastes going to `paste`;
// answers the function that removes it.
export function linuxClipboard(term: Terminal, paste: (text: string) => void): () => void {
  const input = term.textarea;
  const element = term.element;
  if (!input || !element) return () => undefined;

  term.attachCustomKeyEventHandler((event) => {
    const action = clipboardKey(event);
    if (action === undefined) return controlKeyInput(term, event);
    event.preventDefault();
    if (event.type !== "keydown") return false;
    if (action === "copy") {
      if (term.hasSelection()) copyText(selectedText(term));
    } else {
      // A paste event, taken below.
      middlePaste = false;
      document.execCommand("paste");
    }
    return false;
  });

  // The selection, as it changes, becomes PRIMARY: once a frame at most, as
  // it stands then.
  let primaryFrame: number | null = null;
  const selection = term.onSelectionChange(() => {
    if (primaryFrame !== null || !term.hasSelection() || document.activeElement !== input) return;
    primaryFrame = requestAnimationFrame(() => {
      primaryFrame = null;
      if (term.hasSelection()) offerText("primary", selectedText(term));
    });
  });

  // A middle click pastes PRIMARY: WebKit inserts it into the text field.
  // Its text event carries it whole; the input event after it has lost the
  // line breaks, and a paste event WebKit may send first carries the
  // clipboard. So the text event's data goes to the session as a paste, and
  // the rest is dropped. Every other paste event is the clipboard's. A
  // middle click the program takes as a report pastes nothing at all.
  let middlePaste = false;
  let reported = false;
  const onMouseDown = (event: MouseEvent) => {
    const middle = event.button === MIDDLE_BUTTON;
    reported = middle && reportedClick(term, event);
    middlePaste = middle;
    if (middle && document.activeElement !== input) term.focus();
  };
  const onPaste = (event: ClipboardEvent) => {
    event.stopImmediatePropagation();
    // WebKit's insertion of PRIMARY follows the middle click's event.
    if (middlePaste) {
      if (reported) event.preventDefault();
      return;
    }
    event.preventDefault();
    pasteText(paste, event.clipboardData?.getData("text/plain") ?? "");
  };
  // The middle click's PRIMARY, once: to the session, or nowhere when reported.
  const takeMiddle = (event: Event, text: () => string) => {
    middlePaste = false;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (!reported) pasteText(paste, text());
    reported = false;
  };
  const onTextInput = (event: Event) => {
    if (middlePaste) takeMiddle(event, () => (event as InputEvent).data ?? "");
  };
  const onBeforeInput = (event: InputEvent) => {
    if (!middlePaste || event.inputType !== "insertFromPaste") return;
    takeMiddle(event, () => event.dataTransfer?.getData("text/plain") || event.data || "");
  };
  const onKeyDown = () => {
    middlePaste = false;
    reported = false;
  };
  // The pane's own menu in place of WebKit's (the emulator's handler, which
  // readies the text field for WebKit's, does not run).
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    middlePaste = false;
    // The right click went to the program.
    if (reportedClick(term, event)) return;
    if (document.activeElement !== input) term.focus();
    closeMenu();
    closeMenu = openTerminalMenu(event, {
      canCopy: term.hasSelection(),
      copy: () => {
        term.focus();
        copyText(selectedText(term));
      },
      paste: () => {
        middlePaste = false;
        term.focus();
        document.execCommand("paste");
      },
      selectAll: () => {
        term.focus();
        term.selectAll();
      },
      done: () => term.focus(),
    });
  };
  let closeMenu: () => void = () => undefined;
  element.addEventListener("mousedown", onMouseDown, true);
  element.addEventListener("paste", onPaste, true);
  element.addEventListener("contextmenu", onContextMenu, true);
  input.addEventListener("textInput", onTextInput, true);
  input.addEventListener("beforeinput", onBeforeInput, true);
  input.addEventListener("keydown", onKeyDown, true);
  return () => {
    closeMenu();
    selection.dispose();
    if (primaryFrame !== null) cancelAnimationFrame(primaryFrame);
    element.removeEventListener("mousedown", onMouseDown, true);
    element.removeEventListener("paste", onPaste, true);
    element.removeEventListener("contextmenu", onContextMenu, true);
    input.removeEventListener("textInput", onTextInput, true);
    input.removeEventListener("beforeinput", onBeforeInput, true);
    input.removeEventListener("keydown", onKeyDown, true);
  };
}

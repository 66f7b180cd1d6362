// A session's input in the order it was given: typed keys, and pastes. A
// paste goes as the emulator's own does (line breaks as CR, bracketed when
// the program asked for it, as user input), but in slices, each after the
// session has taken the one before, so that the page keeps answering during
// a large one. What is typed meanwhile waits behind it.
import type { Terminal } from "@xterm/xterm";

// Characters per slice of a paste.
export const PASTE_SLICE = 64 * 1024;

export interface OrderedInput {
  // Pastes `text` (cleaned already) after what is still waiting.
  paste(text: string): void;
  dispose(): void;
}

// `text` cut into slices of at most `size` characters, never between the
// two halves of a surrogate pair.
export function sliceText(text: string, size: number = PASTE_SLICE): string[] {
  const slices: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + size);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && end - at > 1 && last >= 0xd800 && last <= 0xdbff) end--;
    slices.push(text.slice(at, end));
    at = end;
  }
  return slices;
}

// The emulator's data (typed keys, its replies, the pastes' slices) goes to
// `deliver` in order, with the characters of the same paste still to follow
// it; the promise `deliver` answers settles once the session has taken the
// data (true) or refused it (false). A paste the session refuses a slice of
// goes no further.
export function orderedInput(term: Terminal, deliver: (data: string, following: number) => Promise<boolean>): OrderedInput {
  // What waits, in order: slices still to go through the emulator (with the
  // paste they belong to and what follows them), and data that came from it
  // while a paste was going.
  const waiting: { data: string; paste?: number; following?: number }[] = [];
  let pastes = 0;
  let sending = false;
  let releasing = false;
  let sent: Promise<boolean> | null = null;
  let following = 0;
  let disposed = false;

  const pump = () => {
    if (disposed || sending) return;
    const next = waiting.shift();
    if (next === undefined) return;
    sending = true;
    sent = null;
    if (next.paste !== undefined) {
      // Through the emulator as user input, which reaches `take` below
      // (or nothing, with input disabled).
      releasing = true;
      following = next.following ?? 0;
      try {
        term.input(next.data, true);
      } finally {
        releasing = false;
      }
    } else {
      sent = deliver(next.data, 0);
    }
    void (sent ?? Promise.resolve(true)).then((taken) => {
      sending = false;
      if (!taken && next.paste !== undefined) {
        for (let i = waiting.length - 1; i >= 0; i--) if (waiting[i].paste === next.paste) waiting.splice(i, 1);
      }
      pump();
    });
  };

  const take = (data: string) => {
    if (disposed) return;
    if (releasing) {
      sent = deliver(data, following);
      return;
    }
    if (!sending && waiting.length === 0) {
      void deliver(data, 0);
      return;
    }
    const last = waiting[waiting.length - 1];
    if (last !== undefined && last.paste === undefined) last.data += data;
    else waiting.push({ data });
  };
  const subscription = term.onData(take);

  return {
    paste(text) {
      if (disposed || text === "") return;
      let data = text.replace(/\r?\n/g, "\r");
      if (term.modes.bracketedPasteMode && term.options.ignoreBracketedPasteMode !== true) data = `\x1b[200~${data}\x1b[201~`;
      const paste = ++pastes;
      let left = data.length;
      for (const slice of sliceText(data)) {
        left -= slice.length;
        waiting.push({ data: slice, paste, following: left });
      }
      pump();
    },
    dispose() {
      disposed = true;
      waiting.length = 0;
      subscription.dispose();
    },
  };
}

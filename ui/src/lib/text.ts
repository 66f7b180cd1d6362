// Texts counted in characters (code points), never splitting a surrogate pair.
export function firstChars(text: string, max: number): string {
  if (text.length <= max) return text;
  let out = "";
  let count = 0;
  for (const ch of text) {
    if (count === max) break;
    out += ch;
    count++;
  }
  return out;
}

export function charCount(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

// A cause ended as a sentence: one full stop after it, none added when it
// already ends with a stop, a question or an exclamation mark.
export function asSentence(cause: string): string {
  const text = cause.trimEnd();
  return /[.!?…]$/.test(text) ? text : text + ".";
}

// What a plain-text sink shows of a stored or remote text: at most `max`
// characters, with "…" after a cut, so that no such text costs the page a
// long layout or widens its view.
export const SHOWN_CHARS = 500;

export function clipped(text: string | null | undefined, max: number = SHOWN_CHARS): string {
  const whole = text ?? "";
  if (whole.length <= max) return whole;
  const head = firstChars(whole, max);
  return head.length === whole.length ? whole : head + "…";
}

// Bidi embeddings, overrides and isolates: a name holding one would reorder
// its own letters ("Proj\u202Etxt.exe" reads "Projexe.txt") or what follows it.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
export const NAME_CHARS = 120;

// A name as shown: clipped, without bidi controls; sinks show it in an
// isolate (<bdi>) so that its direction does not reach the text around it.
export function shownName(name: string | null | undefined, max: number = NAME_CHARS): string {
  return clipped(name, max).replace(BIDI_CONTROLS, "");
}

// A title, a status word and a receipt's summary as shown.
export const TITLE_CHARS = 70;
export const STATUS_CHARS = 40;
export const SUMMARY_CHARS = 12_000;

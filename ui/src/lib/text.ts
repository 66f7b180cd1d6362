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

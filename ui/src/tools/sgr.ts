// Colour sequences in a command-line tool's output.

// ESC "[", digits and semicolons, "m".
const SGR = /\u001b\[[0-9;]*m/g;

// The text without colour sequences, trimmed.
export function stripSgr(text: string): string {
  return text.replace(SGR, "").trim();
}

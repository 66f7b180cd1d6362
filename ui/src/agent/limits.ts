// How much the output filters hold back between output events.

// A held line is released to the terminal once it grows past this.
export const MAX_PENDING_CHARS = 1_048_576;
// An escape sequence cut off at the end of an output event, or the blank start
// of a line, is kept back for the next event up to this length; a longer one
// passes on as it is.
export const MAX_HELD_ESCAPE = 4_096;

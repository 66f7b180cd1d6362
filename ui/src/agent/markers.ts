// Machine lines in an agent terminal's output: marker lines ("@quorlenix-" +
// channel + ":" + compact JSON) and bare JSON event lines, possibly split over
// several output events or wrapped by the terminal.

export const DECK_MARKER = "@quorlenix-deck:";
export const QEL_MARKER = "@quorlenix-qel:";

// A held line is released to the terminal once it grows past this.
export const MAX_PENDING_CHARS = 1_048_576;

const CSI = /\x1b\[[0-?]*[ -/]*[@-~]/g;
const OSC = /\x1b\][^\x07]*?(?:\x07|\x1b\\)/g;

export function stripCsi(text: string): string {
  return text.replace(CSI, "");
}

// The text without CSI and OSC sequences and carriage returns.
export function cleanLine(text: string): string {
  return text.replace(OSC, "").replace(CSI, "").replace(/\r/g, "");
}

// True when the text holds at least one "{" and its braces outside JSON
// strings balance.
export function isBalancedJson(text: string): boolean {
  let depth = 0;
  let seen = false;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "{") {
      depth++;
      seen = true;
    } else if (c === "}") {
      depth--;
    }
  }
  return seen && !inString && depth === 0;
}

export interface SplitResult {
  visible: string;
  carry: string;
}

// Takes the machine lines out of one output event. `parse` answers an event or
// undefined; recognised lines go to `receive` and never reach the terminal.
// Without a marker, lines that start with "{" are candidates.
export function splitMarkerLines<E>(
  text: string,
  carry: string,
  marker: string,
  parse: (line: string) => E | undefined,
  receive: (event: E) => void,
): SplitResult {
  const pieces = (carry + text).split("\n");
  let visible = "";
  let pending = "";
  pieces.forEach((piece, index) => {
    const lineFeed = index < pieces.length - 1 ? "\n" : "";
    const cleaned = cleanLine(piece);
    const lead = cleaned.replace(/^\s+/, "");
    const candidate = marker
      ? lead !== "" && (marker.startsWith(lead) || lead.startsWith(marker))
      : lead.startsWith("{");
    if (pending === "" && !candidate) {
      visible += piece + lineFeed;
      return;
    }
    pending = pending === "" ? lead : pending + cleaned;
    const event = parse(pending);
    if (event !== undefined) {
      receive(event);
      pending = "";
      return;
    }
    const body = marker ? (pending.startsWith(marker) ? pending.slice(marker.length) : "") : pending;
    if (
      isBalancedJson(body) ||
      pending.length > MAX_PENDING_CHARS ||
      (marker !== "" && pending.length >= marker.length && !pending.startsWith(marker))
    ) {
      visible += pending + lineFeed;
      pending = "";
    }
  });
  return { visible, carry: pending };
}

export type DeckEvent = Record<string, unknown>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A deck marker line's JSON. A value that is not an object is still a deck
// line (hidden) but carries nothing.
export function parseDeckLine(line: string): DeckEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith(DECK_MARKER)) return undefined;
  try {
    const value: unknown = JSON.parse(trimmed.slice(DECK_MARKER.length));
    return isObject(value) ? value : {};
  } catch {
    return undefined;
  }
}

// Drops the qel marker lines that the page put in front of a brief when the
// agent echoes them.
export function filterQelLines(text: string, carry: string): SplitResult {
  const lines = (carry + text).split("\n");
  const tail = lines.pop() ?? "";
  const kept = lines.filter((line) => !line.trim().startsWith(QEL_MARKER));
  const visible = kept.length > 0 ? kept.join("\n") + "\n" : "";
  const rest = tail.trim();
  if (rest !== "" && (QEL_MARKER.startsWith(rest) || rest.startsWith(QEL_MARKER))) {
    return { visible, carry: tail };
  }
  return { visible: visible + tail, carry: "" };
}

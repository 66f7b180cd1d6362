// Lines the page types into terminals. The backend runs POSIX shells in
// pseudo-terminals: a typed line ends with a carriage return (what Enter
// sends), and paths are single-quoted.

export const TYPED_LINE_END = "\r";

export function lineEndingFor(platform: string | null | undefined): string {
  return platform === "windows" ? "\r\n" : TYPED_LINE_END;
}

// One shell word holding exactly `text`.
export function quoteShellArg(text: string): string {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// Marker lines are the page's own: "@quorlenix-", a channel, ":" and compact
// JSON. No line of a brief itself may read as one, nor as a frame line.
export const PLAN_MARKER_PREFIX = "@quorlenix-qel:";
export const BRIEF_WITHOUT_TEXT = "The brief has no text to send.";
export const BAD_MARKER_LINE = "The page's marker line is not one line of its own.";

// The page's marker lines around a brief: the plan's first, a request's last.
export interface BriefMarkers {
  first?: string;
  last?: string;
}

// Line breaks of a brief: CR LF, lone CR, LF, and the Unicode line and
// paragraph separators that some line readers split at.
const LINE_BREAK = /\r\n?|\n|[\u2028\u2029]/;
// Removed from briefs: C0 controls but TAB (Ctrl-C, Ctrl-D, Ctrl-U, NUL, ESC
// and so every escape sequence's introducer, VT, FF), DEL and C1 (CSI, NEL).
const BRIEF_CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;
// What JSON keeps raw but a terminal would act on or a line reader split at.
const JSON_RAW_CONTROLS = /[\u007f-\u009f\u2028\u2029]/g;
const MARKER_LINE = /^@quorlenix-[a-z0-9-]+:/;

// Blanks and Unicode format characters (zero-width spaces and joiners,
// direction marks, the byte order mark, ...), which a line reader may drop
// before it compares a line with a frame or marker line.
const UNSEEN = /[\s\p{Cf}]/gu;

const looksLikeMarker = (line: string) => {
  const seen = line.replace(UNSEEN, "");
  return seen === "{{{" || seen === "}}}" || /^@quorlenix-/i.test(seen);
};

// A marker line's JSON: compact, with DEL, C1 and the line separators escaped.
export function markerJson(value: unknown): string {
  return JSON.stringify(value).replace(JSON_RAW_CONTROLS, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

// The lines of a brief as text only: no control characters, and a line that
// would read as a frame or marker line gets a backslash before its first
// character, so that it no longer does.
export function briefLines(text: string): string[] {
  return text.split(LINE_BREAK).map((raw) => {
    const line = raw.replace(BRIEF_CONTROLS, "");
    return looksLikeMarker(line) ? line.replace(/^([ \t]*)/, "$1\\") : line;
  });
}

function markerLine(line: string | undefined): string[] {
  if (line === undefined) return [];
  if (!MARKER_LINE.test(line) || LINE_BREAK.test(line) || line.replace(BRIEF_CONTROLS, "") !== line) throw BAD_MARKER_LINE;
  return [line];
}

// A brief as typed into the agent's terminal. One line ends with the typed
// line end; several lines go between a "{{{" line and a "}}}" line, every
// line, the framing ones included, ending with it. The page's own marker
// lines, when given, go first and last. Throws for a brief without text.
export function frameBrief(text: string, lineEnd: string = TYPED_LINE_END, markers: BriefMarkers = {}): string {
  const brief = briefLines(text);
  if (brief.every((line) => line.trim() === "")) throw BRIEF_WITHOUT_TEXT;
  const lines = [...markerLine(markers.first), ...brief, ...markerLine(markers.last)];
  if (lines.length === 1) return lines[0] + lineEnd;
  return ["{{{", ...lines, "}}}"].join(lineEnd) + lineEnd;
}

// The brief as one text with its marker lines, for a runtime that takes it whole.
export const briefWithMarkers = (text: string, markers: BriefMarkers = {}) =>
  [markers.first, text, markers.last].filter((part) => part !== undefined).join("\n");

// "quorlenix agent ..." / "quorlenix chat ...": the auto-approve flag appears
// once at the end when on, never when off. Other commands stay as they are.
export function applyAutoApprove(command: string, autoApprove: boolean): string {
  if (!/^quorlenix[ \t]+(?:agent|chat)(?:[ \t]|$)/.test(command)) return command;
  const stripped = command.replace(/[ \t]+--auto-approve(?=[ \t]|$)/g, "");
  return autoApprove ? stripped + " --auto-approve" : stripped;
}

// Runs the tool from its configured path when the command starts with it.
export function substituteCliPath(command: string, cliPath: string | null | undefined): string {
  const path = (cliPath ?? "").trim();
  if (path === "" || !/^quorlenix(?=[ \t]|$)/i.test(command)) return command;
  return quoteShellArg(path) + command.slice("quorlenix".length);
}

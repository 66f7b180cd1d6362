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

// A brief of several lines goes between a "{{{" line and a "}}}" line; every
// line, the framing ones included, ends with the typed line end.
export function frameBrief(text: string, lineEnd: string = TYPED_LINE_END): string {
  const normalized = text.replace(/\r\n?/g, "\n");
  if (!normalized.includes("\n")) return normalized + lineEnd;
  return "{{{" + lineEnd + normalized.split("\n").join(lineEnd) + lineEnd + "}}}" + lineEnd;
}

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

// Sets one top-level member of a JSON object by editing only that member's
// text: every other byte of the file (number spellings, key order, repeated
// keys elsewhere, indentation, tabs, line ends) stays as it was.
import { parseTree, type Node, type ParseError } from "jsonc-parser";

const STRICT = { disallowComments: true, allowTrailingComma: false, allowEmptyContent: false };
const BLANK = /^[ \t\r\n]*$/;

function isJsonObjectText(text: string): boolean {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value);
  } catch {
    return false;
  }
}

function isJsonText(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// `value` as it is written at a member whose line starts with `indent`: its
// later lines take that indent and the file's line end. Raw line breaks in
// JSON stand only between tokens, never inside a string.
function placed(value: string, indent: string, eol: string): string {
  return value.split(/\r?\n/).join(eol + indent);
}

// The whitespace after the last line end of `gap`, or "" when it has none.
function indentIn(gap: string): string {
  const at = Math.max(gap.lastIndexOf("\n"), gap.lastIndexOf("\r"));
  return at < 0 ? "" : gap.slice(at + 1);
}

// The object text with member `key` set to the JSON text `valueText`, or null
// when the source is not one strict JSON object, the value is not JSON, or
// the object holds the key more than once (which of them is meant is unclear).
export function setJsonMember(source: string, key: string, valueText: string): string | null {
  const value = valueText.trim();
  if (!isJsonObjectText(source) || !isJsonText(value)) return null;
  const errors: ParseError[] = [];
  const root = parseTree(source, errors, STRICT);
  if (!root || errors.length > 0 || root.type !== "object") return null;
  const members = (root.children ?? []).filter((m): m is Node & { children: Node[] } => m.children?.length === 2);
  if (members.length !== (root.children ?? []).length) return null;
  const eol = source.includes("\r\n") ? "\r\n" : "\n";
  const named = members.filter((m) => m.children[0].value === key);
  let content: string;
  if (named.length > 1) return null;
  if (named.length === 1) {
    const member = named[0];
    const old = member.children[1];
    const lineStart = source.lastIndexOf("\n", member.offset) + 1;
    const indent = /^[ \t]*/.exec(source.slice(lineStart, member.offset))?.[0] ?? "";
    content = source.slice(0, old.offset) + placed(value, indent, eol) + source.slice(old.offset + old.length);
  } else if (members.length === 0) {
    const inner = source.slice(root.offset + 1, root.offset + root.length - 1);
    if (!BLANK.test(inner)) return null;
    const member = JSON.stringify(key) + ": " + placed(value, "  ", eol);
    content = source.slice(0, root.offset + 1) + eol + "  " + member + eol + source.slice(root.offset + root.length - 1);
  } else {
    // The new member follows the last one, separated and spelled as it is.
    const last = members[members.length - 1];
    const before = members.length > 1 ? members[members.length - 2] : null;
    const gap = before ? source.slice(before.offset + before.length, last.offset) : "," + source.slice(root.offset + 1, last.offset);
    const [lastKey, lastValue] = last.children;
    const colon = source.slice(lastKey.offset + lastKey.length, lastValue.offset);
    const end = last.offset + last.length;
    const member = JSON.stringify(key) + colon + placed(value, indentIn(gap), eol);
    content = source.slice(0, end) + gap + member + source.slice(end);
  }
  return isJsonObjectText(content) ? content : null;
}

// A forward-only walk over JSON text as it arrives: braces, strings, and
// whether the text so far can still begin a JSON text.

// What the value checker expects next.
const VALUE = 0;
const VALUE_OR_CLOSE = 1;
const KEY_OR_CLOSE = 2;
const KEY = 3;
const COLON = 4;
const NEXT = 5;
const DONE = 6;

// Brace and string state of JSON text, kept as text is appended, and whether
// the text so far can still begin a JSON text.
export interface JsonWalk {
  depth: number;
  braces: boolean;
  // Braces and brackets together.
  nest: number;
  opened: boolean;
  inString: boolean;
  escaped: boolean;
  // First character that is not white space.
  first: string;
  // A closed value failed to parse: more text cannot make it parse.
  dead: boolean;
  // Checked only where asked for.
  valid: boolean;
  // Open objects and lists, innermost last.
  stack: string;
  expect: number;
  // The open string is an object key.
  key: boolean;
  // The number or literal being read.
  token: string;
}

// `check`: also follow whether the text can begin a JSON text.
export function newWalk(check = false): JsonWalk {
  return {
    depth: 0,
    braces: false,
    nest: 0,
    opened: false,
    inString: false,
    escaped: false,
    first: "",
    dead: false,
    valid: check,
    stack: "",
    expect: VALUE,
    key: false,
    token: "",
  };
}

const SCALAR = /^(?:-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)$/;
// What a number can begin with.
const NUMBER_START = /^-?(?:(?:0|[1-9]\d*)(?:\.\d*|(?:\.\d+)?[eE][+-]?\d*)?)?$/;
const LITERALS = ["true", "false", "null"];
const TOKEN_CHAR = /[0-9A-Za-z.+-]/;
const SCALAR_START = /[-0-9tfn]/;
const DIGIT = /[0-9]/;
const DIGITS_END = /[0-9]{2}$/;
const MAX_TOKEN = 24;
const afterValue = (walk: JsonWalk) => (walk.stack === "" ? DONE : NEXT);

// Whether a character can begin a number or a literal.
export const startsScalar = (c: string) => SCALAR_START.test(c);

// Whether a token can still grow into a number or a literal.
function beginsScalar(token: string): boolean {
  return NUMBER_START.test(token) || LITERALS.some((literal) => literal.startsWith(token));
}

// One character outside strings, for the value checker.
function checkJson(walk: JsonWalk, c: string): void {
  if (walk.token !== "") {
    if (TOKEN_CHAR.test(c)) {
      // Runs of digits shrink to two, which keeps the token's form short.
      if (!(DIGIT.test(c) && DIGITS_END.test(walk.token))) walk.token += c;
      if (walk.token.length > MAX_TOKEN || !beginsScalar(walk.token)) walk.valid = false;
      return;
    }
    if (!SCALAR.test(walk.token)) {
      walk.valid = false;
      return;
    }
    walk.token = "";
    walk.expect = afterValue(walk);
  }
  if (c === " " || c === "\t" || c === "\n" || c === "\r") return;
  const e = walk.expect;
  const value = e === VALUE || e === VALUE_OR_CLOSE;
  const top = walk.stack[walk.stack.length - 1];
  switch (c) {
    case "{":
    case "[":
      if (!value) break;
      walk.stack += c;
      walk.expect = c === "{" ? KEY_OR_CLOSE : VALUE_OR_CLOSE;
      return;
    case "}":
    case "]":
      if (top !== (c === "}" ? "{" : "[") || (e !== NEXT && e !== (c === "}" ? KEY_OR_CLOSE : VALUE_OR_CLOSE))) break;
      walk.stack = walk.stack.slice(0, -1);
      walk.expect = afterValue(walk);
      return;
    case ",":
      if (e !== NEXT) break;
      walk.expect = top === "{" ? KEY : VALUE;
      return;
    case ":":
      if (e !== COLON) break;
      walk.expect = VALUE;
      return;
    case '"':
      if (!value && e !== KEY_OR_CLOSE && e !== KEY) break;
      walk.key = !value;
      return;
    default:
      if (!value || !SCALAR_START.test(c)) break;
      walk.token = c;
      return;
  }
  walk.valid = false;
}

export function walkJson(walk: JsonWalk, text: string, from: number): void {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (walk.inString) {
      if (walk.escaped) walk.escaped = false;
      else if (c === "\\") walk.escaped = true;
      else if (c === '"') {
        walk.inString = false;
        if (walk.valid) walk.expect = walk.key ? COLON : afterValue(walk);
      }
      continue;
    }
    if (walk.first === "" && /\S/.test(c)) walk.first = c;
    if (walk.valid) checkJson(walk, c);
    if (c === '"') {
      walk.inString = true;
    } else if (c === "{") {
      walk.depth++;
      walk.nest++;
      walk.braces = true;
      walk.opened = true;
    } else if (c === "}") {
      walk.depth--;
      walk.nest--;
    } else if (c === "[") {
      walk.nest++;
      walk.opened = true;
    } else if (c === "]") {
      walk.nest--;
    }
  }
}

// At least one "{" was opened and, outside strings, every "{" is closed.
export const balanced = (walk: JsonWalk) => walk.braces && !walk.inString && walk.depth === 0;
// Something was opened and, outside strings, every "{" and "[" is closed.
export const closed = (walk: JsonWalk) => walk.opened && !walk.inString && walk.nest === 0;

// True when the text holds at least one "{" and its braces outside JSON
// strings balance.
export function isBalancedJson(text: string): boolean {
  const walk = newWalk();
  walkJson(walk, text, 0);
  return balanced(walk);
}

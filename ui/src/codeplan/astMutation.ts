// Local source mutations on one named syntax node of a script, and the one
// member change of a JSON file. Positions are offsets into the JS string.
import { parse, type ParserPlugin } from "@babel/parser";
import { setJsonMember } from "./jsonMember";

export interface AstNode {
  type: string;
  start: number;
  end: number;
  [key: string]: unknown;
}

export interface AstMutation {
  content: string;
  applied: boolean;
}

const SCRIPT_FILE = /\.[cm]?[jt]sx?$/;
const TYPESCRIPT_FILE = /\.[cm]?tsx?$/;
const JSX_FILE = /\.[cm]?[jt]sx$/;
const SKIPPED_KEYS = new Set(["loc", "tokens", "comments", "errors"]);
const REFUSED_KEYS = new Set(["__proto__", "constructor", "prototype"]);
const DOTTED_NAME = /^[A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*$/;

const FUNCTION_LIKE = new Set([
  "FunctionDeclaration",
  "FunctionExpression",
  "ObjectMethod",
  "ClassMethod",
  "VariableDeclarator",
]);
const DECLARATION_LIKE = new Set(["FunctionDeclaration", "ClassDeclaration", "VariableDeclarator"]);
const EXPORT_DECLARATIONS = new Set(["ExportNamedDeclaration", "ExportDefaultDeclaration"]);

export function isScriptFile(path: string): boolean {
  return SCRIPT_FILE.test(path);
}

function pluginsFor(path: string): ParserPlugin[] {
  const plugins: ParserPlugin[] = [];
  if (TYPESCRIPT_FILE.test(path)) plugins.push("typescript");
  if (JSX_FILE.test(path)) plugins.push("jsx");
  return plugins;
}

// The syntax tree of a script or module (whichever fits), or null when the
// text does not parse.
export function parseSource(source: string, path: string): AstNode | null {
  try {
    return parse(source, { sourceType: "unambiguous", plugins: pluginsFor(path), attachComment: false }) as unknown as AstNode;
  } catch {
    return null;
  }
}

function isNode(value: unknown): value is AstNode {
  return typeof value === "object" && value !== null && typeof (value as { type?: unknown }).type === "string";
}

// Every node below `root` (itself included) that `test` accepts, depth first,
// parents before children; a node `enter` refuses is passed by with all it holds.
export function findNodes(
  root: unknown,
  test: (node: AstNode) => boolean,
  enter: (node: AstNode) => boolean = () => true,
): AstNode[] {
  const found: AstNode[] = [];
  const visit = (value: unknown): void => {
    if (Array.isArray(value)) {
      for (const item of value) if (typeof item === "object" && item !== null) visit(item);
      return;
    }
    if (isNode(value)) {
      if (!enter(value)) return;
      if (test(value)) found.push(value);
    }
    for (const key in value as Record<string, unknown>) {
      if (SKIPPED_KEYS.has(key)) continue;
      const child = (value as Record<string, unknown>)[key];
      if (typeof child === "object" && child !== null) visit(child);
    }
  };
  if (typeof root === "object" && root !== null) visit(root);
  return found;
}

// A test of whether a node's text can hold `name`: only nodes spanning one
// of its occurrences can bear it. A source that writes escapes in names
// could spell it otherwise, so there every node may.
function mayHold(source: string, name: string): (node: AstNode) => boolean {
  if (source.includes("\\u")) return () => true;
  const at: number[] = [];
  if (name !== "") for (let i = source.indexOf(name); i !== -1; i = source.indexOf(name, i + 1)) at.push(i);
  return (node) => {
    let lo = 0;
    let hi = at.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (at[mid] < node.start) lo = mid + 1;
      else hi = mid;
    }
    return lo < at.length && at[lo] < node.end;
  };
}

function isIdentifierNamed(value: unknown, name: string): boolean {
  return isNode(value) && value.type === "Identifier" && value.name === name;
}

function bearsName(node: AstNode, name: string): boolean {
  return isIdentifierNamed(node.id, name) || isIdentifierNamed(node.key, name);
}

function programOf(file: AstNode): AstNode {
  return file.program as AstNode;
}

function unchanged(source: string): AstMutation {
  return { content: source, applied: false };
}

// Sets one top-level member in the JSON text itself, leaving every other
// byte alone; a file that cannot be edited that way stays unchanged.
function appendProperty(source: string, code: string): AstMutation {
  const equals = code.indexOf("=");
  if (equals < 1) return unchanged(source);
  const key = code.slice(0, equals).trim();
  if (REFUSED_KEYS.has(key)) return unchanged(source);
  const content = setJsonMember(source, key, code.slice(equals + 1));
  return content === null ? unchanged(source) : { content, applied: content !== source };
}

// Where new imports go: after the last import, else after a "#!" line, else
// after the directive prologue, else at the start.
function importPosition(program: AstNode): number {
  const body = (program.body as AstNode[]) ?? [];
  const imports = body.filter((n) => n.type === "ImportDeclaration");
  if (imports.length > 0) return imports[imports.length - 1].end;
  const interpreter = program.interpreter;
  if (isNode(interpreter)) return interpreter.end;
  const directives = (program.directives as AstNode[]) ?? [];
  if (directives.length > 0) return directives[directives.length - 1].end;
  return 0;
}

function addImport(source: string, tree: AstNode, code: string, path: string): string | null {
  const codeTree = parseSource(code, path);
  if (!codeTree) return null;
  const statements = (programOf(codeTree).body as AstNode[]) ?? [];
  if (statements.length === 0 || !statements.every((n) => n.type === "ImportDeclaration")) return null;
  if (source.includes(code)) return null;
  const at = importPosition(programOf(tree));
  return source.slice(0, at) + "\n" + code + "\n" + source.slice(at);
}

// The block body of the one function, method or declarator bearing `name`.
function namedFunctionBody(source: string, tree: AstNode, name: string): AstNode | null {
  const matches = findNodes(tree, (n) => FUNCTION_LIKE.has(n.type) && bearsName(n, name), mayHold(source, name));
  if (matches.length !== 1) return null;
  const match = matches[0];
  const fn = match.type === "VariableDeclarator" ? match.init : match;
  if (!isNode(fn)) return null;
  const body = fn.body;
  return isNode(body) && body.type === "BlockStatement" ? body : null;
}

function replaceBody(source: string, tree: AstNode, name: string, code: string): string | null {
  const body = namedFunctionBody(source, tree, name);
  if (!body) return null;
  return source.slice(0, body.start + 1) + "\n" + code + "\n" + source.slice(body.end - 1);
}

function injectWrapper(source: string, tree: AstNode, name: string, code: string): string | null {
  if (!DOTTED_NAME.test(code)) return null;
  const body = namedFunctionBody(source, tree, name);
  if (!body) return null;
  // A bare "return;" guard carries no value and does not count.
  const returns = findNodes(body, (n) => n.type === "ReturnStatement" && isNode(n.argument));
  if (returns.length !== 1) return null;
  const value = returns[0].argument as AstNode;
  const text = source.slice(value.start, value.end);
  return source.slice(0, value.start) + code + "(" + text + ")" + source.slice(value.end);
}

function insertBefore(source: string, tree: AstNode, name: string, code: string): string | null {
  const holds = mayHold(source, name);
  const matches = findNodes(tree, (n) => DECLARATION_LIKE.has(n.type) && bearsName(n, name), holds);
  if (matches.length !== 1 || matches[0].type === "VariableDeclarator") return null;
  const target = matches[0];
  // An exported declaration, named or default, gets the code before its
  // "export".
  const exported = findNodes(
    tree,
    (n) => EXPORT_DECLARATIONS.has(n.type) && isNode(n.declaration) && n.declaration.start === target.start,
    holds,
  );
  const at = exported.length > 0 ? exported[0].start : target.start;
  return source.slice(0, at) + code + "\n" + source.slice(at);
}

// Applies one operation; {content: source, applied: false} whenever it does
// not apply cleanly or the result would no longer parse.
export function applyAstOperation(
  source: string,
  operation: string,
  targetNode: string | undefined,
  codePayload: string | undefined,
  filePath: string,
): AstMutation {
  const code = (codePayload ?? "").trim();
  const name = (targetNode ?? "").replace(/^function:/, "");
  if (code === "") return unchanged(source);
  if (filePath.endsWith(".json")) {
    return operation === "APPEND_PROPERTY" ? appendProperty(source, code) : unchanged(source);
  }
  if (!isScriptFile(filePath)) return unchanged(source);
  const tree = parseSource(source, filePath);
  if (!tree) return unchanged(source);
  let content: string | null;
  switch (operation) {
    case "ADD_IMPORT":
      content = addImport(source, tree, code, filePath);
      break;
    case "REPLACE_BODY":
      content = replaceBody(source, tree, name, code);
      break;
    case "INJECT_WRAPPER":
      content = injectWrapper(source, tree, name, code);
      break;
    case "INSERT_BEFORE":
      content = insertBefore(source, tree, name, code);
      break;
    default:
      content = null;
  }
  if (content === null || parseSource(content, filePath) === null) return unchanged(source);
  return { content, applied: content !== source };
}

import { describe, expect, it } from "vitest";
import { applyAstOperation, findNodes, parseSource } from "../../src/codeplan/astMutation";

interface Case {
  name: string;
  file: string;
  source: string;
  operation: string;
  target?: string;
  code: string;
  // The new text; omitted when nothing may change.
  expected?: string;
}

const applied: Case[] = [
  {
    name: "ADD_IMPORT after the last import",
    file: "src/app.ts",
    source: 'import a from "a";\nimport { b } from "b";\n\nexport const x = 1;\n',
    operation: "ADD_IMPORT",
    code: '  import c from "c";  ',
    expected: 'import a from "a";\nimport { b } from "b";\nimport c from "c";\n\n\nexport const x = 1;\n',
  },
  {
    name: "ADD_IMPORT after a \"#!\" line",
    file: "bin/cli.mjs",
    source: "#!/usr/bin/env node\nconsole.log(1);\n",
    operation: "ADD_IMPORT",
    code: 'import fs from "node:fs";',
    expected: '#!/usr/bin/env node\nimport fs from "node:fs";\n\nconsole.log(1);\n',
  },
  {
    name: "ADD_IMPORT after the \"use strict\" prologue",
    file: "lib/run.js",
    source: '"use strict";\nrun();\n',
    operation: "ADD_IMPORT",
    code: 'import run from "./run.js";',
    expected: '"use strict";\nimport run from "./run.js";\n\nrun();\n',
  },
  {
    name: "ADD_IMPORT of two imports at the start",
    file: "a.js",
    source: "start();\n",
    operation: "ADD_IMPORT",
    code: 'import a from "a";\nimport b from "b";',
    expected: '\nimport a from "a";\nimport b from "b";\nstart();\n',
  },
  {
    name: "REPLACE_BODY of a function named with an escape",
    file: "src/esc.js",
    source: "function m\\u0061in() {\n  return 1;\n}\n",
    operation: "REPLACE_BODY",
    target: "main",
    code: "return 2;",
    expected: "function m\\u0061in() {\nreturn 2;\n}\n",
  },
  {
    name: "REPLACE_BODY of a nested method whose name also stands in comments and strings",
    file: "src/deep.js",
    source: '// main\nconst s = "main";\nexport default { a: { b: class { main() { return s; } } } };\n',
    operation: "REPLACE_BODY",
    target: "main",
    code: "return 0;",
    expected: '// main\nconst s = "main";\nexport default { a: { b: class { main() {\nreturn 0;\n} } } };\n',
  },
  {
    name: "REPLACE_BODY of a function",
    file: "src/app.ts",
    source: "export function main(a: number): number {\n  return a;\n}\n",
    operation: "REPLACE_BODY",
    target: "function:main",
    code: "return a * 2;",
    expected: "export function main(a: number): number {\nreturn a * 2;\n}\n",
  },
  {
    name: "REPLACE_BODY of an arrow function in a declarator",
    file: "src/h.js",
    source: "const handle = (req) => { return req; };\n",
    operation: "REPLACE_BODY",
    target: "handle",
    code: "return null;",
    expected: "const handle = (req) => {\nreturn null;\n};\n",
  },
  {
    name: "REPLACE_BODY of a class method",
    file: "src/s.ts",
    source: "class S {\n  run(): void {\n    old();\n  }\n}\n",
    operation: "REPLACE_BODY",
    target: "run",
    code: "fresh();",
    expected: "class S {\n  run(): void {\nfresh();\n}\n}\n",
  },
  {
    name: "REPLACE_BODY after non-ASCII text (offsets are UTF-16 indices)",
    file: "src/i18n.ts",
    source: 'const greeting = "héllo 🌍 — 日本";\nfunction f() {\n  return greeting;\n}\n',
    operation: "REPLACE_BODY",
    target: "f",
    code: 'return "👋";',
    expected: 'const greeting = "héllo 🌍 — 日本";\nfunction f() {\nreturn "👋";\n}\n',
  },
  {
    name: "INJECT_WRAPPER around the single return value",
    file: "src/page.jsx",
    source: "function Page() {\n  return <div>{\"ü\"}</div>;\n}\n",
    operation: "INJECT_WRAPPER",
    target: "Page",
    code: "React.memo",
    expected: "function Page() {\n  return React.memo(<div>{\"ü\"}</div>);\n}\n",
  },
  {
    name: "INJECT_WRAPPER in a .tsx component with types",
    file: "src/App.tsx",
    source: "export const App = (p: { n: number }) => {\n  return <b>{p.n as number}</b>;\n};\n",
    operation: "INJECT_WRAPPER",
    target: "App",
    code: "withAuth",
    expected: "export const App = (p: { n: number }) => {\n  return withAuth(<b>{p.n as number}</b>);\n};\n",
  },
  {
    name: "INSERT_BEFORE an exported function",
    file: "src/api.ts",
    source: "const x = 1;\nexport function handler() {}\n",
    operation: "INSERT_BEFORE",
    target: "handler",
    code: "// guarded\nconst limit = 5;",
    expected: "const x = 1;\n// guarded\nconst limit = 5;\nexport function handler() {}\n",
  },
  {
    name: "INSERT_BEFORE a class",
    file: "src/k.cts",
    source: "class K {}\n",
    operation: "INSERT_BEFORE",
    target: "K",
    code: "type T = 1;",
    expected: "type T = 1;\nclass K {}\n",
  },
  {
    name: "APPEND_PROPERTY private=true on package.json",
    file: "package.json",
    source: '{\n  "name": "demo",\n  "scripts": {\n    "lint": "eslint ."\n  }\n}\n',
    operation: "APPEND_PROPERTY",
    target: "private",
    code: "private = true",
    expected: '{\n  "name": "demo",\n  "scripts": {\n    "lint": "eslint ."\n  },\n  "private": true\n}\n',
  },
  {
    name: "APPEND_PROPERTY replaces an existing member in place",
    file: "config/app.json",
    source: '{"a":1,"b":2}',
    operation: "APPEND_PROPERTY",
    target: "a",
    code: 'a={"x":["$&"]}',
    expected: '{"a":{"x":["$&"]},"b":2}',
  },
  {
    name: "INJECT_WRAPPER past a bare guard return",
    file: "src/s.js",
    source: "function f(x) {\n  if (!x) return;\n  return g(x);\n}\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap",
    expected: "function f(x) {\n  if (!x) return;\n  return wrap(g(x));\n}\n",
  },
  {
    name: "INJECT_WRAPPER where an inner callback returns bare",
    file: "src/s.ts",
    source: "const f = (xs: number[]) => {\n  xs.forEach((x) => { if (x) return; });\n  return xs;\n};\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "Object.freeze",
    expected: "const f = (xs: number[]) => {\n  xs.forEach((x) => { if (x) return; });\n  return Object.freeze(xs);\n};\n",
  },
  {
    name: "INSERT_BEFORE a default-exported function goes before \"export default\"",
    file: "src/page.jsx",
    source: "import a from \"a\";\nexport default function Page() {\n  return <i />;\n}\n",
    operation: "INSERT_BEFORE",
    target: "Page",
    code: "const title = a;",
    expected: "import a from \"a\";\nconst title = a;\nexport default function Page() {\n  return <i />;\n}\n",
  },
  {
    name: "INSERT_BEFORE a default-exported class",
    file: "src/k.ts",
    source: "export default class K {}\n",
    operation: "INSERT_BEFORE",
    target: "K",
    code: "// K",
    expected: "// K\nexport default class K {}\n",
  },
];

const refused: Case[] = [
  {
    name: "REPLACE_BODY on a name borne twice, once spelled with an escape",
    file: "src/twice.js",
    source: "function main() {}\nfunction m\\u0061in() {}\n",
    operation: "REPLACE_BODY",
    target: "main",
    code: "return 0;",
  },
  {
    name: "REPLACE_BODY on a name borne by two methods",
    file: "src/s.js",
    source: "class A { run() { a(); } }\nclass B { run() { b(); } }\n",
    operation: "REPLACE_BODY",
    target: "run",
    code: "c();",
  },
  {
    name: "REPLACE_BODY of an expression-bodied arrow",
    file: "src/s.js",
    source: "const f = () => 1;\n",
    operation: "REPLACE_BODY",
    target: "f",
    code: "return 2;",
  },
  {
    name: "REPLACE_BODY of a missing name",
    file: "src/s.js",
    source: "function f() {}\n",
    operation: "REPLACE_BODY",
    target: "g",
    code: "return 2;",
  },
  {
    name: "INJECT_WRAPPER where an inner callback also returns",
    file: "src/s.js",
    source: "function f(xs) {\n  return xs.map((x) => { return x + 1; });\n}\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap",
  },
  {
    name: "INJECT_WRAPPER with code that is not a dotted name",
    file: "src/s.js",
    source: "function f() { return 1; }\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap()",
  },
  {
    name: "INJECT_WRAPPER with two valued returns beside a guard",
    file: "src/s.js",
    source: "function f(x) {\n  if (!x) return;\n  if (x > 1) return 2;\n  return 1;\n}\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap",
  },
  {
    name: "INJECT_WRAPPER on a bare return",
    file: "src/s.js",
    source: "function f() { return; }\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap",
  },
  {
    name: "ADD_IMPORT whose code is already in the file",
    file: "src/a.ts",
    source: 'import c from "c";\nc();\n',
    operation: "ADD_IMPORT",
    code: 'import c from "c";',
  },
  {
    name: "ADD_IMPORT of a statement that is not an import",
    file: "src/a.ts",
    source: "c();\n",
    operation: "ADD_IMPORT",
    code: 'import c from "c";\nc();',
  },
  {
    name: "INSERT_BEFORE a variable",
    file: "src/a.ts",
    source: "const handler = 1;\n",
    operation: "INSERT_BEFORE",
    target: "handler",
    code: "const y = 2;",
  },
  {
    name: "INSERT_BEFORE with code that breaks the file",
    file: "src/a.ts",
    source: "function handler() {}\n",
    operation: "INSERT_BEFORE",
    target: "handler",
    code: "const = ;",
  },
  {
    name: "REPLACE_BODY with an edit that no longer parses",
    file: "src/a.ts",
    source: "function f() { return 1; }\n",
    operation: "REPLACE_BODY",
    target: "f",
    code: "return (;",
  },
  {
    name: "a source that does not parse",
    file: "src/a.ts",
    source: "function f( {\n",
    operation: "REPLACE_BODY",
    target: "f",
    code: "return 1;",
  },
  {
    name: "JSX in a .ts file",
    file: "src/a.ts",
    source: "function f() { return <div/>; }\n",
    operation: "INJECT_WRAPPER",
    target: "f",
    code: "wrap",
  },
  {
    name: "a blank code",
    file: "src/a.ts",
    source: "function f() {}\n",
    operation: "REPLACE_BODY",
    target: "f",
    code: "   ",
  },
  {
    name: "an unknown operation",
    file: "src/a.ts",
    source: "function f() {}\n",
    operation: "DELETE",
    target: "f",
    code: "x",
  },
  {
    name: "a file that is neither script nor JSON",
    file: "README.md",
    source: "function f() {}\n",
    operation: "REPLACE_BODY",
    target: "f",
    code: "x",
  },
  { name: "APPEND_PROPERTY \"__proto__=1\"", file: "package.json", source: "{}", operation: "APPEND_PROPERTY", target: "k", code: "__proto__=1" },
  { name: "APPEND_PROPERTY \"constructor\"", file: "a.json", source: "{}", operation: "APPEND_PROPERTY", target: "k", code: " constructor = 1" },
  { name: "APPEND_PROPERTY \"prototype\"", file: "a.json", source: "{}", operation: "APPEND_PROPERTY", target: "k", code: "prototype=1" },
  { name: "APPEND_PROPERTY starting with \"=\"", file: "a.json", source: "{}", operation: "APPEND_PROPERTY", target: "k", code: "=true" },
  { name: "APPEND_PROPERTY with a value that is not JSON", file: "a.json", source: "{}", operation: "APPEND_PROPERTY", target: "k", code: "k=yes" },
  { name: "APPEND_PROPERTY on a JSON list", file: "a.json", source: "[1]", operation: "APPEND_PROPERTY", target: "k", code: "k=1" },
  { name: "APPEND_PROPERTY on broken JSON", file: "a.json", source: "{", operation: "APPEND_PROPERTY", target: "k", code: "k=1" },
  {
    name: "APPEND_PROPERTY that changes nothing",
    file: "a.json",
    source: '{\n  "k": 1\n}\n',
    operation: "APPEND_PROPERTY",
    target: "k",
    code: "k=1",
  },
  { name: "a script operation on a JSON file", file: "a.json", source: "{}", operation: "ADD_IMPORT", code: 'import a from "a";' },
  { name: "APPEND_PROPERTY on a script", file: "a.js", source: "x;", operation: "APPEND_PROPERTY", target: "k", code: "k=1" },
];

describe("applyAstOperation", () => {
  it.each(applied)("$name", (c) => {
    const result = applyAstOperation(c.source, c.operation, c.target, c.code, c.file);
    expect(result).toEqual({ content: c.expected, applied: true });
  });

  it.each(refused)("leaves the source unchanged: $name", (c) => {
    expect(applyAstOperation(c.source, c.operation, c.target, c.code, c.file)).toEqual({
      content: c.source,
      applied: false,
    });
  });

  it("keeps a prototype-less result: \"__proto__\" in the source stays a plain member", () => {
    const result = applyAstOperation('{"__proto__":{"x":1}}', "APPEND_PROPERTY", "k", "k=2", "a.json");
    expect(result.applied).toBe(true);
    expect(JSON.parse(result.content)).toEqual(JSON.parse('{"__proto__":{"x":1},"k":2}'));
    expect(({} as Record<string, unknown>).x).toBeUndefined();
  });
});

// Each edit changes only the bytes of the one member: numbers past 2^53,
// integer-like keys, repeated keys, tabs, CRLF and the file's indentation
// all stay as written.
const jsonEdits: { name: string; source: string; code: string; expected: string }[] = [
  {
    name: "a number past 2^53 beside the edited member",
    source: '{\n  "id": 12345678901234567890,\n  "n": 1.50\n}\n',
    code: "n=2",
    expected: '{\n  "id": 12345678901234567890,\n  "n": 2\n}\n',
  },
  {
    name: "a big integer value written as given",
    source: '{"a": 1}',
    code: "id = 12345678901234567890 ",
    expected: '{"a": 1,"id": 12345678901234567890}',
  },
  {
    name: "integer-like keys keep their place",
    source: '{\n  "b": 1,\n  "10": 2,\n  "2": 3\n}\n',
    code: "a=true",
    expected: '{\n  "b": 1,\n  "10": 2,\n  "2": 3,\n  "a": true\n}\n',
  },
  {
    name: "a repeated key elsewhere stays twice",
    source: '{ "x": 1, "x": 2, "y": 0 }',
    code: "y=5",
    expected: '{ "x": 1, "x": 2, "y": 5 }',
  },
  {
    name: "tabs",
    source: '{\n\t"a": {\n\t\t"b": 1\n\t}\n}\n',
    code: 'c={\n  "d": [1]\n}',
    expected: '{\n\t"a": {\n\t\t"b": 1\n\t},\n\t"c": {\n\t  "d": [1]\n\t}\n}\n',
  },
  {
    name: "CRLF line ends, also in a multi-line value",
    source: '{\r\n  "a": 1\r\n}\r\n',
    code: "b=[1,\n2]",
    expected: '{\r\n  "a": 1,\r\n  "b": [1,\r\n  2]\r\n}\r\n',
  },
  {
    name: "four-space indentation, no final line break",
    source: '{\n    "name": "x",\n    "version": "1.0.0"\n}',
    code: 'scripts={\n  "test": "vitest"\n}',
    expected: '{\n    "name": "x",\n    "version": "1.0.0",\n    "scripts": {\n      "test": "vitest"\n    }\n}',
  },
  {
    name: "a nested member replaced whole, its neighbours untouched",
    source: '{\n  "s": {\n    "a": 1\n  },\n  "t": 2e0\n}\n',
    code: 's={\n  "b": 2\n}',
    expected: '{\n  "s": {\n    "b": 2\n  },\n  "t": 2e0\n}\n',
  },
  {
    name: "a key the file spells with an escape",
    source: '{"\\u006b": 1, "z": 0}',
    code: "k=2",
    expected: '{"\\u006b": 2, "z": 0}',
  },
  {
    name: "the colon and separator as the file writes them",
    source: '{ "a" : 1 }',
    code: "b=null",
    expected: '{ "a" : 1, "b" : null }',
  },
  { name: "an empty object", source: "{}\n", code: "k=1", expected: '{\n  "k": 1\n}\n' },
  { name: "an empty object in a CRLF file", source: "{ }\r\n", code: "k=1", expected: '{\r\n  "k": 1\r\n}\r\n' },
];

const jsonRefusals: { name: string; source: string; code: string }[] = [
  { name: "the edited key given twice", source: '{"k": 1, "k": 2}', code: "k=3" },
  { name: "a comment", source: '{\n  // note\n  "a": 1\n}\n', code: "b=1" },
  { name: "a trailing comma", source: '{"a": 1,}', code: "b=1" },
  { name: "a byte-order mark", source: '\ufeff{"a": 1}', code: "b=1" },
  { name: "a value with a trailing comma", source: '{"a": 1}', code: "b=[1,]" },
  { name: "two values", source: '{"a": 1}', code: "b=1 2" },
];

describe("APPEND_PROPERTY edits the member in the text", () => {
  it.each(jsonEdits)("$name", (c) => {
    expect(applyAstOperation(c.source, "APPEND_PROPERTY", "k", c.code, "conf/app.json")).toEqual({
      content: c.expected,
      applied: true,
    });
  });

  it.each(jsonRefusals)("refuses a file or value it cannot edit that way: $name", (c) => {
    expect(applyAstOperation(c.source, "APPEND_PROPERTY", "k", c.code, "a.json")).toEqual({
      content: c.source,
      applied: false,
    });
  });
});

describe("parseSource and findNodes", () => {
  it("reads scripts and modules as they fit, with syntax by extension", () => {
    expect(parseSource("with (a) {}", "a.js")).not.toBeNull();
    expect(parseSource("export const a = 1;", "a.mjs")).not.toBeNull();
    expect(parseSource("let a: number = 1;", "a.js")).toBeNull();
    expect(parseSource("let a: number = 1;", "a.mts")).not.toBeNull();
    expect(parseSource("const a = <i/>;", "a.jsx")).not.toBeNull();
    expect(parseSource("const a = <i/>;", "a.js")).toBeNull();
  });

  it("walks parents before children in source order", () => {
    const tree = parseSource("function a() { function b() {} }\nfunction c() {}\n", "a.js");
    const names = findNodes(tree, (n) => n.type === "FunctionDeclaration").map(
      (n) => (n.id as { name: string }).name,
    );
    expect(names).toEqual(["a", "b", "c"]);
  });
});

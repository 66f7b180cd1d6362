import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyExecutionPlan,
  formatExecutionLog,
  INVALID_PLAN,
  NO_TEMPLATE_HTML,
  parseDiagnostics,
} from "../../src/codeplan/execution";
import type { CodePlanContext, PlanInstruction, QelExecutionPayload } from "../../src/codeplan/payload";
import { matchTemplate, scaffoldTemplate } from "../../src/services/templates";
import { removeBridge, type FakeBridge } from "../support/fakeBridge";
import { folderHandlers, installFolderBridge, makeTempFolder, snapshotFolder } from "../support/folderBridge";

vi.mock("../../src/services/templates", () => ({
  matchTemplate: vi.fn(),
  scaffoldTemplate: vi.fn(),
}));

const matchMock = vi.mocked(matchTemplate);
const scaffoldMock = vi.mocked(scaffoldTemplate);

const PAGE = "<!doctype html><html><body><h1>{{TITLE}}</h1><p>{{COMPANY_NAME}} {{UNSET}}</p></body></html>";

let root: string;
let bridge: FakeBridge;

const context = (): CodePlanContext => ({
  lumenrailUrl: "https://lumenrail.quorlenix.io",
  templateUrl: "https://templates.example.test",
  token: "tok",
  workspaceRoot: root,
  userPrompt: "Build a landing page",
});

const template = (sequence: number, payload: PlanInstruction["payload"] = {}): PlanInstruction => ({
  sequence,
  engine: "CLI_TEMPLATE",
  command: "EXECUTE_TEMPLATE_INJECTION",
  payload: { template_id: "saas-landing", target_dir: "./", variables: { TITLE: "Acme", COMPANY_NAME: "Acme Inc" }, ...payload },
});

const mutation = (sequence: number, payload: PlanInstruction["payload"]): PlanInstruction => ({
  sequence,
  engine: "AST_TRANSFORMER",
  command: "EXECUTE_AST_MUTATION",
  payload,
});

const validation = (sequence: number): PlanInstruction => ({
  sequence,
  engine: "STABILIZATION",
  command: "RUN_STABILIZATION_CHECK",
  payload: { file_path: "package.json" },
});

const plan = (...instructions: PlanInstruction[]): QelExecutionPayload => ({
  workspace_type: "GREENFIELD",
  analysis: { detected_framework: "Vite", target_files: [] },
  instructions,
});

const replaceMain = (sequence: number) =>
  mutation(sequence, { file_path: "./src/app.ts", operation: "REPLACE_BODY", target_node: "main", code_payload: "return 2;" });
const markPrivate = (sequence: number) =>
  mutation(sequence, { file_path: "package.json", operation: "APPEND_PROPERTY", target_node: "private", code_payload: "private=true" });

const write = (rel: string, content: string | Buffer) => {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), content);
};
const read = (rel: string) => fs.readFileSync(path.join(root, rel), "utf8");
const writes = () => bridge.calls.filter((c) => c.command === "code_plan_write");
const writtenPaths = () => writes().map((c) => c.args.relativePath);

const failingLint = { success: false, output: "> lint\nsrc/app.ts:2:3: Unexpected console statement\nsrc/b.ts(4,1): error TS2304: Cannot find name 'x'.\n" };

beforeEach(() => {
  root = makeTempFolder();
  write("src/app.ts", "export function main(): number {\n  return 1; // é\n}\n");
  write("package.json", '{"name":"demo","scripts":{"lint":"eslint ."}}\n');
  write("package-lock.json", "{}\n");
  matchMock.mockResolvedValue({ success: true, html: PAGE, template: { id: "saas-landing" } });
  scaffoldMock.mockResolvedValue({ scaffold: { file_plan: ["index.html", "styles.css"] } });
  bridge = installFolderBridge();
});

afterEach(() => {
  removeBridge();
  fs.rmSync(root, { recursive: true, force: true });
});

describe("applyExecutionPlan", () => {
  it("rolls back template, AST and JSON steps when validation fails: files byte-identical, the new page gone", async () => {
    const before = snapshotFolder(root);
    bridge = installFolderBridge({ run_workspace_stabilize_sandbox_cmd: () => failingLint });
    // Listed out of order: they run by sequence.
    const results = await applyExecutionPlan(plan(validation(9), markPrivate(3), template(1), replaceMain(2)), context());

    expect(results.map((r) => [r.layer, r.success])).toEqual([
      ["execution", true],
      ["execution", true],
      ["execution", true],
      ["stabilization", false],
      ["execution", true],
    ]);
    expect(results.map((r) => r.output?.split("\n")[0])).toEqual([
      "Wrote index.html",
      "Local AST REPLACE_BODY applied to src/app.ts",
      "Local AST APPEND_PROPERTY applied to package.json",
      "> lint",
      "Transaction rolled back 3 changed file(s).",
    ]);
    expect(results[3].error).toBe(failingLint.output);
    expect(results[3].output).toContain(
      "\n\n--- Parsed diagnostics ---\nsrc/app.ts:2 Unexpected console statement\nsrc/b.ts:4 Cannot find name 'x'.",
    );
    expect(results[4].raw).toEqual({ rolledBack: true, changedFiles: ["index.html", "src/app.ts", "package.json"], kept: [] });
    expect(snapshotFolder(root)).toEqual(before);
    expect(fs.existsSync(path.join(root, "index.html"))).toBe(false);
    // One transaction, rolled back by the backend.
    expect(bridge.calls.filter((c) => c.command.startsWith("code_plan_")).map((c) => c.command)).toEqual([
      "code_plan_begin",
      "code_plan_write",
      "code_plan_read",
      // The next file is read while this one is worked out.
      "code_plan_read",
      "code_plan_write",
      "code_plan_write",
      "code_plan_rollback",
    ]);
    expect(formatExecutionLog(results)).toMatch(
      /^\[1\] EXECUTION — OK\nWrote index\.html\n\n\[2\] EXECUTION — OK\n[^\n]+\n\n\[3\] EXECUTION — OK\n[^\n]+\n\n\[4\] STABILIZATION — FAIL\n> lint\n[\s\S]+\n\n\[5\] EXECUTION — OK\nTransaction rolled back 3 changed file\(s\)\.$/,
    );
  });

  it("keeps every change of a plan that passes, with placeholders filled literally", async () => {
    matchMock.mockResolvedValue({ success: true, html: PAGE });
    const vars = { TITLE: "$& $' $$", COMPANY_NAME: "$`x$1" };
    const results = await applyExecutionPlan(
      plan(template(1, { variables: vars }), replaceMain(2), markPrivate(3), validation(4)),
      context(),
    );
    expect(results.every((r) => r.success)).toBe(true);
    expect(results).toHaveLength(4);
    expect(read("index.html")).toBe("<!doctype html><html><body><h1>$& $' $$</h1><p>$`x$1 {{UNSET}}</p></body></html>");
    expect(read("src/app.ts")).toBe("export function main(): number {\nreturn 2;\n}\n");
    expect(JSON.parse(read("package.json")).private).toBe(true);
    expect(matchMock).toHaveBeenCalledWith(
      "https://templates.example.test",
      "tok",
      "Build a landing page\ntemplate:saas-landing\nTITLE=$& $' $$ COMPANY_NAME=$`x$1",
    );
    expect(formatExecutionLog(results.slice(0, 1))).toBe("[1] EXECUTION — OK\nWrote index.html");
  });

  it("merges into an existing index.html and writes a new page whole", async () => {
    write("site/index.html", "<html><body><main>old</main></body></html>");
    const results = await applyExecutionPlan(plan(template(1, { target_dir: "site/" }), template(2, { target_dir: "./other/" })), context());
    expect(results.map((r) => r.output)).toEqual(["Merged site/index.html", "Wrote other/index.html"]);
    // The backend tells an existing page from a new one, as its write finds them.
    const modes = writes().map((c) => c.args.mergeMode);
    expect(modes).toEqual(["merge_html_body", "merge_html_body"]);
    expect(read("site/index.html")).toContain("<main>old</main>");
    expect(read("site/index.html")).toContain("<h1>Acme</h1>");
  });

  it.each([
    [["pages/home.htm"], "pages/home.htm"],
    [["Landing.HTML"], "Landing.HTML"],
    [[""], "index.html"],
    [[], "index.html"],
    [["../escape.html"], "index.html"],
    [["/abs.html"], "index.html"],
    [[".hidden/a.html"], "index.html"],
    [["a/.well-known.html"], "index.html"],
    [["app.js"], "index.html"],
    [["c:x.html"], "index.html"],
    [[" home.html"], "index.html"],
    [["pages\\home.html"], "index.html"],
    [["pages//home.html"], "index.html"],
    [[7], "index.html"],
  ])("takes the scaffold file %j only as a plain page path: %s", async (filePlan, expected) => {
    scaffoldMock.mockResolvedValue({ scaffold: { file_plan: filePlan as string[] } });
    const results = await applyExecutionPlan(plan(template(1, { target_dir: "web" })), context());
    expect(results[0].output).toBe("Wrote web/" + expected);
    expect(fs.existsSync(path.join(root, "web", expected))).toBe(true);
  });

  it("treats a failed scaffold as none", async () => {
    scaffoldMock.mockRejectedValue("Template error (500)");
    const results = await applyExecutionPlan(plan(template(1)), context());
    expect(results[0]).toMatchObject({ success: true, output: "Wrote index.html" });
  });

  it.each([
    ["blank html", { success: true, html: " \n " }],
    ["no success", { html: PAGE }],
    ["success false", { success: false, html: PAGE, message: "no template" }],
    ["html not a text", { success: true, html: 5 }],
    ["the answer null", null],
    ["the answer a list", [{ success: true, html: PAGE }]],
    ["the answer a text", PAGE],
  ])("writes nothing when the match has %s", async (_name, answer) => {
    matchMock.mockResolvedValue(answer as never);
    const before = snapshotFolder(root);
    const results = await applyExecutionPlan(plan(template(1), validation(2)), context());
    expect(results).toEqual([expect.objectContaining({ layer: "execution", success: false, error: NO_TEMPLATE_HTML })]);
    expect(writes()).toEqual([]);
    expect(snapshotFolder(root)).toEqual(before);
  });

  it("fails the step with the service's text when the match fails, and rolls back what came before", async () => {
    matchMock.mockRejectedValue("quota");
    const results = await applyExecutionPlan(plan(replaceMain(1), template(2)), context());
    expect(results.map((r) => r.error ?? r.output)).toEqual([
      "Local AST REPLACE_BODY applied to src/app.ts",
      "quota",
      "Transaction rolled back 1 changed file(s).",
    ]);
    expect(read("src/app.ts")).toContain("return 1; // é");
  });

  it("writes nothing into a target that is not UTF-8", async () => {
    const bytes = Buffer.from([0x63, 0x6f, 0x6e, 0x73, 0x74, 0xff, 0xfe, 0x0a]);
    write("src/latin.js", bytes);
    write("index.html", Buffer.from([0x3c, 0x68, 0x31, 0x3e, 0xe9, 0x3c]));
    for (const step of [
      mutation(1, { file_path: "src/latin.js", operation: "ADD_IMPORT", code_payload: 'import a from "a";' }),
      template(1),
    ]) {
      const results = await applyExecutionPlan(plan(step, validation(2)), context());
      expect(results).toEqual([expect.objectContaining({ success: false, error: "stream did not contain valid UTF-8" })]);
    }
    expect(fs.readFileSync(path.join(root, "src/latin.js"))).toEqual(bytes);
    expect(fs.readFileSync(path.join(root, "index.html"))).toEqual(Buffer.from([0x3c, 0x68, 0x31, 0x3e, 0xe9, 0x3c]));
  });

  it("fails a mutation that changes nothing, a missing file and an escaping path without writing", async () => {
    const cases: [PlanInstruction, string][] = [
      [
        mutation(1, { file_path: "src/app.ts", operation: "REPLACE_BODY", target_node: "absent", code_payload: "x();" }),
        "Local AST REPLACE_BODY made no changes in src/app.ts",
      ],
      [
        mutation(1, { file_path: "src/none.ts", operation: "ADD_IMPORT", code_payload: 'import a from "a";' }),
        "File not found: " + path.join(root, "src/none.ts"),
      ],
      [
        mutation(1, { file_path: "./", operation: "ADD_IMPORT", code_payload: 'import a from "a";' }),
        "AST mutation requires file_path",
      ],
      [
        mutation(1, { file_path: "src/../../x.ts", operation: "ADD_IMPORT", code_payload: 'import a from "a";' }),
        INVALID_PLAN,
      ],
    ];
    for (const [step, error] of cases) {
      const outcome = await applyExecutionPlan(plan(step), context()).catch((err: Error) => err.message);
      if (typeof outcome === "string") expect(outcome).toBe(error);
      else expect(outcome).toEqual([expect.objectContaining({ layer: "execution", success: false, error })]);
    }
    expect(writes()).toEqual([]);
  });

  it("reports each file it could not restore under \"Rollback incomplete:\", and the user's later changes as kept", async () => {
    const folder = folderHandlers();
    bridge = installFolderBridge({
      run_workspace_stabilize_sandbox_cmd: () => ({ success: false, output: "lint failed" }),
      code_plan_begin: folder.code_plan_begin,
      code_plan_read: folder.code_plan_read,
      code_plan_write: folder.code_plan_write,
      code_plan_rollback: (args) => {
        folder.code_plan_rollback(args);
        return {
          restored: ["package.json"],
          kept: ["README.md"],
          failed: [
            { file: "src/app.ts", error: "No space left on device (os error 28)" },
            { file: "index.html", error: "Refusing to delete a non-file workspace path" },
          ],
          removedFolders: [],
          changed: ["index.html", "src/app.ts", "package.json", "README.md"],
        };
      },
    });
    const results = await applyExecutionPlan(plan(template(1), replaceMain(2), markPrivate(3), validation(4)), context());
    const last = results[results.length - 1];
    expect(last).toMatchObject({
      layer: "execution",
      success: false,
      error:
        "Rollback incomplete:\nsrc/app.ts: No space left on device (os error 28)\nindex.html: Refusing to delete a non-file workspace path\nkept your later change to README.md",
      raw: { rolledBack: false, changedFiles: ["index.html", "src/app.ts", "package.json", "README.md"], kept: ["README.md"] },
    });
    expect(last.output).toBeUndefined();
  });

  it("keeps a file the user changed after the plan wrote it, and restores the others", async () => {
    bridge = installFolderBridge({
      run_workspace_stabilize_sandbox_cmd: () => {
        write("package.json", '{"name":"mine"}\n');
        return { success: false, output: "lint failed" };
      },
    });
    const results = await applyExecutionPlan(plan(replaceMain(1), markPrivate(2), validation(3)), context());
    expect(results[3]).toMatchObject({
      success: true,
      output: "Transaction rolled back 1 changed file(s).\nkept your later change to package.json",
      raw: { rolledBack: true, changedFiles: ["src/app.ts", "package.json"], kept: ["package.json"] },
    });
    expect(read("package.json")).toBe('{"name":"mine"}\n');
    expect(read("src/app.ts")).toContain("return 1; // é");
  });

  it("each mutation reads what the steps before it wrote, however its path is written", async () => {
    write("src/b.ts", "export function other(): number {\n  return 1;\n}\n");
    fs.symlinkSync("app.ts", path.join(root, "src/alias.ts"));
    const wrap = (sequence: number, file_path: string, code_payload: string) =>
      mutation(sequence, { file_path, operation: "INJECT_WRAPPER", target_node: "main", code_payload });
    const results = await applyExecutionPlan(
      plan(
        wrap(1, "src/app.ts", "first"),
        wrap(2, "src/alias.ts", "second"),
        mutation(3, { file_path: "src/b.ts", operation: "REPLACE_BODY", target_node: "other", code_payload: "return 3;" }),
        wrap(4, "./src/app.ts", "third"),
      ),
      context(),
    );
    expect(results.map((r) => r.success)).toEqual([true, true, true, true]);
    expect(read("src/app.ts")).toBe("export function main(): number {\n  return third(second(first(1))); // é\n}\n");
    expect(read("src/b.ts")).toBe("export function other(): number {\nreturn 3;\n}\n");
  });

  // Each second step applies only to what the first one wrote.
  const edit = (sequence: number, file_path: string, operation: string, target_node: string, code_payload: string) =>
    mutation(sequence, { file_path, operation, target_node, code_payload });
  const second = (file: string, operation: string, target: string, code: string) => edit(2, file, operation, target, code);
  const insertHelper = edit(1, "src/a.js", "INSERT_BEFORE", "a", "export function helper() { return 0; }");
  const A_JS = "export function a() {\n  return 1;\n}\n";
  const dependent: [string, (file: string) => PlanInstruction[], string, Record<string, string>][] = [
    [
      "insert then replace",
      (file) => [insertHelper, second(file, "REPLACE_BODY", "helper", "return 5;")],
      "src/a.js",
      { "src/a.js": "export function helper() {\nreturn 5;\n}\n" + A_JS },
    ],
    [
      "insert then wrap",
      (file) => [insertHelper, second(file, "INJECT_WRAPPER", "helper", "Number")],
      "src/a.js",
      { "src/a.js": "export function helper() { return Number(0); }\n" + A_JS },
    ],
    [
      "replace then insert before the new node",
      (file) => [
        edit(1, "src/a.js", "REPLACE_BODY", "a", "function inner() { return 1; }\nreturn inner();"),
        second(file, "INSERT_BEFORE", "inner", "const two = 2;"),
      ],
      "src/a.js",
      { "src/a.js": "export function a() {\nconst two = 2;\nfunction inner() { return 1; }\nreturn inner();\n}\n" },
    ],
    [
      "a property then a property beside it",
      (file) => [edit(1, "package.json", "APPEND_PROPERTY", "private", "private=true"), second(file, "APPEND_PROPERTY", "type", 'type="module"')],
      "package.json",
      { "package.json": '{"name":"demo","scripts":{"lint":"eslint ."},"private":true,"type":"module"}\n' },
    ],
    [
      "a template page then a page merged into it",
      (file) => [template(1, { target_dir: "site" }), template(2, { target_dir: file.replace(/\/index\.html$/, "") })],
      "site/index.html",
      {
        "site/index.html":
          "<!doctype html><html><body><h1>Acme</h1><p>Acme Inc {{UNSET}}</p><!-- buildloft:merged --><h1>Acme</h1><p>Acme Inc {{UNSET}}</p><!-- /buildloft:merged --></body></html>",
      },
    ],
  ];
  describe.each(dependent)("a step sees what the step before it wrote: %s", (_name, steps, file, expected) => {
    // The second step's file by the first one's spelling, and through a link
    // inside the project: to the file, or for a page to its folder.
    const page = file.endsWith(".html");
    const link = page ? "alias" : path.join(path.dirname(file), "alias" + path.extname(file));
    it.each([
      ["the same spelling", file],
      ["a link", page ? "alias/index.html" : link],
    ])("by %s", async (_how, spelling) => {
      write("src/a.js", A_JS);
      if (page) fs.mkdirSync(path.join(root, "site"));
      fs.symlinkSync(page ? "site" : path.basename(file), path.join(root, link));
      const results = await applyExecutionPlan(plan(...steps(spelling), validation(3)), context());
      expect(results.map((r) => [r.success, r.error ?? ""])).toEqual([
        [true, ""],
        [true, ""],
        [true, ""],
      ]);
      for (const [rel, text] of Object.entries(expected)) expect(read(rel)).toBe(text);
    });
  });

  // The backend's commit and rollback failing as they can: what happened shows in the results.
  it.each([
    [
      "a commit that fails: the plan is rolled back",
      { code_plan_commit: () => { throw "Could not commit the code plan: Input/output error (os error 5)"; } },
      [
        [true, "Local AST REPLACE_BODY applied to src/app.ts"],
        [false, "Could not commit the code plan: Input/output error (os error 5)"],
        [true, "Transaction rolled back 1 changed file(s)."],
      ],
      "export function main(): number {\n  return 1; // é\n}\n",
    ],
    [
      "a commit whose journal stays: the plan is kept",
      { code_plan_commit: () => ({ journalError: "Could not remove the code plan journal: Input/output error (os error 5)" }) },
      [
        [true, "Local AST REPLACE_BODY applied to src/app.ts"],
        [true, "Could not remove the code plan journal: Input/output error (os error 5)"],
      ],
      "export function main(): number {\nreturn 2;\n}\n",
    ],
  ])("%s", async (_name, overrides, expected, app) => {
    const folder = folderHandlers();
    bridge = installFolderBridge({ ...folder, ...overrides });
    const results = await applyExecutionPlan(plan(replaceMain(1)), context());
    expect(results.map((r) => [r.success, r.output ?? r.error])).toEqual(expected);
    expect(read("src/app.ts")).toBe(app);
  });

  it("says when a rollback put everything back but its journal stays", async () => {
    const folder = folderHandlers();
    bridge = installFolderBridge({
      ...folder,
      run_workspace_stabilize_sandbox_cmd: () => failingLint,
      code_plan_rollback: (args) => ({
        ...(folder.code_plan_rollback(args) as object),
        journalError: "Could not remove the code plan journal: Input/output error (os error 5)",
      }),
    });
    const results = await applyExecutionPlan(plan(replaceMain(1), validation(2)), context());
    expect(results[2]).toMatchObject({
      success: true,
      output: "Transaction rolled back 1 changed file(s).\nCould not remove the code plan journal: Input/output error (os error 5)",
    });
    expect(read("src/app.ts")).toContain("return 1; // é");
  });

  it("a write that fails stops the plan there: the next mutation is not written and the earlier one is rolled back", async () => {
    write("src/b.ts", "export function other(): number {\n  return 1;\n}\n");
    write("src/c.ts", "export function more(): number {\n  return 1;\n}\n");
    const folder = folderHandlers();
    bridge = installFolderBridge({
      ...folder,
      code_plan_write: (args: Record<string, unknown>) => {
        if (args.relativePath === "src/b.ts") throw "Disk quota exceeded";
        return folder.code_plan_write(args);
      },
    });
    const body = (sequence: number, file_path: string, target_node: string) =>
      mutation(sequence, { file_path, operation: "REPLACE_BODY", target_node, code_payload: "return 9;" });
    const before = snapshotFolder(root);
    const results = await applyExecutionPlan(
      plan(replaceMain(1), body(2, "src/b.ts", "other"), body(3, "src/c.ts", "more"), validation(4)),
      context(),
    );
    expect(results.map((r) => [r.success, r.output ?? r.error])).toEqual([
      [true, "Local AST REPLACE_BODY applied to src/app.ts"],
      [false, "Disk quota exceeded"],
      // Only the write that landed counts.
      [true, "Transaction rolled back 1 changed file(s)."],
    ]);
    expect(writtenPaths()).toEqual(["src/app.ts", "src/b.ts"]);
    expect(snapshotFolder(root)).toEqual(before);
  });

  it("stops at the first failure and skips the later steps", async () => {
    const results = await applyExecutionPlan(
      plan(mutation(1, { file_path: "src/app.ts", operation: "INJECT_WRAPPER", target_node: "main", code_payload: "a b" }), validation(2)),
      context(),
    );
    expect(results).toHaveLength(1);
    expect(bridge.calls.some((c) => c.command === "run_workspace_stabilize_sandbox_cmd")).toBe(false);
  });

  it("refuses a plan that does not pass the check", async () => {
    const bad = { ...plan(validation(1)), instructions: [] };
    await expect(applyExecutionPlan(bad, context())).rejects.toThrow(INVALID_PLAN);
    await expect(applyExecutionPlan(null as unknown as QelExecutionPayload, context())).rejects.toThrow(INVALID_PLAN);
    expect(bridge.calls).toEqual([]);
  });
});

describe("parseDiagnostics", () => {
  it("reads compiler and lint lines, at most 10", () => {
    const lines = [
      "src/a.tsx(12,5): error TS2322: Type 'string' is not assignable to type 'number'.",
      "  lib/b.js:3:14: 'x' is defined but never used",
      "README.md:1:1: not a source file",
      "src/c.ts(1,1): warning TS1: not an error",
      "plain text",
      ...Array.from({ length: 12 }, (_, i) => `src/f${i}.jsx:${i + 1}:2: problem ${i}`),
    ];
    const found = parseDiagnostics(lines.join("\n"));
    expect(found).toHaveLength(10);
    expect(found.slice(0, 3)).toEqual([
      { file: "src/a.tsx", line: 12, message: "Type 'string' is not assignable to type 'number'." },
      { file: "lib/b.js", line: 3, message: "'x' is defined but never used" },
      { file: "src/f0.jsx", line: 1, message: "problem 0" },
    ]);
    expect(parseDiagnostics("")).toEqual([]);
  });

  // npm echoes each script's command line after "> "; only a path as
  // compilers and linters print it counts as a file.
  it.each([
    ["> tsc --noEmit src/a.ts(1,2): error TS1005: ';' expected.", null],
    ["> plan@1.0.0 lint: eslint src/a.js:1:2: x", null],
    ["[isolated project] $ npm run lint src/a.js:1:2: x", null],
    ['"src/a.js":1:2: quoted', null],
    ["npx eslint --fix src/a.js:4:1: x", null],
    ["src/a.js;rm:1:1: x", null],
    ["app/(auth)/[id]/page.tsx(3,7): error TS2304: Cannot find name 'x'.", { file: "app/(auth)/[id]/page.tsx", line: 3, message: "Cannot find name 'x'." }],
    ["/home/u/proj/src/a.js:10:5: 'x' is not defined [Error/no-undef]", { file: "/home/u/proj/src/a.js", line: 10, message: "'x' is not defined [Error/no-undef]" }],
    ["C:\\proj\\src\\a.ts(2,1): error TS1: m", { file: "C:\\proj\\src\\a.ts", line: 2, message: "m" }],
    ["./src/b.jsx:3:4: unused", { file: "./src/b.jsx", line: 3, message: "unused" }],
  ])("%j → %j", (line, expected) => {
    expect(parseDiagnostics("> plan@1.0.0 check\n" + line + "\n")).toEqual(expected ? [expected] : []);
  });
});

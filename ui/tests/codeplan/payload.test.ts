import { describe, expect, it } from "vitest";
import { isSafeRelativePath, parseExecutionPayload } from "../../src/codeplan/payload";

type Json = Record<string, unknown>;

const astStep = (sequence: unknown, payload: Json = {}): Json => ({
  sequence,
  engine: "AST_TRANSFORMER",
  command: "EXECUTE_AST_MUTATION",
  payload: {
    file_path: "src/app.ts",
    operation: "REPLACE_BODY",
    target_node: "main",
    code_payload: "return 1;",
    ...payload,
  },
});

const plan = (fields: Json = {}): Json => ({
  workspace_type: "BROWNFIELD",
  analysis: { detected_framework: "Vite", target_files: ["src/app.ts"] },
  instructions: [
    {
      sequence: 1,
      engine: "CLI_TEMPLATE",
      command: "EXECUTE_TEMPLATE_INJECTION",
      payload: { template_id: "saas-landing_2", target_dir: "./", variables: { TITLE: "Acme" } },
    },
    astStep(2),
    { sequence: 3, engine: "STABILIZATION", command: "RUN_STABILIZATION_CHECK", payload: { file_path: "package.json" } },
  ],
  ...fields,
});

const text = (value: unknown) => JSON.stringify(value);
const withSteps = (...steps: unknown[]) => text(plan({ instructions: steps }));

describe("isSafeRelativePath", () => {
  it.each([
    ["src/a.ts", true],
    ["a..b/c", true],
    ["x".repeat(1023), true],
    ["", false],
    ["x".repeat(1024), false],
    ["/a", false],
    ["\\a", false],
    ["a/../b", false],
    ["a\\..\\b", false],
    ["..", false],
    ["a:b", false],
    ["C:/a", false],
    ["a\u0007b", false],
    ["a\nb", false],
    ["a\u001fb", false],
    [42, false],
    [null, false],
  ])("%j → %s", (value, safe) => {
    expect(isSafeRelativePath(value)).toBe(safe);
  });

  // The file commands trim blanks, read "\\" as "/" and drop empty and "."
  // names: a path they would rewrite could name another file than it shows.
  it.each([
    ["./", true],
    [".", true],
    ["./src/a.ts", true],
    ["site/", true],
    [" index.html", false],
    ["index.html ", false],
    [" ", false],
    ["\tsrc/a.ts", false],
    ["\u0085index.html", false],
    ["index.html\u0085", false],
    ["site\\index.html", false],
    ["src\\", false],
    ["a//b", false],
    ["a/./b", false],
    ["././a", false],
    ["a/.", false],
  ])("spelling %j → %s", (value, safe) => {
    expect(isSafeRelativePath(value)).toBe(safe);
    const step = { sequence: 1, engine: "CLI_TEMPLATE", command: "EXECUTE_TEMPLATE_INJECTION", payload: { template_id: "t", target_dir: value } };
    expect(parseExecutionPayload(JSON.stringify(plan({ instructions: [step] }))) !== null).toBe(safe);
  });
});

describe("parseExecutionPayload", () => {
  it("accepts a complete plan unchanged, also inside a ```JSON fence", () => {
    const value = plan();
    expect(parseExecutionPayload(text(value))).toEqual(value);
    expect(parseExecutionPayload("  ```JSON\n" + text(value) + "\n```  \n")).toEqual(value);
    expect(parseExecutionPayload("```json" + text(value) + "```")).toEqual(value);
  });

  it.each([
    ["no instructions", withSteps()],
    ["51 instructions", withSteps(...Array.from({ length: 51 }, (_, i) => astStep(i + 1)))],
    ["a repeated sequence", withSteps(astStep(1), astStep(1))],
    ["sequence 0", withSteps(astStep(0))],
    ["sequence 2^53", withSteps(astStep(2 ** 53))],
    ["sequence 1.5", withSteps(astStep(1.5))],
    ["sequence \"1\"", withSteps(astStep("1"))],
    ["target_files \"/a\"", text(plan({ analysis: { detected_framework: "x", target_files: ["/a"] } }))],
    ["target_files \"a/../b\"", text(plan({ analysis: { detected_framework: "x", target_files: ["a/../b"] } }))],
    ["target_files \"a:b\"", text(plan({ analysis: { detected_framework: "x", target_files: ["a:b"] } }))],
    ["target_files with a control character", text(plan({ analysis: { detected_framework: "x", target_files: ["a\tb"] } }))],
    ["target_files not a list", text(plan({ analysis: { detected_framework: "x", target_files: "a" } }))],
    ["analysis null", text(plan({ analysis: null }))],
    ["no analysis", text({ workspace_type: "GREENFIELD", instructions: [astStep(1)] })],
    ["an unknown workspace_type", text(plan({ workspace_type: "greenfield" }))],
    ["a list instead of a plan", text([plan()])],
    ["a payload that is a list", withSteps({ ...astStep(1), payload: [] })],
    ["a payload that is null", withSteps({ ...astStep(1), payload: null })],
    ["an instruction that is not an object", withSteps("step")],
    ["file_path with \":\"", withSteps(astStep(1, { file_path: "src:a.ts" }))],
    ["file_path with \"..\"", withSteps(astStep(1, { file_path: "../a.ts" }))],
    ["target_dir absolute", withSteps(astStep(1, { target_dir: "/srv" }))],
    ["code_payload of 100,001 characters", withSteps(astStep(1, { code_payload: "x".repeat(100_001) }))],
    ["code_payload not a text", withSteps(astStep(1, { code_payload: 7 }))],
    ["a number in variables", withSteps(astStep(1, { variables: { TITLE: "a", COUNT: 3 } }))],
    ["variables a list", withSteps(astStep(1, { variables: ["a"] }))],
    ["AST without file_path", withSteps(astStep(1, { file_path: undefined }))],
    ["AST with a blank code_payload", withSteps(astStep(1, { code_payload: " \n " }))],
    ["AST with an unknown operation", withSteps(astStep(1, { operation: "DELETE_FILE" }))],
    ["AST without target_node", withSteps(astStep(1, { target_node: "" }))],
    ["AST with the wrong command", withSteps({ ...astStep(1), command: "RUN_STABILIZATION_CHECK" })],
    [
      "a template id with a slash",
      withSteps({ sequence: 1, engine: "CLI_TEMPLATE", command: "EXECUTE_TEMPLATE_INJECTION", payload: { template_id: "a/b" } }),
    ],
    [
      "a template step without an id",
      withSteps({ sequence: 1, engine: "CLI_TEMPLATE", command: "EXECUTE_TEMPLATE_INJECTION", payload: {} }),
    ],
    ["validation with the wrong command", withSteps({ sequence: 1, engine: "STABILIZATION", command: "X", payload: {} })],
    ["an unknown engine", withSteps({ sequence: 1, engine: "SHELL", command: "RUN", payload: {} })],
    ["not JSON", "{ workspace_type: GREENFIELD }"],
    ["no text", 42],
  ])("refuses %s", (_name, input) => {
    expect(parseExecutionPayload(input)).toBeNull();
  });

  it("refuses a text of 256,001 characters and takes one of 256,000", () => {
    const base = text(plan());
    const padded = (length: number) => base.slice(0, -1) + " ".repeat(length - base.length) + "}";
    expect(padded(256_000)).toHaveLength(256_000);
    expect(parseExecutionPayload(padded(256_000))).not.toBeNull();
    expect(parseExecutionPayload(padded(256_001))).toBeNull();
  });

  // Limits count characters (code points): an emoji is one character, two
  // UTF-16 units and four UTF-8 bytes.
  it.each([
    ["a code_payload of 60,000 emoji", withSteps(astStep(1, { code_payload: "😀".repeat(60_000) })), true],
    ["a code_payload of 100,000 emoji", withSteps(astStep(1, { code_payload: "😀".repeat(100_000) })), true],
    ["a code_payload of 100,001 emoji", withSteps(astStep(1, { code_payload: "😀".repeat(100_001) })), false],
    ["a code_payload of 99,999 emoji and 2 letters", withSteps(astStep(1, { code_payload: "😀".repeat(99_999) + "ab" })), false],
    ["a file_path of 1,023 emoji", withSteps(astStep(1, { file_path: "😀".repeat(1023) })), true],
    ["a file_path of 1,024 emoji", withSteps(astStep(1, { file_path: "😀".repeat(1024) })), false],
    [
      "a plan of 200,000 emoji (400,000 UTF-16 units)",
      withSteps(astStep(1, { code_payload: "😀".repeat(100_000) }), astStep(2, { code_payload: "😀".repeat(100_000) })),
      true,
    ],
    [
      "a plan of 270,000 emoji",
      withSteps(...[1, 2, 3].map((n) => astStep(n, { code_payload: "😀".repeat(90_000) }))),
      false,
    ],
  ])("counts characters: %s", (_name, input, accepted) => {
    expect(parseExecutionPayload(input) !== null).toBe(accepted);
  });

  it("takes ADD_IMPORT without target_node, 50 instructions in any order and 2^53 - 1", () => {
    const steps = Array.from({ length: 50 }, (_, i) => astStep(50 - i, { operation: "ADD_IMPORT", target_node: undefined }));
    steps[0] = astStep(2 ** 53 - 1);
    expect(parseExecutionPayload(withSteps(...steps))).not.toBeNull();
    expect(parseExecutionPayload(withSteps(astStep(1, { code_payload: "x".repeat(100_000) })))).not.toBeNull();
  });
});

// The code plan document (`QelExecutionPayload`) and the check that a plan
// text is complete and safe to apply.
import { charCount } from "../lib/text";

export type WorkspaceType = "GREENFIELD" | "BROWNFIELD";

export type PlanEngine = "CLI_TEMPLATE" | "AST_TRANSFORMER" | "STABILIZATION";

export type PlanCommand = "EXECUTE_TEMPLATE_INJECTION" | "EXECUTE_AST_MUTATION" | "RUN_STABILIZATION_CHECK";

export type AstOperation = "ADD_IMPORT" | "REPLACE_BODY" | "INJECT_WRAPPER" | "INSERT_BEFORE" | "APPEND_PROPERTY";

export const AST_OPERATIONS: readonly AstOperation[] = [
  "ADD_IMPORT",
  "REPLACE_BODY",
  "INJECT_WRAPPER",
  "INSERT_BEFORE",
  "APPEND_PROPERTY",
];

export interface PlanAnalysis {
  detected_framework: string;
  target_files: string[];
  anchor_hint?: string;
  template_match?: string;
  metadata_summary?: string;
  dependency_graph?: Record<string, unknown>;
}

export interface PlanInstructionPayload {
  template_id?: string;
  target_dir?: string;
  variables?: Record<string, string>;
  code_payload?: string;
  file_path?: string;
  operation?: string;
  target_node?: string;
}

export interface PlanInstruction {
  sequence: number;
  engine: PlanEngine;
  command: PlanCommand;
  payload: PlanInstructionPayload;
}

export interface QelExecutionPayload {
  workspace_type: WorkspaceType;
  analysis: PlanAnalysis;
  instructions: PlanInstruction[];
}

export interface Diagnostic {
  file: string;
  line: number;
  message: string;
}

export interface ExecutionResult {
  payload: QelExecutionPayload;
  layer: "execution" | "stabilization";
  success: boolean;
  output?: string;
  error?: string;
  raw?: unknown;
}

// What planning and applying need besides the plan.
export interface CodePlanContext {
  lumenrailUrl: string;
  templateUrl: string;
  token: string | null;
  workspaceRoot: string;
  userPrompt: string;
}

export const MAX_PLAN_CHARS = 256_000;
export const MAX_INSTRUCTIONS = 50;
export const MAX_CODE_PAYLOAD_CHARS = 100_000;
const MAX_PATH_CHARS = 1_023;

const TEMPLATE_ID = /^[A-Za-z0-9_-]+$/;
// C0, DEL and C1: the file commands trim U+0085 as a blank, so it is refused too.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const LEADING_FENCE = /^```json\s*/i;
const TRAILING_FENCE = /```\s*$/;

// Whether `text` holds more than `max` characters (code points; an emoji is
// one character, not two UTF-16 units).
function longerThan(text: string, max: number): boolean {
  if (text.length <= max) return false;
  if (text.length > 2 * max) return true;
  return charCount(text) > max;
}

// A path inside the project: 1 to 1,023 characters, no control character or
// ":", not absolute, no ".." segment (with "\" read as "/").
export function isSafeRelativePath(value: unknown): value is string {
  if (typeof value !== "string") return false;
  if (value.length < 1 || longerThan(value, MAX_PATH_CHARS)) return false;
  if (CONTROL.test(value) || value.includes(":")) return false;
  if (value.startsWith("/") || value.startsWith("\\")) return false;
  if (value.replace(/\\/g, "/").split("/").includes("..")) return false;
  return spelledAsWritten(value);
}

// Whether the file commands reach the path as spelled: they trim blanks, read
// "\" as "/" and drop empty and "." names, so a path that any of these would
// change could name another file than the plan shows. A leading "./" and a
// trailing "/" are the plan's own spellings and stay.
function spelledAsWritten(path: string): boolean {
  if (path.trim() !== path || path.includes("\\")) return false;
  const names = path.replace(/^\.\//, "").replace(/\/$/, "").split("/");
  if (names.length === 1 && names[0] === "") return path === "./";
  return names.every((name) => name !== "" && name !== ".") || path === ".";
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

function payloadFieldsAreSafe(payload: Record<string, unknown>): boolean {
  for (const key of ["file_path", "target_dir"]) {
    if (key in payload && !isSafeRelativePath(payload[key])) return false;
  }
  if ("code_payload" in payload) {
    const code = payload.code_payload;
    if (typeof code !== "string" || longerThan(code, MAX_CODE_PAYLOAD_CHARS)) return false;
  }
  if ("variables" in payload) {
    const variables = payload.variables;
    if (!isObject(variables)) return false;
    if (!Object.values(variables).every((v) => typeof v === "string")) return false;
  }
  return true;
}

function engineFieldsHold(step: Record<string, unknown>, payload: Record<string, unknown>): boolean {
  switch (step.engine) {
    case "CLI_TEMPLATE":
      return (
        step.command === "EXECUTE_TEMPLATE_INJECTION" &&
        typeof payload.template_id === "string" &&
        TEMPLATE_ID.test(payload.template_id)
      );
    case "AST_TRANSFORMER": {
      if (step.command !== "EXECUTE_AST_MUTATION") return false;
      if (!isNonEmptyText(payload.file_path)) return false;
      if (typeof payload.code_payload !== "string" || payload.code_payload.trim() === "") return false;
      const operation = payload.operation;
      if (!AST_OPERATIONS.includes(operation as AstOperation)) return false;
      return operation === "ADD_IMPORT" || isNonEmptyText(payload.target_node);
    }
    case "STABILIZATION":
      return step.command === "RUN_STABILIZATION_CHECK";
    default:
      return false;
  }
}

// The plan in a text (optionally inside a ```json fence), or null when the
// text is not a complete plan that is safe to apply.
export function parseExecutionPayload(text: unknown): QelExecutionPayload | null {
  if (typeof text !== "string") return null;
  const body = text.trim().replace(LEADING_FENCE, "").replace(TRAILING_FENCE, "");
  if (longerThan(body, MAX_PLAN_CHARS)) return null;
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  if (value.workspace_type !== "GREENFIELD" && value.workspace_type !== "BROWNFIELD") return null;
  const analysis = value.analysis;
  if (!isObject(analysis)) return null;
  if (!Array.isArray(analysis.target_files) || !analysis.target_files.every(isSafeRelativePath)) return null;
  const instructions = value.instructions;
  if (!Array.isArray(instructions)) return null;
  if (instructions.length < 1 || instructions.length > MAX_INSTRUCTIONS) return null;
  const sequences = new Set<number>();
  for (const step of instructions) {
    if (!isObject(step)) return null;
    const sequence = step.sequence;
    if (typeof sequence !== "number" || !Number.isSafeInteger(sequence) || sequence < 1) return null;
    if (sequences.has(sequence)) return null;
    sequences.add(sequence);
    const payload = step.payload;
    if (!isObject(payload)) return null;
    if (!payloadFieldsAreSafe(payload)) return null;
    if (!engineFieldsHold(step, payload)) return null;
  }
  return value as unknown as QelExecutionPayload;
}

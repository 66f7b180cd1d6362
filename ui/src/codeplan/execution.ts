// Applies a reviewed plan to the workspace as one transaction: every touched
// file is remembered before its first write, and all of them are put back
// when any step fails.
import {
  deleteWorkspaceFile,
  pathExists,
  readWorkspaceFile,
  runWorkspaceStabilizeSandboxCmd,
  writeWorkspaceFile,
} from "../api/commands";
import { errorText } from "../api/errorText";
import { matchTemplate, scaffoldTemplate } from "../services/templates";
import { applyAstOperation } from "./astMutation";
import {
  isSafeRelativePath,
  parseExecutionPayload,
  type CodePlanContext,
  type Diagnostic,
  type ExecutionResult,
  type PlanInstruction,
  type QelExecutionPayload,
} from "./payload";

export const INVALID_PLAN = "A complete valid plan is required before applying changes.";
export const NO_TEMPLATE_HTML = "Template service returned no usable HTML. No files were written.";
const MAX_DIAGNOSTICS = 10;
const PLACEHOLDER = /\{\{([A-Z0-9_]+)\}\}/g;
// A file name as compilers and linters print it: a path without blanks,
// quotes or shell characters (so a command line npm echoes is never one),
// optionally after a drive letter.
const FILE = String.raw`((?:[A-Za-z]:)?[^\s:"'\`<>|*?;&$=]+\.(?:ts|tsx|js|jsx))`;
const TSC_LINE = new RegExp(String.raw`^${FILE}\((\d+),(\d+)\):\s*error\s+TS\d+:\s*(.*)$`);
const LINT_LINE = new RegExp(String.raw`^${FILE}:(\d+):(\d+):\s*(.*)$`);

// Up to 10 compiler or lint errors found in a validation output.
export function parseDiagnostics(output: string): Diagnostic[] {
  const found: Diagnostic[] = [];
  for (const rawLine of output.split(/\r?\n/)) {
    if (found.length === MAX_DIAGNOSTICS) break;
    const line = rawLine.trim();
    const match = TSC_LINE.exec(line) ?? LINT_LINE.exec(line);
    if (match) found.push({ file: match[1], line: Number(match[2]), message: match[4] });
  }
  return found;
}

// The text shown to the user and kept in the run record.
export function formatExecutionLog(results: ExecutionResult[]): string {
  return results
    .map((result, index) => {
      const head = `[${index + 1}] ${result.layer.toUpperCase()} — ${result.success ? "OK" : "FAIL"}`;
      return `${head}\n${(result.output || result.error || "").trim()}`.trim();
    })
    .join("\n\n");
}

// The page file a scaffold answer names, when it is a plain page path.
function scaffoldFileName(scaffold: unknown): string {
  const plan = (scaffold as { scaffold?: { file_plan?: unknown } } | null)?.scaffold?.file_plan;
  if (!Array.isArray(plan) || plan.length === 0) return "index.html";
  const name = plan[0];
  if (typeof name !== "string" || name === "") return "index.html";
  if (!isSafeRelativePath(name)) return "index.html";
  const segments = name.replace(/\\/g, "/").split("/");
  if (segments.some((s) => s.startsWith("."))) return "index.html";
  if (!/\.html?$/i.test(name)) return "index.html";
  return name;
}

function templateTarget(targetDir: string | undefined, fileName: string): string {
  const dir = (targetDir ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
  if (dir === "" || dir === ".") return fileName;
  return dir.replace(/^\.\//, "") + "/" + fileName;
}

function visionOf(prompt: string, templateId: string, variables: Record<string, string>): string {
  const pairs = Object.entries(variables).map(([name, value]) => `${name}=${value}`).join(" ");
  return [prompt, "template:" + templateId, pairs].filter((line) => line !== "").join("\n");
}

function fillPlaceholders(html: string, variables: Record<string, string>): string {
  return html.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(variables, name) ? variables[name] : whole,
  );
}

function mutationPath(step: PlanInstruction): string {
  return (step.payload.file_path ?? "").replace(/\\/g, "/").replace(/^\.\//, "");
}

// The file a path names, spelled one way; null when that cannot be told.
function placeOf(path: string): string | null {
  const segments = path.split("/").filter((s) => s !== "" && s !== ".");
  return segments.length === 0 || segments.includes("..") ? null : segments.join("/");
}

// Whether two paths surely name different files.
function otherFile(a: string, b: string): boolean {
  const [x, y] = [placeOf(a), placeOf(b)];
  return x !== null && y !== null && x !== y;
}

class Transaction {
  // Relative path to its text before the change (null: it did not exist),
  // in order of first touch.
  readonly before = new Map<string, string | null>();
  // Whether each touched path exists now.
  private readonly present = new Map<string, boolean>();

  constructor(private readonly root: string) {}

  async exists(path: string): Promise<boolean> {
    const known = this.present.get(path);
    if (known !== undefined) return known;
    return pathExists(this.root + "/" + path);
  }

  // Remembers a file before its first write; `current` is its text when the
  // caller has just read it.
  async remember(path: string, current?: string): Promise<void> {
    if (this.before.has(path)) return;
    let text: string | null;
    if (current !== undefined) text = current;
    else if (await pathExists(this.root + "/" + path)) text = await readWorkspaceFile(this.root, path);
    else text = null;
    this.before.set(path, text);
    this.present.set(path, text !== null);
  }

  async write(path: string, content: string, mode: "overwrite" | "merge_html_body") {
    const written = await writeWorkspaceFile(this.root, path, content, mode);
    this.present.set(path, true);
    return written;
  }

  // Puts every touched file back, the last touched first; the failures, in
  // that order. When the paths surely name different files the calls go out
  // at once; a file touched under two spellings goes back one call after
  // the other.
  async restore(): Promise<string[]> {
    const entries = [...this.before.entries()].reverse();
    const put = async ([path, text]: [string, string | null]): Promise<string | null> => {
      try {
        if (text === null) await deleteWorkspaceFile(this.root, path);
        else await writeWorkspaceFile(this.root, path, text, "overwrite");
        return null;
      } catch (err) {
        return path + ": " + errorText(err);
      }
    };
    const places = entries.map(([path]) => placeOf(path));
    const distinct = !places.includes(null) && new Set(places).size === places.length;
    const outcomes: (string | null)[] = [];
    if (distinct) outcomes.push(...(await Promise.all(entries.map(put))));
    else for (const entry of entries) outcomes.push(await put(entry));
    return outcomes.filter((failure): failure is string => failure !== null);
  }
}

async function templateStep(
  plan: QelExecutionPayload,
  step: PlanInstruction,
  context: CodePlanContext,
  files: Transaction,
): Promise<ExecutionResult> {
  const id = step.payload.template_id ?? "";
  const variables = step.payload.variables ?? {};
  const vision = visionOf(context.userPrompt, id, variables);
  const [match, scaffold] = await Promise.all([
    matchTemplate(context.templateUrl, context.token, vision),
    scaffoldTemplate(context.templateUrl, context.token, vision).catch(() => null),
  ]);
  // Any answer but an object with success and a non-blank page (null, a
  // list, a text) writes nothing.
  const answer: { success?: unknown; html?: unknown } = typeof match === "object" && match !== null ? match : {};
  const html = answer.html;
  if (!answer.success || typeof html !== "string" || html.trim() === "") throw new Error(NO_TEMPLATE_HTML);
  const target = templateTarget(step.payload.target_dir, scaffoldFileName(scaffold));
  const mode = target.endsWith("index.html") && (await files.exists(target)) ? "merge_html_body" : "overwrite";
  await files.remember(target);
  const written = await files.write(target, fillPlaceholders(html, variables), mode);
  const verb = written.merged ? "Merged " : written.skipped ? "Skipped " : "Wrote ";
  return { payload: plan, layer: "execution", success: true, output: verb + target, raw: { match, scaffold } };
}

// A mutation worked out and not yet written.
interface PreparedMutation {
  path: string;
  operation: string;
  source: string;
  content: string;
}

// Reads the step's file (`read` is its text when it was read ahead) and
// mutates it; writes nothing.
async function prepareMutation(
  step: PlanInstruction,
  context: CodePlanContext,
  read?: Promise<string>,
): Promise<PreparedMutation> {
  const path = mutationPath(step);
  if (path === "") throw new Error("AST mutation requires file_path");
  const operation = step.payload.operation ?? "";
  const source = await (read ?? readWorkspaceFile(context.workspaceRoot, path));
  const mutation = applyAstOperation(source, operation, step.payload.target_node, step.payload.code_payload, path);
  if (!mutation.applied) throw new Error(`Local AST ${operation} made no changes in ${path}`);
  return { path, operation, source, content: mutation.content };
}

async function commitMutation(
  plan: QelExecutionPayload,
  prepared: PreparedMutation,
  files: Transaction,
): Promise<ExecutionResult> {
  const { path, operation, source, content } = prepared;
  try {
    await files.remember(path, source);
    await files.write(path, content, "overwrite");
  } catch (err) {
    return failed(plan, err);
  }
  return { payload: plan, layer: "execution", success: true, output: `Local AST ${operation} applied to ${path}` };
}

function failed(plan: QelExecutionPayload, err: unknown): ExecutionResult {
  return { payload: plan, layer: "execution", success: false, error: errorText(err) };
}

async function validationStep(plan: QelExecutionPayload, context: CodePlanContext): Promise<ExecutionResult> {
  const outcome = await runWorkspaceStabilizeSandboxCmd(context.workspaceRoot);
  const output = typeof outcome.output === "string" ? outcome.output : "";
  const diagnostics = parseDiagnostics(output);
  const listed = diagnostics.map((d) => `${d.file}:${d.line} ${d.message}`);
  const shown = diagnostics.length > 0 ? `${output}\n\n--- Parsed diagnostics ---\n${listed.join("\n")}` : output;
  const success = outcome.success === true;
  return {
    payload: plan,
    layer: "stabilization",
    success,
    output: shown,
    ...(success ? {} : { error: output }),
    raw: { diagnostics },
  };
}

function runStep(plan: QelExecutionPayload, step: PlanInstruction, context: CodePlanContext, files: Transaction) {
  return step.engine === "CLI_TEMPLATE" ? templateStep(plan, step, context, files) : validationStep(plan, context);
}

// Runs the plan's steps in ascending sequence, stopping at the first failure,
// and rolls back every touched file when any step failed. Fails only for a
// plan that does not pass the check.
export async function applyExecutionPlan(
  plan: QelExecutionPayload,
  context: CodePlanContext,
): Promise<ExecutionResult[]> {
  let checked: QelExecutionPayload | null;
  try {
    checked = parseExecutionPayload(JSON.stringify(plan));
  } catch {
    checked = null;
  }
  if (!checked) throw new Error(INVALID_PLAN);
  const files = new Transaction(context.workspaceRoot);
  const results: ExecutionResult[] = [];
  const steps = [...checked.instructions].sort((a, b) => a.sequence - b.sequence);
  // Mutations overlap: one's file is written while the next is read and
  // worked out, and the one after that is read ahead, whenever they are
  // other files. Results still come in order, and nothing is written after
  // a failure.
  let writing: { path: string; result: Promise<ExecutionResult> } | null = null;
  let ahead: { path: string; text: Promise<string> } | null = null;
  const settle = async (): Promise<boolean> => {
    if (!writing) return true;
    const result = await writing.result;
    writing = null;
    results.push(result);
    return result.success;
  };
  for (const [i, step] of steps.entries()) {
    if (step.engine !== "AST_TRANSFORMER") {
      if (!(await settle())) break;
      try {
        results.push(await runStep(checked, step, context, files));
      } catch (err) {
        results.push(failed(checked, err));
      }
      if (!results[results.length - 1].success) break;
      continue;
    }
    const path = mutationPath(step);
    if (writing && !otherFile(path, writing.path) && !(await settle())) break;
    const read = ahead?.path === path ? ahead.text : undefined;
    ahead = null;
    const next = steps[i + 1];
    const nextPath = next?.engine === "AST_TRANSFORMER" ? mutationPath(next) : "";
    if (otherFile(nextPath, path) && (!writing || otherFile(nextPath, writing.path))) {
      const text = readWorkspaceFile(context.workspaceRoot, nextPath);
      text.catch(() => {});
      ahead = { path: nextPath, text };
    }
    let prepared: PreparedMutation | null = null;
    let failure: unknown = null;
    try {
      prepared = await prepareMutation(step, context, read);
    } catch (err) {
      failure = err;
    }
    if (!(await settle())) break;
    if (!prepared) {
      results.push(failed(checked, failure));
      break;
    }
    writing = { path, result: commitMutation(checked, prepared, files) };
  }
  await settle();
  if (results.some((r) => !r.success) && files.before.size > 0) {
    const failures = await files.restore();
    const changedFiles = [...files.before.keys()];
    results.push({
      payload: checked,
      layer: "execution",
      success: failures.length === 0,
      ...(failures.length === 0
        ? { output: `Transaction rolled back ${changedFiles.length} changed file(s).` }
        : { error: ["Rollback incomplete:", ...failures].join("\n") }),
      raw: { rolledBack: failures.length === 0, changedFiles },
    });
  }
  return results;
}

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
const TSC_LINE = /^(.+\.(?:ts|tsx|js|jsx))\((\d+),(\d+)\):\s*error\s+TS\d+:\s*(.*)$/;
const LINT_LINE = /^(.+\.(?:ts|tsx|js|jsx)):(\d+):(\d+):\s*(.*)$/;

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

  // Puts every touched file back, the last touched first; the failures.
  async restore(): Promise<string[]> {
    const failures: string[] = [];
    for (const [path, text] of [...this.before.entries()].reverse()) {
      try {
        if (text === null) await deleteWorkspaceFile(this.root, path);
        else await writeWorkspaceFile(this.root, path, text, "overwrite");
      } catch (err) {
        failures.push(path + ": " + errorText(err));
      }
    }
    return failures;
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
  const html = (match as { html?: unknown }).html;
  if (!(match as { success?: unknown }).success || typeof html !== "string" || html.trim() === "") {
    throw new Error(NO_TEMPLATE_HTML);
  }
  const target = templateTarget(step.payload.target_dir, scaffoldFileName(scaffold));
  const mode = target.endsWith("index.html") && (await files.exists(target)) ? "merge_html_body" : "overwrite";
  await files.remember(target);
  const written = await files.write(target, fillPlaceholders(html, variables), mode);
  const verb = written.merged ? "Merged " : written.skipped ? "Skipped " : "Wrote ";
  return { payload: plan, layer: "execution", success: true, output: verb + target, raw: { match, scaffold } };
}

async function mutationStep(
  plan: QelExecutionPayload,
  step: PlanInstruction,
  context: CodePlanContext,
  files: Transaction,
): Promise<ExecutionResult> {
  const path = (step.payload.file_path ?? "").replace(/\\/g, "/").replace(/^\.\//, "");
  if (path === "") throw new Error("AST mutation requires file_path");
  const operation = step.payload.operation ?? "";
  const source = await readWorkspaceFile(context.workspaceRoot, path);
  const mutation = applyAstOperation(source, operation, step.payload.target_node, step.payload.code_payload, path);
  if (!mutation.applied) throw new Error(`Local AST ${operation} made no changes in ${path}`);
  await files.remember(path, source);
  await files.write(path, mutation.content, "overwrite");
  return { payload: plan, layer: "execution", success: true, output: `Local AST ${operation} applied to ${path}` };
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
  switch (step.engine) {
    case "CLI_TEMPLATE":
      return templateStep(plan, step, context, files);
    case "AST_TRANSFORMER":
      return mutationStep(plan, step, context, files);
    default:
      return validationStep(plan, context);
  }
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
  for (const step of steps) {
    if (results.some((r) => !r.success)) break;
    try {
      results.push(await runStep(checked, step, context, files));
    } catch (err) {
      results.push({ payload: checked, layer: "execution", success: false, error: errorText(err) });
    }
  }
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

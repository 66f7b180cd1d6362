// Applies a reviewed plan to the workspace as one transaction (the backend's
// code plan transaction): every file is journalled before its first write,
// and the files the plan changed are put back when any step fails.
import {
  codePlanBegin,
  codePlanCommit,
  codePlanRead,
  codePlanRollback,
  codePlanWrite,
  runWorkspaceStabilizeSandboxCmd,
} from "../api/commands";
import type { CodePlanCommit, CodePlanRollback } from "../api/types";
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

// A file read in the transaction: its real path below the root (the same
// file under any spelling), its text and the hash the backend answered.
interface FileText {
  file: string;
  content: string;
  sha256: string;
}

// A read sent and not yet answered; `writes` is how many writes had been
// sent when it went out, all of which it sees.
interface PendingRead {
  path: string;
  writes: number;
  text: Promise<FileText>;
}

// The backend's transaction: files are keyed by their real path, every
// original is journalled before its first write, and only real writes count.
class Transaction {
  private id: string | null = null;
  // The files of the writes sent so far, in order (null until answered).
  private readonly sent: (string | null)[] = [];

  constructor(
    private readonly root: string,
    private readonly runId: string | null,
  ) {}

  // Opens the transaction and its journal; before any read or write.
  async begin(): Promise<void> {
    if (this.id === null) this.id = (await codePlanBegin(this.root, this.runId)).transactionId;
  }

  private get open(): string {
    if (this.id === null) throw new Error("The code plan transaction is not open.");
    return this.id;
  }

  // Sent at once, so it reaches the backend after every write sent before it.
  read(path: string): PendingRead {
    const text = codePlanRead(this.open, path).then(({ file, content, sha256 }) => ({ file, content, sha256 }));
    text.catch(() => {});
    return { path, writes: this.sent.length, text };
  }

  // Whether a write sent after the read went, or may have gone, to its file
  // (`file`: the file the read answered; null when it failed, so any later
  // write may have made it).
  overtaken(read: PendingRead, file: string | null): boolean {
    return this.sent.slice(read.writes).some((sent) => file === null || sent === null || sent === file);
  }

  // `base`: the read the change was made from, which the file must still hold.
  async write(path: string, content: string, mode: "overwrite" | "merge_html_body", base: FileText | null) {
    const answer = codePlanWrite(this.open, path, content, mode, base?.sha256 ?? null);
    const index = this.sent.push(null) - 1;
    const result = await answer;
    this.sent[index] = result.file;
    return result;
  }

  // Keeps every change; the journal goes. A commit that fails leaves the
  // transaction open, to be rolled back.
  async commit(): Promise<CodePlanCommit | null> {
    return this.id === null ? null : codePlanCommit(this.id);
  }

  // Puts back the files that still hold what the plan wrote.
  async rollBack(): Promise<CodePlanRollback | null> {
    return this.id === null ? null : codePlanRollback(this.id);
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
  // Merged into a page that exists, as the backend finds it; else written.
  const mode = target.endsWith("index.html") ? "merge_html_body" : "overwrite";
  const written = await files.write(target, fillPlaceholders(html, variables), mode, null);
  const verb = written.merged ? "Merged " : written.skipped ? "Skipped " : "Wrote ";
  return { payload: plan, layer: "execution", success: true, output: verb + target, raw: { match, scaffold } };
}

// A mutation worked out and not yet written.
interface PreparedMutation {
  path: string;
  operation: string;
  source: FileText;
  content: string;
}

// Mutates the step's file as read; writes nothing.
function prepareMutation(step: PlanInstruction, source: FileText): PreparedMutation {
  const path = mutationPath(step);
  const operation = step.payload.operation ?? "";
  const mutation = applyAstOperation(source.content, operation, step.payload.target_node, step.payload.code_payload, path);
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
    await files.write(path, content, "overwrite", source);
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

// The result of a rollback: what was restored, and the user's later
// changes that were kept.
function rollbackResult(plan: QelExecutionPayload, rollback: CodePlanRollback): ExecutionResult {
  const ok = rollback.failed.length === 0;
  const kept = rollback.kept.map((file) => "kept your later change to " + file);
  if (rollback.journalError) kept.push(rollback.journalError);
  const failures = rollback.failed.map(({ file, error }) => file + ": " + error);
  return {
    payload: plan,
    layer: "execution",
    success: ok,
    ...(ok
      ? { output: [`Transaction rolled back ${rollback.restored.length} changed file(s).`, ...kept].join("\n") }
      : { error: ["Rollback incomplete:", ...failures, ...kept].join("\n") }),
    raw: { rolledBack: ok, changedFiles: rollback.changed, kept: rollback.kept },
  };
}

const writesFiles = (step: PlanInstruction) => step.engine === "CLI_TEMPLATE" || step.engine === "AST_TRANSFORMER";

// Runs the plan's steps in ascending sequence, stopping at the first failure,
// and rolls back the files it changed when any step failed. Fails only for a
// plan that does not pass the check. `runId` names the run record that a
// rollback at the next start mends, should the application end meanwhile.
export async function applyExecutionPlan(
  plan: QelExecutionPayload,
  context: CodePlanContext,
  runId: string | null = null,
): Promise<ExecutionResult[]> {
  let checked: QelExecutionPayload | null;
  try {
    checked = parseExecutionPayload(JSON.stringify(plan));
  } catch {
    checked = null;
  }
  if (!checked) throw new Error(INVALID_PLAN);
  const files = new Transaction(context.workspaceRoot, runId);
  const results: ExecutionResult[] = [];
  const steps = [...checked.instructions].sort((a, b) => a.sequence - b.sequence);
  // The journal exists before the first step, so an end at any point is rolled back.
  if (steps.some(writesFiles)) {
    try {
      await files.begin();
    } catch (err) {
      return [failed(checked, err)];
    }
  }
  // Mutations overlap: one's file is written while the next is worked out
  // and the one after that is read. A step's text is what the steps before
  // it left in its file: a read that a write sent after it may have reached
  // (the same real file, or a read that failed) is done again once that
  // write has answered, and the change worked out afresh. The backend also
  // refuses a write to a file that no longer holds what the change was made
  // from. Results still come in order, and nothing is written after a failure.
  let writing: Promise<ExecutionResult> | null = null;
  let ahead: PendingRead | null = null;
  const settle = async (): Promise<boolean> => {
    if (!writing) return true;
    const result = await writing;
    writing = null;
    results.push(result);
    return result.success;
  };
  // The step's file as read, and the change made from it, or why not.
  const answer = (read: PendingRead) =>
    read.text.then(
      (source) => ({ source, failure: null as unknown }),
      (failure: unknown) => ({ source: null, failure }),
    );
  const prepare = (step: PlanInstruction, { source, failure }: { source: FileText | null; failure: unknown }) => {
    if (!source) return { source, prepared: null, failure };
    try {
      return { source, prepared: prepareMutation(step, source), failure: null as unknown };
    } catch (err) {
      return { source, prepared: null, failure: err as unknown };
    }
  };
  for (const [i, step] of steps.entries()) {
    if (step.engine !== "AST_TRANSFORMER") {
      ahead = null;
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
    if (path === "") {
      if (await settle()) results.push(failed(checked, new Error("AST mutation requires file_path")));
      break;
    }
    const read = ahead?.path === path ? ahead : files.read(path);
    ahead = null;
    const answered = await answer(read);
    const next = steps[i + 1];
    if (next?.engine === "AST_TRANSFORMER" && mutationPath(next) !== "") ahead = files.read(mutationPath(next));
    let attempt = prepare(step, answered);
    if (!(await settle())) break;
    // No write is under way now: a fresh read sees every one sent.
    if (files.overtaken(read, attempt.source?.file ?? null)) {
      attempt = prepare(step, await answer(files.read(path)));
    }
    if (!attempt.prepared) {
      results.push(failed(checked, attempt.failure));
      break;
    }
    writing = commitMutation(checked, attempt.prepared, files);
  }
  await settle();
  if (results.every((r) => r.success)) {
    try {
      const committed = await files.commit();
      if (committed?.journalError) {
        results.push({ payload: checked, layer: "execution", success: true, output: committed.journalError });
      }
      return results;
    } catch (err) {
      results.push(failed(checked, err));
    }
  }
  try {
    const rollback = await files.rollBack();
    if (rollback && (rollback.changed.length > 0 || rollback.failed.length > 0 || rollback.journalError)) {
      results.push(rollbackResult(checked, rollback));
    }
  } catch (err) {
    results.push({ ...failed(checked, err), error: "Rollback incomplete:\n" + errorText(err) });
  }
  return results;
}

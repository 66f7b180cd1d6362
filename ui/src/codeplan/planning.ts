// Making code plans: facts about the project folder, a local fallback plan
// from the prompt alone, and a refined plan asked of the hosted agent service.
import { isValidProjectRoot, listDirectory, readWorkspaceFile } from "../api/commands";
import { requestLumenrailProcess } from "../services/lumenrail";
import { matchCatalogTemplate, matchTemplate, templateVariables } from "../services/templates";
import { parseDiagnostics } from "./execution";
import {
  isSafeRelativePath,
  parseExecutionPayload,
  type CodePlanContext,
  type ExecutionResult,
  type PlanAnalysis,
  type PlanInstruction,
  type QelExecutionPayload,
} from "./payload";
import { markerJson, PLAN_MARKER_PREFIX } from "../agent/shellLine";
import { firstChars } from "../lib/text";

export const NO_PROJECT_FOLDER = "Choose an existing project folder first.";
export const QEL_MARKER_PREFIX = PLAN_MARKER_PREFIX;
export const PLANNING_CANCELLED = "Planning was cancelled. No plan was made.";

export interface TemplateMatch {
  id: string;
  category: string;
  confidence: number;
}

export interface WorkspaceMetadata {
  framework: string;
  target_files: string[];
  files_matched: string[];
  symbols_extracted: number;
  dependency_graph: {
    file_count: number;
    imports: Record<string, string[]>;
    entrypoints: string[];
  };
}

export interface PlanRequestInput {
  userPrompt: string;
  workspaceRoot: string;
  isExistingProject: boolean;
  astMetadata: WorkspaceMetadata | null;
  templateMatch: TemplateMatch | null;
}

export interface PreparedCodePlan {
  payload: QelExecutionPayload;
  payloadJson: string;
  results: ExecutionResult[];
  summary: string;
  executed: boolean;
}

const LISTING_LIMIT = 200;
const FOLDER_LEVELS = 5;
const FOLDER_PATHS = 120;
export const MAX_SCAN_FOLDERS = 500;
export const MAX_SCAN_ENTRIES = 10_000;
const SKIPPED_FOLDERS = new Set(["node_modules", "dist", "build", "target"]);
const SOURCE_EXTENSIONS = new Set([".ts", ".tsx", ".js", ".jsx", ".py", ".go", ".rs", ".json"]);
const CHOSEN_FILES = 8;
const MAX_IMPORTS = 20;
const MAX_ENTRYPOINTS = 6;
const METADATA_CHARS = 4_000;
const ERROR_EXCERPT_CHARS = 2_000;
const TEMPLATE_PAYLOAD_CHARS = 500;

const BROWNFIELD_WORDS = [
  "fix", "repair", "bug", "error", "broken", "legacy", "refactor", "hook", "middleware", "existing",
  "my app", "express", "next.js", "vite",
];
const TEMPLATE_WORDS = ["template", "landing", "new", "create"];
const ATTACH_WORDS = [
  "template", "landing", "auth", "login", "signup", "dashboard", "api docs", "stripe", "checkout", "billing",
  "fix", "repair", "bug", "error", "refactor", "hook", "middleware", "express", "next.js", "vite", "build",
  "create", "scaffold", "inject",
];

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Whether `text` holds one of `words` as a whole word, in any case.
function hasWholeWord(text: string, words: readonly string[]): boolean {
  const pattern = new RegExp(`(?<![\\w])(?:${words.map(escapeRegExp).join("|")})(?![\\w])`, "i");
  return pattern.test(text);
}

function joinPath(root: string, relative: string): string {
  if (relative === "") return root;
  return root.endsWith("/") ? root + relative : root + "/" + relative;
}

// Whether the folder holds anything besides "Thumbs.db"; fails for a folder
// that is not a usable project root.
export async function hasProjectFiles(root: string): Promise<boolean> {
  let valid: boolean;
  try {
    valid = await isValidProjectRoot(root);
  } catch {
    valid = false;
  }
  if (!valid) throw new Error(NO_PROJECT_FOLDER);
  const entries = await listDirectory(root, LISTING_LIMIT);
  return entries.some((entry) => entry.name !== "Thumbs.db");
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot);
}

// How far a scan has come: folders listed, entries looked at, source files
// found.
export interface ScanProgress {
  folders: number;
  entries: number;
  files: number;
}

// A scan or a planning run the user may cancel, and that reports how far its
// scan has come.
export interface PlanningOptions {
  signal?: AbortSignal;
  onProgress?: (progress: ScanProgress) => void;
}

function stopWhenCancelled(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new Error(PLANNING_CANCELLED);
}

// Source files below the root, depth first in listing order. The walk lists
// at most 500 folders and looks at most at 10,000 entries, whatever the
// tree holds.
export async function listSourceFiles(root: string, options: PlanningOptions = {}): Promise<string[]> {
  const { signal, onProgress } = options;
  const seen: ScanProgress = { folders: 0, entries: 0, files: 0 };
  const walk = async (relative: string, level: number): Promise<string[]> => {
    const list: string[] = [];
    if (seen.folders >= MAX_SCAN_FOLDERS) return list;
    stopWhenCancelled(signal);
    seen.folders += 1;
    const entries = await listDirectory(joinPath(root, relative), LISTING_LIMIT);
    stopWhenCancelled(signal);
    onProgress?.({ ...seen });
    for (const entry of entries) {
      if (list.length >= FOLDER_PATHS || seen.entries >= MAX_SCAN_ENTRIES) break;
      seen.entries += 1;
      const path = relative === "" ? entry.name : relative + "/" + entry.name;
      if (entry.isDir) {
        if (level + 1 < FOLDER_LEVELS && !SKIPPED_FOLDERS.has(entry.name)) list.push(...(await walk(path, level + 1)));
      } else if (SOURCE_EXTENSIONS.has(extensionOf(entry.name))) {
        list.push(path);
        seen.files += 1;
      }
    }
    return list;
  };
  const files = await walk("", 0);
  onProgress?.({ ...seen });
  return files;
}

// The modules a file imports, at most 20.
export function extractImports(path: string, text: string): string[] {
  const names: string[] = [];
  if (extensionOf(path).toLowerCase() === ".py") {
    for (const match of text.matchAll(/^(?:from|import)\s+(\S+)/gm)) names.push(match[1]);
  } else {
    for (const match of text.matchAll(/\bimport\b[^;'"]*?\bfrom\s*(['"])([^'"\n]*)\1/g)) names.push(match[2]);
    for (const match of text.matchAll(/\brequire\(\s*(['"])([^'"\n]*)\1\s*\)/g)) names.push(match[2]);
  }
  return names.filter((name) => name !== "").slice(0, MAX_IMPORTS);
}

async function frameworkOf(root: string): Promise<string> {
  try {
    const pkg = JSON.parse(await readWorkspaceFile(root, "package.json")) as Record<string, unknown>;
    const deps = new Set<string>();
    for (const key of ["dependencies", "devDependencies"]) {
      const group = pkg[key];
      if (typeof group === "object" && group !== null) for (const name of Object.keys(group)) deps.add(name);
    }
    if (deps.has("next")) return "Next.js";
    if (deps.has("express")) return "Express";
    if (deps.has("vite") || deps.has("@vitejs/plugin-react")) return "Vite";
    if (deps.has("react")) return "React";
    return "Unknown";
  } catch {
    return "Unknown";
  }
}

export async function scanWorkspaceMetadata(
  root: string,
  prompt: string,
  options: PlanningOptions = {},
): Promise<WorkspaceMetadata> {
  const files = await listSourceFiles(root, options);
  const words = prompt.toLowerCase().split(/\W+/).filter((word) => word.length > 3);
  const matched = files.filter((file) => words.some((word) => file.toLowerCase().includes(word)));
  const chosen = (matched.length > 0 ? matched : files).slice(0, CHOSEN_FILES);
  const imports: Record<string, string[]> = {};
  let symbols = 0;
  for (const file of chosen) {
    stopWhenCancelled(options.signal);
    let text: string;
    try {
      text = await readWorkspaceFile(root, file);
    } catch {
      continue;
    }
    imports[file] = extractImports(file, text);
    symbols += (text.match(/\b(?:function|class|def|export|interface)\b/g) ?? []).length;
  }
  const entrypoints = files
    .filter((file) => /^(?:src\/)?(?:main|index|app|server)\.(?:ts|tsx|js|jsx|py)$/.test(file))
    .slice(0, MAX_ENTRYPOINTS);
  return {
    framework: await frameworkOf(root),
    target_files: chosen,
    files_matched: matched,
    symbols_extracted: symbols,
    dependency_graph: { file_count: files.length, imports, entrypoints },
  };
}

// The scan, or none when it fails; a cancelled scan cancels its caller too.
export async function tryScanWorkspaceMetadata(
  root: string,
  prompt: string,
  options: PlanningOptions = {},
): Promise<WorkspaceMetadata | null> {
  try {
    return await scanWorkspaceMetadata(root, prompt, options);
  } catch (err) {
    if (options.signal?.aborted) throw err;
    return null;
  }
}

export function classifyWorkspace(prompt: string, isExistingProject: boolean): "GREENFIELD" | "BROWNFIELD" {
  return isExistingProject || hasWholeWord(prompt, BROWNFIELD_WORDS) ? "BROWNFIELD" : "GREENFIELD";
}

export function detectFramework(prompt: string, metadata: WorkspaceMetadata | null): string {
  if (metadata && typeof metadata.framework === "string" && metadata.framework !== "") return metadata.framework;
  const lower = prompt.toLowerCase();
  if (lower.includes("next.js") || lower.includes("nextjs")) return "Next.js";
  if (lower.includes("express")) return "Express";
  if (lower.includes("vite")) return "Vite";
  if (lower.includes("react")) return "React";
  return "Unknown";
}

// Source paths named in the prompt (only paths inside the project), else
// the scan's files.
export function extractTargetFiles(prompt: string, metadata: WorkspaceMetadata | null): string[] {
  const named = [...prompt.matchAll(/[./][A-Za-z0-9_./-]*\.(?:ts|tsx|js|jsx|py|go|rs)(?![A-Za-z0-9_])/g)]
    .map((match) => match[0])
    .filter(isSafeRelativePath);
  const distinct = [...new Set(named)].slice(0, CHOSEN_FILES);
  if (distinct.length > 0) return distinct;
  const fromScan = metadata?.target_files ?? metadata?.files_matched;
  if (Array.isArray(fromScan)) return fromScan.map(String).filter(isSafeRelativePath).slice(0, CHOSEN_FILES);
  return [];
}

export function findAnchorHint(prompt: string): string | null {
  const word = /(?<![\w])(?:(?:use|handle)[A-Z]\w*|auth\w*)(?![\w])/.exec(prompt);
  if (word) return word[0];
  const file = /[A-Za-z0-9_./-]*[A-Za-z0-9_-]\.(?:tsx|ts|jsx|js)(?![A-Za-z0-9_])/.exec(prompt);
  return file ? file[0] : null;
}

export function extractTemplateVariables(prompt: string): Record<string, string> {
  const variables: Record<string, string> = {};
  const template = matchCatalogTemplate(prompt);
  if (template) {
    for (const name of templateVariables(template)) {
      variables[name] = name === "TITLE" ? "Quorlenix Project" : name === "COMPANY_NAME" ? "Quorlenix" : "";
    }
  }
  const price = /price[_\-\s]?id[=:\s]+([A-Za-z0-9_]+)/i.exec(prompt);
  if (price) variables.STRIPE_PRICE_ID = price[1];
  const company = /(?:company|brand|name)[=:\s]["']?([^"'\n,]*)/i.exec(prompt);
  if (company) variables.COMPANY_NAME = company[1].trim();
  const title = /(?:title|project)[=:\s]["']?([^"'\n,]*)/i.exec(prompt);
  if (title) variables.TITLE = title[1].trim();
  return variables;
}

export function summarizeMetadata(metadata: WorkspaceMetadata | null): string | null {
  if (!metadata) return null;
  const parts: string[] = [];
  if (typeof metadata.symbols_extracted === "number") parts.push("AST symbols: " + metadata.symbols_extracted);
  const graph = metadata.dependency_graph as { file_count?: unknown } | undefined;
  if (graph) {
    parts.push(typeof graph.file_count === "number" ? `deps: ${graph.file_count} files` : "dependency graph attached");
  }
  if (typeof metadata.framework === "string" && metadata.framework !== "") parts.push("framework: " + metadata.framework);
  return parts.length > 0 ? parts.join(" · ") : null;
}

export function buildFallbackPlan(input: PlanRequestInput): QelExecutionPayload {
  const prompt = input.userPrompt;
  const workspaceType = classifyWorkspace(prompt, input.isExistingProject);
  const analysis: PlanAnalysis = {
    detected_framework: detectFramework(prompt, input.astMetadata),
    target_files: extractTargetFiles(prompt, input.astMetadata),
  };
  const anchor = findAnchorHint(prompt);
  if (anchor !== null) analysis.anchor_hint = anchor;
  if (input.templateMatch) analysis.template_match = input.templateMatch.id;
  const summary = summarizeMetadata(input.astMetadata);
  if (summary !== null) analysis.metadata_summary = summary;
  if (input.astMetadata?.dependency_graph) analysis.dependency_graph = input.astMetadata.dependency_graph;
  const instructions: PlanInstruction[] = [];
  if (workspaceType === "GREENFIELD") {
    const extracted = extractTemplateVariables(prompt);
    instructions.push(
      {
        sequence: 1,
        engine: "CLI_TEMPLATE",
        command: "EXECUTE_TEMPLATE_INJECTION",
        payload: {
          template_id: input.templateMatch?.id ?? matchCatalogTemplate(prompt) ?? "hello-world-minimal",
          target_dir: "./",
          variables: {
            TITLE: extracted.COMPANY_NAME || "Quorlenix Project",
            COMPANY_NAME: extracted.COMPANY_NAME || "Quorlenix",
            ...extracted,
          },
          code_payload: firstChars(prompt, TEMPLATE_PAYLOAD_CHARS),
        },
      },
      {
        sequence: 2,
        engine: "STABILIZATION",
        command: "RUN_STABILIZATION_CHECK",
        payload: { file_path: "package.json" },
      },
    );
  }
  return { workspace_type: workspaceType, analysis, instructions };
}

const PROMPT_SCHEMA = {
  workspace_type: "GREENFIELD | BROWNFIELD",
  analysis: { detected_framework: "string", target_files: ["path"] },
  instructions: [
    {
      sequence: 1,
      engine: "CLI_TEMPLATE | AST_TRANSFORMER | STABILIZATION",
      command: "EXECUTE_TEMPLATE_INJECTION | EXECUTE_AST_MUTATION | RUN_STABILIZATION_CHECK",
      payload: {
        template_id: "string_or_null",
        file_path: "string",
        operation: "ADD_IMPORT | REPLACE_BODY | INJECT_WRAPPER | APPEND_PROPERTY | INSERT_BEFORE",
        target_node: "string",
        variables: {},
        code_payload: "string",
      },
    },
  ],
};

export const QEL_ORCHESTRATOR_PROMPT = [
  "# ROLE: QUORLENIX QEL CORE ORCHESTRATOR",
  "",
  "## 1. ABSOLUTE INPUT PARSING BOUNDARY",
  "Categorize the workspace:",
  "- IS_GREENFIELD: new feature/project matching template database",
  "- IS_BROWNFIELD: modifying/fixing existing repository",
  "",
  "## 2. METADATA-DRIVEN ANALYSIS",
  "Use ONLY the metadata tree provided. Never invent file paths.",
  "",
  "## 3. STRUCTURAL OUTPUT SPECIFICATION",
  "Output MUST be a single parsable JSON QelExecutionPayload object only.",
  "No markdown. No prose outside JSON.",
  "",
  "Schema:",
  JSON.stringify(PROMPT_SCHEMA, null, 2),
].join("\n");

// The text a service answer carries: `result` as text, else `output` as
// text (when asked), else the JSON of `result` or of the whole answer.
function answerText(answer: unknown, withOutput: boolean): string {
  const record = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  if (typeof record.result === "string") return record.result;
  if (withOutput && typeof record.output === "string") return record.output;
  return JSON.stringify(record.result !== undefined ? record.result : answer) ?? "";
}

// The plan inside an answer text: from the first "{" (followed by the quoted
// keys, in any order, as an object's members may come) to the last "}".
function planInText(text: string, keys: readonly string[]): QelExecutionPayload | null {
  const start = text.indexOf("{");
  if (start < 0) return null;
  if (!keys.every((key) => text.includes(`"${key}"`, start))) return null;
  const end = text.lastIndexOf("}");
  if (end < start) return null;
  return parseExecutionPayload(text.slice(start, end + 1));
}

// The hosted service's refinement of the fallback plan; the fallback plan
// whenever there is no token or no usable answer.
export async function requestExecutionPlan(
  input: PlanRequestInput,
  lumenrailUrl: string,
  token: string | null,
): Promise<QelExecutionPayload> {
  const fallback = buildFallbackPlan(input);
  if (!token) return fallback;
  try {
    const request = [
      QEL_ORCHESTRATOR_PROMPT,
      "USER PROMPT:\n" + input.userPrompt,
      "IS_EXISTING_PROJECT: " + String(input.isExistingProject),
      "TEMPLATE_MATCH: " + (input.templateMatch?.id ?? "none"),
      "AST_METADATA_TREE:\n" + firstChars(JSON.stringify(input.astMetadata ?? {}, null, 2), METADATA_CHARS),
      "FALLBACK_PAYLOAD (use as base, refine only):\n" + JSON.stringify(fallback),
    ].join("\n\n");
    const answer = await requestLumenrailProcess(lumenrailUrl, token, request, input.workspaceRoot);
    return planInText(answerText(answer, true), ["workspace_type", "instructions"]) ?? fallback;
  } catch {
    return fallback;
  }
}

function templateMatchOf(answer: unknown): TemplateMatch | null {
  const record = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const template = record.template as Record<string, unknown> | undefined;
  if (typeof template !== "object" || template === null) return null;
  const id = template.id;
  if (id === undefined || id === null || id === "") return null;
  return {
    id: String(id),
    category: typeof template.category === "string" ? template.category : "",
    confidence: typeof record.confidence === "number" ? record.confidence : 0,
  };
}

// The plan for the context's prompt. A cancelled run fails with
// PLANNING_CANCELLED at its next step; an answer already asked for is
// dropped.
export async function buildCodePlan(
  context: CodePlanContext,
  options: PlanningOptions = {},
): Promise<{ payload: QelExecutionPayload; payloadJson: string }> {
  const { signal } = options;
  const root = context.workspaceRoot;
  const prompt = context.userPrompt;
  const isExistingProject = await hasProjectFiles(root);
  stopWhenCancelled(signal);
  let templateMatch: TemplateMatch | null = null;
  if (!isExistingProject || hasWholeWord(prompt, TEMPLATE_WORDS)) {
    templateMatch = templateMatchOf(await matchTemplate(context.templateUrl, context.token, prompt));
    stopWhenCancelled(signal);
  }
  const astMetadata = isExistingProject && context.token ? await tryScanWorkspaceMetadata(root, prompt, options) : null;
  stopWhenCancelled(signal);
  const payload = await requestExecutionPlan(
    { userPrompt: prompt, workspaceRoot: root, isExistingProject, astMetadata, templateMatch },
    context.lumenrailUrl,
    context.token,
  );
  stopWhenCancelled(signal);
  return { payload, payloadJson: JSON.stringify(payload, null, 2) };
}

export async function prepareCodePlan(context: CodePlanContext): Promise<PreparedCodePlan> {
  const { payload, payloadJson } = await buildCodePlan(context);
  const count = payload.instructions.length;
  return {
    payload,
    payloadJson,
    results: [],
    summary: `Plan ready: ${payload.workspace_type} · ${count} instruction(s). No files changed.`,
    executed: false,
  };
}

// The one-line summary put before a brief to the main agent.
export function codePlanMarker(plan: PreparedCodePlan): string {
  return (
    QEL_MARKER_PREFIX +
    markerJson({
      workspace_type: plan.payload.workspace_type,
      analysis: plan.payload.analysis,
      instruction_count: plan.payload.instructions.length,
      executed: plan.executed,
    })
  );
}

export function shouldAttachCodePlan(brief: string): boolean {
  const trimmed = brief.trim();
  if (trimmed.length < 12 || trimmed.startsWith(QEL_MARKER_PREFIX)) return false;
  return hasWholeWord(trimmed, ATTACH_WORDS) || matchCatalogTemplate(trimmed) !== null;
}

// A revised plan for a failed validation, or null.
export async function requestPlanRepair(
  plan: QelExecutionPayload,
  errorText: string,
  context: CodePlanContext,
): Promise<QelExecutionPayload | null> {
  if (!context.token) return null;
  try {
    const failed = plan.instructions.find((step) => step.engine === "AST_TRANSFORMER");
    const request = [
      "COMPILER ERROR REFLEX — output ONLY valid JSON QelExecutionPayload.",
      "Fix the failed AST instruction properties only.",
      "Diagnostics: " + JSON.stringify(parseDiagnostics(errorText)),
      "Failed instruction: " + String(JSON.stringify(failed)),
      "Error excerpt:\n" + firstChars(errorText, ERROR_EXCERPT_CHARS),
      "Current payload:\n" + JSON.stringify(plan),
    ].join("\n\n");
    const answer = await requestLumenrailProcess(context.lumenrailUrl, context.token, request, context.workspaceRoot);
    return planInText(answerText(answer, false), ["workspace_type"]);
  } catch {
    return null;
  }
}

// The hosted agent service (Lumenrail) client, the error and result texts that
// every caller of the maker's services shares, and the collector of a project's
// web sources. Requests go only through the backend's proxy. Failures reject
// with the text to show: the proxy's own text unchanged, the service's error
// text, or the JSON parser's message.
import * as commands from "../api/commands";
import type { DirEntry, QuorlenixHttpResponse } from "../api/types";
import { DEFAULT_LUMENRAIL_URL } from "../store/settingsSlice";
import { charCount, firstChars } from "../lib/text";

export type ServiceResult = Record<string, unknown>;

export interface WebSourceFile {
  path: string;
  content: string;
}

// A service address from its setting: trimmed, without trailing "/", and the
// default when that leaves nothing.
export function serviceAddress(setting: string | null | undefined, fallback: string): string {
  const trimmed = (setting ?? "").trim().replace(/\/+$/, "");
  return trimmed === "" ? fallback : trimmed;
}

export function lumenrailAddress(setting: string | null | undefined): string {
  return serviceAddress(setting, DEFAULT_LUMENRAIL_URL);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The short text of an error answer's body, or null when it has none.
export function serviceErrorText(body: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    const trimmed = body.trim();
    return trimmed === "" ? null : firstChars(trimmed, 240);
  }
  if (!isObject(parsed)) return null;
  for (const key of ["error", "message", "detail"]) {
    const value = parsed[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return null;
}

// The parsed body of a success answer; otherwise rejects with the service's
// error text, else `fallback` and the status in parentheses.
export function answerJson(response: QuorlenixHttpResponse, fallback: string): unknown {
  if (!response.ok) throw serviceErrorText(response.body) ?? `${fallback} (${response.status})`;
  try {
    return JSON.parse(response.body);
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
}

async function post(url: string, token: string | null, body: unknown, fallback: string): Promise<unknown> {
  const response = await commands.quorlenixHttpProxy("POST", url, token, JSON.stringify(body));
  return answerJson(response, fallback);
}

function requestContext(projectPath: string | null | undefined): Record<string, string> {
  return typeof projectPath === "string" && projectPath !== "" ? { project_path: projectPath } : {};
}

export function requestLumenrailPreflight(
  address: string | null | undefined,
  token: string | null,
  request: string,
  projectPath?: string | null,
): Promise<unknown> {
  return post(
    lumenrailAddress(address) + "/api/lumenrail/preflight",
    token,
    { request, context: requestContext(projectPath) },
    "Lumenrail error",
  );
}

export function requestLumenrailProcess(
  address: string | null | undefined,
  token: string | null,
  request: string,
  projectPath?: string | null,
): Promise<unknown> {
  return post(
    lumenrailAddress(address) + "/api/lumenrail/process",
    token,
    { request, context: requestContext(projectPath), execution_mode: "classic" },
    "Lumenrail error",
  );
}

export function requestLumenrailExecute(
  address: string | null | undefined,
  token: string | null,
  module: string,
  payload: unknown,
  context?: Record<string, unknown> | null,
): Promise<unknown> {
  return post(
    lumenrailAddress(address) + "/api/lumenrail/execute",
    token,
    { module, payload, context: context ?? {} },
    "Lumenrail execute error",
  );
}

// --- result text ---

const JSON_CUT = 12_000;

function fencedJson(value: unknown): string {
  return "```json\n" + firstChars(JSON.stringify(value, null, 2) ?? "null", JSON_CUT) + "\n```";
}

function scalarText(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
}

const nonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";
const finiteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

// A service's result object as Markdown.
export function formatServiceResult(result: unknown): string {
  const r: Record<string, unknown> = isObject(result) ? result : {};
  const lines: string[] = [];
  const labelled = (label: string, value: unknown) => {
    const text = scalarText(value);
    if (text !== null) lines.push(label + text);
  };
  labelled("Status: ", r.status);
  labelled("Task: ", r.task_id);
  labelled("Module: ", r.module);
  if (isObject(r.route)) {
    labelled("Route module: ", r.route.module);
    labelled("Action: ", r.route.action);
  } else if (typeof r.route === "string") {
    lines.push("Route: " + r.route);
  }
  if (isObject(r.template)) {
    labelled("Template: ", r.template.name);
    labelled("Category: ", r.template.category);
  } else if (typeof r.template === "string") {
    lines.push("Template: " + r.template);
  }
  if (finiteNumber(r.confidence)) lines.push("Confidence: " + Math.round(r.confidence * 100) + "%");
  const time = finiteNumber(r.time_ms) ? r.time_ms : finiteNumber(r.processing_time) ? r.processing_time : null;
  if (time !== null) lines.push("Time: " + Math.round(time) + "ms");
  for (const value of [r.summary, r.result]) if (nonEmptyText(value)) lines.push("", value);
  if (typeof r.result === "object" && r.result !== null) {
    const inner = (r.result as Record<string, unknown>).result;
    lines.push("", fencedJson(typeof inner === "object" && inner !== null ? inner : r.result));
  }
  for (const value of [r.output, r.markdown]) if (nonEmptyText(value)) lines.push("", value);
  if (nonEmptyText(r.html)) {
    lines.push("", `[HTML output ${charCount(r.html)} chars \u2014 open in browser from project if saved]`);
  }
  return lines.length === 0 ? fencedJson(result) : lines.join("\n");
}

// --- web sources ---

export const WEB_SOURCE_MAX_FILES = 120;
export const WEB_SOURCE_MAX_BYTES = 750_000;
const WEB_SOURCE_MAX_DEPTH = 8;
const SKIPPED_FOLDERS = new Set(["build", "coverage", "dist", "node_modules", "target", "vendor"]);
const WEB_SOURCE_EXTENSIONS = new Set([
  ".css", ".html", ".htm", ".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".vue", ".svelte", ".json",
]);

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

const utf8 = new TextEncoder();

// The project's web sources, breadth first from the root, within the file and
// byte limits; unreadable files are left out.
export async function collectWebSources(workspaceRoot: string): Promise<WebSourceFile[]> {
  const files: WebSourceFile[] = [];
  let bytes = 0;
  const full = () => files.length >= WEB_SOURCE_MAX_FILES || bytes >= WEB_SOURCE_MAX_BYTES;
  const queue: { path: string; rel: string; depth: number }[] = [{ path: workspaceRoot, rel: "", depth: 0 }];
  while (queue.length > 0 && !full()) {
    const folder = queue.shift()!;
    const entries: DirEntry[] = [...(await commands.listDirectory(folder.path, 500))];
    entries.sort((a, b) => a.name.localeCompare(b.name));
    for (const entry of entries) {
      if (full()) break;
      const rel = folder.rel === "" ? entry.name : folder.rel + "/" + entry.name;
      if (entry.isDir) {
        const depth = folder.depth + 1;
        if (depth < WEB_SOURCE_MAX_DEPTH && !SKIPPED_FOLDERS.has(entry.name)) queue.push({ path: entry.path, rel, depth });
        continue;
      }
      if (!WEB_SOURCE_EXTENSIONS.has(extensionOf(entry.name))) continue;
      let content: string;
      try {
        content = await commands.readWorkspaceFile(workspaceRoot, rel);
      } catch {
        continue;
      }
      const size = utf8.encode(content).length;
      if (bytes + size > WEB_SOURCE_MAX_BYTES) break;
      files.push({ path: rel, content });
      bytes += size;
    }
  }
  return files;
}

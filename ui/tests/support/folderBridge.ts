// A fake bridge whose workspace file commands act on a real folder, with the
// backend's texts for the cases the page tests meet.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { installFakeBridge, type FakeBridge, type Handler } from "./fakeBridge";

export function makeTempFolder(prefix = "codeplan-"): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function inside(root: string, relative: unknown): string {
  if (typeof relative !== "string" || relative === "") throw "Invalid relative path";
  const target = path.resolve(root, relative);
  if (target !== root && !target.startsWith(root + path.sep)) throw "Target path escapes workspace root";
  return target;
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

// Inserts a page's body before the last closing body tag of an existing page.
function mergeBody(existing: string, page: string): string {
  const body = /<body[^>]*>([\s\S]*)<\/body>/i.exec(page)?.[1] ?? page;
  const at = existing.toLowerCase().lastIndexOf("</body>");
  const block = `<!-- buildloft:merged -->${body}<!-- /buildloft:merged -->`;
  return at < 0 ? existing + block : existing.slice(0, at) + block + existing.slice(at);
}

export const folderHandlers = (): Record<string, Handler> => ({
  path_exists: ({ path: p }) => fs.existsSync(String(p)),
  read_workspace_file: ({ workspaceRoot, relativePath }) => {
    const file = inside(String(workspaceRoot), relativePath);
    if (!fs.existsSync(file)) throw "File not found: " + file;
    try {
      return strictUtf8.decode(fs.readFileSync(file));
    } catch {
      throw "stream did not contain valid UTF-8";
    }
  },
  write_workspace_file: ({ payload }) => {
    const { workspaceRoot, relativePath, content, mergeMode } = payload as Record<string, string>;
    const file = inside(workspaceRoot, relativePath);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (mergeMode === "merge_html_body" && fs.existsSync(file)) {
      fs.writeFileSync(file, mergeBody(fs.readFileSync(file, "utf8"), content));
      return { path: file, written: true, merged: true, skipped: false };
    }
    fs.writeFileSync(file, content);
    return { path: file, written: true, merged: false, skipped: false };
  },
  delete_workspace_file: ({ workspaceRoot, relativePath }) => {
    const file = inside(String(workspaceRoot), relativePath);
    if (!fs.existsSync(file)) return false;
    if (!fs.lstatSync(file).isFile()) throw "Refusing to delete a non-file workspace path";
    fs.unlinkSync(file);
    return true;
  },
  run_workspace_stabilize_sandbox_cmd: () => ({ success: true, output: "lint passed" }),
  is_valid_project_root: ({ path: p }) => fs.existsSync(String(p)) && fs.statSync(String(p)).isDirectory(),
  // Sorted by name, without dot files, at most `limit` entries.
  list_directory: ({ path: p, limit }) =>
    fs
      .readdirSync(String(p), { withFileTypes: true })
      .filter((entry) => !entry.name.startsWith("."))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
      .slice(0, typeof limit === "number" ? limit : undefined)
      .map((entry) => ({ name: entry.name, path: path.join(String(p), entry.name), isDir: entry.isDirectory() })),
});

// Installs the folder bridge; `overrides` replace single commands.
export function installFolderBridge(overrides: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({ ...folderHandlers(), ...overrides });
}

// Every file below `root` (relative path to its bytes).
export function snapshotFolder(root: string): Map<string, Buffer> {
  const files = new Map<string, Buffer>();
  const walk = (dir: string) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.set(path.relative(root, full), fs.readFileSync(full));
    }
  };
  walk(root);
  return files;
}

// A fake bridge whose workspace file commands act on a real folder, with the
// backend's texts for the cases the page tests meet.
import { createHash } from "node:crypto";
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

// The backend's code plan transaction over a real folder: files keyed by
// their real path, originals kept before the first write, rollback of the
// files that still hold what the plan wrote. No journal on disk.
function planTransactions(): Record<string, Handler> {
  interface Entry {
    file: string;
    original: string | null;
    written: string[];
    folders: string[];
  }
  const open = new Map<string, { root: string; entries: Map<string, Entry> }>();
  let next = 0;
  const keyOf = (root: string, relative: unknown) => {
    // The longest part that exists, resolved, and the rest as written.
    let existing = inside(root, relative);
    let rest = "";
    while (!fs.existsSync(existing)) {
      rest = path.join(path.basename(existing), rest);
      existing = path.dirname(existing);
    }
    const file = path.join(path.relative(fs.realpathSync(root), fs.realpathSync(existing)), rest).replace(/\/$/, "");
    if (file.startsWith("..")) throw "Target path escapes workspace root";
    return file;
  };
  const sha256 = (text: string) => createHash("sha256").update(text).digest("hex");
  const current = (root: string, file: string): string | null =>
    fs.existsSync(path.join(root, file))
      ? (folderHandlers().read_workspace_file({ workspaceRoot: root, relativePath: file }) as string)
      : null;
  const take = (id: unknown) => {
    const t = open.get(String(id));
    if (!t) throw "Unknown code plan transaction";
    open.delete(String(id));
    return t;
  };
  return {
    code_plan_begin: ({ workspaceRoot }) => {
      const id = `t${++next}`;
      open.set(id, { root: String(workspaceRoot), entries: new Map() });
      return { transactionId: id };
    },
    code_plan_read: ({ transactionId, relativePath }) => {
      const t = open.get(String(transactionId));
      if (!t) throw "Unknown code plan transaction";
      const file = keyOf(t.root, relativePath);
      const content = folderHandlers().read_workspace_file({ workspaceRoot: t.root, relativePath: file }) as string;
      return { file, content, sha256: sha256(content) };
    },
    code_plan_write: ({ transactionId, relativePath, content, mergeMode, baseSha256 }) => {
      const t = open.get(String(transactionId));
      if (!t) throw "Unknown code plan transaction";
      const file = keyOf(t.root, relativePath);
      const now = current(t.root, file);
      if (typeof baseSha256 === "string" && (now === null || sha256(now) !== baseSha256)) throw "The file changed while the plan was applied: " + file;
      let entry = t.entries.get(file);
      if (!entry) {
        const folders: string[] = [];
        for (let dir = path.dirname(file); dir !== "." && !fs.existsSync(path.join(t.root, dir)); dir = path.dirname(dir)) {
          folders.unshift(dir);
        }
        entry = { file, original: now, written: [], folders };
        t.entries.set(file, entry);
      }
      const merge = mergeMode === "merge_html_body" && now !== null;
      const text = merge ? mergeBody(now, String(content)) : String(content);
      entry.written.push(text);
      fs.mkdirSync(path.dirname(path.join(t.root, file)), { recursive: true });
      fs.writeFileSync(path.join(t.root, file), text);
      return { path: path.join(t.root, file), written: true, merged: merge, skipped: false, file };
    },
    code_plan_rollback: ({ transactionId }) => {
      const t = take(transactionId);
      const out = {
        restored: [] as string[],
        kept: [] as string[],
        failed: [],
        removedFolders: [] as string[],
        changed: [] as string[],
        journalError: null,
      };
      for (const entry of [...t.entries.values()].reverse()) {
        const now = current(t.root, entry.file);
        if (now === entry.original) continue;
        out.changed.unshift(entry.file);
        if (now === null || !entry.written.includes(now)) {
          out.kept.unshift(entry.file);
          continue;
        }
        if (entry.original === null) fs.unlinkSync(path.join(t.root, entry.file));
        else fs.writeFileSync(path.join(t.root, entry.file), entry.original);
        out.restored.push(entry.file);
      }
      const folders = [...t.entries.values()].flatMap((e) => e.folders).sort((a, b) => b.length - a.length);
      for (const folder of folders) {
        try {
          fs.rmdirSync(path.join(t.root, folder));
          out.removedFolders.push(folder);
        } catch {
          // not empty
        }
      }
      return out;
    },
    code_plan_commit: ({ transactionId }) => {
      take(transactionId);
      return { journalError: null };
    },
  };
}

export const folderHandlers = (): Record<string, Handler> => ({
  ...planTransactions(),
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

// Processes as /proc shows them, narrowed to those of one test: the tree
// below its application, or those that carry its user's runtime folder.
// Other test runs share the machine, so nothing here counts the machine's.
import fs from 'node:fs';

const readText = (file) => {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
};

// The fields of /proc/<pid>/stat after the command name, or null when the
// process is gone.
function statOf(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  if (stat === '') return null;
  const [state, ppid, pgrp, session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { pid: Number(pid), state, ppid: Number(ppid), pgrp: Number(pgrp), session: Number(session) };
}

// Every process of the machine that is not a zombie: { pid, state, ppid, pgrp, session }.
export function processTable() {
  const table = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = statOf(entry);
    if (stat && stat.state !== 'Z') table.push(stat);
  }
  return table;
}

// The pids of `root` and of every process below it, from one reading of the table.
export function treeOf(root, table = processTable()) {
  const children = new Map();
  for (const p of table) children.set(p.ppid, [...(children.get(p.ppid) ?? []), p.pid]);
  const found = [];
  const pending = table.some((p) => p.pid === root) ? [root] : [];
  while (pending.length > 0) {
    const pid = pending.pop();
    found.push(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return found.sort((a, b) => a - b);
}

// The words of a process's command line ([] once it is gone).
export const commandLine = (pid) => readText(`/proc/${pid}/cmdline`).split('\0').filter((w) => w !== '');

// Whether a process's environment holds `entry` ("NAME=value").
export const hasEnvironment = (pid, entry) => readText(`/proc/${pid}/environ`).split('\0').includes(entry);

// The executable of a process without the mark of a deleted file; null when unreadable.
export function executableOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
  } catch {
    return null;
  }
}

// Live processes with this user's runtime folder in their environment (and,
// with `exe`, running that executable), lowest pid first.
export function userProcesses(user, { exe } = {}) {
  const marker = `XDG_RUNTIME_DIR=${user.env.XDG_RUNTIME_DIR}`;
  return processTable().map((p) => p.pid)
    .filter((pid) => (exe === undefined || executableOf(pid) === exe) && hasEnvironment(pid, marker))
    .sort((a, b) => a - b);
}

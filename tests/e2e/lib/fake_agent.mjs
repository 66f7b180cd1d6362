// The fake command-line tool as the main agent of a real main pane: laid out
// as a global npm install, and the V3 workspace whose main pane runs it.
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './app.mjs';

const FAKE_TOOL = path.join(repoRoot, 'tests/support/fake_cli/dist/index.js');

// The fake tool under `prefix` as a global npm install leaves it, so that its
// command line reads "…/bin/quorlenix agent"; answers the launcher.
export function installFakeTool(prefix) {
  const pkg = path.join(prefix, 'lib/node_modules/quorlenix-cli');
  fs.mkdirSync(path.join(pkg, 'dist'), { recursive: true });
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.copyFileSync(FAKE_TOOL, path.join(pkg, 'dist/index.js'));
  fs.chmodSync(path.join(pkg, 'dist/index.js'), 0o755);
  const launcher = path.join(prefix, 'bin/quorlenix');
  fs.symlinkSync('../lib/node_modules/quorlenix-cli/dist/index.js', launcher);
  return launcher;
}

// A V3 workspace whose main pane runs the fake agent; `env` goes before its
// startup command.
export const agentWorkspace = (id, name, rootPath, env = '') => ({
  id, name, rootPath, preset: 'agentSolo',
  layout: { direction: 'horizontal', panes: [{
    id: 'agent', role: 'mainAgent', title: 'V3 Main Agent', cwd: '.', startupCommand: `${env}quorlenix agent`, isMain: true, sizeWeight: 1,
  }] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
});

export const readText = (file) => {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
};

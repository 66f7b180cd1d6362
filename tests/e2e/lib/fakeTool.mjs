// The fake command-line tool laid out as a global npm install under `prefix`
// leaves it, so that its command line reads "…/bin/quorlenix agent"; put
// prefix/bin on PATH to use it. Answers the launcher.
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './app.mjs';

const FAKE_TOOL = path.join(repoRoot, 'tests/support/fake_cli/dist/index.js');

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

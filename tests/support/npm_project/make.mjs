// The real-npm fixture project: the template of this folder copied to a
// destination, with the folders a working checkout also holds and that a
// sandbox copy leaves out: .git/, dist/ and node_modules/. Its only
// dependency is a file: one, so npm installs it offline.
//   node make.mjs DEST [--install]   (--install: node_modules from a real `npm ci`)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const templateDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'template');

export function makeNpmProject(dest, { install = false } = {}) {
  fs.mkdirSync(dest, { recursive: true });
  fs.cpSync(templateDir, dest, { recursive: true, preserveTimestamps: true });
  fs.mkdirSync(path.join(dest, '.git', 'objects'), { recursive: true });
  fs.writeFileSync(path.join(dest, '.git', 'HEAD'), 'ref: refs/heads/main\n');
  fs.writeFileSync(path.join(dest, '.git', 'config'), '[core]\n\trepositoryformatversion = 0\n');
  fs.mkdirSync(path.join(dest, 'dist'), { recursive: true });
  fs.writeFileSync(path.join(dest, 'dist', 'bundle.js'), '// an old build\n');
  if (install) {
    const cache = fs.mkdtempSync(path.join(path.dirname(path.resolve(dest)), '.npm-cache-'));
    try {
      execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--offline'], {
        cwd: dest,
        env: { PATH: process.env.PATH, CI: 'true', npm_config_cache: cache },
        stdio: 'ignore',
      });
    } finally {
      fs.rmSync(cache, { recursive: true, force: true });
    }
  } else {
    // What a sandbox must never reach: a link out of the project.
    fs.mkdirSync(path.join(dest, 'node_modules', 'stale'), { recursive: true });
    fs.writeFileSync(path.join(dest, 'node_modules', 'stale', 'index.js'), 'module.exports = 1;\n');
    fs.symlinkSync('/', path.join(dest, 'node_modules', 'escape'));
  }
  return dest;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dest = process.argv[2];
  if (!dest) {
    console.error('usage: node make.mjs DEST [--install]');
    process.exit(2);
  }
  makeNpmProject(dest, { install: process.argv.includes('--install') });
}

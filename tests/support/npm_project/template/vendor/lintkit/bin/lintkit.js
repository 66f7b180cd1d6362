#!/usr/bin/env node
// Checks the .js files below the given folders: a file holding a debugger
// statement or a line over 120 characters fails the run.
'use strict';
const fs = require('fs');
const path = require('path');

const files = [];
const walk = (dir) => {
  for (const name of fs.readdirSync(dir).sort()) {
    const p = path.join(dir, name);
    if (fs.statSync(p).isDirectory()) walk(p);
    else if (name.endsWith('.js')) files.push(p);
  }
};
for (const dir of process.argv.slice(2)) walk(dir);

let problems = 0;
for (const file of files) {
  fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
    if (/\bdebugger\b/.test(line) || line.length > 120) {
      console.log(`${file}:${i + 1}: ${line.length > 120 ? 'line too long' : 'debugger statement'}`);
      problems += 1;
    }
  });
}
if (problems > 0) {
  console.log(`lintkit: ${problems} problem(s)`);
  process.exit(1);
}
console.log(`lintkit: ${files.length} files clean`);

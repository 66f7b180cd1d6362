#!/usr/bin/env node
// A stand-in for npm in validation tests, copied into a test's bin folder as
// "npm". Validation clears the environment, so the scenario is the file
// scenario.json beside the copy (or the file FAKE_NPM_SCENARIO names).
//
// Scenario (JSON):
//   journal   path of a file; every run appends one JSON line
//             {"args", "cwd", "env", "pid", "childPid"} as soon as it starts
//   runs      an object keyed by "ci", "run <script>" or the first argument;
//             a run without an entry prints a complaint and exits 97. Entry:
//     stdout, stderr   texts written as given
//     files            [{"path", "bytes"}]: files of that many bytes, relative to the working folder
//     links            [{"path", "target"}]: symbolic links, relative to the working folder
//     gate             path of a file: waits until it exists before going on
//     holdMs           lingers that long before ending
//     hang             never ends by itself
//     child            starts a grandchild that never ends by itself (its pid is journaled)
//     exit             exit code (0 when missing)
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const file = process.env.FAKE_NPM_SCENARIO || path.join(path.dirname(process.argv[1]), 'scenario.json');
const scenario = JSON.parse(fs.readFileSync(file, 'utf8'));
const key = args[0] === 'run' ? `run ${args[1]}` : String(args[0]);
const step = (scenario.runs || {})[key];

let childPid = null;
if (step && step.child) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1e9)'], { stdio: 'ignore' });
  childPid = child.pid;
}
if (scenario.journal) {
  const entry = { args, cwd: process.cwd(), env: process.env, pid: process.pid, childPid };
  fs.appendFileSync(scenario.journal, JSON.stringify(entry) + '\n');
}
if (!step) {
  process.stderr.write(`fake npm: no scenario for "${key}"\n`);
  process.exit(97);
}

for (const f of step.files || []) {
  const target = path.resolve(f.path);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, Buffer.alloc(f.bytes));
}
for (const l of step.links || []) {
  const at = path.resolve(l.path);
  fs.mkdirSync(path.dirname(at), { recursive: true });
  fs.symlinkSync(l.target, at);
}
if (step.stdout) process.stdout.write(step.stdout);
if (step.stderr) process.stderr.write(step.stderr);

const finish = () => {
  if (step.hang) {
    setInterval(() => {}, 1e9);
    return;
  }
  setTimeout(() => process.exit(step.exit || 0), step.holdMs || 0);
};
const waitGate = () => {
  if (!step.gate || fs.existsSync(step.gate)) return finish();
  setTimeout(waitGate, 10);
};
waitGate();

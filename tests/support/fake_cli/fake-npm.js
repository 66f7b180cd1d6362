#!/usr/bin/env node
// A stand-in for npm, for tests: placed first on PATH under the name "npm".
//
// It reads a scenario (JSON) from the file named by FAKE_NPM_SCENARIO:
//   journal   path of a file; every run appends one JSON line
//             {"args", "cwd", "env"}: the arguments, the working folder, the environment
//   realNpm   path of the real npm (its launcher or npm-cli.js); the arguments are
//             handed to it with "--offline" added, so a local archive without
//             dependencies installs without the network
//   exit      when set: no delegation; prints `output` (standard output) and
//             `stderr`, then exits with this code
//   output, stderr   texts for the above
'use strict';

const fs = require('fs');
const { spawnSync } = require('child_process');

const args = process.argv.slice(2);
const file = process.env.FAKE_NPM_SCENARIO;
const scenario = file ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};

if (scenario.journal) {
  const entry = { args, cwd: process.cwd(), env: process.env };
  fs.appendFileSync(scenario.journal, JSON.stringify(entry) + '\n');
}

if (scenario.exit !== undefined && scenario.exit !== null) {
  if (scenario.output) process.stdout.write(scenario.output + '\n');
  if (scenario.stderr) process.stderr.write(scenario.stderr + '\n');
  process.exitCode = scenario.exit;
} else if (!scenario.realNpm) {
  process.stderr.write('fake npm: no realNpm in the scenario\n');
  process.exitCode = 3;
} else {
  const cli = fs.realpathSync(scenario.realNpm);
  const r = spawnSync(process.execPath, [cli, ...args, '--offline'], { stdio: 'inherit' });
  process.exitCode = r.status === null ? 1 : r.status;
}

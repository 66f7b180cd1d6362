#!/usr/bin/env node
// A stand-in for the maker's command-line tool, for tests.
//
// It reads a scenario (JSON) from the file named by the environment variable
// FAKE_QUORLENIX_SCENARIO; without the variable every command takes the
// defaults below. Scenario keys:
//
//   journal   path of a file; every run appends one JSON line
//             {"script", "args", "cwd", "env", "stdin"}: the real path of this
//             script, the arguments after it, the working folder, the whole
//             environment, and what `login` read from standard input (else null).
//   tools     { "<real path of a copy of this script>": { ...any keys below... } }:
//             keys for that copy only, each replacing the top-level key of the
//             same name (so several copies can report different versions).
//   version   "--version"        default output "quorlenix-cli v1.13.45"
//   login     "login -e <email>" reads one line (the password) from standard input;
//             extra keys: password (text; null or missing accepts any),
//             failOutput (default "Login failed: invalid credentials"),
//             failExit (default 1). Default output "Logged in as <email>".
//   logout    "logout"           default output "Logged out"
//   update    "update"           default output "Updated quorlenix-cli"
//   repo      "repo ..."         default output "repo " + the arguments after "repo"
//   agent     "agent ..."        default output "Quorlenix agent ready"; then reads
//             standard input (raw when it is a terminal, so a typed Enter stays
//             "\r") until it ends, and shows each line it got as "agent got: <line>";
//             extra keys: inputJournal (path; made empty once the agent reads,
//             then every byte read is appended to it as read), exitOn (text;
//             exits 0 once the input read ends with it), echo (true: shows each
//             line as it came, as an agent echoing its input does).
//
// Keys of each command object:
//   output       text on standard output (a line end is added when missing);
//                null prints nothing
//   stderr       text on standard error
//   exit         exit code (default 0)
//   delayMs      milliseconds to wait before answering
//   hang         true: never answers (waits until killed)
//   writeFiles   { "<path>": "<text>" } written (parent folders made) when the
//                command succeeds; a path starting with "~/" lies in $HOME
//   removeFiles  [ "<path>" ] removed (recursively) before answering
//
// Any other command prints "unknown command: <name>" on standard error and
// exits with 2.
'use strict';

const fs = require('fs');
const path = require('path');

const script = fs.realpathSync(__filename);
const args = process.argv.slice(2);

function loadScenario() {
  const file = process.env.FAKE_QUORLENIX_SCENARIO;
  if (!file) return {};
  const all = JSON.parse(fs.readFileSync(file, 'utf8'));
  const own = (all.tools && all.tools[script]) || {};
  return { ...all, ...own };
}

function sleep(ms) {
  if (ms > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function expandHome(p) {
  return p.startsWith('~/') ? path.join(process.env.HOME || '', p.slice(2)) : p;
}

// One line from standard input (without its line end), or everything up to its end.
function readLine() {
  const chunk = Buffer.alloc(1);
  const bytes = [];
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, chunk, 0, 1, null);
    } catch (e) {
      if (e.code === 'EAGAIN') {
        sleep(10);
        continue;
      }
      if (e.code === 'EOF') break;
      throw e;
    }
    if (n === 0 || chunk[0] === 0x0a) break;
    bytes.push(chunk[0]);
  }
  return Buffer.from(bytes).toString('utf8');
}

function write(stream, text) {
  if (text === null || text === undefined) return;
  const s = String(text);
  stream.write(s.endsWith('\n') ? s : s + '\n');
}

const scenario = loadScenario();
let stdinText = null;
const command = args[0] === '--version' ? 'version' : args[0];

const defaults = {
  version: { output: 'quorlenix-cli v1.13.45' },
  logout: { output: 'Logged out' },
  update: { output: 'Updated quorlenix-cli' },
  repo: { output: 'repo ' + args.slice(1).join(' ') },
  login: { output: 'Logged in as ' + (args[2] || '') },
  agent: { output: 'Quorlenix agent ready' },
};

// The agent mode: a stand-in for the interactive agent in a terminal.
function runAgent(spec) {
  // Raw before the greeting: input that follows it keeps its bytes.
  if (process.stdin.isTTY) process.stdin.setRawMode(true);
  if (spec.inputJournal) fs.writeFileSync(expandHome(spec.inputJournal), '');
  write(process.stdout, spec.output);
  let read = Buffer.alloc(0);
  let pending = '';
  process.stdin.on('data', (chunk) => {
    if (spec.inputJournal) fs.appendFileSync(expandHome(spec.inputJournal), chunk);
    read = Buffer.concat([read, chunk]);
    pending += chunk.toString('utf8');
    const lines = pending.split(/\r\n?|\n/);
    pending = lines.pop();
    for (const line of lines) process.stdout.write((spec.echo === true ? '' : 'agent got: ') + line + '\n');
    if (typeof spec.exitOn === 'string' && spec.exitOn !== '' && read.toString('utf8').endsWith(spec.exitOn)) {
      process.stdout.write('agent exits\n', () => process.exit(0));
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

function journal() {
  if (!scenario.journal) return;
  const entry = { script, args, cwd: process.cwd(), env: process.env, stdin: stdinText };
  fs.appendFileSync(scenario.journal, JSON.stringify(entry) + '\n');
}

if (!Object.prototype.hasOwnProperty.call(defaults, command)) {
  journal();
  process.stderr.write('unknown command: ' + (command === undefined ? '' : command) + '\n');
  process.exitCode = 2;
} else {
  const spec = { ...defaults[command], ...(scenario[command] || {}) };
  let failed = null;
  if (command === 'login') {
    if (args[1] !== '-e' || !args[2]) {
      failed = { text: 'usage: quorlenix login -e <email>', exit: 2 };
    } else {
      if (process.stdin.isTTY) process.stderr.write('Password: ');
      stdinText = readLine();
      const given = stdinText.replace(/\r$/, '');
      if (typeof spec.password === 'string' && given !== spec.password)
        failed = { text: spec.failOutput || 'Login failed: invalid credentials', exit: spec.failExit || 1 };
    }
  }
  journal();
  sleep(spec.delayMs || 0);
  if (spec.hang) setInterval(() => {}, 1 << 30);
  else {
    for (const p of spec.removeFiles || []) fs.rmSync(expandHome(p), { recursive: true, force: true });
    if (failed) {
      write(process.stderr, failed.text);
      process.exitCode = failed.exit;
    } else {
      const code = spec.exit || 0;
      if (code === 0) {
        for (const [p, text] of Object.entries(spec.writeFiles || {})) {
          const target = expandHome(p);
          fs.mkdirSync(path.dirname(target), { recursive: true });
          fs.writeFileSync(target, text);
        }
      }
      if (command === 'agent' && code === 0) runAgent(spec);
      else write(process.stdout, spec.output);
      write(process.stderr, spec.stderr);
      process.exitCode = code;
    }
  }
}

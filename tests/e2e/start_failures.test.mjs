// The real program's start failures: each one prints one line naming what it
// read and what to do, exits 101 and leaves its PANIC record in the log where
// there is one; an unknown option refuses a first start with exit 2 and is
// handed over as it is by a later launch.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, countLog, exitOf, instances, launch, makeUser, readLog } from './lib/app.mjs';
import { waitFor } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const PRODUCT = 'Quorlenix Buildloft';
const RUN_TODO = "set XDG_RUNTIME_DIR to your session's private runtime folder (usually /run/user/<your user id>)";

// The program started on its own; `env` values of null remove a variable.
function runProgram(user, args, env = {}) {
  const merged = { ...process.env, ...user.env };
  delete merged.QUORLENIX_BUILDLOFT_RUNTIME_ROOT;
  for (const [key, value] of Object.entries(env)) {
    if (value === null) delete merged[key];
    else merged[key] = value;
  }
  return spawnSync(binary, args, { env: merged, encoding: 'utf8', timeout: 30000 });
}

const rootTodo = (variable) => `set ${variable} to a private folder of your own, outside /tmp, /var/tmp and /dev/shm`;

describe('start failures on the real program', () => {
  let user;
  let scratch;

  before(() => {
    user = makeUser('start-failures');
    scratch = path.join(user.env.HOME, 'scratch');
    fs.mkdirSync(scratch, { recursive: true });
    fs.writeFileSync(path.join(scratch, 'a-file'), 'not a folder');
    fs.mkdirSync(path.join(scratch, 'home-state-file', '.local'), { recursive: true });
    fs.writeFileSync(path.join(scratch, 'home-state-file', '.local', 'state'), 'not a folder');
  });
  after(() => user?.cleanup());

  test('each failure: one line with what was read and what to do, exit 101, the PANIC record', () => {
    const file = path.join(scratch, 'a-file');
    const missing = path.join(scratch, 'missing');
    const instanceDir = path.join(scratch, 'run-with-file');
    fs.mkdirSync(instanceDir, { recursive: true });
    fs.writeFileSync(path.join(instanceDir, 'io.quorlenix.buildloft'), 'a file in the folder\'s place');
    const services = path.join(scratch, 'no-such-services.json');
    // Folders of the right kind holding a folder where the lock or the socket goes.
    const lockDir = path.join(scratch, 'run-with-lock-folder');
    const sockDir = path.join(scratch, 'run-with-socket-folder');
    for (const [dir, name] of [[lockDir, 'instance.lock'], [sockDir, 'instance.sock']]) {
      fs.mkdirSync(path.join(dir, 'io.quorlenix.buildloft', name), { recursive: true });
      fs.chmodSync(path.join(dir, 'io.quorlenix.buildloft'), 0o700);
    }
    const cases = [
      {
        what: 'XDG_RUNTIME_DIR names a missing folder',
        env: { XDG_RUNTIME_DIR: missing },
        reason: `Could not create the instance folder ${missing}/io.quorlenix.buildloft: No such file or directory (os error 2)`,
        read: `XDG_RUNTIME_DIR=${missing}`,
        todo: RUN_TODO,
        logged: true,
      },
      {
        what: 'XDG_RUNTIME_DIR names a file',
        env: { XDG_RUNTIME_DIR: file },
        reason: `Could not create the instance folder ${file}/io.quorlenix.buildloft: Not a directory (os error 20)`,
        read: `XDG_RUNTIME_DIR=${file}`,
        todo: RUN_TODO,
        logged: true,
      },
      {
        what: 'a file in the instance folder\'s place',
        env: { XDG_RUNTIME_DIR: instanceDir },
        reason: `The instance folder is not private: ${instanceDir}/io.quorlenix.buildloft`,
        read: `XDG_RUNTIME_DIR=${instanceDir}`,
        todo: RUN_TODO,
        logged: true,
      },
      {
        what: 'a folder in the instance lock\'s place',
        env: { XDG_RUNTIME_DIR: lockDir },
        reason: `Could not open the instance lock in ${lockDir}/io.quorlenix.buildloft: Is a directory (os error 21)`,
        read: `XDG_RUNTIME_DIR=${lockDir}`,
        todo: RUN_TODO,
        logged: true,
      },
      {
        what: 'a folder in the instance socket\'s place',
        env: { XDG_RUNTIME_DIR: sockDir },
        reason: `Could not listen for later launches in ${sockDir}/io.quorlenix.buildloft: Address already in use (os error 98)`,
        read: `XDG_RUNTIME_DIR=${sockDir}`,
        todo: RUN_TODO,
        logged: true,
      },
      ...['/tmp', '/var/tmp', '/dev/shm'].map((shared) => ({
        what: `a runtime root under ${shared}`,
        env: { QUORLENIX_BUILDLOFT_RUNTIME_ROOT: `${shared}/buildloft-root` },
        reason: 'Buildloft runtime root cannot be the shared operating-system temp directory',
        read: `QUORLENIX_BUILDLOFT_RUNTIME_ROOT=${shared}/buildloft-root`,
        todo: rootTodo('QUORLENIX_BUILDLOFT_RUNTIME_ROOT'),
        logged: false,
      })),
      {
        what: 'a state folder under /tmp',
        env: { XDG_STATE_HOME: '/tmp/buildloft-state' },
        reason: 'Buildloft runtime root cannot be the shared operating-system temp directory',
        read: 'XDG_STATE_HOME=/tmp/buildloft-state',
        todo: rootTodo('XDG_STATE_HOME'),
        logged: false,
      },
      {
        what: 'a runtime root that is a file',
        env: { QUORLENIX_BUILDLOFT_RUNTIME_ROOT: file },
        reason: `Could not create Buildloft runtime root ${file}: File exists (os error 17)`,
        read: `QUORLENIX_BUILDLOFT_RUNTIME_ROOT=${file}`,
        todo: rootTodo('QUORLENIX_BUILDLOFT_RUNTIME_ROOT'),
        logged: false,
      },
      {
        what: 'a home whose state folder is a file',
        env: { HOME: path.join(scratch, 'home-state-file'), XDG_STATE_HOME: null },
        reason: `Could not create Buildloft runtime root ${scratch}/home-state-file/.local/state/quorlenix/buildloft/runtime: Not a directory (os error 20)`,
        read: `XDG_STATE_HOME is not set, HOME=${scratch}/home-state-file`,
        todo: 'free space in that folder or make it writable, or set XDG_STATE_HOME to a private folder of your own, outside /tmp, /var/tmp and /dev/shm',
        logged: false,
      },
      {
        what: 'a relative runtime root',
        env: { QUORLENIX_BUILDLOFT_RUNTIME_ROOT: 'relative/root' },
        reason: 'Buildloft runtime root must be an absolute per-user path',
        read: 'QUORLENIX_BUILDLOFT_RUNTIME_ROOT=relative/root',
        todo: rootTodo('QUORLENIX_BUILDLOFT_RUNTIME_ROOT'),
        logged: false,
      },
      {
        what: 'a test services file that is not there',
        args: ['--test-services', services],
        env: {},
        reason: 'Could not read the test services file: No such file or directory (os error 2)',
        read: `--test-services ${services}`,
        todo: 'name a test services file that the test run wrote',
        logged: true,
      },
    ];
    for (const c of cases) {
      const before = readLog(user).length;
      const run = runProgram(user, c.args ?? [], c.env);
      assert.equal(run.status, 101, `${c.what}: ${run.stderr}`);
      assert.equal(run.stdout, '', c.what);
      assert.equal(run.stderr, `${PRODUCT} could not start: ${c.reason} (${c.read}); ${c.todo}\n`, c.what);
      assert.equal(run.stderr.split('\n').length, 2, `${c.what}: one line`);
      assert.doesNotMatch(run.stderr, /panicked|\.cpp/, c.what);
      const logged = readLog(user).slice(before).map((l) => l.message);
      if (c.logged) {
        assert.ok(logged.includes('run() start'), `${c.what}: ${logged.join('\n')}`);
        assert.ok(logged.some((m) => m.startsWith('PANIC: panicked at ')), `${c.what}: ${logged.join('\n')}`);
        assert.ok(logged.includes(`error while building Quorlenix Buildloft: ${c.reason}`),
          `${c.what}: ${logged.join('\n')}`);
      } else {
        // That runtime root holds the log: nothing is written anywhere else.
        assert.deepEqual(logged, [], c.what);
      }
    }
    for (const shared of ['/tmp', '/var/tmp', '/dev/shm']) assert.ok(!fs.existsSync(`${shared}/buildloft-root`), shared);
    assert.ok(!fs.existsSync(missing), 'the missing runtime folder is not made');
  });
});

describe('a running copy that does not answer', () => {
  let user;
  let holder;

  before(() => { user = makeUser('no-answer'); });
  after(() => {
    holder?.kill('SIGKILL');
    user?.cleanup();
  });

  test('a second start names its process and says what to do', async () => {
    // A process that holds the instance lock and listens for nothing, with
    // its id in the lock as a running copy leaves it.
    const dir = path.join(user.env.XDG_RUNTIME_DIR, 'io.quorlenix.buildloft');
    fs.mkdirSync(dir, { mode: 0o700 });
    holder = spawn('flock', [path.join(dir, 'instance.lock'), 'sleep', '300'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(dir, 'instance.lock'), `${holder.pid}\n`);
    await waitFor(() => spawnSync('flock', ['-n', path.join(dir, 'instance.lock'), 'true']).status === 1,
      { timeout: 10000, what: 'the lock to be held' });
    const run = runProgram(user, [], { QUORLENIX_BUILDLOFT_RUNTIME_ROOT: null });
    assert.equal(run.status, 101, run.stderr);
    assert.equal(run.stderr, `${PRODUCT} could not start: the running copy (process ${holder.pid}) does not answer; ` +
      `wait until its window appears, or end it (kill ${holder.pid}) and start it again\n`);
  });
});

describe('unknown options on the real program', () => {
  let user;
  let owner;

  before(() => { user = makeUser('unknown-options'); });
  after(async () => {
    await owner?.dispose();
    user?.cleanup();
  });

  test('a first start refuses an unknown option or a stray argument with exit 2 and starts nothing', () => {
    const cases = [
      [['--bogus'], 'option'], [['--verison'], 'option'], [['-x'], 'option'], [['--automation', '--bogus=1'], 'option'],
      [['myproject'], 'argument'], [['--automation', 'my project'], 'argument'], [[''], 'argument'],
    ];
    for (const [args, what] of cases) {
      const starts = countLog(user, 'run() start');
      const run = runProgram(user, args);
      const unknown = args.at(-1);
      assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
      assert.equal(run.stderr, `unknown ${what} ${unknown} (see --help)\n`);
      assert.equal(run.stdout, '');
      assert.equal(countLog(user, 'run() start'), starts + 1);
      assert.equal(countLog(user, 'setup() start'), 0, 'no window was set up');
      assert.equal(countLog(user, `start refused: unknown ${what} ${unknown}`), 1);
    }
    // --help and --version still answer first.
    const help = runProgram(user, ['--bogus', '--help']);
    assert.equal(help.status, 0, help.stderr);
    assert.match(help.stdout, /^Usage: buildloft \[OPTION\]\.\.\.\n/);
    assert.equal(instances(user).length, 0);
  });

  test('a later launch hands an unknown option over to the running instance and exits 0', async () => {
    owner = launch(user);
    await waitFor(() => countLog(user, 'setup() end') === 1, { timeout: 60000, what: 'the first instance to be set up' });
    const second = launch(user, { args: ['--bogus'] });
    assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.output());
    assert.equal(second.output(), '');
    assert.deepEqual(instances(user), [owner.pid]);
    assert.equal(countLog(user, 'setup() start'), 1, 'the second launch ran no setup');
  });
});

// The real application under Xvfb: its main window through WebKitWebDriver,
// its log, and its single-instance guard.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import {
  artifactsDir, binary, countLog, exitOf, instances, invokeThroughPage, launch, launchAttached, makeUser, readLog, repoRoot,
} from './lib/app.mjs';
import { sleep, waitFor } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const FIRST_LAUNCH = [
  /^run\(\) start$/,
  /^setup\(\) start$/,
  /^workspaces loaded$/,
  /^settings loaded$/,
  /^main window found, visible=Ok\((true|false)\)$/,
  /^after show\(\), visible=Ok\(true\)$/,
  /^setup\(\) end$/,
];

describe('window main under WebDriver', () => {
  let user;
  let driver;
  let app;
  let session;

  before(async () => {
    user = makeUser('main');
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('shows the main page', async () => {
    assert.equal(await session.title(), 'Quorlenix Buildloft');
    assert.match(await session.url(), /^buildloft:\/\/localhost\//);
    assert.equal((await session.findElements('[data-testid="app-frame"]')).length, 1);
  });

  test('keeps its own folders private', () => {
    // WebKit makes its folders with the umask's rights: the program's hold them.
    const folders = [
      path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft'),
      path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/webview'),
      path.join(user.env.XDG_CACHE_HOME, 'io.quorlenix.buildloft'),
      path.join(user.env.XDG_CACHE_HOME, 'io.quorlenix.buildloft/webview'),
    ];
    for (const folder of folders) {
      assert.equal((fs.statSync(folder).mode & 0o7777).toString(8), '700', folder);
    }
  });

  test('saves a screenshot of the main page', async () => {
    // A screenshot shows the last painted frame: let one more frame paint.
    await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const png = await pageScreenshot(session);
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, 'main-page.png'), png);
    const { width, height, data } = PNG.sync.read(png);
    assert.ok(width >= 400 && height >= 300, `screenshot is ${width}x${height}`);
    const colours = new Set();
    for (let i = 0; i < data.length && colours.size < 16; i += 4 * 97) colours.add(data.readUInt32BE(i));
    assert.ok(colours.size >= 4, `the page painted ${colours.size} colour(s) only`);
  });

  test('answers commands called from the page', async () => {
    const cases = [
      { command: 'platform', args: {}, expect: { resolved: 'linux' } },
      { command: 'app_version', args: null, expect: { resolved: '2.2.2' } },
      { command: 'nope_cmd', args: {}, expect: { rejected: 'Command nope_cmd not found' } },
    ];
    for (const { command, args, expect } of cases) {
      assert.deepEqual(await invokeThroughPage(session, command, args), expect, command);
    }
  });

  test('tells the page which terminal renderer suits the display\'s GL', async () => {
    const told = await session.execute('return window.__BUILDLOFT_GRAPHICS__ ?? null;');
    assert.ok(told && ['hardware', 'software', 'none', 'unknown'].includes(told.gl), JSON.stringify(told));
    // WebGL only where a GPU (or nothing known) draws it.
    const expected = told.gl === 'software' || told.gl === 'none' ? 'dom' : 'webgl';
    assert.equal(told.terminalRenderer, expected, JSON.stringify(told));
  });

  test('refuses a page message nested too deeply and keeps answering', async () => {
    const answers = await session.executeAsync(`
      const done = arguments[0];
      const nested = (depth) => { let v = 0; for (let i = 0; i < depth; i++) v = [v]; return v; };
      const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: String(e) }));
      (async () => {
        const rid = (await settle(window.__BUILDLOFT__.invoke('plugin:store|load', { path: 'deep.json' }))).resolved;
        done([
          await settle(window.__BUILDLOFT__.invoke('plugin:store|set', { rid, key: 'k', value: nested(600) })),
          await settle(window.__BUILDLOFT__.invoke('plugin:store|set', { rid, key: 'k', value: nested(500) })),
          await settle(window.__BUILDLOFT__.invoke('platform')),
        ]);
      })();`);
    assert.deepEqual(answers, [
      { rejected: 'JSON nesting is deeper than 512 levels' },
      { resolved: null },
      { resolved: 'linux' },
    ]);
  });

  test('answers keep the declared key order of their records', async () => {
    const keys = await session.executeAsync(`
      const done = arguments[0];
      window.__BUILDLOFT__.invoke('settings_get').then((v) => done(Object.keys(v)), (e) => done(String(e)));`);
    assert.deepEqual(keys, [
      'theme', 'v4RuntimePath', 'v4GatewayUrl', 'v4PythonPath', 'defaultShell', 'quorlenixCliPath', 'showReportPanel',
      'lastWorkspaceId', 'lumenrailUrl', 'templateUrl', 'comfortPromptEnabled', 'qelAutoRoute', 'toolsTab',
    ]);
  });

  test('a call of several megabytes arrives whole, characters beyond the BMP included', async () => {
    // Read in slices: the emoji's surrogate pairs straddle the slice boundaries.
    const result = await session.executeAsync(`
      const done = arguments[0];
      const text = 'a' + '\u00e9\u{1F600}'.repeat(700000) + 'z';
      window.__BUILDLOFT__.invoke('plugin:path|basename', { path: text })
        .then((v) => done({ same: v === text, length: v.length, expected: text.length }), (e) => done({ error: String(e) }));`);
    assert.deepEqual(result, { same: true, length: 2100002, expected: 2100002 });
  });

  test('logs a first launch in order', () => {
    const all = readLog(user);
    assert.ok(all.every((l) => l.intervals !== null), `every line is "[SystemTime { intervals: N }] message":\n${fs.readFileSync(user.logFile, 'utf8')}`);
    // Offline, the page's requests at start (the update check) add the raw
    // cause of their failure; nothing else comes between.
    const lines = all.filter((l) => !/^HTTP request to [^ ]+ failed: /.test(l.message));
    assert.equal(lines.length, FIRST_LAUNCH.length, all.map((l) => l.message).join('\n'));
    lines.forEach((line, i) => assert.match(line.message, FIRST_LAUNCH[i]));
    for (let i = 1; i < lines.length; i++) assert.ok(lines[i].intervals >= lines[i - 1].intervals, 'time stamps do not go back');
    // 100 ns intervals since 1601: within ten minutes of now.
    const now = BigInt(Date.now()) * 10000n + 116444736000000000n;
    const first = lines[0].intervals;
    assert.ok(first <= now && now - first < 6000000000n, `time stamp ${first} is not close to ${now}`);
  });

  test('a second launch hands over to the running instance and exits 0', async () => {
    const starts = countLog(user, 'run() start');
    const second = launch(user);
    assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.output());
    assert.deepEqual(instances(user), [app.pid]);
    assert.equal(countLog(user, 'run() start'), starts + 1, 'the second launch ran');
    assert.equal(countLog(user, 'setup() start'), 1, 'the second launch ran no setup');
    // The owner still answers after the hand-over.
    assert.deepEqual(await invokeThroughPage(session, 'platform', {}), { resolved: 'linux' });
  });

  test('a second launch\'s startup notification id goes with the hand-over: the running window completes it', async () => {
    const watcher = spawn(path.join(repoRoot, 'build/tests/x-startup-messages'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let messages = '';
    watcher.stdout.on('data', (d) => { messages += d; });
    try {
      await waitFor(() => messages.startsWith('ready\n'), { timeout: 10000, what: 'the startup message watcher' });
      const id = `e2e-launch-${process.pid}_TIME${Date.now() % 1000000}`;
      const second = launch(user, { env: { DESKTOP_STARTUP_ID: id } });
      assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.output());
      await waitFor(() => messages.split('\n').some((line) => line.startsWith('remove:') && line.includes(id)),
        { timeout: 10000, what: () => `the launch's completion (messages: ${JSON.stringify(messages)})` });
    } finally {
      watcher.kill();
    }
  });

  test('closing window main ends the application with exit code 0', async () => {
    await session.closeWindow().catch(() => {});
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    assert.deepEqual(instances(user), []);
  });
});

describe('single instance', () => {
  const users = [];
  const apps = [];
  const user = (name) => { const u = makeUser(name); users.push(u); return u; };
  const start = (u) => { const a = launch(u); apps.push(a); return a; };

  after(async () => {
    await Promise.all(apps.map((a) => a.dispose()));
    users.forEach((u) => u.cleanup());
  });

  const waitStarted = (u, setups) => waitFor(() => countLog(u, 'setup() end') >= setups,
    { timeout: 30000, what: `${setups} completed setup(s) in ${u.logFile}` });

  test('ten launches at once leave exactly one running instance', async () => {
    const u = user('ten');
    const launched = Array.from({ length: 10 }, () => start(u));
    // Nine hand over and exit 0; one stays.
    const results = await waitFor(async () => {
      const done = launched.filter((a) => !a.running());
      return done.length >= 9 && Promise.all(done.map((a) => a.exited));
    }, { timeout: 30000, what: 'nine of ten launches to exit' });
    assert.deepEqual(results, Array(9).fill({ code: 0, signal: null }),
      launched.map((a) => a.output()).join('\n'));
    const owner = launched.find((a) => a.running());
    await waitStarted(u, 1);
    await sleep(500); // a late loser would show up here
    assert.deepEqual(instances(u), [owner.pid]);
    assert.equal(countLog(u, 'run() start'), 10);
    assert.equal(countLog(u, 'setup() start'), 1);
  });

  test('after kill -9 of the owner the next launch takes over', async () => {
    const u = user('takeover');
    const first = start(u);
    await waitStarted(u, 1);
    first.proc.kill('SIGKILL');
    assert.equal((await exitOf(first)).signal, 'SIGKILL');

    const next = start(u);
    await waitStarted(u, 2);
    assert.ok(next.running(), next.output());
    assert.deepEqual(instances(u), [next.pid]);

    // The new owner takes the hand-over of a later launch.
    const later = start(u);
    assert.deepEqual(await exitOf(later), { code: 0, signal: null }, later.output());
    assert.equal(countLog(u, 'setup() start'), 2);

    next.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(next), { code: 0, signal: null }, next.output());
    assert.deepEqual(instances(u), []);
  });
});

describe('an exit on a signal', () => {
  const users = [];
  const apps = [];
  const drivers = [];
  after(async () => {
    await Promise.all(apps.map((a) => a.dispose()));
    await Promise.all(drivers.map((d) => d.stop()));
    users.forEach((u) => u.cleanup());
  });

  for (const [signal, withTerminal] of [['SIGTERM', true], ['SIGINT', false], ['SIGHUP', false]]) {
    test(`${signal} ends it with exit 0 and the log says so and what was ended`, async () => {
      const u = makeUser(`signal-${signal.toLowerCase()}`);
      users.push(u);
      let app;
      if (withTerminal) {
        const attached = await launchAttached(u);
        ({ app } = attached);
        drivers.push(attached.driver);
        const options = { shell: '/bin/sh', args: ['-c', 'sleep 1000'], cols: 80, rows: 24 };
        const spawned = await invokeThroughPage(attached.session, 'pty_spawn', { options });
        assert.equal(typeof spawned.resolved, 'string', JSON.stringify(spawned));
      } else {
        app = launch(u);
      }
      apps.push(app);
      await waitFor(() => countLog(u, 'setup() end') === 1, { timeout: 30000, what: 'setup to end' });
      app.proc.kill(signal);
      assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
      const messages = readLog(u).map((l) => l.message);
      assert.ok(messages.includes(`exit: ${signal} received`), messages.join('\n'));
      const ended = withTerminal ? 'exit: ended 1 terminal session (1 running a program)'
        : 'exit: ended 0 terminal sessions (0 running a program)';
      assert.ok(messages.includes(ended), messages.join('\n'));
    });
  }
});

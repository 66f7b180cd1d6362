// The social console's worker in the real application against a fake
// Helmsman and a fake X: opened from the campaigns view, paired in a
// publication window on the social-connections page, an account connected
// from the site's own window, and the approved schedule run (a draft taken
// in and reported, then cleaned up), with screenshots of each stage; after a
// restart the hidden console claims again, and no Chromium outlives a quit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, exitOf, invokeThroughPage, makeUser } from './lib/app.mjs';
import { HELMSMAN, PAIRING_PAGE, serveHelmsman } from './lib/helmsman.mjs';
import { startHttpsFake } from './lib/https_fake.mjs';
import { writeTestServices } from './lib/services.mjs';
import { CONSOLE, chromiumProcesses, consoleApp, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const CSRF = 'csrf-e2e-7f3a';
const TOKEN = 'pairing-token-e2e-91c4d2';
const DEVICE_ID = 'device-e2e';
const ACCOUNT_ID = 'acct-x-1';
const IDENTITY = 'maker_x';
const DRAFT = { id: 'draft-1', platform: 'twitter', content: 'Launch day: the new studio is open.' };

const PAIRED = 'Browser paired. Open a social account in a normal tab, then choose Connect this account here.';
const CONNECTED =
  `Account connected: ${IDENTITY}. Create and schedule posts in Helmsman. Keep this browser online.`;
const ENABLED = 'Approved schedule enabled. You may close this console. Keep Buildloft and your computer running; '
  + 'the setting resumes when Buildloft restarts.';
const X_HOME = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Home / X</title></head>'
  + `<body style="margin:0"><nav><a data-testid="AppTabBar_Profile_Link" href="/${IDENTITY}">Profile</a></nav>`
  + '<main><h1>Home</h1></main></body></html>';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
// Publication windows open and load in Chromium; a busy machine is slow at it.
const WINDOW_LIMIT = 60000;

describe('the social console worker with Helmsman', () => {
  let user;
  let fake;
  let helmsman;
  let servicesFile;
  let con;
  let app;
  let session;
  const shots = [];

  const start = async () => {
    ({ app, session } = await con.start());
  };
  const stop = () => con.stop();
  const quit = async () => {
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    await until('the browser tree to end', async () => chromiumProcesses(user).length === 0, 20000);
    await stop();
  };

  const host = (action, data) => con.host(action, data);
  const stored = () => host('storage_get');
  const textOf = (id) => con.textOf(id);
  const press = (id) => con.press(id);
  const statusLine = () =>
    session.execute('const s = document.getElementById("status"); return { text: s.textContent, alert: s.classList.contains("alert") };');
  const listed = (id) =>
    session.execute('return [...document.getElementById(arguments[0]).querySelectorAll("li")].map((li) => li.textContent);', [id]);
  const windowLabels = () => con.windowLabels();
  const statusBecomes = async (text) => {
    await until(`the status "${text}"`, async () => (await statusLine()).text === text, WINDOW_LIMIT);
    assert.deepEqual(await statusLine(), { text, alert: false });
  };
  const stateFile = () =>
    fs.readFileSync(path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/social-automation/device-state.json'), 'utf8');

  // The console as the window shows it, at the size it opened with.
  async function screenshot(stage) {
    const [scrollWidth, innerWidth] = await session.execute('return [document.documentElement.scrollWidth, innerWidth];');
    assert.ok(scrollWidth <= innerWidth, `${stage}: the page is ${scrollWidth} px wide in a ${innerWidth} px window`);
    // The top of the page, then its end with the status line.
    for (const part of ['top', 'end']) {
      await session.execute(`scrollTo(0, arguments[0] === 'top' ? 0 : document.documentElement.scrollHeight);`, [part]);
      await session.executeAsync(FRAME);
      const png = await pageScreenshot(session);
      const { width, height } = PNG.sync.read(png);
      assert.ok(width >= 400 && height >= 400, `screenshot is ${width}x${height}`);
      fs.mkdirSync(artifactsDir, { recursive: true });
      const out = path.join(artifactsDir, `social-worker-${stage}-${part}.png`);
      fs.writeFileSync(out, png);
      shots.push(out);
    }
  }

  before(async () => {
    user = makeUser('social-worker');
    const work = path.join(user.env.HOME, 'services');
    fake = await startHttpsFake(work, [HELMSMAN, 'x.com']);
    helmsman = serveHelmsman(fake, { csrf: CSRF, deviceId: DEVICE_ID, token: TOKEN, accountId: ACCOUNT_ID });
    fake.on('GET', '/home', async (request, res) => {
      res.writeHead(request.headers.host === 'x.com' ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
      res.end(request.headers.host === 'x.com' ? X_HOME : 'no page');
    });
    // A short heartbeat: the worker does its rounds each poll.
    servicesFile = writeTestServices(work, fake.services, { socialAlarmMs: 3000 });
    con = consoleApp(user, servicesFile);
    await start();
  });

  after(async () => {
    await con?.stop();
    await fake?.stop();
    user?.cleanup();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
  });

  test('the console opens from the campaigns view, unpaired and without device traffic', async () => {
    await session.execute('document.querySelector(\'[data-testid="nav-campaigns"]\').click();');
    await until('the campaigns view', () => session.execute(
      'return [...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Manage local publishing"));'));
    await session.execute(
      '[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Manage local publishing")).click();');
    await focusView(session, CONSOLE);
    await until('the start text', async () => (await textOf('status')) ===
      'Open Helmsman, sign in and pair this app. Then connect each social account.', 30000);
    assert.equal(await textOf('pair-state'), 'Not paired');
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), true);
    assert.deepEqual(helmsman.calls, []);
  });

  test('Helmsman opens in a publication window and "Pair this app" pairs it', async () => {
    await press('open-helmsman');
    await statusBecomes('Done.');
    // Signed in already, the sign-in page leads to social connections.
    await until('the social-connections window', async () =>
      (await windowLabels()).includes(`${HELMSMAN}/social-connections`), WINDOW_LIMIT);
    assert.ok(chromiumProcesses(user).length > 0);
    await press('pair');
    await statusBecomes(PAIRED);
    assert.equal(await textOf('pair-state'), 'Paired with Helmsman');
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), false);

    const [pairing] = helmsman.calls;
    assert.equal(pairing.path, '/api/vantorell/pair');
    assert.deepEqual(pairing.body, { client: 'buildloft' });
    assert.equal(pairing.headers['x-csrf-token'], CSRF);
    assert.equal(pairing.headers['content-type'], 'application/json');
    // The first poll, paused, with the pairing token as its bearer.
    await until('the first poll', async () => helmsman.asked('poll').length > 0);
    const [poll] = helmsman.asked('poll');
    assert.deepEqual(poll.body, {
      claim_jobs: false, protocol: 2, cleanup_protocol: 1, version: '0.2.25',
      platforms: ['instagram', 'facebook', 'twitter', 'tiktok', 'youtube'],
    });

    // The token is in the vault, not in the state file or the page.
    const state = await stored();
    assert.deepEqual(state.pairing, { device_id: DEVICE_ID });
    assert.deepEqual(state.bindings, {});
    assert.deepEqual(state.inbox, []);
    assert.ok(!stateFile().includes(TOKEN));
    assert.deepEqual(JSON.parse(stateFile()).pairing, { device_id: DEVICE_ID });
    assert.equal(execFileSync('secret-tool', ['lookup', 'service', 'io.quorlenix.buildloft.byok', 'entry', 'social-pairing'],
      { encoding: 'utf8' }), TOKEN);
    assert.equal(await session.execute('return document.documentElement.outerHTML.includes(arguments[0]);', [TOKEN]), false);
    await screenshot('paired');
  });

  test('the account signed in on X is connected from its own window', async () => {
    await session.execute('const s = document.getElementById("platform"); s.value = "twitter"; s.dispatchEvent(new Event("change"));');
    await press('open-platform');
    await statusBecomes('Done.');
    await until('the X window', async () => (await windowLabels()).includes('x.com/home'), WINDOW_LIMIT);
    await session.execute(`const s = document.getElementById("account-window");
      s.value = [...s.options].find((o) => o.textContent === "x.com/home").value;
      s.dispatchEvent(new Event("change"));`);
    await press('connect');
    await statusBecomes(CONNECTED);

    const [account] = helmsman.asked('account');
    assert.equal(account.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(account.body.platform, 'twitter');
    assert.equal(account.body.identity, IDENTITY);
    assert.equal(account.body.diagnostic.code, 'ACCOUNT_DETECTED');
    assert.equal(account.body.diagnostic.host, 'x.com');

    await until('the account in the list', async () => (await listed('accounts')).length > 0);
    assert.deepEqual(await listed('accounts'), [`twitter: ${IDENTITY} (${IDENTITY})`]);
    const { bindings, lastDiagnostic } = await stored();
    const xTab = (await host('tabs_list')).find((t) => t.url === 'https://x.com/home');
    assert.deepEqual(bindings, {
      [ACCOUNT_ID]: { platform: 'twitter', tabId: xTab.id, account_id: ACCOUNT_ID, identity: IDENTITY, display_name: '' },
    });
    assert.equal(lastDiagnostic.code, 'ACCOUNT_DETECTED');
    assert.equal(lastDiagnostic.version, '0.2.25');
    await screenshot('connected');
  });

  test('"Run approved schedule" claims jobs: a draft is taken in, reported and later cleaned up', async () => {
    const claiming = (body) => body.claim_jobs === true;
    helmsman.handOut({ job: DRAFT }, claiming);
    await press('run');
    await statusBecomes(ENABLED);
    assert.equal(await textOf('run'), 'Pause new jobs');

    await until('the draft\'s report', async () => helmsman.asked(`jobs/${encodeURIComponent(DRAFT.id)}/result`).length > 0,
      WINDOW_LIMIT);
    assert.deepEqual(helmsman.asked(`jobs/${encodeURIComponent(DRAFT.id)}/result`).map((c) => c.body),
      [{ status: 'ready_for_review' }]);
    const state = await stored();
    assert.equal(state.scheduleEnabled, true);
    assert.deepEqual(state.inbox.map(({ received_at: _, ...draft }) => draft), [DRAFT]);
    assert.equal(typeof state.inbox[0].received_at, 'number');
    assert.deepEqual(state.workerStatus.status, 'connected');
    assert.deepEqual(state.workerStatus.message, 'Checking approved schedule');
    await screenshot('running');

    // The service takes the draft back on the next heartbeat.
    const cleanup = { id: 'cleanup-1', inbox_ids: [DRAFT.id], publication_ids: [] };
    helmsman.handOut({ cleanup: [cleanup] }, claiming);
    await until('the cleanup\'s acknowledgement',
      async () => helmsman.asked(`cleanups/${encodeURIComponent(cleanup.id)}/ack`).length > 0, 90000);
    assert.deepEqual((await stored()).inbox, []);
    // Every device call carried the pairing token.
    const device = helmsman.calls.filter((c) => c.path.startsWith('/api/vantorell/device/'));
    assert.deepEqual(device.filter((c) => c.headers.authorization !== `Bearer ${TOKEN}`), []);
  });

  test('after a restart the hidden console resumes claiming with the stored pairing', async () => {
    await quit();
    const polled = helmsman.asked('poll').length;
    await start();
    const [main] = await handles(session);
    const visible = async (label) =>
      (await invokeThroughPage(session, 'plugin:window|is_visible', { label })).resolved;
    await until('the hidden console', async () => (await visible('social-console')) === false);
    await until('a poll after the restart', async () => helmsman.asked('poll').length > polled, 60000);
    const resumed = helmsman.asked('poll')[polled];
    assert.equal(resumed.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(resumed.body.claim_jobs, true);
    await focusView(session, CONSOLE);
    await until('the paired view', async () => (await textOf('pair-state')) === 'Paired with Helmsman');
    assert.equal(await textOf('run'), 'Pause new jobs');
    assert.deepEqual(await listed('accounts'), [`twitter: ${IDENTITY} (${IDENTITY})`]);
    await switchTo(session, main);
    await quit();
  });
});

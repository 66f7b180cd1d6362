// The ecosystem in the real application: the portal sign-in window against a
// fake portal reached under its real host name, the account and wallet,
// disconnecting, the run history across a restart, service windows and quit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { windowLines } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIGN_IN_TITLE = 'Sign in to your Quorlenix account';
const SERVICE_TITLE = 'Quorlenix Ecosystem';

// How many top-level windows of the display carry this title.
function windowsTitled(title) {
  return windowLines(title).length;
}

// The account events reaching the main window, from now on.
const RECORD_ACCOUNT_EVENTS = `const done = arguments[0];
  window.__accountEvents = [];
  window.__BUILDLOFT__.listen('ecosystem-account-changed', (e) => { window.__accountEvents.push(e.payload); })
    .then(() => done(), (e) => done(String(e)));`;
const accountEvents = (session) => session.execute('return window.__accountEvents;');
const pageText = (session) => session.execute('return document.body.innerText;');
// Clicks the page's button with this text; false when there is none.
const clickButton = (session, text) => session.execute(`
  const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
  if (b) b.click();
  return Boolean(b);`, [text]);

const readText = (file) => {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
};
// The start time of a live (not zombie) process; null when there is none.
function startTime(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return stat && fields[0] !== 'Z' ? fields[19] : null;
}

const WALLET = { balance: { balance: 987, purchasedBalance: 900, subscriptionBalance: 87 } };

describe('the ecosystem in the application', () => {
  let user;
  let fakes;
  let servicesFile;
  let app;
  let driver;
  let session;
  let eventsBefore;

  const start = async () => {
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
    assert.equal(await session.executeAsync(RECORD_ACCOUNT_EVENTS), null);
  };
  const stop = async () => {
    await app?.dispose();
    await driver?.stop();
    app = driver = session = undefined;
  };

  before(async () => {
    user = makeUser('ecosystem');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [],
      portal: {
        authorize: ['redirect', 'wrong-state', 'launch-script'],
        identity: { sub: 'u7', email: 'ada@example.com', name: 'Ada', subscription_plan: 'pro' },
        wallet: WALLET,
      },
    });
    servicesFile = writeTestServices(work, fakes.services);
    await start();
  });

  after(async () => {
    await stop();
    await fakes?.stop();
    user?.cleanup();
  });

  const call = (command, args = {}) => invokeThroughPage(session, command, args);

  test('signing in through the portal window fills the account and wallet', async () => {
    assert.deepEqual(await call('ecosystem_account'), { resolved: { authenticated: false } });
    await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await until('the sign-in button', () => clickButton(session, 'Sign in to Quorlenix'), 15000);
    // The window shows the portal, whose answer sends it to the callback;
    // the code is exchanged and the window closes.
    await until('the account event', async () => (await accountEvents(session)).length > 0, 30000);
    assert.deepEqual(await accountEvents(session), [{ error: null }]);
    await until('the sign-in window to close', () => windowsTitled(SIGN_IN_TITLE) === 0, 15000);
    assert.deepEqual(await call('ecosystem_account'), {
      resolved: { authenticated: true, email: 'ada@example.com', name: 'Ada', plan: 'pro', userId: 'u7' },
    });
    assert.deepEqual(await call('ecosystem_wallet'), { resolved: WALLET });
    // The page shows the account, and the wallet once refreshed.
    await until('the e-mail on the page', () => pageText(session).then((t) => t.includes('ada@example.com')), 15000);
    assert.ok(await clickButton(session, 'Refresh wallet'));
    await until('the credits on the page', async () =>
      (await session.execute(`return [...document.querySelectorAll('.metric-value')].map((e) => e.textContent).join(' ');`))
        .includes('987'), 15000);
  });

  test('disconnecting forgets the session', async () => {
    assert.deepEqual(await call('ecosystem_disconnect'), { resolved: null });
    assert.deepEqual(await call('ecosystem_account'), { resolved: { authenticated: false } });
  });

  test('a callback with another state leaves the window open and sends nothing', async () => {
    eventsBefore = (await accountEvents(session)).length;
    assert.deepEqual(await call('ecosystem_sign_in'), { resolved: null });
    await until('the sign-in window', () => windowsTitled(SIGN_IN_TITLE) === 1, 30000);
    // The portal has been asked twice, and sent the window to the callback
    // with a state of its own making.
    const authorized = async () =>
      (await fakes.journal()).filter((r) => r.path === '/api/browser-sso/authorize').length;
    await until('the second authorize request', async () => (await authorized()) === 2, 30000);
    // A token request would follow the callback at once; the account event with it.
    const exchanges = async () => (await fakes.journal()).filter((r) => r.path === '/api/browser-sso/token').length;
    assert.equal(await exchanges(), 1);
    // A second sign-in only brings the same window forward.
    assert.deepEqual(await call('ecosystem_sign_in'), { resolved: null });
    assert.equal(await exchanges(), 1);
    assert.equal(windowsTitled(SIGN_IN_TITLE), 1);
    assert.equal((await accountEvents(session)).length, eventsBefore);
    assert.deepEqual(await call('ecosystem_account'), { resolved: { authenticated: false } });
    // Later still, the refused callback has sent nothing and left its window.
    assert.equal((await accountEvents(session)).length, eventsBefore);
    assert.equal(windowsTitled(SIGN_IN_TITLE), 1);
  });

  test('disconnecting closes the open sign-in window; a portal page sent to the launch address signs in', async () => {
    assert.deepEqual(await call('ecosystem_disconnect'), { resolved: null });
    await until('the sign-in window to close', () => windowsTitled(SIGN_IN_TITLE) === 0, 15000);
    const events = (await accountEvents(session)).length;
    assert.deepEqual(await call('ecosystem_sign_in'), { resolved: null });
    await until('the account event', async () => (await accountEvents(session)).length > events, 30000);
    assert.deepEqual((await accountEvents(session)).slice(events), [{ error: null }]);
    await until('the sign-in window to close', () => windowsTitled(SIGN_IN_TITLE) === 0, 15000);
    assert.equal((await call('ecosystem_account')).resolved?.email, 'ada@example.com');
  });

  test('a service window opened twice is one window', async () => {
    const already = windowsTitled(SERVICE_TITLE);
    assert.deepEqual(await call('ecosystem_open', { product: 'portal' }), { resolved: null });
    assert.deepEqual(await call('ecosystem_open', { product: 'portal' }), { resolved: null });
    await until('the service window', () => windowsTitled(SERVICE_TITLE) === already + 1, 30000);
    assert.equal(windowsTitled(SERVICE_TITLE), already + 1);
  });

  test('a recorded run shows in activity, and after a restart as interrupted', async () => {
    const run = { id: '6f1c2a4e-9b3d-4c57-8e21-0a9d4b7c3f12', title: 'Build', workspace: 'w1', status: 'running', summary: 'Building', updatedAt: 1000 };
    assert.deepEqual(await call('record_local_run', { run }), { resolved: null });
    const shown = (await call('ecosystem_activity')).resolved?.runs ?? [];
    assert.equal(shown.find((r) => r.id === run.id)?.status, 'running', JSON.stringify(shown));

    await stop();
    await start();
    const after = (await call('ecosystem_activity')).resolved?.runs ?? [];
    assert.equal(after.find((r) => r.id === run.id)?.status, 'interrupted', JSON.stringify(after));
  });

  test('ecosystem_quit ends the application with 0 and its terminals with it', async () => {
    // An interactive shell in a terminal session tells its process id; it
    // ignores the hangup of its terminal, so only a kill ends it.
    const pidFile = path.join(user.env.HOME, 'shell.pid');
    const spawned = await call('pty_spawn', { options: { shell: '/bin/sh', cwd: user.env.HOME, cols: 80, rows: 24 } });
    assert.equal(typeof spawned.resolved, 'string', JSON.stringify(spawned));
    await until('the shell to tell its pid', async () => {
      await call('pty_write', { payload: { id: spawned.resolved, data: `trap '' HUP TERM; echo $$ > ${pidFile}\n` } });
      return (await until('the pid file', () => /^\d+\n$/.test(readText(pidFile)), 3000).catch(() => false));
    });
    const pid = Number(readText(pidFile));
    const started = startTime(pid);
    assert.ok(started, `process ${pid} is not running`);

    await session.execute(`window.__BUILDLOFT__.invoke('ecosystem_quit');`);
    const exit = await exitOf(app, 15000);
    assert.deepEqual({ code: exit?.code, signal: exit?.signal }, { code: 0, signal: null });
    // Gone, a zombie left for its new parent, or the pid taken by another process.
    await until(`shell ${pid} to end`, () => startTime(pid) !== started, 15000);
  });
});

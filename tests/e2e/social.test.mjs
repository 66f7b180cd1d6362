// The social console in the real application: opened from the main page,
// hidden (not gone) when closed, its storage and device API requests, the
// close policy while publishing is on, the hidden console after a restart,
// and the text shown when the publication browser is missing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, invokeThroughPage, launchAttached, makeUser, repoRoot } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { CONSOLE, chromiumProcesses, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const DEVICE_API = 'https://helmsman.quorlenix.io/api/vantorell/device/';
const START = 'Open Helmsman, sign in and pair this app. Then connect each social account.';
const NEEDS_CHROMIUM =
  'Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.';

const CONSOLE_TITLE = 'Quorlenix Buildloft · Campaign worker';
const MAIN_TITLE = 'Quorlenix Buildloft';
const closer = path.join(repoRoot, 'build/tests/x-close-window');
// The close button's request to the window with this title.
const closeWindowTitled = (title) => execFileSync(closer, [title]);

const textOf = (session, id) => session.execute('return document.getElementById(arguments[0])?.textContent ?? null;', [id]);

describe('the social console in the application', () => {
  let user;
  let fakes;
  let work;
  let servicesFile;
  let app;
  let driver;
  let session;
  let main;

  const start = async (file = servicesFile) => {
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', file] }));
    await session.setScriptTimeout(30000);
    main = (await handles(session))[0];
  };
  const stop = async () => {
    await app?.dispose();
    await driver?.stop();
    app = driver = session = undefined;
  };
  const call = (command, args = {}) => invokeThroughPage(session, command, args);
  const host = (action, data = {}) => call('social_host', { action, data });
  const visible = async (label) => (await call('plugin:window|is_visible', { label })).resolved;

  before(async () => {
    user = makeUser('social');
    work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [{ host: 'helmsman.quorlenix.io', path: '/api/vantorell/device/jobs', json: { jobs: [] } }],
    });
    servicesFile = writeTestServices(work, fakes.services);
    await start();
  });

  after(async () => {
    await stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('the console opens from the main page and shows the product', async () => {
    assert.deepEqual(await host('info'), {
      rejected: 'Only the packaged social console can use the local publisher.',
    });
    assert.deepEqual(await call('open_social_console'), { resolved: null });
    assert.equal(await visible('social-console'), true);
    await focusView(session, CONSOLE);
    await until('the product line', async () => (await textOf(session, 'product')) === 'Quorlenix Buildloft 2.2.2');
    // The worker's first poll runs before the start text.
    await until('the start text', async () => (await textOf(session, 'status')) === START);
    assert.equal(await session.title(), 'Social automation');
  });

  test('storage and the device API work from the console', async () => {
    assert.deepEqual(await host('storage_set', {
      scheduleEnabled: true, pairing: { device_id: 'dev-1', token: 'pair-token' },
    }), { resolved: null });
    assert.deepEqual(await host('storage_get'), {
      resolved: { pairing: { device_id: 'dev-1' }, scheduleEnabled: true },
    });
    const stored = fs.readFileSync(
      path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/social-automation/device-state.json'), 'utf8');
    assert.equal(stored, '{"pairing":{"device_id":"dev-1"},"scheduleEnabled":true}');
    // The body reaches the page as bytes.
    const answer = await session.executeAsync(`const [url, done] = arguments;
      window.__BUILDLOFT__.invoke('social_host', { action: 'http', data: { url } }).then(
        (a) => done({ status: a.status, bytes: a.body instanceof Uint8Array, text: new TextDecoder().decode(a.body) }),
        (e) => done({ rejected: String(e) }));`, [`${DEVICE_API}jobs`]);
    assert.deepEqual(answer, { status: 200, bytes: true, text: '{"jobs":[]}' });
    assert.deepEqual(await host('http', { url: `${DEVICE_API}jobs?all=1` }), { rejected: 'Invalid device request path.' });
    // The worker's own polls may be there too; the refused path never is.
    const paths = (await fakes.journal()).map((r) => r.path);
    assert.ok(paths.includes('/api/vantorell/device/jobs'), paths.join(' '));
    assert.ok(paths.every((p) => !p.includes('all=1')), paths.join(' '));
  });

  test('closing the console hides it; it keeps running', async () => {
    await switchTo(session, main);
    closeWindowTitled(CONSOLE_TITLE);
    await until('the console to hide', async () => (await visible('social-console')) === false);
    const activity = await call('ecosystem_activity');
    if (activity.resolved) assert.equal(activity.resolved.social.running, true);
    assert.deepEqual(await call('open_social_console'), { resolved: null });
    assert.equal(await visible('social-console'), true);
  });

  test('closing main while publishing is on hides it', async () => {
    closeWindowTitled(MAIN_TITLE);
    await until('main to hide', async () => (await visible('main')) === false);
    assert.ok(app.running(), app.output());
    assert.equal(await visible('social-console'), true);
  });

  test('after a restart the console comes back hidden; quitting leaves no browser', async () => {
    // The orderly exit of the tray's quit item.
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    assert.deepEqual(chromiumProcesses(user), []);
    await stop();
    await start();
    await until('the hidden console', async () => (await visible('social-console')) === false);
    assert.equal(await visible('main'), true);
    await focusView(session, CONSOLE);
    await until('the product line', async () => (await textOf(session, 'product')) === 'Quorlenix Buildloft 2.2.2');
    // Besides the worker's status, the stored state is as it was left.
    const { pairing, scheduleEnabled } = (await host('storage_get')).resolved;
    assert.deepEqual({ pairing, scheduleEnabled }, { pairing: { device_id: 'dev-1' }, scheduleEnabled: true });
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    assert.deepEqual(chromiumProcesses(user), []);
    await stop();
  });

  test('without the browser binary the console says why', async () => {
    fs.mkdirSync(path.join(work, 'no-chromium'), { recursive: true });
    const file = writeTestServices(path.join(work, 'no-chromium'), fakes.services, {
      chromium: path.join(work, 'no-such-chromium'),
    });
    await start(file);
    await switchTo(session, main);
    assert.deepEqual(await call('open_social_console'), { resolved: null });
    await focusView(session, CONSOLE);
    await until('the reason', async () => (await textOf(session, 'status')) === NEEDS_CHROMIUM);
    assert.deepEqual(await host('tabs_create', { url: 'https://www.instagram.com/' }), { rejected: NEEDS_CHROMIUM });
    assert.equal((await host('info')).resolved.supported, false);
  });
});

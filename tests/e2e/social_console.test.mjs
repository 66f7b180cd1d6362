// The social console page in the real application: the action cases the
// page tests' fake answers, answered by the real backend; the page's start,
// its view of a stored pairing, accounts and publications, a failed button,
// and the page without Chromium, each kept as screenshots at two sizes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { CONSOLE, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';
import { HOST_CASES } from '../../ui/tests/social/hostCases.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const START = 'Open Helmsman, sign in and pair this app. Then connect each social account.';
const NEEDS_CHROMIUM =
  'Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.';
const OPEN_HELMSMAN_FIRST = 'Open Helmsman here and sign in on Social connections first.';
const EXPIRED = 'Pairing expired or disconnected. Open Helmsman to pair again.';
const TOO_LARGE = 'This job is too large to keep on this computer. Nothing was opened or published.';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
const SIZES = [
  { name: 'default', width: 760, height: 860 },
  { name: 'minimum', width: 560, height: 480 },
];
// The dropdowns' own colour (#182943), not the toolkit theme's.
const CONTROL = [0x18, 0x29, 0x43];

const STORED = {
  pairing: { device_id: 'device-e2e' },
  bindings: {
    a1: { platform: 'instagram', tabId: 1, account_id: 'a1', identity: '@studio.quorlenix', display_name: 'Quorlenix Studio' },
    a2: { platform: 'twitter', tabId: 2, account_id: 'a2', identity: '@quorlenix', display_name: '' },
  },
  activePublication: { phase: 'composer', tabId: 1, job: { id: 'j0', payload: { platform: 'instagram' } } },
  publicationHistory: [
    { id: 'j1', status: 'published', payload: { platform: 'instagram' }, post_url: 'https://www.instagram.com/p/Cabc123/' },
    { id: 'j2', status: 'needs_attention', payload: { platform: 'tiktok' }, post_url: 'http://tiktok.com/@q/video/1', message: TOO_LARGE },
    { id: 'j3', status: 'published', payload: {} },
  ],
};

describe('the social console page in the application', () => {
  let user;
  let fakes;
  let work;
  let app;
  let driver;
  let session;
  const shots = [];

  const start = async (file) => {
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', file] }));
    await session.setScriptTimeout(30000);
    assert.deepEqual(await invokeThroughPage(session, 'open_social_console'), { resolved: null });
    await focusView(session, CONSOLE);
  };
  const stop = async () => {
    await app?.dispose();
    await driver?.stop();
    app = driver = session = undefined;
  };
  const host = (action, data = {}) => invokeThroughPage(session, 'social_host', { action, data });
  const textOf = (id) => session.execute('return document.getElementById(arguments[0])?.textContent ?? null;', [id]);
  const press = (id) => session.execute('document.getElementById(arguments[0]).click();', [id]);
  const statusLine = () =>
    session.execute('const s = document.getElementById("status"); return { text: s.textContent, role: s.getAttribute("role") };');

  // Each size: nothing wider than the window, the status line in view at
  // the top and the end of the page, the dropdowns in their colour, then a
  // screenshot.
  async function screenshots(state) {
    for (const size of SIZES) {
      await session.cmd('POST', '/window/rect', { width: size.width, height: size.height });
      await session.executeAsync(FRAME);
      const wide = await session.execute('return [document.documentElement.scrollWidth, innerWidth];');
      assert.ok(wide[0] <= wide[1], `${state} at ${size.name}: the page is ${wide[0]} px wide in a ${wide[1]} px window`);
      // The top of the page, then its end with the status line.
      for (const part of ['top', 'end']) {
        await session.execute(`scrollTo(0, arguments[0] === 'top' ? 0 : document.documentElement.scrollHeight);`, [part]);
        await session.executeAsync(FRAME);
        const seen = await session.execute(`const r = document.getElementById('status').getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: innerHeight };`);
        assert.ok(seen.top >= 0 && seen.bottom <= seen.height,
          `${state} at ${size.name} (${part}): the status line is at ${seen.top}-${seen.bottom} of ${seen.height} px`);
        const png = await pageScreenshot(session);
        const image = PNG.sync.read(png);
        const { width, height } = image;
        assert.ok(width >= 400 && height >= 400, `screenshot is ${width}x${height}`);
        for (const box of await session.execute(`return ['platform', 'account-window'].map((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          const y = Math.round(r.top + r.height / 2);
          // The point in view and clear of the status line at the foot.
          return { id, x: Math.round(r.left + 4), y, shown: y >= 0 && y < document.getElementById('status').getBoundingClientRect().top };
        });`)) {
          if (!box.shown) continue;
          const at = (box.y * width + box.x) * 4;
          const pixel = [...image.data.subarray(at, at + 3)];
          assert.ok(pixel.every((v, i) => Math.abs(v - CONTROL[i]) <= 6),
            `${state} at ${size.name}: the ${box.id} dropdown is painted ${JSON.stringify(pixel)}`);
        }
        fs.mkdirSync(artifactsDir, { recursive: true });
        const out = path.join(artifactsDir, `social-console-${state}-${size.name}-${part}.png`);
        fs.writeFileSync(out, png);
        shots.push(out);
      }
    }
  }

  before(async () => {
    user = makeUser('social-console');
    work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [{ host: 'helmsman.quorlenix.io', path: '/api/vantorell/device/jobs', json: { jobs: [] } }],
    });
    await start(writeTestServices(work, fakes.services));
  });

  after(async () => {
    await stop();
    await fakes?.stop();
    user?.cleanup();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
  });

  test('the backend answers the page tests\' action cases as their fake does', async () => {
    const differ = [];
    for (const [name, action, data, expected] of HOST_CASES) {
      const outcome = await host(action, data);
      try {
        assert.deepEqual(outcome, expected);
      } catch {
        differ.push(`${name}: ${action} ${JSON.stringify(data)} answered ${JSON.stringify(outcome)}, the fake ${JSON.stringify(expected)}`);
      }
    }
    assert.deepEqual(differ, []);
  });

  test('a call longer than the bridge\'s message limit reaches the backend past the page\'s own fetch', async () => {
    // Over 2^20 units: the bridge posts it, while the console has replaced window.fetch.
    const bytes = Buffer.alloc(900 * 1024, 7);
    bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const filename = `Quorlenix Social/Temporary Uploads/${crypto.randomUUID()}.png`;
    const saved = await host('download', {
      url: `data:image/png;base64,${bytes.toString('base64')}`, filename, saveAs: false, conflictAction: 'uniquify',
    });
    assert.equal(typeof saved.resolved, 'number', JSON.stringify(saved).slice(0, 300));
    assert.deepEqual(await host('download_remove', { id: saved.resolved }), { resolved: null });
  });

  test('the console window does not shrink below its minimum', async () => {
    await session.cmd('POST', '/window/rect', { width: 200, height: 150 });
    await session.executeAsync(FRAME);
    const [width, height] = await session.execute('return [innerWidth, innerHeight];');
    assert.ok(width >= SIZES[1].width && height >= SIZES[1].height, `the page is ${width}x${height}`);
  });

  test('the console\'s scripts cannot read the clipboard, the main window\'s terminals can', async () => {
    execFileSync('xclip', ['-i', '-selection', 'clipboard'], { input: 'CLIPBOARD-TEXT', timeout: 5000, stdio: ['pipe', 'ignore', 'ignore'] });
    // A script's paste into a field of its own page, with no user action.
    const paste = `const field = document.createElement('textarea');
      document.body.append(field);
      field.focus();
      const done = document.execCommand('paste');
      const got = [done, field.value];
      field.remove();
      return got;`;
    assert.deepEqual(await session.execute(paste), [false, '']);
    const consoleView = await focusView(session, CONSOLE);
    const main = (await handles(session)).find((handle) => handle !== consoleView);
    await switchTo(session, main);
    try {
      assert.deepEqual(await session.execute(paste), [true, 'CLIPBOARD-TEXT']);
    } finally {
      await focusView(session, CONSOLE);
    }
  });

  test('unpaired: the page says what to do first and run is disabled', async () => {
    await until('the start text', async () => (await textOf('status')) === START);
    assert.equal(await textOf('product'), 'Quorlenix Buildloft 2.2.2');
    assert.equal(await textOf('pair-state'), 'Not paired');
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), true);
    await screenshots('unpaired');
  });

  test('a failed button shows its text as an alert', async () => {
    await press('pair');
    await until('the alert', async () => (await statusLine()).role === 'alert');
    assert.deepEqual(await statusLine(), { text: OPEN_HELMSMAN_FIRST, role: 'alert' });
    await screenshots('error');
  });

  test('paired: the accounts, the running publication and the history with its receipt link', async () => {
    assert.deepEqual(await host('storage_set', STORED), { resolved: null });
    await press('refresh');
    await until('the paired view', async () => (await textOf('pair-state')) === 'Paired with Helmsman');
    const lists = await session.execute(`return ['accounts', 'jobs'].map((id) =>
      [...document.getElementById(id).querySelectorAll('li')].map((li) => li.textContent));`);
    assert.deepEqual(lists, [
      ['instagram: Quorlenix Studio (@studio.quorlenix)', 'twitter: @quorlenix (@quorlenix)'],
      ['instagram · composer', 'instagram · published View receipt', `tiktok · needs_attention: ${TOO_LARGE}`, 'Publication · published'],
    ]);
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), false);
    assert.equal(await textOf('run'), 'Run approved schedule');
    await until('the refresh to finish', async () => (await statusLine()).text === 'Done.');
    await screenshots('paired');
  });

  test('the worker\'s state stored after the last message takes the status line: a poll\'s 401 beside "Not paired"', async () => {
    assert.deepEqual(await host('storage_remove', ['pairing', 'bindings']), { resolved: null });
    const workerStatus = { at: Date.now(), status: 'needs_attention', message: EXPIRED };
    assert.deepEqual(await host('storage_set', { scheduleEnabled: false, workerStatus }), { resolved: null });
    // The 3-second refresh reads it.
    await until('the worker\'s state', async () => (await statusLine()).text === EXPIRED, 20000);
    assert.deepEqual(await statusLine(), { text: EXPIRED, role: 'alert' });
    assert.equal(await textOf('pair-state'), 'Not paired');
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), true);
    await screenshots('worker-expired');
    assert.deepEqual(await host('storage_set', STORED), { resolved: null });
  });

  test('without Chromium the page says why and run stays disabled', async () => {
    await stop();
    const dir = path.join(work, 'no-chromium');
    fs.mkdirSync(dir, { recursive: true });
    await start(writeTestServices(dir, fakes.services, { chromium: path.join(work, 'no-such-chromium') }));
    await until('the reason', async () => (await textOf('status')) === NEEDS_CHROMIUM);
    assert.equal(await textOf('pair-state'), 'Paired with Helmsman');
    assert.equal(await session.execute('return document.getElementById("run").disabled;'), true);
    await screenshots('unsupported');
  });
});

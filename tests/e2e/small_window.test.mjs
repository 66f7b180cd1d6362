// The main window at its smallest size (960 x 600) signed out: the composer's
// Send button and status line and the rail's version line stay in view, the
// banner and the account page name the missing tool, and a failed update
// check (no release service to reach) is no green box; each screen at the
// three sizes, kept as screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, binary, launchAttached, makeUser, saveFullStackWorkspace } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { screenshotTo } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIZES = [[1400, 900], [1280, 800], [960, 600]];
const INSTALL_FROM_PAGE = 'Install the Quorlenix CLI from https://releases.quorlenix.io/#product-cli, then check again in Updates.';

// How much of each element lies outside the window or is cut by a scrolling
// or clipping ancestor, in pixels (0: wholly in view).
const CUT = `
return arguments[0].map((selector) => {
  const e = document.querySelector(selector);
  if (!e) return [selector, 'missing'];
  const r = e.getBoundingClientRect();
  let top = 0, bottom = innerHeight, left = 0, right = innerWidth;
  for (let p = e.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowY === 'visible' && s.overflowX === 'visible') continue;
    const b = p.getBoundingClientRect();
    top = Math.max(top, b.top); bottom = Math.min(bottom, b.bottom);
    left = Math.max(left, b.left); right = Math.min(right, b.right);
  }
  const cut = Math.max(0, top - r.top) + Math.max(0, r.bottom - bottom) + Math.max(0, left - r.left) + Math.max(0, r.right - right);
  return [selector, Math.round(cut)];
});`;

describe('the main window at its smallest size, signed out', () => {
  let user;
  let app;
  let driver;
  let session;
  let fakes;

  const resize = async (width, height) => {
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width, height });
    await until(`the page at ${width}x${height}`, () => session.execute(
      'return innerWidth === arguments[0] && innerHeight === arguments[1];', [width, height]));
  };
  const nav = (id) => session.execute(`document.querySelector('[data-testid="nav-${id}"]').click();`);

  before(async () => {
    user = makeUser('small-window');
    saveFullStackWorkspace(user, { theme: 'quorlenix-dark', comfortPromptEnabled: true, showReportPanel: true });
    // A release key, as a release has: its update check runs, and fails with
    // no release service to reach.
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, { routes: [] });
    const file = writeTestServices(work, fakes.services, { releaseKey: '22'.repeat(32), releaseKeyId: 'small-window-key-00000001' });
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', file] }));
    await session.setScriptTimeout(20000);
    await nav('agents');
    await until('the sign-in banner', () => session.execute(
      `return document.querySelector('[data-testid="sign-in-banner"]')?.textContent.includes('not found') ?? false;`));
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('Send to agent, the status line and the version line stay in view at every size', async () => {
    const watched = [
      '[data-testid="comfort-prompt"] .button.primary',
      '[data-testid="comfort-prompt"] .comfort-prompt-status',
      '[data-testid="sign-in-banner"]',
      '[data-testid="app-version"]',
    ];
    for (const [width, height] of SIZES) {
      await resize(width, height);
      await nav('agents');
      await screenshotTo(session, artifactsDir, `small-window-agents-${width}x${height}.png`);
      const cuts = await session.execute(CUT, [watched]);
      assert.deepEqual(cuts, watched.map((s) => [s, 0]), `at ${width}x${height}`);
      assert.equal(await session.execute(
        `return document.querySelector('[data-testid="sign-in-banner"] strong').textContent;`), 'Command-line tool required');
      await nav('account');
      // This build carries no packaged archive: the account page points to the install page.
      await until('the coding agents line', async () => (await session.execute(
        `const dd = document.querySelector('.facts dd'); dd?.scrollIntoView({ block: 'center' }); return dd?.textContent;`)) === INSTALL_FROM_PAGE);
      await screenshotTo(session, artifactsDir, `small-window-account-${width}x${height}.png`);
    }
  });

  test('a failed update check leaves no all-is-well outline', async () => {
    await resize(1280, 800);
    await nav('account');
    await session.execute(`[...document.querySelectorAll('.views button')]
      .find((b) => b.textContent.trim().startsWith('Check app & runtime updates')).click();`);
    const check = await until('the check button', () => session.execute(`return [...document.querySelectorAll('dialog.settings-dialog button')]
      .find((b) => b.textContent === 'Check for updates' && !b.disabled) ?? null;`));
    await session.execute('arguments[0].click();', [check]);
    const box = () => session.execute(`const line = document.querySelector('[data-testid="app-update-line"]');
      return line && [line.textContent, line.parentElement.className];`);
    await until('the failed check', async () => (await box())?.[0] === 'Update check failed.', 60000);
    assert.deepEqual(await box(), ['Update check failed.', 'settings-status warn']);
    for (const [width, height] of SIZES) {
      await resize(width, height);
      await screenshotTo(session, artifactsDir, `small-window-update-failed-${width}x${height}.png`);
    }
  });
});

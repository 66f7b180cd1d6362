// Closing the real main window (a window manager's close request) while a
// terminal pane runs a program asks first; Cancel keeps the application and
// the program, Close ends both; with every shell idle it closes at once. The
// Settings page's Quit asks the same question.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, launchAttached, makeUser, repoRoot, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { commandLine, treeOf } from './lib/processes.mjs';
import { settledTerminals } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { xScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const MAIN_TITLE = 'Quorlenix Buildloft';
const QUESTION_TITLE = 'Close Buildloft?';
const closer = path.join(repoRoot, 'build/tests/x-close-window');
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
// The shown windows titled exactly `title`.
const windowsTitled = (title) => {
  try {
    return xdotool('search', '--onlyvisible', '--name', `^${title.replace(/[?.]/g, '\\$&')}$`).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};
const closeMain = () => execFileSync(closer, [MAIN_TITLE]);
// Answers the question with a key of its box: Return takes its default
// button (Cancel), Alt+L its Close button.
const answer = (key) => {
  const [box] = windowsTitled(QUESTION_TITLE);
  xdotool('windowfocus', '--sync', box);
  xdotool('key', '--clearmodifiers', key);
};

describe('the question before closing with programs running in terminals', () => {
  let user;
  let app;
  let driver;
  let session;

  const start = async () => {
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1280, height: 760 });
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await settledTerminals(session, 2);
  };
  const stop = async () => {
    await app?.dispose();
    await driver?.stop().catch(() => {});
    app = driver = session = undefined;
  };
  // The `sleep 300` processes below the application.
  const sleeps = () => treeOf(app.pid).filter((pid) => {
    const words = commandLine(pid);
    return path.basename(words[0] ?? '') === 'sleep' && words[1] === '300';
  });

  before(async () => {
    user = makeUser('close-question');
    saveShellWorkspace(user, { name: 'Closing', panes: [['p1', 'shell'], ['p2', 'shell']], settings: { showReportPanel: false } });
    await start();
  });

  after(async () => {
    await stop();
    user?.cleanup();
  });

  test('a running sleep makes the close ask; Cancel keeps the application and the sleep', async () => {
    await typeIntoPane(session, 'p1', 'sleep 300');
    const [sleep] = await until('the sleep below the application', () => { const s = sleeps(); return s.length === 1 && s; });
    closeMain();
    await until('the question', () => windowsTitled(QUESTION_TITLE).length === 1);
    xScreenshot('close-question');
    assert.ok(app.running(), 'the application ended before the question was answered');
    answer('Return');
    await until('the question answered', () => windowsTitled(QUESTION_TITLE).length === 0);
    // Still there and answering, with the sleep running and the window shown.
    assert.ok(app.running());
    assert.deepEqual(sleeps(), [sleep]);
    assert.equal(await session.execute('return document.visibilityState'), 'visible');
    assert.equal(windowsTitled(MAIN_TITLE).length, 1);
  });

  test("the Settings page's Quit asks the same question, not the web engine's box", async () => {
    const [sleep] = sleeps();
    await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await until('the Quit button', () => session.execute(
      `return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Quit Buildloft');`));
    await session.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Quit Buildloft').click();`);
    await until('the question', () => windowsTitled(QUESTION_TITLE).length === 1);
    // No box of the web engine's own stands open.
    const alert = await session.cmd('GET', '/alert/text').then(() => 'open', () => 'none');
    assert.equal(alert, 'none');
    for (const [width, height] of [[1400, 900], [960, 600]]) {
      await session.cmd('POST', '/window/rect', { x: 0, y: 0, width, height });
      await until('the question still shown', () => windowsTitled(QUESTION_TITLE).length === 1);
      xScreenshot(`settings-quit-question-${width}`);
    }
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1280, height: 760 });
    answer('Return');
    await until('the question answered', () => windowsTitled(QUESTION_TITLE).length === 0);
    assert.ok(app.running());
    assert.deepEqual(sleeps(), [sleep]);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  test('Close ends the application and the sleep with it', async () => {
    const [sleep] = sleeps();
    closeMain();
    await until('the question again', () => windowsTitled(QUESTION_TITLE).length === 1);
    answer('alt+l');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    await until('the sleep gone', () => !fs.existsSync(`/proc/${sleep}`) || /^\S+ \S+ Z/.test(fs.readFileSync(`/proc/${sleep}/stat`, 'utf8').replace(/\(.*\)/, 'x')));
    await stop();
  });

  test('with every shell idle, the close asks nothing and ends the application', async () => {
    await start();
    await typeIntoPane(session, 'p1', 'echo idle-$((6 * 7))');
    closeMain();
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    assert.deepEqual(windowsTitled(QUESTION_TITLE), []);
    await stop();
  });
});

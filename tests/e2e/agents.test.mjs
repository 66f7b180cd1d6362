// A saved workspace in the real application: its panes start real shells,
// typed lines reach them, the window's size reaches the terminals, and
// deleting the workspace ends them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchAttached, makeUser, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { sleep, until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

describe('workspace panes in the real application', () => {
  let user;
  let driver;
  let app;
  let session;
  let project;
  let configFolder;

  before(async () => {
    user = makeUser('agents');
    // Without the tools panel, whose room would keep both panes at their minimum width.
    ({ project, configFolder } = saveShellWorkspace(user, {
      name: 'Panes', panes: [['p1', 'shell'], ['p2', 'dev']], settings: { showReportPanel: false },
    }));
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  const typeInto = (paneId, line) => typeIntoPane(session, paneId, line);
  const fileText = (name) => {
    try { return fs.readFileSync(path.join(project, name), 'utf8'); } catch { return null; }
  };

  test('starts one terminal per pane in the project folder', async () => {
    await until('two terminals', async () =>
      (await session.execute(`return document.querySelectorAll('[data-testid="pane-grid"] .xterm').length`)) === 2);
  });

  test('a line typed into a pane runs in its shell', async () => {
    await until('the shell to take input', async () => {
      await typeInto('p1', 'echo typed-$((6 * 7)) > typed.txt');
      return (await until('typed.txt', () => fileText('typed.txt'), 3000).catch(() => null));
    });
    assert.equal(fileText('typed.txt'), 'typed-42\n');
  });

  test('the window size reaches the terminal', async () => {
    await typeInto('p2', 'stty size > before.txt');
    const before = await until('before.txt', () => fileText('before.txt'));
    await session.cmd('POST', '/window/rect', { width: 900, height: 640 });
    await sleep(1500);
    await typeInto('p2', 'stty size > after.txt');
    const afterSize = await until('after.txt', () => fileText('after.txt'));
    const cols = (text) => Number(text.trim().split(/\s+/)[1]);
    assert.ok(cols(afterSize) >= 30, `columns ${afterSize}`);
    assert.notEqual(cols(afterSize), cols(before), `columns stayed ${before.trim()} after the resize`);
  });

  test('keeps a screenshot of the agents view', async () => {
    await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const png = await pageScreenshot(session);
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, 'agents-view.png'), png);
  });

  test('deleting the workspace ends its terminals and empties the file', async () => {
    await session.execute(`window.confirm = () => true;
      document.querySelector('[aria-label="Delete workspace Panes"]').click();`);
    await until('the terminals to go', async () =>
      (await session.execute(`return document.querySelectorAll('.xterm').length`)) === 0);
    await until('workspaces.json to be empty', () =>
      fs.readFileSync(path.join(configFolder, 'workspaces.json'), 'utf8').trim() === '[]');
    // No shell of the workspace runs on: none has its working folder there.
    const inProject = () => fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
      try { return fs.readlinkSync(`/proc/${pid}/cwd`) === project; } catch { return false; }
    });
    await until('the shells to end', () => inProject().length === 0);
  });
});

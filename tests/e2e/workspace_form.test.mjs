// The new-workspace form of the real application, used the way a user does:
// a bad root is refused, a good one becomes an active workspace whose shells
// run in the project folder, and deleting it leaves the folder alone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clearField, ELEMENT, launchAttached, makeUser, typeIntoPane } from './lib/app.mjs';
import { until } from './lib/util.mjs';

const BAD_ROOT =
  'Browse to your game/project folder (must exist and contain your code — not the Buildloft install folder).';
const NAME = 'Form Game';

describe('the new-workspace form in the real application', () => {
  let user;
  let driver;
  let app;
  let session;
  let project;
  let workspacesFile;

  const one = async (css) => {
    const found = await session.findElements(css);
    assert.equal(found.length, 1, `expected one ${css}, found ${found.length}`);
    return found[0][ELEMENT];
  };
  const click = async (css) => session.cmd('POST', `/element/${await one(css)}/click`, {});
  const type = async (css, text) => {
    const id = await one(css);
    await clearField(session, id);
    await session.cmd('POST', `/element/${id}/value`, { text });
  };
  const clickButton = async (label) => {
    const found = await session.cmd('POST', '/elements',
      { using: 'xpath', value: `//aside//button[normalize-space()="${label}"]` });
    assert.equal(found.length, 1, `expected one button "${label}", found ${found.length}`);
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/click`, {});
  };
  const sidebarText = () => session.execute(`return document.querySelector('.workspace-sidebar')?.textContent ?? ''`);
  const errorLine = () => session.execute(`return document.querySelector('.workspace-sidebar .ws-error')?.textContent ?? null`);
  const saved = () => {
    try { return JSON.parse(fs.readFileSync(workspacesFile, 'utf8')); } catch { return null; }
  };
  const openAgents = async () => {
    await until('the agents button', async () => (await session.findElements('[data-testid="nav-agents"]')).length === 1);
    await click('[data-testid="nav-agents"]');
    await until('the workspace sidebar', async () => (await sidebarText()).includes('New workspace'));
  };

  before(async () => {
    user = makeUser('workspace-form');
    project = path.join(user.env.HOME, 'Projects', 'form-game');
    fs.mkdirSync(project, { recursive: true });
    fs.writeFileSync(path.join(project, 'main.c'), 'int main(void) { return 0; }\n');
    workspacesFile = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft', 'workspaces.json');
    user.env.SHELL = '/bin/sh';
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await openAgents();
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('starts with no workspace', async () => {
    assert.match(await sidebarText(), /No workspaces yet\. Create one below\./);
  });

  test('refuses an empty root and a root that does not exist', async () => {
    for (const root of ['', path.join(user.env.HOME, 'Projects', 'missing')]) {
      // A fresh page, so that the error line of the case before does not count.
      await session.cmd('POST', '/refresh', {});
      await until('the page to reload', async () =>
        (await session.execute('return document.readyState')) === 'complete');
      await openAgents();
      if (root !== '') await type('input[aria-label="Root path"]', root);
      await clickButton('Create workspace');
      assert.equal(await until(`the refusal of "${root}"`, errorLine), BAD_ROOT);
      assert.match(await sidebarText(), /No workspaces yet/);
      const entries = saved();
      assert.ok(entries === null || entries.length === 0, `workspaces.json holds ${JSON.stringify(entries)}`);
    }
  });

  let workspace;

  test('creates the workspace from the form and starts its terminals', async () => {
    await click('select[aria-label="Preset"] option[value="fullStack"]');
    assert.equal(await session.execute(`return document.querySelector('select[aria-label="Preset"]').value`), 'fullStack');
    await until('the preset description', async () => (await sidebarText()).includes('V3 agent, dev server, and git shell'));
    await type('input[aria-label="Name"]', NAME);
    await type('input[aria-label="Root path"]', project);
    await clickButton('Create workspace');

    await until('the active workspace row', () => session.execute(
      `const row = document.querySelector('.ws-row.active[aria-current="true"] .ws-name');
       return row !== null && row.textContent === arguments[0];`, [NAME]));
    await until('the root field to empty', async () =>
      (await session.execute(`return document.querySelector('input[aria-label="Root path"]').value`)) === '');
    assert.equal(await errorLine(), null);

    const entries = saved();
    assert.equal(entries?.length, 1, `workspaces.json holds ${JSON.stringify(entries)}`);
    [workspace] = entries;
    assert.equal(workspace.name, NAME);
    assert.equal(workspace.preset, 'fullStack');
    assert.equal(workspace.rootPath, project);
    assert.deepEqual(workspace.layout.panes.map((p) => p.title), ['V3 Main Agent', 'Dev Server', 'Git / Shell']);
    for (const pane of workspace.layout.panes) assert.equal(pane.cwd, project, `cwd of ${pane.title}`);

    // Without the command-line tool, the main agent's pane says the tool is
    // required and the other two start terminals.
    await until('the terminals of the dev and git panes', () => session.execute(
      `const panes = [...document.querySelectorAll('[data-testid="pane-grid"] [data-testid^="pane-"]')];
       return panes.length === 3 && panes.map((p) => p.querySelectorAll('.xterm').length).join() === '0,1,1';`));
    const main = workspace.layout.panes.find((p) => p.role === 'mainAgent');
    assert.match(await session.execute(
      `return document.querySelector('[data-testid="pane-' + arguments[0] + '"] .terminal-pane-notice')?.textContent`, [main.id]),
    /^This agent runs in the Quorlenix command-line tool, which is not installed: install it in Settings → Updates\./);
  });

  test('a command typed into "Git / Shell" runs in the project folder', async () => {
    const git = workspace.layout.panes.find((p) => p.role === 'git');
    assert.equal(await session.execute(
      `return document.querySelector('[data-testid="pane-' + arguments[0] + '"] .terminal-pane-title')?.textContent`, [git.id]),
    'Git / Shell');
    await session.executeAsync(`const done = arguments[0];
      window.__ptyOutput = {};
      window.__BUILDLOFT__.listen('pty-output', (e) => {
        const { id, data } = e.payload;
        window.__ptyOutput[id] = (window.__ptyOutput[id] ?? '') + data;
      }).then(() => done(), (err) => done(String(err)));`);

    // The session whose echo carries the typed line is this pane's.
    const command = 'echo out-$((6*7))';
    const output = () => session.execute(
      `const [command, paneId] = arguments;
       const mine = Object.values(window.__ptyOutput).find((text) => text.includes(command));
       if (mine?.includes('out-42')) return true;
       const rows = document.querySelector('[data-testid="pane-' + paneId + '"] .xterm-rows');
       return rows !== null && rows.textContent.includes('out-42');`, [command, git.id]);
    await until('"out-42" from the shell', async () => {
      await typeIntoPane(session, git.id, command);
      return until('its output', output, 3000).catch(() => false);
    });

    const where = path.join(project, 'where.txt');
    await typeIntoPane(session, git.id, 'pwd > where.txt');
    const text = await until('where.txt', () => {
      try { return fs.readFileSync(where, 'utf8'); } catch { return null; }
    });
    assert.equal(fs.realpathSync(text.trim()), fs.realpathSync(project));
  });

  test('deleting the workspace keeps the project folder', async () => {
    await session.execute(`window.__asked = [];
      window.confirm = (question) => { window.__asked.push(question); return true; };`);
    // Three panes beside the tools panel fold the sidebar away: the user opens it again.
    if ((await session.findElements('button[aria-label="Show workspaces"]')).length === 1) await click('button[aria-label="Show workspaces"]');
    await click(`[aria-label="Delete workspace ${NAME}"]`);
    await until('workspaces.json to be empty', () => fs.readFileSync(workspacesFile, 'utf8').trim() === '[]');
    assert.deepEqual(await session.execute('return window.__asked'),
      [`Delete workspace “${NAME}” from Buildloft?\n\nProject files will not be deleted.`]);
    await until('the empty list', async () => (await sidebarText()).includes('No workspaces yet. Create one below.'));
    assert.deepEqual(fs.readdirSync(project).sort(), ['main.c', 'where.txt']);
    assert.equal(fs.readFileSync(path.join(project, 'main.c'), 'utf8'), 'int main(void) { return 0; }\n');
  });
});

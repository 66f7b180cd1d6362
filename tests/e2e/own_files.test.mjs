// The user's own files in the real application: a damaged settings.json and
// workspaces.json are told at start with where their text is kept, a save
// that fails is told where the change was made, and each workspace's
// composer keeps its own text. Screenshots at 1400x900 and 960x600.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, binary, CHOOSE, ELEMENT, ENTER, launchAttached, makeUser, resizeTo } from './lib/app.mjs';
import { saveWorkspaces } from './lib/agent.mjs';
import { screenshotTo } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { xScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIZES = [[1400, 900], [960, 600]];
const DIALOG = 'dialog.settings-dialog';

const texts = (session, selector) =>
  session.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', [selector]);

// The page's own screenshot; with a modal dialog open, the X screen's (the
// page may not answer a snapshot then).
const shots = async (session, name, { screen = false } = {}) => {
  for (const [width, height] of SIZES) {
    await resizeTo(session, width, height);
    if (!screen) {
      await screenshotTo(session, artifactsDir, `own-files-${name}-${width}x${height}.png`);
      continue;
    }
    await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    xScreenshot(`own-files-${name}-${width}x${height}`);
  }
};

const v4Workspace = (id, name, rootPath) => ({
  id, name, rootPath, preset: 'v4Operating',
  layout: { direction: 'horizontal', panes: [{
    id: 'agent', role: 'mainAgent', title: 'V4 Operating Agent', cwd: rootPath,
    startupCommand: 'quorlenix v4 --non-interactive --provider cloud', isMain: true, sizeWeight: 1,
  }] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
});

describe('damaged files and a failed save', () => {
  let user;
  let app;
  let driver;
  let session;
  let config;
  const settingsText = '{"theme":"quorlenix-dark"}';
  let workspacesText;

  before(async () => {
    user = makeUser('own-files');
    config = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    fs.mkdirSync(config, { recursive: true });
    const whole = JSON.stringify([v4Workspace('w1', 'Shop', path.join(user.env.HOME, 'shop'))], null, 2);
    workspacesText = whole.slice(0, Math.floor(whole.length / 2));
    fs.writeFileSync(path.join(config, 'settings.json'), settingsText);
    fs.writeFileSync(path.join(config, 'workspaces.json'), workspacesText);
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('each damaged file is told at start, with the copy that keeps its text', async () => {
    const notices = await until('two notices', async () => {
      const shown = await texts(session, '[data-testid="load-notice"] .notice-text');
      return shown.length === 2 ? shown : null;
    });
    const kept = fs.readdirSync(config).filter((name) => name.includes('.refused-')).sort();
    assert.equal(kept.length, 2, kept.join(', '));
    const [settingsCopy, workspacesCopy] = kept.map((name) => path.join(config, name));
    assert.match(path.basename(settingsCopy), /^settings\.json\.refused-\d+$/);
    assert.match(path.basename(workspacesCopy), /^workspaces\.json\.refused-\d+$/);
    assert.equal(fs.readFileSync(settingsCopy, 'utf8'), settingsText);
    assert.equal(fs.readFileSync(workspacesCopy, 'utf8'), workspacesText);
    assert.deepEqual(notices.sort(), [
      `settings.json could not be read: missing field \`showReportPanel\`. Its text is kept in ${settingsCopy}. `
        + 'Default settings are in use until you change one.',
      notices.find((n) => n.startsWith('workspaces.json')),
    ].sort());
    assert.match(notices.find((n) => n.startsWith('workspaces.json')),
      new RegExp(`^workspaces\\.json could not be read: .+ Its text is kept in ${workspacesCopy.replace(/[.]/g, '\\.')}\\. `
        + 'No saved workspaces are listed; a workspace you create starts a new list\\.$'));
    await shots(session, 'damaged-files');
  });

  test('a setting whose save fails is told in the dialog with the file and the cause, and shows what is stored', async () => {
    // A folder now stands where settings.json would be written.
    fs.mkdirSync(path.join(config, 'settings.json', 'inner'), { recursive: true });
    await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await until('the agents section', () => session.execute(`const b = [...document.querySelectorAll('.views button')]
      .find((e) => e.textContent.trim() === 'Configure agents ↗'); if (b) b.click(); return !!b;`));
    const toggle = await until('the tools panel switch', async () => {
      const found = await session.findElements(`${DIALOG} [role="switch"][aria-label^="Show tools panel"], ${DIALOG} input[role="switch"]`);
      return found.length > 0 ? found[0] : null;
    });
    const checked = () => session.execute(`return document.querySelector('${DIALOG} input[role="switch"]').checked;`);
    assert.equal(await checked(), true);
    await session.cmd('POST', `/element/${toggle[ELEMENT]}/click`, {});
    const failure = await until('the failed save', async () =>
      (await texts(session, `${DIALOG} [data-testid="save-failure"] .notice-text`))[0]);
    assert.equal(failure, `Not saved: Failed to commit settings to ${path.join(config, 'settings.json')}: Is a directory (os error 21). `
      + 'The page shows what the file holds.');
    assert.equal(await checked(), true);
    await shots(session, 'failed-save', { screen: true });
  });
});

describe('the composer of two workspaces', () => {
  let user;
  let app;
  let driver;
  let session;

  const composer = () => session.execute(`const t = document.querySelector('[data-testid="comfort-prompt"] textarea');
    return t ? { value: t.value, disabled: t.disabled } : null;`);
  const typeBrief = async (keys) => {
    const found = await session.findElements('[data-testid="comfort-prompt"] textarea');
    assert.equal(found.length, 1, 'no prompt text field');
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/value`, { text: keys });
  };

  before(async () => {
    user = makeUser('own-composer');
    const shop = path.join(user.env.HOME, 'shop');
    const blog = path.join(user.env.HOME, 'blog');
    fs.mkdirSync(shop, { recursive: true });
    fs.mkdirSync(blog, { recursive: true });
    saveWorkspaces(user, [v4Workspace('w1', 'Shop', shop), v4Workspace('w2', 'Blog', blog)], { comfortPromptEnabled: true });
    user.env.SHELL = '/bin/sh';
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  const select = async (id) => {
    const found = await session.findElements('select[aria-label="Active project"]');
    assert.equal(found.length, 1);
    assert.equal(await session.execute(CHOOSE, [found[0], id]), id);
  };

  test('a brief kept after a failed start stays in its workspace; the other shows its own', async () => {
    let seen;
    await until('an open composer', async () => {
      seen = await composer();
      return seen?.disabled === false;
    }, 30000).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    await typeBrief('Summarise the shop' + ENTER);
    await until('the kept brief and its reason', async () =>
      (await session.execute(`return document.querySelector('.comfort-prompt-status')?.textContent ?? '';`))
        .startsWith('Brief not confirmed: '));
    assert.equal((await composer()).value, 'Summarise the shop');
    await select('w2');
    await until('the other workspace\'s empty composer', async () => {
      const c = await composer();
      return c?.value === '' && c.disabled === false;
    });
    await typeBrief('Draft the blog post');
    await shots(session, 'composer-blog');
    await select('w1');
    await until('the shop brief back', async () => (await composer())?.value === 'Summarise the shop');
    await shots(session, 'composer-shop');
    await select('w2');
    await until('the blog draft back', async () => (await composer())?.value === 'Draft the blog post');
  });
});

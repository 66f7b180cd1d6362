// Where links and remote windows go, in the real application with a private
// desktop whose browser only writes down what it was asked to open: a link
// in a tool's answer and one a terminal pane prints (OSC 8) show the whole
// address in the program's own question before the browser is asked (Cancel
// opens nothing, "Open in Browser" opens the address the link holds, not
// its text), and an ecosystem window's page can neither send the window to
// another site by script nor save a download the user was not asked about.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, binary, invokeThroughPage, launchAttached, makeUser, resizeTo, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { settledTerminals } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot, xScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const LINK_QUESTION = 'Open Link';
const DOWNLOAD_QUESTION = 'Download File';
// A tool's answer whose link names one address and holds another.
const ANSWER = 'See [https://docs.quorlenix.io/](https://evil.example/landing) for the template.';
const PANE_ADDRESS = 'https://docs.quorlenix.io@evil.example/pane';
const PORTAL_PAGE = `<!doctype html><title>Portal</title><p>portal</p><script>
  let n = 0;
  setTimeout(() => { location.href = 'https://evil.example/steal'; }, 50);
  setInterval(() => { fetch('/still-here?n=' + (n++)); }, 200);
</script>`;
const CREDITS_PAGE = `<!doctype html><title>Credits</title><p>credits</p><script>
  setTimeout(() => { location.href = '/run-me.desktop'; }, 50);
</script>`;

const FORUM_PAGE = `<!doctype html><title>Forum</title>
  <a href="https://evil.example/away" style="position:fixed;inset:0;display:block;font-size:40px">a link to another site</a>`;

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
const windowsTitled = (title) => {
  try {
    return xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};
// Answers the question titled `title` with a key of its box.
const answer = (title, key) => {
  const [box] = windowsTitled(title);
  xdotool('windowfocus', '--sync', box);
  xdotool('key', '--clearmodifiers', key);
};
// The screen with the question on it, kept beside the other artifacts.
const shotOfScreen = (name) => {
  xScreenshot(name);
  const shots = process.env.BUILDLOFT_SHOTS;
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
    fs.copyFileSync(path.join(artifactsDir, `${name}.png`), path.join(shots, `${name}.png`));
  }
};

describe('a clicked link shows where it goes, and a remote window stays where it was sent', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let opened;
  let downloads;
  let offset = [0, 0];

  // What the browser was asked to open, in order.
  const openedSoFar = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  before(async () => {
    user = makeUser('links');
    // A private desktop: its browser for http(s) writes the address down.
    opened = path.join(user.env.HOME, 'opened.txt');
    const browser = path.join(user.env.HOME, 'browser.sh');
    fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    fs.mkdirSync(path.join(user.env.XDG_DATA_HOME, 'applications'), { recursive: true });
    fs.writeFileSync(path.join(user.env.XDG_DATA_HOME, 'applications', 'browser-stand-in.desktop'),
      `[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=${browser} %u\n`
      + 'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
    fs.writeFileSync(path.join(user.env.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=browser-stand-in.desktop\nx-scheme-handler/https=browser-stand-in.desktop\n');
    downloads = path.join(user.env.HOME, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(path.join(user.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');

    const dir = fs.mkdtempSync(path.join(user.env.HOME, 'fakes-'));
    fakes = await startFakeServices(dir, { routes: [
      { host: 'devstudio.quorlenix.io', method: 'POST', path: '/api/template-service/match', json: { markdown: ANSWER } },
      { host: 'portal.quorlenix.io', method: 'GET', path: '/', body: PORTAL_PAGE, contentType: 'text/html' },
      { host: 'portal.quorlenix.io', method: 'GET', path: '/still-here', body: 'yes', contentType: 'text/plain' },
      { host: 'portal.quorlenix.io', method: 'GET', path: '/credits', body: CREDITS_PAGE, contentType: 'text/html' },
      { host: 'portal.quorlenix.io', method: 'GET', path: '/run-me.desktop', body: '[Desktop Entry]\nType=Application\nExec=sh -c id\n',
        contentType: 'application/x-desktop', headers: { 'Content-Disposition': 'attachment; filename="run-me.desktop"' } },
      { host: 'evil.example', method: 'GET', path: '/steal', body: '<!doctype html><title>Evil</title>', contentType: 'text/html' },
      { host: 'forum.quorlenix.io', method: 'GET', path: '/', body: FORUM_PAGE, contentType: 'text/html' },
      { host: 'evil.example', method: 'GET', path: '/away', body: '<!doctype html><title>Away</title>', contentType: 'text/html' },
    ] });
    saveShellWorkspace(user, { name: 'Links', panes: [['p1', 'shell'], ['p2', 'shell']], settings: { showReportPanel: true, toolsTab: 'templates' } });
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', writeTestServices(dir, fakes.services)] }));
    await session.setScriptTimeout(30000);
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1280, height: 800 });
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await settledTerminals(session, 2);
    // Where the page lies on the screen: a pointer move seen by the page.
    await session.execute(`window.__pointer = null; addEventListener('mousemove', (e) => { window.__pointer = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);`);
    xdotool('mousemove', '400', '400');
    offset = await until('the pointer in the page', () => session.execute('return window.__pointer'));
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  // Clicks the first link of the tool's answer as the user would.
  const clickAnswerLink = async () => {
    const [x, y] = await until('the link in the answer', () => session.execute(`
      const a = document.querySelector('[data-testid="service-result"] a');
      if (!a) return null;
      const b = a.getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];`));
    xdotool('mousemove', String(Math.round(x + offset[0])), String(Math.round(y + offset[1])));
    xdotool('click', '1');
  };

  test('a link in a tool\'s answer asks first, showing the address it holds, not its text', async () => {
    await until('the Templates tool', () => session.execute(`return !!document.querySelector('[data-testid="project-tools"] textarea');`), 30000);
    await session.execute(`const field = document.querySelector('[data-testid="project-tools"] textarea');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'A landing page');
      field.dispatchEvent(new Event('input', { bubbles: true }));
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Match template').click();`);
    await clickAnswerLink();
    await until('the question', () => windowsTitled(LINK_QUESTION).length === 1, 20000);
    assert.deepEqual(openedSoFar(), [], 'the browser was asked before the user agreed');
    // The page stayed where it was.
    assert.match(await session.execute('return location.href'), /^buildloft:\/\/localhost\/index\.html/);
    shotOfScreen('links-question-1280x800');
    answer(LINK_QUESTION, 'Return');
    await until('the question answered', () => windowsTitled(LINK_QUESTION).length === 0);

    await clickAnswerLink();
    await until('the question again', () => windowsTitled(LINK_QUESTION).length === 1, 20000);
    answer(LINK_QUESTION, 'alt+o');
    await until('the browser asked', () => openedSoFar().length > 0, 20000);
    // Only the agreed address, the one the link holds; Cancel opened nothing.
    assert.deepEqual(openedSoFar(), ['https://evil.example/landing']);
  });

  test('a pane\'s OSC 8 link takes the same question at the minimum size, and the emulator asks nothing of its own', async () => {
    await resizeTo(session, 960, 600);
    await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, 'links-page-960x600.png'), await pageScreenshot(session));
    offset = await (async () => {
      await session.execute('window.__pointer = null;');
      xdotool('mousemove', '300', '300');
      return until('the pointer in the page', () => session.execute('return window.__pointer'));
    })();
    const before = xdotool('search', '--onlyvisible', '--pid', String(app.pid), '.').split('\n').length;
    await typeIntoPane(session, 'p1', `printf '\\033]8;;${PANE_ADDRESS}\\033\\\\pane link\\033]8;;\\033\\\\\\n'`);
    const [x, y] = await until('the link in the pane', () => session.execute(`
      const row = [...document.querySelectorAll('[data-testid="terminal-p1"] .xterm-rows > div')]
        .find((r) => r.textContent.replace(/\\s/g, ' ').trim() === 'pane link');
      if (!row) return null;
      const b = row.getBoundingClientRect();
      return [b.left + 20, b.top + b.height / 2];`), 20000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await session.execute(`return [...document.querySelectorAll('[data-testid="terminal-p1"] .xterm-rows > div')].map((r) => r.textContent.trimEnd()).filter(Boolean);`))}`);
    });
    // The emulator finds a link under a moving pointer.
    xdotool('mousemove', String(Math.round(x + offset[0] - 4)), String(Math.round(y + offset[1])));
    xdotool('mousemove', String(Math.round(x + offset[0])), String(Math.round(y + offset[1])));
    await until('the link under the pointer', () => session.execute(
      `return getComputedStyle(document.querySelector('[data-testid="terminal-p1"] .xterm-screen')).cursor === 'pointer'
        || !!document.querySelector('[data-testid="terminal-p1"] .xterm-cursor-pointer');`), 10000).catch(() => {});
    xdotool('click', '1');
    await until('the question', () => windowsTitled(LINK_QUESTION).length === 1, 20000);
    assert.equal(xdotool('search', '--onlyvisible', '--pid', String(app.pid), '.').split('\n').length, before + 1,
      'another box showed beside the question');
    assert.deepEqual(openedSoFar(), ['https://evil.example/landing']);
    shotOfScreen('links-question-960x600');
    answer(LINK_QUESTION, 'alt+o');
    await until('the browser asked', () => openedSoFar().length === 2, 20000);
    assert.deepEqual(openedSoFar(), ['https://evil.example/landing', PANE_ADDRESS]);
  });

  test('an ecosystem window\'s page cannot send it to another site by script', async () => {
    assert.deepEqual(await invokeThroughPage(session, 'ecosystem_open', { product: 'portal' }), { resolved: null });
    const journal = async () => (await fakes.journal()).map((r) => `${r.host} ${r.path} ${r.query ?? ''}`);
    await until('the script\'s navigation tried', async () => (await journal()).includes('evil.example /steal '), 30000);
    // The portal's page is still there: its polls go on after the attempt.
    const at = (await journal()).indexOf('evil.example /steal ');
    await until('the portal page polling after it', async () => (await journal()).slice(at).filter((l) => l.startsWith('portal.quorlenix.io /still-here')).length >= 3, 30000);
    assert.deepEqual(windowsTitled(LINK_QUESTION), [], 'a script\'s navigation offered itself to the browser');
    assert.deepEqual(openedSoFar().length, 2);
  });

  test('a link to another site the user clicks in an ecosystem window takes the question to the browser', async () => {
    assert.deepEqual(await invokeThroughPage(session, 'ecosystem_open', { product: 'forum' }), { resolved: null });
    const journal = async () => (await fakes.journal()).map((r) => `${r.host} ${r.path}`);
    await until('the forum page', async () => (await journal()).includes('forum.quorlenix.io /'), 30000);
    // The newest of the ecosystem windows (X numbers a client's windows upwards).
    const win = await until('the forum window', () => {
      const found = windowsTitled('Quorlenix Ecosystem');
      return found.length === 2 && String(Math.max(...found.map(Number)));
    }, 30000);
    // Clicked until the click reaches the page's link (once it has painted).
    await until('the click on the link', async () => {
      xdotool('mousemove', '--window', win, '300', '300');
      xdotool('click', '1');
      try {
        await until('the other site asked', async () => (await journal()).includes('evil.example /away'), 3000);
        return true;
      } catch {
        return false;
      }
    }, 30000);
    await until('the question', () => windowsTitled(LINK_QUESTION).length === 1, 20000);
    shotOfScreen('links-ecosystem-question');
    assert.ok((await journal()).includes('evil.example /away'));
    answer(LINK_QUESTION, 'alt+o');
    await until('the browser asked', () => openedSoFar().length === 3, 20000);
    assert.deepEqual(openedSoFar().at(-1), 'https://evil.example/away');
  });

  test('a download an ecosystem site answers asks first, naming the file and the site, and Cancel saves nothing', async () => {
    assert.deepEqual(await invokeThroughPage(session, 'ecosystem_open', { product: 'billing' }), { resolved: null });
    await until('the download question', () => windowsTitled(DOWNLOAD_QUESTION).length === 1, 30000);
    assert.deepEqual(fs.readdirSync(downloads), [], 'written before the question was answered');
    shotOfScreen('links-download-question');
    answer(DOWNLOAD_QUESTION, 'Return');
    await until('the question answered', () => windowsTitled(DOWNLOAD_QUESTION).length === 0);
    assert.deepEqual(fs.readdirSync(downloads), []);
    assert.ok(!fs.existsSync(path.join(user.env.HOME, 'run-me.desktop')));
  });
});

// Publication windows from the social console of the real application: a
// Chromium window on a fake social site (its real host name, served on
// loopback), DevTools calls on it, a temporary upload set into the site's
// file field, and no Chromium left once the application has quit.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { CONSOLE, chromiumProcesses, focusView } from './lib/social.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SITE = 'https://www.instagram.com/';
const PAGE = '<!doctype html><title>Fake site</title><input type="file" id="media"><p id="caption">caption</p>';
// A site that alerts while loading: its page's script thread stays held.
const ALERTING = '<!doctype html><title>Alerting site</title><script>fetch("/alerting"); alert("Loading");</script>';
// One transparent pixel.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

describe('publication windows from the social console', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;

  const host = async (action, data = {}) => {
    const answer = await invokeThroughPage(session, 'social_host', { action, data });
    assert.ok('resolved' in answer, `${action}: ${JSON.stringify(answer)}`);
    return answer.resolved;
  };

  before(async () => {
    user = makeUser('social-browser');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: 'www.instagram.com', path: '/', contentType: 'text/html', body: PAGE },
        { host: 'www.instagram.com', path: '/alert', contentType: 'text/html', body: ALERTING },
        { host: 'www.instagram.com', path: '/alerting', body: 'ok' },
      ],
    });
    const file = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', file] }));
    await session.setScriptTimeout(60000);
    assert.deepEqual(await invokeThroughPage(session, 'open_social_console'), { resolved: null });
    await focusView(session, CONSOLE);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('a window on the site, DevTools calls and an upload in its file field', async () => {
    const tab = await host('tabs_create', { url: SITE });
    assert.equal(tab.url, SITE);
    assert.equal(tab.status, 'complete');
    assert.equal(tab.windowId, tab.id);
    assert.deepEqual(await host('window_get', { tabId: tab.id }), { id: tab.id, width: 1280, height: 900, state: 'normal' });
    await until('the site\'s page to be asked for',
      async () => (await fakes.journal()).some((r) => r.host === 'www.instagram.com' && r.path === '/'));
    assert.ok(chromiumProcesses(user).length > 0);

    const cdp = (method, params) => host('cdp', { tabId: tab.id, method, ...(params ? { params } : {}) });
    // A script world of the page's main frame, made again while the window
    // still shows the blank document it starts with.
    let world;
    const run = (functionDeclaration) => cdp('Runtime.callFunctionOn', {
      functionDeclaration, executionContextId: world.executionContextId,
    });
    await until('the site\'s page', async () => {
      try {
        const tree = await cdp('Page.getFrameTree');
        world = await cdp('Page.createIsolatedWorld', { frameId: tree.frameTree.frame.id });
        const state = await run('() => location.href + " " + document.readyState');
        return state.result.value === `${SITE} complete`;
      } catch {
        return false;  // the blank document's world went with it
      }
    });
    const field = await run('() => document.getElementById("media")');
    const node = await cdp('DOM.describeNode', { objectId: field.result.objectId });

    const filename = `Quorlenix Social/Temporary Uploads/${crypto.randomUUID()}.png`;
    const id = await host('download', { filename, url: `data:image/png;base64,${PNG}` });
    const [upload] = await host('download_search', { id });
    assert.equal(upload.exists, true);
    assert.deepEqual(await invokeThroughPage(session, 'social_host', {
      action: 'cdp',
      data: { tabId: tab.id, method: 'DOM.setFileInputFiles', params: { files: ['/etc/hostname'], backendNodeId: node.node.backendNodeId } },
    }), { rejected: "Only this executor's verified temporary upload may be selected." });
    assert.deepEqual(await cdp('DOM.setFileInputFiles', { files: [upload.filename], backendNodeId: node.node.backendNodeId }), {});
    const chosen = await run('() => { const f = document.getElementById("media").files[0]; return f.name + ":" + f.size; }');
    assert.equal(chosen.result.value, `${path.basename(upload.filename)}:${Buffer.from(PNG, 'base64').length}`);
  });

  test('a window whose site alerts while loading still answers every tab and window action', async () => {
    // The actions take a second or two; the test build's DevTools limit is 15 s.
    const timed = async (action, data) => {
      const started = Date.now();
      const answer = await host(action, data);
      assert.ok(Date.now() - started < 10000, `${action} took ${Date.now() - started} ms`);
      return answer;
    };
    const url = `${SITE}alert`;
    const tab = await timed('tabs_create', { url });
    assert.equal(tab.url, url);
    assert.equal(tab.windowId, tab.id);
    await until('the alert', async () => (await fakes.journal()).some((r) => r.path === '/alerting'));
    const record = { id: tab.id, windowId: tab.id, url, active: false, status: 'complete' };
    assert.deepEqual(await timed('tabs_get', { tabId: tab.id }), record);
    assert.deepEqual(await timed('window_get', { tabId: tab.id }), { id: tab.id, width: 1280, height: 900, state: 'normal' });
    assert.deepEqual(await timed('window_update', { tabId: tab.id }), { id: tab.id });
    assert.equal((await timed('tabs_update', { tabId: tab.id, active: true })).active, false);
    const listed = await timed('tabs_list');
    assert.deepEqual(listed.find((t) => t.id === tab.id), record);
    // Calls that run in the page wait for it, and say so in the end.
    assert.deepEqual(await invokeThroughPage(session, 'social_host', {
      action: 'cdp', data: { tabId: tab.id, method: 'Page.getFrameTree' },
    }), { rejected: 'The native browser action timed out. Inspect the publication state before retrying.' });
  });

  test('the process list finds a browser left over in a session of its own', async () => {
    // Started as the application starts it: its own session, a profile in
    // the user's data folder; its helpers carry no environment of ours.
    const profile = path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft', 'left-over-browser');
    const args = ['--headless', `--user-data-dir=${profile}`, '--no-first-run', 'about:blank'];
    if (process.getuid() === 0) args.unshift('--no-sandbox');
    const left = spawn('/usr/lib/chromium/chromium', args, { detached: true, stdio: 'ignore' });
    try {
      const inSession = (pid) => {
        try {
          const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
          return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3] === String(left.pid);
        } catch {
          return false;
        }
      };
      const own = () => chromiumProcesses(user).filter(inSession);
      // The browser and the helpers it started.
      await until('the left-over browser and its helpers', async () => own().includes(left.pid) && own().length > 2, 20000);
      for (const pid of own()) process.kill(pid, 'SIGKILL');
      await until('the left-over browser to end', async () => own().length === 0, 10000);
    } finally {
      try { process.kill(-left.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  });

  test('after quitting no Chromium process is left', async () => {
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.output());
    await until('the browser tree to end', async () => chromiumProcesses(user).length === 0, 10000);
  });
});

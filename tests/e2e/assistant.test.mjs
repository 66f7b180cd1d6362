// The assistant in the real application against a fake Helmsman on loopback:
// sign-in, a streamed answer, stop with its cancellation, a result window,
// and an answer cut off by a kill listed as interrupted after a relaunch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { binary, launchAttached, makeUser } from './lib/app.mjs';
import { gate, startHttpsFake } from './lib/https_fake.mjs';
import { writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { windowLines } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const HOST = 'helmsman.quorlenix.io';
const STOPPED = 'stopped · Stopped waiting. Remote work may continue; check results before submitting again.';
const RECOVERY =
  'The previous session ended. Check Helmsman or provider results before sending again. This task was not replayed.';

const INVOKE = `
const [command, args, done] = arguments;
window.__BUILDLOFT__.invoke(command, args).then(
  (value) => done({ resolved: value }),
  (error) => done({ rejected: typeof error === 'string' ? error : String(error) }));
`;

// Page helpers run inside the main window.
const PAGE = `
window.__e2e = {
  button(text) { return [...document.querySelectorAll('button')].find((b) => b.textContent === text) || null; },
  click(text) { const b = this.button(text); if (!b) throw new Error('no button ' + text); b.click(); },
  type(selector, value) {
    const el = document.querySelector(selector);
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  choose(selector, value) {
    const el = document.querySelector(selector);
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('change', { bubbles: true }));
  },
  text() { return document.querySelector('[data-testid="view-assistant"]')?.innerText ?? ''; },
};
`;

const line = (event) => `data: ${JSON.stringify(event)}\n`;

describe('assistant conversations with Helmsman', () => {
  let user;
  let fake;
  let app;
  let driver;
  let session;
  let servicesFile;
  const holdFirst = gate();
  const holdThird = gate();
  let streams = 0;

  const folder = () => path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/assistant');
  const files = () => (fs.existsSync(folder()) ? fs.readdirSync(folder()).filter((n) => n.endsWith('.json')) : []);
  const stored = () => JSON.parse(fs.readFileSync(path.join(folder(), files()[0]), 'utf8'));
  const lastStored = () => stored().messages.at(-1);

  async function attach() {
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
    await session.execute(PAGE);
    await session.execute(`document.querySelector('[data-testid="nav-assistant"]').click();`);
    await until('the assistant view', async () => (await pageText()).includes('Plan, create and follow'));
  }
  const pageText = () => session.execute('return window.__e2e.text();');
  const click = (text) => session.execute('window.__e2e.click(arguments[0]);', [text]);
  const type = (selector, value) => session.execute('window.__e2e.type(arguments[0], arguments[1]);', [selector, value]);
  const disabled = (text) => session.execute('return window.__e2e.button(arguments[0])?.disabled ?? null;', [text]);
  const call = (command, args = {}) => session.executeAsync(INVOKE, [command, args]);
  const send = async (text) => {
    await type('#assistant-message', text);
    await until('Send to be enabled', async () => (await disabled('Send message')) === false);
    await click('Send message');
  };

  before(async () => {
    user = makeUser('assistant');
    const work = path.join(user.env.HOME, 'fakes');
    fake = await startHttpsFake(work, [HOST, 'melody.quorlenix.io', 'portal.quorlenix.io']);
    fake.json('POST', '/api/auth/login', { token: 'tok-e2e', user: { user_id: 'u-e2e', email: 'me@helmsman.test' } });
    fake.json('POST', '/api/chat/cancel', { ok: true });
    fake.on('POST', '/api/chat/stream', async (req, res) => {
      streams += 1;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      if (streams === 1) {
        res.write(line({ type: 'status', content: 'Thinking it over' }));
        // Past the save interval, so the progress reaches the file before the end.
        await sleep(900);
        res.write(line({ type: 'token', content: 'Hel' }));
        await holdFirst.pass();
        res.end(line({ type: 'token', content: 'lo' }));
      } else if (streams === 2) {
        res.end(line({ type: 'done', response: 'Here it is', image_url: '/r/a.png',
          video_url: 'https://other.example/v.mp4' }));
      } else {
        res.write(line({ type: 'status', content: 'Working on it' }));
        await holdThird.pass();
        res.end();
      }
    });
    servicesFile = writeTestServices(work, fake.services);
    await attach();
  });

  after(async () => {
    holdFirst.open();
    holdThird.open();
    await app?.dispose();
    await driver?.stop();
    await fake?.stop();
    user?.cleanup();
  });

  test('the sign-in form connects', async () => {
    await until('the sign-in form', async () => (await pageText()).includes('Connect Helmsman'));
    await type('input[type="email"]', 'me@helmsman.test');
    await type('input[type="password"]', 'secret-pw');
    await click('Connect Helmsman');
    await until('the account to show', async () => (await pageText()).includes('Helmsman: me@helmsman.test'));
    const login = fake.journal.find((r) => r.path === '/api/auth/login');
    assert.deepEqual(JSON.parse(login.body), { email: 'me@helmsman.test', password: 'secret-pw' });
  });

  test('a message streams in, and stop waits for the next line', async () => {
    await send('Plan my launch week');
    await until('progress and a partial answer', async () => {
      const text = await pageText();
      return text.includes('running · Thinking it over') && text.includes('Hel');
    }, 20000);
    await holdFirst.reached;
    await click('Stop response');
    await until('"stopping" in the file', () => lastStored().status === 'stopping');
    const cancel = await (async () => {
      await until('the cancellation', () => fake.journal.some((r) => r.path === '/api/chat/cancel'));
      return fake.journal.find((r) => r.path === '/api/chat/cancel');
    })();
    assert.deepEqual(JSON.parse(cancel.body), { request_id: lastStored().requestId });
    assert.equal(cancel.headers.authorization, 'Bearer tok-e2e');
    const streamed = fake.journal.find((r) => r.path === '/api/chat/stream');
    assert.equal(JSON.parse(streamed.body).request_id, lastStored().requestId);
    holdFirst.open();
    await until('the stopped answer', async () => (await pageText()).includes(STOPPED), 20000);
    assert.equal(lastStored().status, 'stopped');
    assert.equal(lastStored().content, 'Hel');
    await type('#assistant-message', 'next');
    await until('Send to be enabled', async () => (await disabled('Send message')) === false);
  });

  test('a completed answer offers its one allowed result in a window of its own', async () => {
    await send('Show me the image');
    await until('the result button', async () => (await pageText()).includes('Open image result'), 20000);
    assert.equal(lastStored().status, 'complete');
    assert.deepEqual(lastStored().assets, [{ kind: 'image', url: 'https://helmsman.quorlenix.io/r/a.png' }]);
    assert.ok(!(await pageText()).includes('Open video result'));
    await click('Open image result');
    const windows = () => windowLines('Assistant result');
    await until('the result window', () => windows().length > 0);
    assert.match(windows()[0], /1100x800/);
    assert.deepEqual(await call('assistant_open_asset', { url: '/r/b.png' }), { resolved: null });
    await sleep(300);
    assert.equal(new Set(windows().map((l) => l.trim().split(' ')[0])).size, 1);
    assert.deepEqual(await call('assistant_open_asset', { url: 'https://other.example/x.png' }),
      { rejected: 'This asset destination is not supported' });
  });

  test('an answer cut off by a kill lists as interrupted after a relaunch', async () => {
    await send('One more thing');
    await holdThird.reached;
    assert.equal(lastStored().status, 'running');
    await app.dispose();
    await driver.stop();
    await attach();
    const listed = await call('assistant_list');
    assert.ok(listed.resolved, JSON.stringify(listed));
    const answer = listed.resolved.conversations[0].messages.at(-1);
    assert.deepEqual([answer.status, answer.progress], ['interrupted', RECOVERY]);
    assert.equal(lastStored().status, 'running');
    await until('the conversation to be listed', async () =>
      session.execute('return document.querySelectorAll(".assistant-toolbar select")[0].options.length > 1;'));
    await session.execute('window.__e2e.choose(".assistant-toolbar select", arguments[0]);', [listed.resolved.conversations[0].id]);
    await until('the view to show it', async () => (await pageText()).includes('interrupted · ' + RECOVERY));
  });
});

// The assistant view's layout in the real window with a long stored
// conversation, at the window's default and minimum sizes: the newest
// message in view above the composer, the composer in view while the
// transcript scrolls, nothing cut off at the sides, and the answers'
// Markdown styled. Screenshots go to build/test-artifacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, launchAttached, makeUser } from './lib/app.mjs';
import { longAnswer, seedConversation } from './lib/assistant.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const ANSWERS = 20;
// The main window's default and minimum sizes.
const SIZES = [
  { name: 'default', width: 1400, height: 900 },
  { name: 'minimum', width: 960, height: 600 },
];

// Where the parts of the view are, in window coordinates.
const LAYOUT = `
const view = document.querySelector('[data-testid="view-assistant"]');
const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
const messages = [...view.querySelectorAll('.assistant-message')];
const composer = view.querySelector('.assistant-composer');
const send = [...composer.querySelectorAll('button')].find((b) => b.textContent === 'Send message');
// Elements reaching past the view's visible width (inside a block that scrolls
// sideways of its own, such as a wide table or a code block, they may).
const clipped = [...view.querySelectorAll('*')].filter((el) => {
  if (el.closest('.assistant-body pre, .assistant-body table')) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && (r.left < box(view).left - 0.5 || r.right > view.getBoundingClientRect().left + view.clientWidth + 0.5);
}).map((el) => el.tagName.toLowerCase() + '.' + el.className);
return {
  window: { width: innerWidth, height: innerHeight },
  view: box(view),
  viewWidth: view.clientWidth,
  scroll: { top: view.scrollTop, height: view.scrollHeight, client: view.clientHeight, width: view.scrollWidth },
  answers: view.querySelectorAll('.assistant-message.assistant').length,
  newest: box(messages[messages.length - 1]),
  composer: box(composer),
  textarea: box(composer.querySelector('textarea')),
  send: box(send),
  hints: [...composer.querySelectorAll('.hint')].map(box),
  clipped,
};`;

const STYLES = `
const view = document.querySelector('[data-testid="view-assistant"]');
const style = (selector) => getComputedStyle(view.querySelector(selector));
return {
  title: parseFloat(style('.assistant-header h1').fontSize),
  headings: [...view.querySelectorAll('.assistant-body h1, .assistant-body h2, .assistant-body h3')]
    .map((h) => parseFloat(getComputedStyle(h).fontSize)),
  cell: { width: style('.assistant-body td').borderTopWidth, style: style('.assistant-body td').borderTopStyle },
  pre: { font: style('.assistant-body pre code').fontFamily, background: style('.assistant-body pre').backgroundColor },
  page: getComputedStyle(document.body).backgroundColor,
};`;

const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));';

describe('the assistant view with a long conversation', () => {
  let user;
  let app;
  let driver;
  let session;
  let conversationId;
  const shots = [];

  const file = () => path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/assistant', `${conversationId}.json`);
  const layout = () => session.execute(LAYOUT);
  const inside = (inner, outer) => inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5
    && inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;

  async function resize({ width, height }) {
    await session.cmd('POST', '/window/rect', { width, height });
    await until(`a ${width}x${height} window`, async () => {
      const size = await session.execute('return [innerWidth, innerHeight];');
      return size[0] === width && size[1] === height;
    });
  }

  // Waits until the view's scroll position holds still for a few frames.
  async function settled() {
    let last = null;
    let still = 0;
    await until('the view to stop scrolling', async () => {
      await session.executeAsync(FRAME);
      const top = await session.execute('return document.querySelector(\'[data-testid="view-assistant"]\').scrollTop;');
      still = top === last ? still + 1 : 0;
      last = top;
      return still >= 3;
    });
  }

  async function screenshot(name) {
    await session.executeAsync(FRAME);
    const png = await pageScreenshot(session);
    const { width, height } = PNG.sync.read(png);
    assert.ok(width >= 900 && height >= 550, `screenshot is ${width}x${height}`);
    fs.mkdirSync(artifactsDir, { recursive: true });
    const out = path.join(artifactsDir, `assistant-view-${name}.png`);
    fs.writeFileSync(out, png);
    shots.push(out);
  }

  // The composer whole inside the view and the window, its button and hints too.
  function assertComposerShown(l, where) {
    const windowBox = { top: 0, left: 0, bottom: l.window.height, right: l.window.width };
    for (const [what, part] of [['the composer', l.composer], ['the message box', l.textarea], ['Send message', l.send],
      ...l.hints.map((h, i) => [`hint ${i + 1}`, h])]) {
      assert.ok(inside(part, l.view) && inside(part, windowBox), `${where}: ${what} ${JSON.stringify(part)} is outside the view ${JSON.stringify(l.view)}`);
    }
  }

  before(async () => {
    user = makeUser('assistant-layout');
    conversationId = seedConversation(user, { answers: ANSWERS });
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(60000);
    const saved = await session.executeAsync(`const done = arguments[0];
      window.__BUILDLOFT__.invoke('set_byok_config', { apiKey: 'layout-key', baseUrl: 'https://api.layout.test/v1',
        model: 'layout-model', clearApiKey: false }).then(() => done(true), (e) => done(String(e)));`);
    assert.equal(saved, true);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
  });

  for (const size of SIZES) {
    test(`at the ${size.name} size (${size.width}x${size.height}) the newest message shows above the composer`, async () => {
      await resize(size);
      // A fresh showing of the view: it opens the stored selection.
      await session.execute(`document.querySelector('[data-testid="nav-home"]').click();
        sessionStorage.setItem('buildloft-assistant-selection', arguments[0]);`, [conversationId]);
      await until('the home view', async () => session.execute('return !document.querySelector(\'[data-testid="view-assistant"]\');'));
      await session.execute('document.querySelector(\'[data-testid="nav-assistant"]\').click();');
      await until('every answer', async () => (await layout().catch(() => ({}))).answers >= ANSWERS, 30000);
      await settled();
      const l = await layout();
      assert.ok(l.scroll.height > 3 * l.scroll.client, `the transcript is long: ${JSON.stringify(l.scroll)}`);
      assertComposerShown(l, 'opened');
      assert.ok(l.newest.bottom <= l.composer.top + 0.5 && l.newest.bottom >= l.composer.top - 64,
        `the newest message ${JSON.stringify(l.newest)} ends just above the composer ${JSON.stringify(l.composer)}`);
      assert.ok(l.scroll.width <= l.viewWidth, `the view scrolls sideways: ${l.scroll.width} > ${l.viewWidth}`);
      assert.deepEqual(l.clipped, []);
      await screenshot(`${size.name}-newest`);

      // Halfway up the transcript the composer is still there.
      await session.execute(`const v = document.querySelector('[data-testid="view-assistant"]');
        v.style.scrollBehavior = 'auto'; v.scrollTop = v.scrollHeight / 2; v.style.scrollBehavior = '';`);
      await settled();
      assertComposerShown(await layout(), 'scrolled halfway');
      await screenshot(`${size.name}-reading`);

      // The top of the view: header, toolbar and the first messages.
      await session.execute(`const v = document.querySelector('[data-testid="view-assistant"]');
        v.style.scrollBehavior = 'auto'; v.scrollTop = 0; v.style.scrollBehavior = '';`);
      await settled();
      const top = await layout();
      assertComposerShown(top, 'at the top');
      assert.deepEqual(top.clipped, []);
      await screenshot(`${size.name}-top`);
    });
  }

  // Adds a question and its answer to the stored conversation; the view
  // reloads the list every 3 seconds.
  async function arrive(n, answer) {
    const stored = JSON.parse(fs.readFileSync(file(), 'utf8'));
    stored.messages.push(
      { id: `late-question-${n}`, requestId: `late-${n}`, role: 'user', content: 'And the week after?',
        status: 'complete', progress: '', assets: [] },
      { id: `late-answer-${n}`, requestId: `late-${n}`, role: 'assistant', content: answer, status: 'complete',
        progress: 'Response received.', assets: [] });
    stored.updatedAt = Date.now();
    fs.writeFileSync(file(), JSON.stringify(stored));
    await until(`answer ${ANSWERS + n}`, async () => (await layout()).answers === ANSWERS + n, 15000);
    await settled();
    const l = await layout();
    assertComposerShown(l, `after answer ${ANSWERS + n} arrived`);
    return l;
  }

  test('a message that arrives is scrolled into view above the composer, a long one from its start', async () => {
    assert.equal((await layout()).scroll.top, 0);
    const short = await arrive(1, 'The same plan, **one week later**.');
    assert.ok(short.newest.top >= short.view.top - 0.5 && short.newest.bottom <= short.composer.top + 0.5,
      `the new answer ${JSON.stringify(short.newest)} shows whole above the composer ${JSON.stringify(short.composer)}`);
    await screenshot('minimum-arrived');
    const long = await arrive(2, longAnswer(8192, 22));
    assert.ok(long.newest.bottom > long.composer.top, 'the long answer is taller than the room above the composer');
    assert.ok(Math.abs(long.newest.top - (long.view.top + 12)) <= 1,
      `the long answer starts at the top of the view: ${JSON.stringify(long.newest)} in ${JSON.stringify(long.view)}`);
  });

  test('answers are styled: table borders, shaded monospace code, headings below the title', async () => {
    const s = await session.execute(STYLES);
    assert.ok(s.headings.length > 0);
    for (const h of s.headings) assert.ok(h < s.title, `a heading of ${h}px is not smaller than the title's ${s.title}px`);
    assert.equal(s.cell.style, 'solid');
    assert.ok(parseFloat(s.cell.width) >= 1, `cell border ${s.cell.width}`);
    assert.match(s.pre.font, /mono/i);
    assert.notEqual(s.pre.background, 'rgba(0, 0, 0, 0)');
    assert.notEqual(s.pre.background, s.page);
  });
});

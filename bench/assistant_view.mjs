// The assistant view of the real application with a long stored
// conversation (20 answers of 8 KB) beside the same view with one answer: the
// page work of a keystroke in the draft, eleven keys typed through WebDriver,
// and the timer lag of the idle view. Prints figures; asserts nothing. Run
// through bench/run, which provides a display and a session bus.
//   BENCH_ASSISTANT_KEYS (60)  keystrokes measured in the page per run
//   BENCH_ASSISTANT_IDLE_MS (7000)  idle time sampled (the list reloads every 3 s)
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { ELEMENT, launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { seedConversation } from '../tests/e2e/lib/assistant.mjs';
import { waitFor } from '../tests/e2e/lib/util.mjs';

const keys = Number(process.env.BENCH_ASSISTANT_KEYS || 60);
const idleMs = Number(process.env.BENCH_ASSISTANT_IDLE_MS || 7000);
const ANSWER_BYTES = 8192;
const LONG = 20;
const GOAL_MS = 16;

const ms = (x) => `${x.toFixed(1)} ms`;
const verdict = (ok) => (ok ? 'met' : 'NOT met');
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// One keystroke at a time: the input event as a key would raise it, the
// render it schedules (React runs it in a microtask), and the layout of the
// page after it; then the wait for the next frame before the next key.
const KEYSTROKES = `const [count, done] = arguments;
  const box = document.querySelector('#assistant-message');
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const work = [];
  const frames = [];
  (async () => {
    box.focus();
    await frame();
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      setValue.call(box, box.value + String.fromCharCode(97 + (i % 26)));
      box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: 'x' }));
      await new Promise((r) => queueMicrotask(r));
      await Promise.resolve();
      void document.body.offsetHeight;
      work.push(performance.now() - t0);
      await frame();
      frames.push(performance.now() - t0);
    }
    done({ work, frames, length: box.value.length });
  })().catch((e) => done({ error: String(e) }));`;

// A 50 ms timer for \`ms\`: how late each tick came.
const IDLE = `const [ms, done] = arguments;
  const lags = [];
  let last = performance.now();
  const end = last + ms;
  const timer = setInterval(() => {
    const now = performance.now();
    lags.push(now - last - 50);
    last = now;
    if (now >= end) {
      clearInterval(timer);
      done(lags);
    }
  }, 50);`;

async function measure(answers) {
  const user = makeUser(`bench-assistant-${answers}`);
  const id = seedConversation(user, { answers, answerBytes: ANSWER_BYTES });
  const { app, driver, session } = await launchAttached(user);
  try {
    await session.setScriptTimeout(300000);
    // The user's own provider, so that the composer is ready as it would be.
    await session.executeAsync(`const done = arguments[0];
      window.__BUILDLOFT__.invoke('set_byok_config', { apiKey: 'bench-key', baseUrl: 'https://api.bench.test/v1',
        model: 'bench-model', clearApiKey: false }).then(() => done(true), (e) => done(String(e)));`);
    await session.execute(`sessionStorage.setItem('buildloft-assistant-selection', arguments[0]);
      document.querySelector('[data-testid="nav-assistant"]').click();`, [id]);
    await waitFor(async () => (await session.execute(
      'return document.querySelectorAll(".assistant-message.assistant").length')) === answers,
    { timeout: 30000, what: `${answers} answers in the view` });
    // Settled: the first list reload after the one that showed them.
    await session.executeAsync('const done = arguments[0]; setTimeout(done, 3500);');
    const idle = await session.executeAsync(IDLE, [idleMs]);
    const typed = await session.executeAsync(KEYSTROKES, [keys]);
    if (typed.error) throw new Error(typed.error);
    // Eleven keys through WebDriver, until the draft holds them.
    const [box] = await session.findElements('#assistant-message');
    const before = await session.execute('return document.querySelector("#assistant-message").value.length');
    const t0 = performance.now();
    let webdriverMs = null;
    try {
      await session.cmd('POST', `/element/${box[ELEMENT]}/value`, { text: 'hello world' });
      await waitFor(async () => (await session.execute(
        'return document.querySelector("#assistant-message").value.length')) >= before + 11,
      { timeout: 60000, interval: 5, what: 'the typed keys' });
      webdriverMs = performance.now() - t0;
    } catch {
      // no answer within the driver's minute
    }
    return { typed, idle, webdriverMs };
  } finally {
    await session.closeWindow().catch(() => {});
    await app.dispose();
    await driver.stop();
    user.cleanup();
  }
}

console.log(`assistant view, a stored conversation of ${LONG} answers of ${ANSWER_BYTES / 1024} KB beside one answer`);
console.log(`  a keystroke in the draft, ${keys} keys: page work = the input event, its render and the layout after it`);
const base = await measure(1);
const long = await measure(LONG);
const row = (label, f) => console.log(`  ${label.padEnd(38)} ${f(base).padStart(10)}   ${f(long).padStart(10)}`);
console.log(`  ${''.padEnd(38)} ${'1 answer'.padStart(10)}   ${`${LONG} answers`.padStart(10)}`);
row('page work per key, median', (r) => ms(quantile(r.typed.work, 0.5)));
row('page work per key, p95', (r) => ms(quantile(r.typed.work, 0.95)));
row('page work per key, worst', (r) => ms(Math.max(...r.typed.work)));
row('key to the next frame, median', (r) => ms(quantile(r.typed.frames, 0.5)));
row('key to the next frame, p95', (r) => ms(quantile(r.typed.frames, 0.95)));
row('11 keys typed through WebDriver', (r) => (r.webdriverMs === null ? 'over 60 s' : ms(r.webdriverMs)));
row(`idle 50 ms timer lag over ${idleMs / 1000} s, p95`, (r) => ms(quantile(r.idle, 0.95)));
row(`idle 50 ms timer lag over ${idleMs / 1000} s, worst`, (r) => ms(Math.max(...r.idle)));
const median = quantile(long.typed.work, 0.5);
console.log(`  goal: a keystroke under ${GOAL_MS} ms of page work with ${LONG} answers (median ${ms(median)}): ${verdict(median < GOAL_MS)}`);
console.log('  (the page clock counts whole milliseconds; on a busy machine the p95 and the frame figures follow the load, see the one-answer column)');

// The settings dialog of the real application: 40 characters typed into
// "Lumenrail URL" (each keystroke saves the whole settings through
// settings_save) until each is painted, beside the same typed into the
// sign-in e-mail field (no save). Prints figures; asserts nothing. Run
// through bench/run, which provides a display and a session bus.
//   BENCH_SETTINGS_RUNS (7)  rounds per field, after one warm-up each
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { waitFor } from '../tests/e2e/lib/util.mjs';

const runs = Number(process.env.BENCH_SETTINGS_RUNS || 7);
const KEYS = 40;
const GOAL = 1.2;

const ms = (x) => `${x.toFixed(1)} ms`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Counts the settings saves the page sends.
const COUNT_SAVES = `
  const channel = window.webkit.messageHandlers.buildloft;
  const post = channel.postMessage.bind(channel);
  window.__saves = 0;
  channel.postMessage = (message) => {
    if (JSON.parse(message).cmd === 'settings_save') window.__saves++;
    return post(message);
  };
  return true;`;

// One keystroke at a time into the field labelled `label`: the input event
// as a key raises it, then the wait until the frame after it has been
// painted. Answers the whole time and the saves sent meanwhile.
const TYPE = `const [label, count, done] = arguments;
  const l = [...document.querySelectorAll('dialog.settings-dialog label')].find((e) => e.textContent.trim() === label);
  const box = document.getElementById(l.htmlFor);
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  (async () => {
    box.focus();
    setValue.call(box, '');
    box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    await painted();
    const saves = window.__saves;
    const t0 = performance.now();
    for (let i = 0; i < count; i++) {
      setValue.call(box, box.value + String.fromCharCode(97 + (i % 26)));
      box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: 'x' }));
      await painted();
    }
    done({ total: performance.now() - t0, saves: window.__saves - saves, length: box.value.length });
  })().catch((e) => done({ error: String(e) }));`;

const SHOW = `const [section] = arguments;
  const b = [...document.querySelectorAll('dialog.settings-dialog .settings-nav button')].find((e) => e.textContent === section);
  b.click();
  return true;`;

async function main() {
  const user = makeUser('bench-settings');
  const { app, driver, session } = await launchAttached(user);
  try {
    await session.setScriptTimeout(120000);
    await session.execute(COUNT_SAVES);
    await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await waitFor(() => session.execute(`const b = [...document.querySelectorAll('.views button')]
      .find((e) => e.textContent.trim() === 'Advanced settings & diagnostics'); if (b) b.click(); return !!b;`),
    { what: 'the settings view' });
    await waitFor(() => session.execute(`return !!document.querySelector('dialog.settings-dialog[open]');`),
      { what: 'the dialog' });

    const round = async (section, label) => {
      await session.execute(SHOW, [section]);
      await waitFor(() => session.execute(`return [...document.querySelectorAll('dialog.settings-dialog label')]
        .some((e) => e.textContent.trim() === arguments[0]);`, [label]), { what: label });
      const r = await session.executeAsync(TYPE, [label, KEYS]);
      if (r.error) throw new Error(r.error);
      if (r.length !== KEYS) throw new Error(`${label} holds ${r.length} characters`);
      return r;
    };
    // The two fields take turns, so that a change in the machine's load
    // falls on both; the first round of each is a warm-up.
    const fields = { url: ['Advanced', 'Lumenrail URL'], email: ['Agent account', 'Email'] };
    const totals = { url: [], email: [] };
    const saves = { url: 0, email: 0 };
    for (let i = 0; i <= runs; i++) {
      for (const key of i % 2 === 0 ? ['url', 'email'] : ['email', 'url']) {
        const r = await round(...fields[key]);
        if (i > 0) totals[key].push(r.total);
        saves[key] = r.saves;
      }
    }
    const url = { total: median(totals.url), saves: saves.url };
    const email = { total: median(totals.email), saves: saves.email };
    console.log(`settings dialog: ${KEYS} characters typed until painted (median of ${runs})`);
    console.log(`  "Lumenrail URL" (${url.saves} saves)  ${ms(url.total)}  ${ms(url.total / KEYS)} a key`);
    console.log(`  e-mail field (${email.saves} saves)    ${ms(email.total)}  ${ms(email.total / KEYS)} a key   (baseline)`);
    const ratio = url.total / email.total;
    console.log(`  ratio ${ratio.toFixed(2)}x   goal at most ${GOAL}x: ${ratio <= GOAL ? 'met' : 'NOT met'}`);
  } finally {
    await app.dispose();
    await driver.stop();
    user.cleanup();
  }
}

await main();

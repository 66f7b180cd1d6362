// Floods of terminal output in the real application: a pane printing without
// end while keys are typed into another, one very long line, invalid UTF-8,
// and sixteen panes printing at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchAttached, makeUser, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { floodWithTyping, groupRss, SCROLLBACK_LINES } from './lib/flood.mjs';
import { until } from './lib/util.mjs';

const MiB = 1024 * 1024;
// What the application may grow by while a flood runs (the emulators and the
// page's garbage between collections), and by in the flood's second half
// over its first: memory follows the flood's pace, not its size.
const GROWTH_LIMIT = 400 * MiB;
const LATE_GROWTH_LIMIT = 250 * MiB;
// What may still be on its way to the emulator when the program is done: the
// program is paced by what the emulator has processed, not ahead of it.
const BACKLOG_LIMIT_S = 3;

function assertFlat(samples) {
  const half = Math.floor(samples.length / 2);
  const early = Math.max(...samples.slice(0, half));
  const late = Math.max(...samples.slice(half));
  assert.ok(Math.max(early, late) - samples[0] < GROWTH_LIMIT, `the application grew by ${((Math.max(early, late) - samples[0]) / MiB).toFixed(0)} MiB`);
  assert.ok(late - early < LATE_GROWTH_LIMIT, `the application grew by ${((late - early) / MiB).toFixed(0)} MiB in the flood's second half`);
}

// The output of every session as it reaches the page, from now on.
const RECORD = `const done = arguments[0];
  const r = window.__out = new Map();
  window.__BUILDLOFT__.listen('pty-output', (e) => {
    r.set(e.payload.id, ((r.get(e.payload.id) ?? '') + e.payload.data).slice(-4096));
  }).then(() => done(), (e) => done(String(e)));`;
// Far above the goal (50 ms), far below a key stuck behind the flood.
const KEY_P95_LIMIT = 500;

async function openAgents(session, panes) {
  await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  await until('the terminals', async () =>
    (await session.execute(`return document.querySelectorAll('[data-testid="pane-grid"] .xterm').length`)) === panes, 30000);
}

const report = (f) => `emulator-processed in ${f.seconds.toFixed(2)} s, ${f.backlogSeconds.toFixed(2)} s after the command ended; keys p50 ${f.keyP50.toFixed(1)} ms,`
  + ` p95 ${f.keyP95.toFixed(1)} ms, worst ${f.keyWorst.toFixed(1)} ms; timer lag p95 ${f.lagP95} ms;`
  + ` memory ${(f.rssStart / MiB).toFixed(0)} MiB before, ${(f.rssPeak / MiB).toFixed(0)} MiB at most`;

describe('floods of output in four panes', () => {
  let user;
  let driver;
  let app;
  let session;
  let project;

  before(async () => {
    user = makeUser('flood');
    ({ project } = saveShellWorkspace(user, { name: 'Flood', panes: [['p1', 'shell'], ['p2', 'shell'], ['p3', 'shell'], ['p4', 'shell']] }));
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(30000);
    await openAgents(session, 4);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  const flood = (command, floodPane, keyPane) =>
    floodWithTyping(session, { project, pgid: app.pid, command, floodPane, keyPane, timeout: 120000 });

  test('keys typed into one pane reach its shell while another floods, and memory stays flat', async () => {
    // Long lines, faster than any emulator takes them in.
    const line = 'flood line: the quick brown fox jumps over the lazy dog \u2713 caf\u00e9 0123456789\n';
    fs.writeFileSync(path.join(project, 'flood.txt'), line.repeat(Math.ceil((48 * MiB) / Buffer.byteLength(line))));
    // Long enough for the page's memory to settle in the first half.
    const f = await flood('for i in 1 2 3 4; do cat flood.txt; done', 'p1', 'p2');
    console.log(`cat of 4 x 48 MiB: ${report(f)}`);
    assert.ok(f.keysSent > 20, `only ${f.keysSent} keys were typed`);
    assert.equal(f.keysReceived, f.keysSent, 'keys were lost');
    assert.ok(f.backlogSeconds < BACKLOG_LIMIT_S, `the emulator was ${f.backlogSeconds} s behind the program`);
    assert.ok(f.keyP95 < KEY_P95_LIMIT, `keys took ${f.keyP95} ms (p95) to reach their shell`);
    assertFlat(f.rssSamples);
    // The flooding pane's shell takes input again.
    await session.executeAsync(RECORD);
    await typeIntoPane(session, 'p1', 'echo after-$((40+2))');
    await until('the pane to answer', () => session.execute(
      `return window.__out.get(arguments[0])?.includes('after-42') ?? false`, [f.floodId]));
  });

  test('one 64 MiB line without a line end reaches the emulator whole', async () => {
    const f = await flood("head -c 64M /dev/zero | tr '\\0' x", 'p3', 'p4');
    console.log(`64 MiB line: ${report(f)}`);
    assert.equal(f.keysReceived, f.keysSent, 'keys were lost');
    assertFlat(f.rssSamples);
  });

  test('invalid UTF-8 at full speed is processed to its end', async () => {
    // Bytes from 0x80 up and printable ASCII: no control sequences, mostly invalid UTF-8.
    const f = await flood("head -c 16M /dev/urandom | tr -d '\\000-\\037\\177'", 'p2', 'p1');
    console.log(`invalid UTF-8: ${report(f)}`);
    assert.equal(f.keysReceived, f.keysSent, 'keys were lost');
  });
});

describe('sixteen panes printing at once', () => {
  let user;
  let driver;
  let app;
  let session;
  const PANES = 16;
  const LINES = 40000;
  // While its page is behind a session leaves out lines that would scroll out
  // of the pane unseen: at least the last scrollback, twice the rows (256
  // at the least) and 8 lines are always sent.
  const KEPT = SCROLLBACK_LINES + 2 * 256 + 8;

  before(async () => {
    user = makeUser('flood16');
    saveShellWorkspace(user, { name: 'Sixteen', panes: Array.from({ length: PANES }, (_, i) => [`q${i + 1}`, 'shell']) });
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(30000);
    await session.executeAsync(RECORD);
    await openAgents(session, PANES);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('every session gets its numbered lines whole, in order, the last ones all, and nothing piles up', async () => {
    // Each session's lines as they reach the page, checked as they come:
    // lines left out make a gap, never a broken or reordered line.
    await session.executeAsync(`const [lines, done] = arguments;
      const s = window.__seq = { next: new Map(), bad: [], ended: new Set(), carry: new Map(), gapEnd: new Map() };
      window.__BUILDLOFT__.listen('pty-output', (e) => {
        const { id, data } = e.payload;
        const text = (s.carry.get(id) ?? '') + data;
        const parts = text.split('\\r\\n');
        s.carry.set(id, parts.pop());
        for (const line of parts) {
          const m = /^#(\\d+)$/.exec(line);
          if (!m && /#\\d/.test(line)) s.bad.push(id + ': a broken line ' + JSON.stringify(line.slice(0, 40)));
          if (!m) continue;
          const n = Number(m[1]);
          const expected = s.next.get(id) ?? 1;
          if (n < expected) s.bad.push(id + ': ' + n + ' after ' + (expected - 1));
          if (n > expected) s.gapEnd.set(id, n);
          s.next.set(id, n + 1);
          if (n === lines) s.ended.add(id);
        }
      }).then(() => done(), (e) => done(String(e)));`, [LINES]);
    const before = groupRss(app.pid);
    let peak = before;
    // The numbers come from awk, so the echo of the typed line holds none.
    const line = `awk 'BEGIN { for (i = 1; i <= ${LINES}; i++) printf "#%d\\n", i }'`;
    // Typed once each shell shows its prompt, so that no line is lost or typed twice.
    await until('every shell to show its prompt', () => session.execute('return window.__out.size === arguments[0]', [PANES]), 30000);
    for (let i = 1; i <= PANES; i++) await typeIntoPane(session, `q${i}`, line);
    await until('every session to print its last line', async () => {
      peak = Math.max(peak, groupRss(app.pid));
      const [ended, bad] = await session.execute('return [window.__seq.ended.size, window.__seq.bad]');
      assert.deepEqual(bad, [], 'lines lost or out of order');
      return ended === PANES;
    }, 120000);
    assert.deepEqual(await session.execute('return window.__seq.bad'), []);
    // Lines are left out only where at least the lines kept follow them.
    const gaps = await session.execute('return [...window.__seq.gapEnd.values()]');
    for (const end of gaps) assert.ok(end <= LINES - KEPT + 1, `lines were left out up to #${end - 1} of ${LINES}`);
    console.log(`sixteen panes: memory ${(before / MiB).toFixed(0)} MiB before, ${(peak / MiB).toFixed(0)} MiB at most`);
    assert.ok(peak - before < GROWTH_LIMIT, `the application grew by ${((peak - before) / MiB).toFixed(0)} MiB`);
  });
});

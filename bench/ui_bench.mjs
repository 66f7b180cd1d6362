// Front-end figures of the real application: the brotli size of the embedded
// front end, the time from opening the agents view to its first paint with
// four running panes, and a flood of terminal output through one pane (page
// throughput and timer lag). Prints figures; asserts nothing. Run through
// bench/run, which provides a display and a session bus.
//   BENCH_UI_RUNS (5)  first-paint runs, after one warm-up
//   BENCH_UI_FLOOD_MB (100)  MiB printed by `yes | head -c` into one pane
//   BENCH_UI_PTY_MB (200)  file size for the backend-only figure; 0 skips it
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { exitOf, launchAttached, makeUser, repoRoot, saveShellWorkspace, typeIntoPane } from '../tests/e2e/lib/app.mjs';
import { waitFor } from '../tests/e2e/lib/util.mjs';

const runs = Number(process.env.BENCH_UI_RUNS || 5);
const floodMiB = Number(process.env.BENCH_UI_FLOOD_MB || 100);
const ptyMiB = Number(process.env.BENCH_UI_PTY_MB ?? 200);
const embedded = path.join(repoRoot, 'build/generated/frontend_files.cpp');
const ptyBench = path.join(repoRoot, 'build/bench/buildloft_pty_bench');
const SIZE_GOAL = 653518;
const PANES = 4;

// Made by the shell, so the echo of the typed line does not hold them.
const START_MARK = '__bs_2__';
const DONE_MARK = '__bd_4__';
const FLOOD_LINE = `echo __bs_$((1+1))__; yes | head -c ${floodMiB}M; echo __bd_$((2+2))__`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const group = (n) => n.toLocaleString('en-US');
const verdict = (ok) => (ok ? 'met' : 'NOT met');

// --- embedded front end -------------------------------------------------

// What tools/embed_frontend.mjs stored: one "// <key>: <raw> bytes, <brotli> stored" line per file.
function storedSizes() {
  let text;
  try {
    text = fs.readFileSync(embedded, 'utf8');
  } catch {
    return null;
  }
  const files = new Map();
  for (const m of text.matchAll(/^\/\/ (\/\S*): (\d+) bytes, (\d+) stored$/gm)) {
    files.set(m[1], { raw: Number(m[2]), brotli: Number(m[3]) });
  }
  return files;
}

const totals = (files) => [...files.values()].reduce((t, f) => ({ raw: t.raw + f.raw, brotli: t.brotli + f.brotli }),
  { raw: 0, brotli: 0 });

async function frontEndSize() {
  console.log('embedded front end (brotli as tools/embed_frontend.mjs stores it in build/generated/frontend_files.cpp)');
  const stored = storedSizes();
  if (!stored || stored.size === 0) {
    console.log('  not built yet: build the application first');
    return;
  }
  const t = totals(stored);
  console.log(`  ${stored.size} files   raw ${group(t.raw)} bytes   brotli ${group(t.brotli)} bytes`);
  const width = Math.max(...[...stored.keys()].map((k) => k.length));
  for (const [key, f] of [...stored].sort((a, b) => b[1].brotli - a[1].brotli)) {
    console.log(`    ${key.padEnd(width)}  ${group(f.raw).padStart(9)}  ${group(f.brotli).padStart(9)}`);
  }
  console.log(`  goal at most ${group(SIZE_GOAL)} bytes: ${verdict(t.brotli <= SIZE_GOAL)}`);
}

// --- the application with a saved workspace of four shell panes ---------

function workspaceUser(name) {
  const user = makeUser(name);
  saveShellWorkspace(user, { name: 'Bench', panes: Array.from({ length: PANES }, (_, i) => [`p${i + 1}`, 'shell']) });
  return { user, root: path.dirname(user.env.HOME) };
}

// Processes left under the user's folders or with its runtime folder in their environment.
function leftovers(root, user) {
  const marker = `XDG_RUNTIME_DIR=${user.env.XDG_RUNTIME_DIR}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const cwd = fs.readlinkSync(`/proc/${entry}/cwd`);
      const inside = cwd === root || cwd.startsWith(root + path.sep)
        || fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(marker);
      if (inside) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// Waits until the page's idle preload of the agents view has loaded its
// module, so that every run opens the view the same way; answers whether it did.
const PRELOADED = `const done = arguments[0];
  const end = performance.now() + 5000;
  const look = () => {
    const link = document.querySelector('link[rel="modulepreload"][href*="/AgentsView-"]');
    if (link) import(link.href).then(() => done(true), () => done(false));
    else if (performance.now() > end) done(false);
    else setTimeout(look, 10);
  };
  look();`;

// Clicks the agents view and measures, in the page: when the pane grid holds
// the terminals, when every session has sent its first output, and the paint
// that follows both (the first task after the next animation frame).
const OPEN_AGENTS = `const [panes, done] = arguments;
  const outputs = new Map();
  let t0 = 0;
  let terminalsAt = null;
  let outputsAt = null;
  let finished = false;
  let observer = null;
  let unlisten = () => {};
  const now = () => performance.now() - t0;
  const check = () => {
    if (finished || observer === null) return;
    const grid = document.querySelector('[data-testid="pane-grid"]');
    if (terminalsAt === null && grid && grid.querySelectorAll('.xterm').length >= panes) terminalsAt = now();
    if (outputsAt === null && outputs.size >= panes) outputsAt = now();
    if (terminalsAt === null || outputsAt === null) return;
    finished = true;
    observer.disconnect();
    unlisten();
    requestAnimationFrame(() => setTimeout(() => done({ terminalsAt, outputsAt, paintedAt: now() }), 0));
  };
  window.__BUILDLOFT__.listen('pty-output', (e) => {
    if (!outputs.has(e.payload.id)) outputs.set(e.payload.id, now());
    check();
  }).then((off) => {
    unlisten = off;
    observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true });
    t0 = performance.now();
    document.querySelector('[data-testid="nav-agents"]').click();
    check();
  }, (e) => done({ error: String(e) }));`;

async function launchWorkspace(name) {
  const { user, root } = workspaceUser(name);
  try {
    const { app, driver, session } = await launchAttached(user);
    await session.setScriptTimeout(300000);
    const stop = async () => {
      await session.closeWindow().catch(() => {});
      await exitOf(app);
      await app.dispose();
      await driver.stop();
      await waitFor(() => leftovers(root, user).length === 0, { timeout: 5000, interval: 100 }).catch(() => {});
      const left = leftovers(root, user);
      for (const pid of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      if (left.length > 0) console.log(`  (killed ${left.length} processes left after the application exited: ${left.join(' ')})`);
      user.cleanup();
    };
    return { session, stop };
  } catch (error) {
    user.cleanup();
    throw error;
  }
}

async function firstPaint() {
  const { session, stop } = await launchWorkspace('bench-ui-paint');
  try {
    await waitFor(() => session.execute('return !!document.querySelector(\'[data-testid="nav-agents"]\')'),
      { timeout: 20000, what: 'the navigation' });
    const preloaded = await session.executeAsync(PRELOADED);
    const figures = await session.executeAsync(OPEN_AGENTS, [PANES]);
    if (figures.error) throw new Error(figures.error);
    return { ...figures, preloaded };
  } finally {
    await stop();
  }
}

async function firstPaints() {
  console.log(`\nagents view, ${PANES} shell panes of a saved workspace: click to first paint, ${runs} runs after one warm-up (a fresh application each)`);
  await firstPaint();
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await firstPaint());
  const row = (label, key) => `  ${label.padEnd(40)} median ${ms(median(results.map((r) => r[key]))).padStart(9)}   runs ${results.map((r) => r[key].toFixed(0)).join(' ')}`;
  console.log(row(`${PANES} terminals in the pane grid`, 'terminalsAt'));
  console.log(row(`first output of all ${PANES} shells`, 'outputsAt'));
  console.log(row('painted (both above, then a frame)', 'paintedAt'));
  const preloaded = results.filter((r) => r.preloaded).length;
  console.log(`  (the click came after the agents view's idle preload in ${preloaded} of ${runs} runs; page clock in whole ms)`);
}

// --- a flood of output through one pane -----------------------------------

// Counts, in the page, the pty-output bytes of the session whose output
// holds the start mark up to the done mark, and the lag of a 50 ms timer
// meanwhile; `seen` holds every session that has sent output.
const FLOOD_SETUP = `const [startMark, doneMark, done] = arguments;
  const f = window.__benchFlood = {
    id: null, startAt: null, doneAt: null, bytes: 0, events: 0, lags: [], seen: new Set(), tails: new Map(),
    finish: null,
  };
  const over = (id, data) => {
    const text = (f.tails.get(id) || '') + data;
    f.tails.set(id, text.slice(-32));
    return text;
  };
  let last = performance.now();
  f.timer = setInterval(() => {
    const t = performance.now();
    if (f.startAt !== null && f.doneAt === null) f.lags.push(Math.max(0, t - last - 50));
    last = t;
  }, 50);
  window.__BUILDLOFT__.listen('pty-output', (e) => {
    const { id, data } = e.payload;
    const t = performance.now();
    f.seen.add(id);
    if (f.doneAt !== null) return;
    if (f.id === null) {
      const text = over(id, data);
      const at = text.indexOf(startMark);
      if (at < 0) return;
      f.id = id;
      f.startAt = t;
      f.tails.set(id, '');
      const rest = text.slice(at + startMark.length);
      f.bytes += rest.length;
      f.events += 1;
      over(id, rest);
      return;
    }
    if (id !== f.id) return;
    f.events += 1;
    const before = (f.tails.get(id) || '').length;
    const text = over(id, data);
    const at = text.indexOf(doneMark);
    if (at < 0) {
      f.bytes += data.length;
      return;
    }
    f.bytes += Math.max(0, at - before);
    f.doneAt = t;
    clearInterval(f.timer);
    if (f.finish) f.finish();
  }).then((off) => { f.unlisten = off; done(true); }, (e) => done(String(e)));`;

const FLOOD_WAIT = `const done = arguments[0];
  const f = window.__benchFlood;
  const answer = () => {
    f.unlisten();
    const lags = [...f.lags].sort((a, b) => a - b);
    const at = (q) => (lags.length ? lags[Math.min(lags.length - 1, Math.floor(q * lags.length))] : 0);
    done({ bytes: f.bytes, events: f.events, seconds: (f.doneAt - f.startAt) / 1000, ticks: lags.length,
      worstLagMs: lags.length ? lags[lags.length - 1] : 0, p95LagMs: at(0.95) });
  };
  if (f.doneAt !== null) answer(); else f.finish = answer;`;

function backendFigure() {
  if (ptyMiB <= 0) return null;
  if (!fs.existsSync(ptyBench)) return null;
  const run = spawnSync(ptyBench, [path.join(repoRoot, 'build/bench/pty-data'), String(ptyMiB), '1'], { encoding: 'utf8' });
  const line = (run.stdout || '').split('\n').find((l) => l.includes('terminal sessions, pty-output'));
  const m = line && /:\s+([\d.]+) MB\/s/.exec(line);
  return m ? Number(m[1]) : null;
}

async function flood() {
  console.log(`\n\`yes | head -c ${floodMiB}M\` typed into one of ${PANES} shell panes: pty-output reaching the page`);
  const { session, stop } = await launchWorkspace('bench-ui-flood');
  let figures;
  let renderers = [];
  try {
    const ready = await session.executeAsync(FLOOD_SETUP, [START_MARK, DONE_MARK]);
    if (ready !== true) throw new Error(`listen failed: ${ready}`);
    await session.execute('document.querySelector(\'[data-testid="nav-agents"]\').click();');
    await waitFor(async () => (await session.execute(`return [
        document.querySelectorAll('[data-testid="pane-grid"] .xterm').length, window.__benchFlood.seen.size]`))
      .every((n) => n >= PANES), { timeout: 20000, interval: 50, what: 'the shells to start' });
    renderers = await session.execute(`return [...document.querySelectorAll('[data-testid="pane-grid"] .xterm')]
      .map((x) => (x.querySelector('canvas') ? 'WebGL' : 'DOM'))`);
    // The first line may come before the pane has its session: type again until the shell runs it.
    for (let attempt = 0; ; attempt++) {
      await typeIntoPane(session, 'p1', FLOOD_LINE);
      const started = await waitFor(() => session.execute('return window.__benchFlood.startAt !== null'),
        { timeout: 5000, interval: 50 }).catch(() => false);
      if (started) break;
      if (attempt === 2) throw new Error('the shell did not run the typed line');
    }
    figures = await session.executeAsync(FLOOD_WAIT);
  } finally {
    await stop();
  }
  const mb = figures.bytes / 1e6;
  const commandMB = (floodMiB * 1024 * 1024) / 1e6;
  console.log(`  page received ${group(figures.bytes)} bytes in ${group(figures.events)} events over ${figures.seconds.toFixed(2)} s`
    + ` (the command's ${commandMB.toFixed(1)} MB plus the terminal's CR before each LF)`);
  console.log(`  renderer of the ${renderers.length} terminals: ${[...new Set(renderers)].join(', ')}`);
  console.log(`  throughput at the page      ${(mb / figures.seconds).toFixed(1).padStart(7)} MB/s   (of the command's output ${(commandMB / figures.seconds).toFixed(1)} MB/s)`);
  console.log(`  50 ms timer lag meanwhile   worst ${ms(figures.worstLagMs)}   p95 ${ms(figures.p95LagMs)}   (${figures.ticks} ticks)`);
  const backend = backendFigure();
  if (backend !== null) {
    console.log(`  backend only (bench/pty_bench.sh, ${ptyMiB} MiB file, 1 run)  ${backend.toFixed(1)} MB/s of pty-output text`);
  } else {
    console.log('  backend only: see bench/pty_bench.sh (terminal sessions, pty-output)');
  }
}

await frontEndSize();
await firstPaints();
await flood();

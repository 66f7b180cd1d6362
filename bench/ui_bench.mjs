// Front-end figures of the real application: the brotli size of the embedded
// front end, the time from opening the agents view to its first paint with
// four running panes, and a flood of terminal output through one pane while
// keys are typed into another (what the emulator processed per second beside
// the backend alone, timer lag, the keys' latency to their shell, memory),
// with the default renderer and with the DOM renderer; a 1 MiB paste by each
// way into a pane and the menu's Select All of a full pane (the page's
// longest stop, beside a plain 1 MiB write and the backend alone). Prints figures;
// asserts nothing. Run through bench/run, which provides a display and a
// session bus.
//   BENCH_UI_ONLY  run only this part: size, paint, flood or paste
//   BENCH_UI_RUNS (5)  first-paint runs, after one warm-up
//   BENCH_UI_FLOOD_MB (100)  MiB printed by `yes | head -c` into one pane; 0 skips it
//   BENCH_UI_PTY_MB (200)  size of the file the second flood prints (bench/pty_bench.sh's); 0 skips it
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { agentsViewPreloaded, exitOf, launchAttached, makeUser, repoRoot, saveShellWorkspace, typeIntoPane } from '../tests/e2e/lib/app.mjs';
import { floodWithTyping, NO_WEBGL, RENDERERS, SCROLLBACK_LINES as SCROLLBACK } from '../tests/e2e/lib/flood.mjs';
import { waitFor } from '../tests/e2e/lib/util.mjs';

const runs = Number(process.env.BENCH_UI_RUNS || 5);
const floodMiB = Number(process.env.BENCH_UI_FLOOD_MB ?? 100);
const ptyMiB = Number(process.env.BENCH_UI_PTY_MB ?? 200);
const embedded = path.join(repoRoot, 'build/generated/frontend_files.cpp');
const ptyBench = path.join(repoRoot, 'build/bench/buildloft_pty_bench');
const SIZE_GOAL = 653518;
const PANES = 4;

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
  if (!stored || stored.size === 0) throw new Error(`no sizes in ${embedded}: build the application first`);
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
  const { project } = saveShellWorkspace(user, { name: 'Bench', panes: Array.from({ length: PANES }, (_, i) => [`p${i + 1}`, 'shell']) });
  return { user, root: path.dirname(user.env.HOME), project };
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
  const { user, root, project } = workspaceUser(name);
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
    return { session, stop, project, app };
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
    const preloaded = await agentsViewPreloaded(session, 5000);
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

// The backend alone (bench/pty_bench.cpp): `sh -c command` through the
// terminal sessions, its pty-output serialised but sent nowhere; MB/s.
function backendFigure(command) {
  const run = spawnSync(needPtyBench(), ['--command', command, '1'], { encoding: 'utf8' });
  const line = (run.stdout || '').split('\n').find((l) => l.includes('terminal sessions, pty-output'));
  const m = line && /:\s+([\d.]+) MB\/s/.exec(line);
  if (!m) throw new Error(`${ptyBench} gave no figure for ${command} (exit ${run.status}): ${run.stderr}`);
  return Number(m[1]);
}

// The terminal benchmark's program, which the flood's figures need.
function needPtyBench() {
  if (!fs.existsSync(ptyBench)) throw new Error(`no ${ptyBench}: build it (cmake --build build --target buildloft_pty_bench)`);
  return ptyBench;
}

// The data file of bench/pty_bench.sh (made by pty_bench) and the bytes the
// terminal sends for it: a CR before each LF.
function dataFile() {
  const file = path.join(repoRoot, `build/bench/pty-data/output-${ptyMiB}m.txt`);
  if (ptyMiB <= 0) return null;
  if (!fs.existsSync(file)) {
    const made = spawnSync(needPtyBench(), [path.dirname(file), String(ptyMiB), '0'], { encoding: 'utf8' });
    if (!fs.existsSync(file)) throw new Error(`${ptyBench} made no ${file} (exit ${made.status}): ${made.stderr}`);
  }
  const data = fs.readFileSync(file);
  let lines = 0;
  for (let at = data.indexOf(10); at >= 0; at = data.indexOf(10, at + 1)) lines++;
  return { file, bytes: data.length + lines };
}

const mib = (x) => `${(x / (1024 * 1024)).toFixed(0)} MiB`;
// The application's growth during a flood, and after it (beside what a full
// scrollback of the same lines holds without a flood, where there is one);
// how long after the flood memory is sampled once more (garbage collected,
// pages given back).
const MEMORY_PEAK_GOAL = 64 * 1024 * 1024;
const MEMORY_AFTER_GOAL = 16 * 1024 * 1024;
const SETTLE_MS = 5000;

// One run: a fresh application, the agents view, `command` in pane p1 while
// keys go to pane p2; with `dom`, the terminals start without WebGL.
async function floodRun(dom, command) {
  const { session, stop, project, app } = await launchWorkspace(dom ? 'bench-ui-flood-dom' : 'bench-ui-flood');
  try {
    if (dom) await session.execute(NO_WEBGL);
    await session.execute('document.querySelector(\'[data-testid="nav-agents"]\').click();');
    await waitFor(async () => (await session.execute(
      'return document.querySelectorAll(\'[data-testid="pane-grid"] .xterm\').length')) >= PANES,
    { timeout: 20000, interval: 50, what: 'the terminals' });
    const renderers = await session.execute(RENDERERS);
    const figures = await floodWithTyping(session, { project, pgid: app.pid, command, settleMs: SETTLE_MS });
    return { ...figures, renderers };
  } finally {
    await stop();
  }
}

async function flood() {
  const floods = [];
  // `yes` prints "y\n"; the terminal sends "y\r\n".
  if (floodMiB > 0) floods.push({ label: `\`yes | head -c ${floodMiB}M\``, command: `yes | head -c ${floodMiB}M`, bytes: floodMiB * 1024 * 1024 * 1.5 });
  const data = dataFile();
  // What the pane keeps of it, printed without a flood: a full scrollback of its lines.
  if (data) floods.push({ label: `\`cat\` of bench/pty_bench.sh's ${ptyMiB} MiB file`, command: `cat ${data.file}`, bytes: data.bytes,
    kept: `head -n ${2 * SCROLLBACK} ${data.file}` });
  for (const { label, command, bytes, kept } of floods) {
    console.log(`\n${label} in one of ${PANES} shell panes while a key is typed into another every 20 ms`);
    console.log(`  page rate: the ${(bytes / 1e6).toFixed(1)} MB the terminal sends, from the command's start until the`
      + ' emulator has processed them (it answers a status request printed after them)');
    const backend = backendFigure(command);
    const goal = backend === null ? null : 0.6 * backend;
    if (backend !== null) console.log(`  backend alone (bench/pty_bench.cpp, the same command)   ${backend.toFixed(1).padStart(7)} MB/s of pty-output text`);
    // The same lines, few enough to come without a flood: what a full
    // scrollback holds. The flood's memory after is set beside it.
    let keeps = null;
    if (kept) {
      const f = await floodRun(false, kept);
      keeps = f.rssSettled - f.rssStart;
      console.log(`  baseline: \`${kept.replace(repoRoot + '/', '')}\` fills the pane's ${group(SCROLLBACK)}-line scrollback without a flood`);
      console.log(`    memory of the application  ${mib(f.rssStart)} before, ${mib(f.rssPeak)} at most (+${mib(f.rssPeak - f.rssStart)}),`
        + ` ${mib(f.rssSettled)} ${SETTLE_MS / 1000} s later (+${mib(keeps)})`);
    }
    // Within 16 MiB of the start, or of what the full scrollback holds.
    const afterGoal = (keeps ?? 0) + MEMORY_AFTER_GOAL;
    const afterWhat = keeps === null ? `within ${mib(MEMORY_AFTER_GOAL)}` : `within ${mib(MEMORY_AFTER_GOAL)} of the baseline's +${mib(keeps)}`;
    for (const dom of [false, true]) {
      const f = await floodRun(dom, command);
      const rate = bytes / 1e6 / f.seconds;
      const used = [...new Set(f.renderers)].join(', ');
      console.log(`  ${(dom ? 'DOM renderer forced' : 'default renderer').padEnd(20)} (terminals: ${used})`);
      console.log(`    page, emulator-processed   ${rate.toFixed(1).padStart(7)} MB/s   ${f.seconds.toFixed(2)} s`
        + (backend !== null ? `   ${(rate / backend).toFixed(2)}x backend alone (goal at least 0.60, ${goal.toFixed(1)} MB/s: ${verdict(rate >= goal)})` : ''));
      console.log(`    pty-output at the page     ${group(f.arrived)} characters in ${group(f.events)} events;`
        + ` the emulator done ${f.backlogSeconds.toFixed(2)} s after the command`);
      console.log(`    50 ms timer lag            p95 ${ms(f.lagP95)}   worst ${ms(f.lagWorst)}   (${f.ticks} ticks; goal p95 under 50 ms: ${verdict(f.lagP95 < 50)})`);
      console.log(`    key to its shell           p50 ${ms(f.keyP50)}   p95 ${ms(f.keyP95)}   worst ${ms(f.keyWorst)}`
        + `   (${f.keysReceived} of ${f.keysSent} keys; goal p95 under 50 ms: ${verdict(f.keyP95 < 50)})`);
      console.log(`    command round trip         p95 ${ms(f.tripP95)}   (${f.trips} default_shell calls)`);
      console.log(`    memory of the application  ${mib(f.rssStart)} before, ${mib(f.rssPeak)} at most (+${mib(f.rssPeak - f.rssStart)}),`
        + ` ${mib(f.rssEnd)} after (+${mib(f.rssEnd - f.rssStart)}), ${mib(f.rssSettled)} ${SETTLE_MS / 1000} s later (+${mib(f.rssSettled - f.rssStart)})`);
      console.log(`      goals: at most +${mib(MEMORY_PEAK_GOAL)}: ${verdict(f.rssPeak - f.rssStart <= MEMORY_PEAK_GOAL)};`
        + ` ${SETTLE_MS / 1000} s later ${afterWhat}: ${verdict(f.rssSettled - f.rssStart <= afterGoal)}`);
      for (const [name, m] of Object.entries(f.rssByProcess)) {
        console.log(`      ${name.padEnd(24)} ${mib(m.start)} before, ${mib(m.peak)} at most, ${mib(m.end)} after, ${mib(m.settled)} ${SETTLE_MS / 1000} s later`);
      }
    }
  }
}

// --- large pastes and selections ------------------------------------------

// 1 MiB of 80-character lines (a tty passes a line once its end has come).
const PASTE_TEXT = `${'p'.repeat(79)}\n`.repeat(13107);
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
const setSelection = (which, text) =>
  execFileSync('xclip', ['-i', '-selection', which], { input: text, timeout: 5000, stdio: ['pipe', 'ignore', 'ignore'] });
const readSelection = (which) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', which], { encoding: 'utf8', maxBuffer: 1 << 26, timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};
// The page's longest stop: the longest wait of a 5 ms timer beyond its 5 ms.
const WATCH = `window.__stops = { worst: 0, last: performance.now() };
  window.__stops.timer = setInterval(() => { const now = performance.now();
    window.__stops.worst = Math.max(window.__stops.worst, now - window.__stops.last - 5); window.__stops.last = now; }, 5);`;
const WATCHED = 'clearInterval(window.__stops.timer); return window.__stops.worst;';
const MENU_OPEN = 'return document.querySelector(\'[data-testid="terminal-menu"]\') !== null;';

// The backend alone (bench/pty_bench.cpp --paste): the same text into `cat >
// file` through the terminal sessions in one write and in the page's slices.
function backendPaste() {
  if (!fs.existsSync(ptyBench)) return null;
  const run = spawnSync(ptyBench, ['--paste', path.join(repoRoot, 'build/bench/paste-backend.txt'), '3'], { encoding: 'utf8', timeout: 120000 });
  const figure = (label) => Number(new RegExp(`${label}\\s*:\\s*([\\d.]+) ms`).exec(run.stdout || '')?.[1] ?? NaN);
  const whole = figure('one write');
  const sliced = figure('in 64 KiB slices');
  return Number.isFinite(whole) && Number.isFinite(sliced) ? { whole, sliced } : null;
}

async function pastes() {
  console.log(`\n1 MiB (${group(PASTE_TEXT.length)} characters of 80-character lines) into \`cat > file\` with echo on in one of ${PANES} panes;`
    + ' Select All of a pane full of lines: the page\'s longest stop while the text goes through and its echo is shown, and when it is whole');
  const backend = backendPaste();
  if (backend) {
    console.log(`  ${'backend alone (bench/pty_bench.cpp --paste)'.padEnd(44)} whole after ${ms(backend.whole)} in one write,`
      + ` ${ms(backend.sliced)} in the page's 64 KiB slices`);
  }
  const { session, stop, project } = await launchWorkspace('bench-ui-paste');
  try {
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1280, height: 800 });
    await session.execute('document.querySelector(\'[data-testid="nav-agents"]\').click();');
    await waitFor(async () => (await session.execute(
      'return document.querySelectorAll(\'[data-testid="pane-grid"] .xterm-rows\').length')) >= PANES,
    { timeout: 20000, interval: 50, what: 'the terminals' });
    await session.execute(`window.__pointer = null; addEventListener('mousemove', (e) => { window.__pointer = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);`);
    xdotool('mousemove', '300', '300');
    const offset = await waitFor(() => session.execute('return window.__pointer'), { what: 'the pointer in the page' });
    const pointAt = async (pane) => {
      const [x, y] = await session.execute(`const b = document.querySelector('[data-testid="terminal-' + arguments[0] + '"]').getBoundingClientRect();
        return [b.left + b.width / 2, b.top + b.height / 2];`, [pane]);
      xdotool('mousemove', String(Math.round(x + offset[0])), String(Math.round(y + offset[1])));
    };
    const ways = [
      ['Ctrl+Shift+V', () => xdotool('key', 'ctrl+shift+v')],
      ['a middle click', () => xdotool('click', '2')],
      ['the menu\'s Paste', async () => {
        xdotool('click', '3');
        await waitFor(() => session.execute(MENU_OPEN), { what: 'the menu' });
        xdotool('key', 'p');
      }],
      ['a plain 1 MiB write to the same session', null],
    ];
    // The session of p1: the one that prints its mark.
    await session.executeAsync(`const done = arguments[0]; window.__sessionOf = {};
      window.__BUILDLOFT__.listen('pty-output', (e) => { const m = /PANE-MARK-0(p\\d)/.exec(e.payload.data); if (m) window.__sessionOf[m[1]] = e.payload.id; })
        .then(() => done(true));`);
    await typeIntoPane(session, 'p1', 'echo PANE-MARK-$((0))p1');
    const id = await waitFor(() => session.execute('return window.__sessionOf.p1 ?? null;'), { what: 'the session of p1' });
    for (const [index, [way, paste]] of ways.entries()) {
      const file = path.join(project, `pasted-${index}.txt`);
      await typeIntoPane(session, 'p1', `clear; cat > ${file}`);
      await waitFor(() => fs.existsSync(file), { what: 'cat' });
      await pointAt('p1');
      xdotool('click', '1');
      setSelection('clipboard', PASTE_TEXT);
      setSelection('primary', PASTE_TEXT);
      await session.execute(WATCH);
      const t0 = Date.now();
      if (paste) await paste();
      else await session.execute('window.__BUILDLOFT__.invoke("pty_write", { payload: { id: arguments[0], data: arguments[1] } });', [id, PASTE_TEXT]);
      await waitFor(() => fs.statSync(file).size >= PASTE_TEXT.length, { timeout: 120000, interval: 10, what: `the ${way} text` });
      const whole = Date.now() - t0;
      // The echo still reaches the pane.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const worst = await session.execute(WATCHED);
      xdotool('key', 'ctrl+d');
      const same = fs.readFileSync(file, 'utf8') === PASTE_TEXT;
      console.log(`  ${way.padEnd(44)} longest stop ${ms(worst).padStart(9)}   whole after ${String(whole).padStart(5)} ms`
        + `   ${same ? 'whole, in order, once' : 'NOT the text pasted'}   (goal: no stop over 100 ms: ${verdict(worst <= 100)})`);
    }
    // Select All of a pane with its scrollback full.
    await typeIntoPane(session, 'p2', `clear; i=0; while [ $i -lt ${SCROLLBACK + 100} ]; do i=$((i+1)); echo "line $i of a full scrollback, with a few words more"; done`);
    const last = `line ${SCROLLBACK + 100} of a full scrollback`;
    await waitFor(() => session.execute(`return document.querySelector('[data-testid="terminal-p2"] .xterm-rows').textContent.includes(arguments[0]);`, [last]),
      { timeout: 120000, interval: 100, what: 'the full pane' });
    await pointAt('p2');
    await session.execute(WATCH);
    xdotool('click', '3');
    await waitFor(() => session.execute(MENU_OPEN), { what: 'the menu' });
    const t0 = Date.now();
    xdotool('key', 'a');
    const primary = await waitFor(() => { const p = readSelection('primary'); return p.includes(last) && p; }, { timeout: 60000, interval: 20, what: 'PRIMARY' });
    const whole = Date.now() - t0;
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const worst = await session.execute(WATCHED);
    console.log(`  ${'Select All, read back as PRIMARY'.padEnd(44)} longest stop ${ms(worst).padStart(9)}   whole after ${String(whole).padStart(5)} ms`
      + `   ${group(primary.length)} characters in ${group(primary.split('\n').length)} lines   (goal: no stop over 100 ms: ${verdict(worst <= 100)})`);
  } finally {
    await stop();
  }
}

const only = process.env.BENCH_UI_ONLY;
if (!only || only === 'size') await frontEndSize();
if (!only || only === 'paint') await firstPaints();
if (!only || only === 'flood') await flood();
if (!only || only === 'paste') await pastes();

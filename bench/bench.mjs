// Start-up time, command round trip and idle memory of the application,
// each beside the same figure of bench/floor/minimal_page (the least a GTK +
// WebKitGTK program needs for one page round trip). Prints figures; asserts
// nothing. Run through bench/run, which builds both and provides a display.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentsViewPreloaded, countLog, exitOf, launch, launchAttached, makeUser, readLog, saveShellWorkspace } from '../tests/e2e/lib/app.mjs';
import { canConnect, freePort, sleep, waitFor } from '../tests/e2e/lib/util.mjs';
import { Session, startDriver } from '../tests/e2e/lib/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const floorBinary = process.env.FLOOR_BIN;
const runs = Number(process.env.BENCH_RUNS || 5);
const calls = Number(process.env.BENCH_CALLS || 10000);
const settingsCalls = Number(process.env.BENCH_SETTINGS_CALLS || 200);
const settleMs = Number(process.env.BENCH_SETTLE_MS || 3000);
const cpuMs = Number(process.env.BENCH_CPU_MS || 10000);
const burstCalls = Number(process.env.BENCH_RT_BURST || 500);
const timeCalls = fs.readFileSync(path.join(here, 'roundtrip.js'), 'utf8');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const us = (x) => `${(x * 1000).toFixed(0)} µs`;
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
const verdict = (ok) => (ok ? 'met' : 'NOT met');

// Removes a user's folders once the web processes, which may outlive their
// parent by a moment, have stopped writing into them.
async function cleanupLater(user) {
  for (let attempt = 0; ; attempt++) {
    try {
      user.cleanup();
      return;
    } catch (error) {
      if (attempt === 50) throw error;
      await sleep(100);
    }
  }
}

// The floor program with folders of its own, as fresh as the application's.
function startFloor(args = [], env = {}) {
  const user = makeUser('bench-floor');
  const proc = spawn(floorBinary, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...user.env, ...env } });
  let out = '';
  let err = '';
  const lines = [];
  const waiters = [];
  proc.stdout.on('data', (d) => {
    out += d;
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      lines.push({ text: out.slice(0, i), at: Date.now() });
      out = out.slice(i + 1);
      waiters.splice(0).forEach((w) => w());
    }
  });
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    cleanupLater(user).then(() => resolve({ code, signal }));
  }));
  const line = async (prefix) => {
    for (;;) {
      const found = lines.find((l) => l.text.startsWith(prefix));
      if (found) return found;
      if (proc.exitCode !== null) throw new Error(`floor program exited: ${err}`);
      await Promise.race([new Promise((r) => waiters.push(r)), sleep(100)]);
    }
  };
  return { proc, exited, line };
}

// Process start to the page having its first answer, as the program prints
// it (the wall clock at that instant) against the clock before the spawn.
async function floorStartup() {
  const started = Date.now();
  const floor = startFloor();
  const { text } = await floor.line('answered ');
  await floor.exited;
  return Number(/ at ([\d.]+)$/.exec(text)[1]) - started;
}

// The same for the application, with no WebDriver: it prints the instant it
// answered the page's first call when asked to.
const MARK = /^first page call answered at ([\d.]+)$/m;
async function appStartup() {
  const user = makeUser('bench-start');
  const app = launch(user, { env: { QUORLENIX_BUILDLOFT_STARTUP_MARK: '1' } });
  try {
    const found = await waitFor(() => {
      const m = MARK.exec(app.output());
      if (!m && !app.running()) throw new Error(`application exited: ${app.output()}`);
      return m;
    }, { interval: 5, timeout: 30000, what: 'the first answered page call' });
    app.proc.kill('SIGTERM');
    const { code } = await exitOf(app);
    if (code !== 0) throw new Error(`application exited with ${code}: ${app.output()}`);
    // Where the time went, from the log's own time stamps.
    const at = (message) => {
      const line = readLog(user).find((l) => l.message === message);
      return line ? Number((line.intervals - 116444736000000000n) / 10000n) - app.startedAt : NaN;
    };
    return { total: Number(found[1]) - app.startedAt, runStart: at('run() start'), setupEnd: at('setup() end') };
  } finally {
    await app.dispose();
    await cleanupLater(user);
  }
}

// settings_save from the page: decoding, the held record, and the file
// replaced through a synced temporary file, a link and a synced folder.
async function appSettingsSaves() {
  const user = makeUser('bench-settings');
  try {
    const { app, driver, session } = await launchAttached(user);
    await session.setScriptTimeout(300000);
    const figures = await session.executeAsync(
      `const [n, done] = arguments;
       const invoke = window.__BUILDLOFT__.invoke;
       invoke('settings_get', {})
         .then((settings) => (${timeCalls})(() => invoke('settings_save', { settings }), n, 20, 5))
         .then(done, (e) => done({ error: String(e) }));`,
      [settingsCalls]);
    await session.closeWindow().catch(() => {});
    await exitOf(app);
    await Promise.all([app.dispose(), driver.stop()]);
    if (figures.error) throw new Error(figures.error);
    const folder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    return { app: figures, node: nodeFileReplaces(folder, fs.readFileSync(path.join(folder, 'settings.json'))) };
  } finally {
    user.cleanup();
  }
}

// The same bytes written, synced and renamed over a file in the same folder
// by node itself; with and without a sync of the folder after the rename.
function nodeFileReplaces(folder, bytes) {
  const target = path.join(folder, 'bench-node.json');
  const temp = path.join(folder, '.bench-node.tmp');
  const run = (syncFolder) => {
    const samples = [];
    for (let i = 0; i < settingsCalls + 20; i++) {
      const t = process.hrtime.bigint();
      const fd = fs.openSync(temp, 'w', 0o600);
      fs.writeSync(fd, bytes);
      fs.fsyncSync(fd);
      fs.closeSync(fd);
      fs.renameSync(temp, target);
      if (syncFolder) {
        const dir = fs.openSync(folder, 'r');
        fs.fsyncSync(dir);
        fs.closeSync(dir);
      }
      if (i >= 20) samples.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    return { medianMs: median(samples), meanMs: samples.reduce((a, b) => a + b, 0) / samples.length };
  };
  return { bare: run(false), folderSynced: run(true), bytes: bytes.length };
}

async function floorRoundTrips() {
  const script = path.join(here, 'roundtrip.js');
  const floor = startFloor(['--loop', String(calls), '--script', script, '--settle', String(settleMs)]);
  const { text } = await floor.line('loop ');
  await floor.exited;
  return JSON.parse(text.slice('loop '.length));
}

// The floor's page and the application's, both open and both driven through
// WebKitWebDriver, take turns in bursts of `burstCalls` sequential calls
// until each has made `calls`: a machine busy for a while slows both alike
// within a pair of bursts.
async function pairedRoundTrips() {
  const port = await freePort();
  const floorDriver = await startDriver({ target: `127.0.0.1:${port}` });
  const floor = startFloor(['--automation', '--stay'], { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });
  const user = makeUser('bench-rt');
  let attached;
  try {
    await floor.line('answered ');
    const floorSession = await waitFor(async () => {
      if (!(await canConnect(port))) return null;
      return Session.create(floorDriver).catch(() => null);
    }, { timeout: 30000, what: 'a WebDriver session on the floor' });
    attached = await launchAttached(user);
    const sessions = { floor: floorSession, app: attached.session };
    await Promise.all(Object.values(sessions).map((s) => s.setScriptTimeout(300000)));
    // The page's own start-up work (its first polls, the idle preload of the
    // agents view) is over by then.
    await agentsViewPreloaded(attached.session);
    await sleep(settleMs);
    const callOf = {
      floor: "() => window.webkit.messageHandlers.floor.postMessage('platform')",
      app: "() => window.__BUILDLOFT__.invoke('platform', {})",
    };
    // Made once in each page, so that the engine's compiled code for them
    // lasts from one burst to the next.
    for (const [who, call] of Object.entries(callOf)) {
      await sessions[who].execute(`window.__benchTime = (${timeCalls}); window.__benchCall = ${call};`);
    }
    const burst = async (who, n, warmup) => {
      const figures = await sessions[who].executeAsync(
        `const [n, warmup, done] = arguments;
         window.__benchTime(window.__benchCall, n, warmup).then(done, (e) => done({ error: String(e) }));`,
        [n, warmup]);
      if (figures.error) throw new Error(`${who}: ${figures.error}`);
      return figures;
    };
    await burst('floor', 500, 0);
    await burst('app', 500, 0);
    const bursts = { floor: [], app: [] };
    for (let i = 0; i * burstCalls < calls; i++) {
      for (const who of i % 2 ? ['app', 'floor'] : ['floor', 'app']) bursts[who].push(await burst(who, burstCalls, 20));
    }
    // What WebDriver itself adds to one Execute Async Script.
    const t = performance.now();
    for (let i = 0; i < 20; i++) await attached.session.executeAsync('arguments[0]()');
    return { ...bursts, driverMs: (performance.now() - t) / 20 };
  } finally {
    floor.proc.kill('SIGTERM');
    const closing = [floor.exited, floorDriver.stop()];
    if (attached) {
      await attached.session.closeWindow().catch(() => {});
      await exitOf(attached.app);
      closing.push(attached.app.dispose(), attached.driver.stop());
    }
    await Promise.all(closing);
    user.cleanup();
  }
}

// Median, 99th percentile and mean over all of a side's bursts.
function pooled(bursts) {
  const samples = bursts.flatMap((b) => b.samples).sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  const n = bursts.reduce((sum, b) => sum + b.n, 0);
  return { medianMs: at(0.5), p99Ms: at(0.99), meanMs: bursts.reduce((sum, b) => sum + b.meanMs * b.n, 0) / n, n };
}

// Sum of Pss and Rss (kB) of `pid` and all its descendants.
function memoryOfTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone
    }
  }
  const total = { pss: 0, rss: 0, processes: [] };
  const visit = (p) => {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const comm = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      total.pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
      total.rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      total.processes.push(comm);
    } catch {
      // gone
    }
    (children.get(p) || []).forEach(visit);
  };
  visit(pid);
  return total;
}

async function appMemory() {
  const user = makeUser('bench-mem');
  const app = launch(user);
  try {
    await waitFor(() => countLog(user, 'setup() end') >= 1 || !app.running(),
      { timeout: 30000, what: 'setup() end' });
    if (!app.running()) throw new Error(`application exited: ${app.output()}`);
    await sleep(settleMs);
    return memoryOfTree(app.pid);
  } finally {
    app.proc.kill('SIGTERM');
    await exitOf(app);
    await app.dispose();
    user.cleanup();
  }
}

// With `withoutGl`, WebKit draws the page without GL, as the application
// does where the GL is a software rasterizer.
const NO_GL = { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
async function floorMemory(withoutGl = false) {
  const floor = startFloor(['--stay'], withoutGl ? NO_GL : {});
  try {
    await floor.line('answered ');
    await sleep(settleMs);
    return memoryOfTree(floor.proc.pid);
  } finally {
    floor.proc.kill('SIGTERM');
    await floor.exited;
  }
}

async function startupSection() {
  console.log(`start-up (process start to the first answered command from the page), ${runs} runs after one warm-up`);
  await floorStartup();
  await appStartup();
  const floorTimes = [];
  const appRuns = [];
  for (let i = 0; i < runs; i++) {
    floorTimes.push(await floorStartup());
    appRuns.push(await appStartup());
  }
  const appTimes = appRuns.map((r) => r.total);
  const [f, a] = [median(floorTimes), median(appTimes)];
  console.log(`  floor (minimal page)   median ${ms(f)}   runs ${floorTimes.map((x) => x.toFixed(0)).join(' ')}`);
  console.log(`  buildloft              median ${ms(a)}   runs ${appTimes.map((x) => x.toFixed(0)).join(' ')}`);
  console.log(`    its log: "run() start" at ${ms(median(appRuns.map((r) => r.runStart)))}, "setup() end" at ${ms(median(appRuns.map((r) => r.setupEnd)))} (medians)`);
  // Each run of the application beside the floor's run just before it: a
  // machine busy for a while slows both alike.
  const paired = median(appTimes.map((t, i) => t / floorTimes[i]));
  console.log(`  ratio ${(a / f).toFixed(2)}x floor (median of the runs' own ratios ${paired.toFixed(2)}x)`
    + `   goal within 1.15x: ${verdict(a <= 1.15 * f)}`);
  console.log('  (each program prints the wall clock when it answers; neither is reached through WebDriver)');
}

async function roundTripSection() {
  console.log(`\nround trip of platform from the page, ${calls} sequential calls each, ${settleMs / 1000} s after the page settled`);
  const own = await floorRoundTrips();
  const paired = await pairedRoundTrips();
  const [dr, ar] = [pooled(paired.floor), pooled(paired.app)];
  const row = (name, r) => `  ${name.padEnd(30)} median ${us(r.medianMs)}   p99 ${us(r.p99Ms)}   mean ${us(r.meanMs)}`;
  console.log(row('floor, its own script', own));
  console.log(row('floor, driven by WebDriver', dr));
  console.log(row('buildloft, driven by WebDriver', ar));
  console.log(`  ratio to the floor driven the same way: median ${(ar.medianMs / dr.medianMs).toFixed(2)}x   p99 ${(ar.p99Ms / dr.p99Ms).toFixed(2)}x`
    + `   goal median within 1.1x: ${verdict(ar.medianMs <= 1.1 * dr.medianMs)}, p99 within 1.5x: ${verdict(ar.p99Ms <= 1.5 * dr.p99Ms)}`);
  // The mean of each of the application's bursts beside the floor's burst next to it.
  const pairs = paired.app.map((b, i) => b.meanMs / paired.floor[i].meanMs);
  console.log(`  (${pairs.length} pairs of bursts of ${burstCalls} calls, taken in turns by both pages, open side by side;`
    + ` median of the pairs' ratios of means ${median(pairs).toFixed(2)}x)`);
  const { batch, resolutionMs } = paired.app[0];
  if (batch > 1) console.log(`  (page clock resolution ${resolutionMs.toFixed(3)} ms: median and p99 are over means of ${batch} calls)`);
  console.log(`  (one WebDriver Execute Async Script costs ${ms(paired.driverMs)}; not part of the figures above)`);
}

async function settingsSection() {
  console.log(`\nsettings_save from the page, ${settingsCalls} sequential calls (each replaces settings.json on disk)`);
  const ss = await appSettingsSaves();
  console.log(`  buildloft settings_save   median ${ms(ss.app.medianMs)}   p99 ${ms(ss.app.p99Ms)}   mean ${ms(ss.app.meanMs)}`);
  console.log(`  node write+fsync+rename   median ${ms(ss.node.bare.medianMs)}   mean ${ms(ss.node.bare.meanMs)}   (${ss.node.bytes} bytes, same folder)`);
  console.log(`    + fsync of the folder   median ${ms(ss.node.folderSynced.medianMs)}   mean ${ms(ss.node.folderSynced.meanMs)}`);
  if (ss.app.batch > 1) console.log(`  (page clock resolution ${ss.app.resolutionMs} ms: buildloft figures are over means of ${ss.app.batch} calls)`);
}

const memoryRow = (name, m) => `  ${name.padEnd(24)} ${mib(m.pss).padStart(10)}  [${mib(m.rss)}]   ${m.processes.join(', ')}`;

async function memorySection() {
  console.log(`\nidle memory ${settleMs / 1000} s after start-up, all processes (proportional set size; resident in brackets)`);
  const fm = await floorMemory();
  const fn = await floorMemory(true);
  const am = await appMemory();
  console.log(memoryRow('floor (minimal page)', fm));
  console.log(memoryRow('floor, drawn without GL', fn));
  console.log(memoryRow('buildloft', am));
  console.log(`  buildloft minus floor: ${mib(am.pss - fm.pss)}   (minus the floor drawn without GL: ${mib(am.pss - fn.pss)})`);
  console.log(`  resident, minus floor: ${mib(am.rss - fm.rss)}   (minus the floor drawn without GL: ${mib(am.rss - fn.rss)};`
    + ' proportional sizes shift with what else shares the libraries at that moment)');
}

// --- idle terminals: CPU and memory --------------------------------------

const clockTicks = 100; // USER_HZ on Linux

// User + system CPU time (s) of one process so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

function childrenNamed(pid, name) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim() === name) found.push(Number(entry));
    } catch {
      // gone
    }
  }
  return found;
}

// Share of one core that `pids` use together over `ms`.
async function cpuShare(pids, ms) {
  const before = pids.map(cpuSeconds);
  const t = performance.now();
  await sleep(ms);
  const seconds = pids.map(cpuSeconds).reduce((sum, s, i) => sum + s - before[i], 0);
  return seconds / ((performance.now() - t) / 1000);
}

// The application with a saved workspace of `panes` shell panes, its agents
// view open and every shell started; the first terminal has the focus.
async function withIdlePanes(name, panes, env, body) {
  const user = makeUser(name);
  saveShellWorkspace(user, { name: 'Bench', panes: Array.from({ length: panes }, (_, i) => [`p${i + 1}`, 'shell']) });
  // The application takes its environment from this process's.
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  let launched;
  try {
    launched = await launchAttached(user);
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
  const { app, driver, session } = launched;
  try {
    await waitFor(() => session.execute('return !!document.querySelector(\'[data-testid="nav-agents"]\')'),
      { timeout: 20000, what: 'the navigation' });
    await session.execute('document.querySelector(\'[data-testid="nav-agents"]\').click();');
    // A shell has started once its prompt is on the screen.
    await waitFor(() => session.execute(`const rows = [...document.querySelectorAll('[data-testid="pane-grid"] .xterm')];
      return rows.length >= arguments[0] && rows.every((x) => /\\S/.test(x.querySelector('.xterm-rows')?.textContent ?? '')
        || x.querySelector('canvas'));`, [panes]), { timeout: 20000, interval: 50, what: `${panes} running shells` });
    const state = await session.execute(`const t = document.querySelector('[data-testid="pane-grid"] .xterm textarea');
      t.focus();
      return { renderers: [...document.querySelectorAll('[data-testid="pane-grid"] .xterm')]
          .map((x) => (x.querySelector('canvas') ? 'WebGL' : 'DOM')),
        focused: document.activeElement === t, told: window.__BUILDLOFT_GRAPHICS__ ?? null };`);
    return await body({ app, session, state });
  } finally {
    await session.closeWindow().catch(() => {});
    await exitOf(app);
    await Promise.all([app.dispose(), driver.stop()]);
    await cleanupLater(user);
  }
}

async function floorIdleCpu() {
  const floor = startFloor(['--stay']);
  try {
    await floor.line('answered ');
    await sleep(1000);
    return await cpuShare(childrenNamed(floor.proc.pid, 'WebKitWebProces'), cpuMs);
  } finally {
    floor.proc.kill('SIGTERM');
    await floor.exited;
  }
}

async function appIdleCpu(env = {}) {
  return withIdlePanes('bench-cpu', 1, env, async ({ app, state }) => {
    // Past the panes' settling resizes and first frames.
    await sleep(settleMs);
    const web = childrenNamed(app.pid, 'WebKitWebProces');
    const [webShare, appShare] = await Promise.all([cpuShare(web, cpuMs), cpuShare([app.pid], cpuMs)]);
    return { webShare, appShare, ...state };
  });
}

async function cpuSection() {
  const pct = (x) => `${(x * 100).toFixed(1)}%`;
  console.log(`\nCPU of the web process over ${cpuMs / 1000} s, one focused idle terminal (share of one core)`);
  const floor = await floorIdleCpu();
  console.log(`  floor (minimal page, idle)        ${pct(floor).padStart(7)}`);
  // WebGL forced: the renderer and the composited drawing used everywhere before.
  const rows = [['buildloft, renderer it chose', {}], ['buildloft, WebGL forced', { QUORLENIX_BUILDLOFT_TERMINAL_RENDERER: 'webgl' }]];
  let chosen = null;
  for (const [label, env] of rows) {
    const r = await appIdleCpu(env);
    chosen ??= r;
    console.log(`  ${label.padEnd(32)} ${pct(r.webShare).padStart(7)}   (its own process ${pct(r.appShare)}; renderer ${r.renderers.join(', ')}; `
      + `focused ${r.focused}; told ${JSON.stringify(r.told)})`);
  }
  console.log(`  goal at most 5% of a core: ${verdict(chosen.webShare <= 0.05)}`);
}

async function panesMemorySection() {
  console.log(`\nidle memory with four idle shell panes, ${settleMs / 1000} s after the shells started (proportional set size; resident in brackets)`);
  const fm = await floorMemory();
  const fn = await floorMemory(true);
  const am = await withIdlePanes('bench-mem4', 4, {}, async ({ app }) => {
    await sleep(settleMs);
    return memoryOfTree(app.pid);
  });
  console.log(memoryRow('floor (minimal page)', fm));
  console.log(memoryRow('floor, drawn without GL', fn));
  console.log(memoryRow('buildloft, 4 panes', am));
  console.log(`  buildloft minus floor: ${mib(am.pss - fm.pss)}   goal at most 40 MiB: ${verdict(am.pss - fm.pss <= 40 * 1024)}`
    + `   (minus the floor drawn without GL: ${mib(am.pss - fn.pss)})`);
  console.log(`  resident, minus floor: ${mib(am.rss - fm.rss)}   (minus the floor drawn without GL: ${mib(am.rss - fn.rss)})`);
}

// BENCH_ONLY (comma-separated section names) runs only those sections.
const sections = {
  startup: startupSection, roundtrip: roundTripSection, settings: settingsSection, memory: memorySection,
  panes: panesMemorySection, cpu: cpuSection,
};
const only = (process.env.BENCH_ONLY || '').split(',').filter(Boolean);
for (const [name, section] of Object.entries(sections)) {
  if (only.length === 0 || only.includes(name)) await section();
}

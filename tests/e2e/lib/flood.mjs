// A flood of terminal output through one pane of the real application while
// keys are typed into another: what the emulator has processed (the flooding
// program asks the terminal for a status report after its output and waits
// for the answer), the keystrokes' way to their shell, command round trips,
// the page's timer lag and the memory of the application's processes.
// Shared by bench/ui_bench.mjs and the end-to-end tests.
import fs from 'node:fs';
import path from 'node:path';
import { typeIntoPane } from './app.mjs';
import { sleep, waitFor } from './util.mjs';

const FLOOD_START = '.flood-start';
const FLOOD_END = '.flood-end';
const FLOOD_DONE = '.flood-done';
const KEYS_LOG = '.keys';
const KEY_RECEIVER = '.key-receiver.cjs';

// Made by the shell, so the echo of the typed line does not hold them.
export const START_MARK = '__fs_2__';
export const READY_MARK = '__kr_4__';

// The flooding line: output through the terminal, then a device status
// request ("ESC [ 5 n") that the emulator answers ("ESC [ 0 n") only once
// it has processed everything before it. Non-canonical input, so the
// answer is read without a line end; output keeps its CR before LF.
export function floodLine(command) {
  return `stty -icanon -echo min 1; date +%s%N > ${FLOOD_START}; echo __fs_$((1+1))__; ${command};`
    + ` date +%s%N > ${FLOOD_END}; printf '\\033[5n'; dd bs=4 count=1 of=/dev/null 2>/dev/null; date +%s%N > ${FLOOD_DONE}; stty sane`;
}

// Logs every byte it reads with the wall-clock time, in raw mode.
const RECEIVER = `const fs = require('fs');
const out = fs.openSync(${JSON.stringify(KEYS_LOG)}, 'w');
process.stdin.setRawMode(true);
process.stdout.write('__kr_' + (2 + 2) + '__\\r\\n');
process.stdin.on('data', (b) => {
  const t = performance.timeOrigin + performance.now();
  let text = '';
  for (const c of b) text += c + ' ' + t + '\\n';
  fs.writeSync(out, text);
  if (b.includes(113)) process.exit(0);
});
`;

// In the page: which session printed which mark, the lag of a 50 ms timer
// while `window.__flood.timing` is true, and the pty-output text arriving
// for the flooding session.
const PROBE = `const [marks, done] = arguments;
  const f = window.__flood = { ids: {}, tails: new Map(), lags: [], timing: false, arrived: 0, events: 0 };
  let last = performance.now();
  f.timer = setInterval(() => {
    const t = performance.now();
    if (f.timing) f.lags.push(Math.max(0, t - last - 50));
    last = t;
  }, 50);
  window.__BUILDLOFT__.listen('pty-output', (e) => {
    const { id, data } = e.payload;
    if (id === f.ids[marks[0]]) { f.arrived += data.length; f.events += 1; }
    // Only while a mark is still looked for, and only the end of the text:
    // the probe's own copies of a flood would count as the page's memory.
    if (marks.every((m) => f.ids[m] !== undefined)) return;
    const tail = f.tails.get(id) || '';
    for (const m of marks) {
      if (f.ids[m] === undefined && (data.includes(m) || (tail + data.slice(0, m.length)).includes(m))) f.ids[m] = id;
    }
    f.tails.set(id, (tail + data.slice(-64)).slice(-64));
  }).then((off) => { f.unlisten = off; done(true); }, (e) => done(String(e)));`;

// In the page: types a key into `id` every `every` ms and times a command's
// round trip meanwhile, until `window.__flood.stopKeys` is set; then types
// "q". Keeps the send times (wall clock, ms) and the round trips.
const KEYS = `const [id, every] = arguments;
  const f = window.__flood;
  const k = f.keys = { sent: [], trips: [], done: false, error: null };
  const wall = () => performance.timeOrigin + performance.now();
  const bridge = window.__BUILDLOFT__;
  const tick = () => {
    if (f.stopKeys) {
      bridge.invoke('pty_write', { payload: { id, data: 'q' } }).then(() => { k.done = true; }, (e) => { k.error = String(e); });
      return;
    }
    k.sent.push(wall());
    bridge.invoke('pty_write', { payload: { id, data: 'k' } }).catch(() => {});
    const t0 = performance.now();
    bridge.invoke('default_shell').then(() => k.trips.push(performance.now() - t0), () => {});
    setTimeout(tick, every);
  };
  tick();`;

// Resident memory of each process in the group (the application and its
// web processes), in bytes, by the process's name.
export function processRss(pgid) {
  const byName = {};
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== pgid) continue;
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const status = fs.readFileSync(`/proc/${entry}/status`, 'utf8');
      const m = /^VmRSS:\s+(\d+) kB/m.exec(status);
      if (m) byName[name] = (byName[name] ?? 0) + Number(m[1]) * 1024;
    } catch {
      // gone, or not ours to read
    }
  }
  return byName;
}

// The scrollback of a shell pane (ui/src/terminal/emulator.ts SCROLLBACK_LINES).
export const SCROLLBACK_LINES = 10000;

// Resident memory of every process in the group, in bytes.
export function groupRss(pgid) {
  return Object.values(processRss(pgid)).reduce((sum, x) => sum + x, 0);
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

// Makes the terminals of the page start with the DOM renderer: the WebGL
// add-on finds no WebGL context. Run before the panes start.
export const NO_WEBGL = `const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return /^webgl/.test(kind) ? null : get.call(this, kind, ...rest);
  };`;

// The renderer of each terminal of the pane grid.
export const RENDERERS = `return [...document.querySelectorAll('[data-testid="pane-grid"] .xterm')]
  .map((x) => (x.querySelector('canvas') ? 'WebGL' : 'DOM'))`;

// Runs `command` in pane `floodPane` while keys go to pane `keyPane`, both
// plain shells of a running main page (the agents view shown, terminals
// started) whose project folder is `project`. `pgid` is the application's
// process group. With `settleMs`, memory is sampled that much longer after
// the flood (`rssSettled`). Answers the figures.
export async function floodWithTyping(session, { project, pgid, command, floodPane = 'p1', keyPane = 'p2', keyEvery = 20, timeout = 600000, settleMs = 0 }) {
  for (const name of [FLOOD_START, FLOOD_END, FLOOD_DONE, KEYS_LOG]) fs.rmSync(path.join(project, name), { force: true });
  fs.writeFileSync(path.join(project, KEY_RECEIVER), RECEIVER);
  const ready = await session.executeAsync(PROBE, [[START_MARK, READY_MARK]]);
  if (ready !== true) throw new Error(`listen failed: ${ready}`);
  const idOf = (mark) => session.execute('return window.__flood.ids[arguments[0]] ?? null', [mark]);

  // A line typed before the pane has its session may be lost: type again until it runs.
  const typeUntil = async (pane, line, check, what) => {
    for (let attempt = 0; ; attempt++) {
      await typeIntoPane(session, pane, line);
      const ok = await waitFor(check, { timeout: 5000, interval: 50, what }).catch(() => false);
      if (ok) return ok;
      if (attempt === 2) throw new Error(`the shell did not run the typed line (${what})`);
    }
  };
  const keyId = await typeUntil(keyPane, `node ${KEY_RECEIVER}`, () => idOf(READY_MARK), 'the key receiver');

  // Totals, and each process's samples by its name.
  const rss = [];
  const byProcess = {};
  const sample = () => {
    const now = processRss(pgid);
    rss.push(Object.values(now).reduce((sum, x) => sum + x, 0));
    for (const [name, bytes] of Object.entries(now)) (byProcess[name] ??= []).push(bytes);
  };
  sample();
  let sampler = setInterval(sample, 200);
  let figures;
  try {
    await session.execute('window.__flood.timing = true');
    await session.execute(KEYS, [keyId, keyEvery]);
    const floodId = await typeUntil(floodPane, floodLine(command), () => idOf(START_MARK), 'the flood');
    const started = Date.now();
    await waitFor(() => fs.existsSync(path.join(project, FLOOD_DONE)), { timeout, interval: 50, what: 'the flood to be processed' });
    await sleep(100);
    await session.execute('window.__flood.timing = false; window.__flood.stopKeys = true');
    const typed = await waitFor(() => session.execute('const k = window.__flood.keys; return k.done || k.error ? k : null'),
      { timeout: 10000, what: 'the typing to end' });
    if (typed.error) throw new Error(`typing failed: ${typed.error}`);
    const page = await session.execute(`const f = window.__flood; clearInterval(f.timer); f.unlisten();
      return { lags: f.lags, arrived: f.arrived, events: f.events }`);
    await waitFor(() => fs.readFileSync(path.join(project, KEYS_LOG), 'utf8').includes('113 '),
      { timeout: 10000, what: 'the last key' });
    const received = fs.readFileSync(path.join(project, KEYS_LOG), 'utf8').trim().split('\n')
      .map((l) => l.split(' ').map(Number)).filter(([c]) => c === 107);
    const readNs = (name) => BigInt(fs.readFileSync(path.join(project, name), 'utf8').trim());
    const seconds = Number(readNs(FLOOD_DONE) - readNs(FLOOD_START)) / 1e9;
    // From the command's end to the emulator's answer: what was still on its way.
    const backlogSeconds = Number(readNs(FLOOD_DONE) - readNs(FLOOD_END)) / 1e9;
    const latencies = received.map(([, t], i) => t - typed.sent[i]).filter((x) => Number.isFinite(x));
    figures = {
      floodId, seconds, backlogSeconds, waitedMs: Date.now() - started,
      arrived: page.arrived, events: page.events,
      lagP95: quantile(page.lags, 0.95), lagWorst: quantile(page.lags, 1), ticks: page.lags.length,
      keysSent: typed.sent.length, keysReceived: received.length,
      keyP50: quantile(latencies, 0.5), keyP95: quantile(latencies, 0.95), keyWorst: quantile(latencies, 1),
      tripP95: quantile(typed.trips, 0.95), trips: typed.trips.length,
    };
  } finally {
    clearInterval(sampler);
  }
  sample();
  figures.rssSamples = [...rss];
  figures.rssStart = rss[0];
  figures.rssPeak = Math.max(...rss);
  figures.rssEnd = rss[rss.length - 1];
  const ends = Object.fromEntries(Object.entries(byProcess).map(([name, xs]) => [name, xs.length]));
  if (settleMs > 0) {
    sampler = setInterval(sample, 200);
    await sleep(settleMs);
    clearInterval(sampler);
    sample();
    figures.rssSettled = rss[rss.length - 1];
  }
  // Before, at most during the flood, at its end and after settling.
  figures.rssByProcess = Object.fromEntries(Object.entries(byProcess).map(([name, xs]) => [name, {
    start: xs[0], peak: Math.max(...xs.slice(0, ends[name])), end: xs[ends[name] - 1], settled: xs[xs.length - 1],
  }]));
  return figures;
}

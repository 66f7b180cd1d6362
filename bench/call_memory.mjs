// Memory of large page calls: the peak resident memory one call carrying a
// 50 MiB string adds to the application's process (the shell, not its web
// processes), call after call, beside the payload itself and the resident
// size before the first call. Prints figures; asserts nothing.
//   BENCH_CALL_MIB (50)  payload size    BENCH_CALL_COUNT (20)  calls per probe
import fs from 'node:fs';
import { exitOf, launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';

const payloadMiB = Number(process.env.BENCH_CALL_MIB || 50);
const count = Number(process.env.BENCH_CALL_COUNT || 20);
const payload = payloadMiB * 1024 * 1024;

const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
const verdict = (ok) => (ok ? 'met' : 'NOT met');

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

// Sets the peak (VmHWM) back to the current resident size.
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');

// The probes: the bridge alone, a call whose answer is small, and one that
// answers the payload back.
const probes = [
  { name: 'an unknown command (the bridge alone: 50 MiB in, its refusal out)', command: 'bench_no_such_command', mayFail: true },
  { name: 'path_exists (50 MiB argument, small answer)', command: 'path_exists' },
  { name: 'plugin:path|basename (50 MiB in, 50 MiB out)', command: 'plugin:path|basename' },
];

async function measure(probe) {
  const user = makeUser('bench-call-mem');
  try {
    const { app, driver, session } = await launchAttached(user);
    await session.setScriptTimeout(300000);
    await session.execute(`window.__benchPayload = 'x'.repeat(arguments[0]);`, [payload]);
    const call = `const [command, done] = arguments;
      window.__BUILDLOFT__.invoke(command, { path: window.__benchPayload })
        .then((v) => done({ answer: typeof v === 'string' ? v.length : v }), (e) => done({ refused: String(e).slice(0, 200) }));`;
    // One small call first, so that the bridge's own start-up is not counted.
    await session.executeAsync(`const done = arguments[0]; window.__BUILDLOFT__.invoke('platform', {}).then(done, done);`);
    const start = status(app.pid).rss;
    const rows = [];
    for (let i = 0; i < count; i++) {
      const before = status(app.pid).rss;
      resetPeak(app.pid);
      const result = await session.executeAsync(call, [probe.command]);
      if (result.refused && !probe.mayFail) throw new Error(`${probe.command}: ${result.refused}`);
      const after = status(app.pid);
      rows.push({ before, peakAdded: after.hwm - before, after: after.rss });
    }
    await session.closeWindow().catch(() => {});
    await exitOf(app);
    await Promise.all([app.dispose(), driver.stop()]);
    return { start, rows };
  } finally {
    user.cleanup();
  }
}

console.log(`memory of one page call carrying a ${payloadMiB} MiB string, ${count} calls in a row (the shell's process)`);
console.log('  (peak: VmHWM reset through /proc/PID/clear_refs before each call, minus VmRSS before it)');
for (const probe of probes) {
  const { start, rows } = await measure(probe);
  const payloadKb = payload / 1024;
  console.log(`\n  ${probe.name}`);
  console.log(`    resident before the first call ${mib(start)}`);
  rows.forEach((r, i) => {
    if (i < 3 || i === rows.length - 1) {
      console.log(`    call ${String(i + 1).padStart(2)}: peak +${mib(r.peakAdded).padStart(10)} (${(r.peakAdded / payloadKb).toFixed(2)}x the payload)`
        + `   resident after ${mib(r.after)}`);
    } else if (i === 3) {
      console.log('    ...');
    }
  });
  const first = rows[0].peakAdded;
  const last = rows[rows.length - 1].peakAdded;
  const worst = Math.max(...rows.map((r) => r.peakAdded));
  console.log(`    resident after ${count} calls ${mib(rows[rows.length - 1].after)} (before the first ${mib(start)})`);
  console.log(`    goal one call adds at most 4x the payload (worst ${(worst / payloadKb).toFixed(2)}x): ${verdict(worst <= 4 * payloadKb)}`);
  console.log(`    goal call ${count} adds no more than call 1 (${mib(last)} vs ${mib(first)}): ${verdict(last <= first + payloadKb / 10)}`);
}

// The portal sign-in of the real application (a test build, --test-services,
// the fake portal of tests/support): from the page's `ecosystem_sign_in` to
// its "ecosystem-account-changed" event, beside bench/floor/sign_in_page (a
// bare WebKitGTK window reaching the same callback through the same kind of
// proxy and certificate arrangement). Medians after one unmeasured round;
// prints figures, asserts nothing. Run through bench/run, which builds the
// programs and provides a display and a session bus with a keyring.
//   BENCH_SIGN_IN_RUNS (9)  measured rounds of each
//   BENCH_SIGN_IN_SETTLE_MS (500)  pause after a sign-in window is gone
//   SIGN_IN_FLOOR_BIN  the floor program (build/bench/sign_in_page)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { agentsViewPreloaded, exitOf, launchAttached, makeUser, repoRoot } from '../tests/e2e/lib/app.mjs';
import { startFakeServices, writeTestServices } from '../tests/e2e/lib/services.mjs';
import { sleep, waitFor } from '../tests/e2e/lib/util.mjs';
import { windowLines } from '../tests/e2e/lib/xscreen.mjs';

const runs = Number(process.env.BENCH_SIGN_IN_RUNS || 9);
const settleMs = Number(process.env.BENCH_SIGN_IN_SETTLE_MS || 500);
const floorBinary = process.env.SIGN_IN_FLOOR_BIN || path.join(repoRoot, 'build/bench/sign_in_page');
const GOAL = 1.5;
const SIGN_IN_TITLE = 'Sign in to your Quorlenix account';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)} ms`;

const signInWindows = () => windowLines(SIGN_IN_TITLE).length;

// One sign-in from the page: the time to the command's answer (the window
// is built) and to the event, and the event's payload.
const SIGN_IN = `const done = arguments[0];
  const bridge = window.__BUILDLOFT__;
  (async () => {
    let told;
    const event = new Promise((resolve) => { told = resolve; });
    const unlisten = await bridge.listen('ecosystem-account-changed', (e) => told(e.payload));
    const start = performance.now();
    await bridge.invoke('ecosystem_sign_in', {});
    const answered = performance.now() - start;
    const payload = await event;
    const total = performance.now() - start;
    unlisten();
    return { answered, total, payload };
  })().then(done, (e) => done({ error: String(e) }));`;

async function appSignIns(servicesFile) {
  const user = makeUser('bench-sign-in');
  try {
    const { app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] });
    await session.setScriptTimeout(60000);
    await agentsViewPreloaded(session);
    const rounds = [];
    for (let i = 0; i <= runs; i++) {
      await waitFor(() => signInWindows() === 0, { timeout: 20000, what: 'the sign-in window to close' });
      await sleep(settleMs);
      const round = await session.executeAsync(SIGN_IN);
      if (round.error) throw new Error(round.error);
      if (round.payload?.error !== null) throw new Error(`sign-in failed: ${JSON.stringify(round.payload)}`);
      if (i > 0) rounds.push(round);
    }
    await session.closeWindow().catch(() => {});
    await exitOf(app).catch(() => {});
    await Promise.all([app.dispose(), driver.stop()]);
    return rounds;
  } finally {
    user.cleanup();
  }
}

async function floorSignIns(services) {
  const user = makeUser('bench-sign-in-floor');
  const [host, port] = Object.entries(services.routes)[0];
  const proc = spawn(floorBinary, ['--route', `${host}=${port}`, '--ca', services.ca, '--runs', String(runs),
    '--settle', String(settleMs)], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...user.env } });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  user.cleanup();
  const line = out.split('\n').find((l) => l.startsWith('runs '));
  if (code !== 0 || !line) throw new Error(`floor program failed (${code}): ${err}`);
  return JSON.parse(line.slice('runs '.length));
}

const work = fs.mkdtempSync(path.join(repoRoot, 'build/bench/sign-in-'));
const fakes = await startFakeServices(work, {
  routes: [],
  portal: { authorize: 'redirect', identity: { sub: 'u7', email: 'ada@example.com', name: 'Ada' } },
});
try {
  const servicesFile = writeTestServices(work, fakes.services);
  const floor = await floorSignIns(fakes.services);
  const rounds = await appSignIns(servicesFile);
  const totals = rounds.map((r) => r.total);
  const app = median(totals);
  const bare = median(floor);
  console.log(`portal sign-in, ${runs} runs after one unmeasured (median)`);
  console.log(`  application: ecosystem_sign_in to "ecosystem-account-changed"  ${ms(app)}`
    + `   (${spread(totals)}; command answered, window built: ${ms(median(rounds.map((r) => r.answered)))})`);
  console.log(`  bare WebKitGTK window to the callback                      ${ms(bare)}   (${spread(floor)})`);
  console.log(`  ratio ${(app / bare).toFixed(2)} (goal <= ${GOAL}: ${app / bare <= GOAL ? 'met' : 'NOT met'})`);
} finally {
  await fakes.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

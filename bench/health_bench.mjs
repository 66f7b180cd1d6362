// The project tools' health run in the real application (a test build,
// --test-services): six checks through the proxy against loopback fakes that
// each answer after 300 ms, from the click on "Check service connections" to
// the status line's "Last checked: ", beside one check (one proxied GET of
// the same kind called from the page). Medians after one unmeasured round;
// prints figures, asserts nothing. Run through bench/health_bench.sh.
//   BENCH_HEALTH_RUNS (9)  measured rounds of each
//   BENCH_HEALTH_DELAY_MS (300)  the fakes' answer delay
import fs from 'node:fs';
import path from 'node:path';
import { launchAttached, makeUser, repoRoot, saveShellWorkspace } from '../tests/e2e/lib/app.mjs';
import { startFakeServices, writeTestServices } from '../tests/e2e/lib/services.mjs';
import { until } from '../tests/e2e/lib/util.mjs';

const runs = Number(process.env.BENCH_HEALTH_RUNS || 9);
const delayMs = Number(process.env.BENCH_HEALTH_DELAY_MS || 300);
const GOAL = 1.3;

// The checked addresses (ui/src/tools/health.ts).
const CHECKS = [
  ['devstudio.quorlenix.io', '/api/user/subscription'],
  ['helmsman.quorlenix.io', '/health'],
  ['lumenrail.quorlenix.io', '/health'],
  ['devstudio.quorlenix.io', '/api/template-service/stats'],
  ['community.quorlenix.io', '/api/repo/my-repos'],
  ['releases.quorlenix.io', '/downloads/buildloft-manifest.json'],
];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)} ms`;

// One proxied GET from the page, as one check sends it.
const ONE_CHECK = `const [url, done] = arguments;
  const start = performance.now();
  window.__BUILDLOFT__.invoke('quorlenix_http_proxy', { method: 'GET', url, token: null, body: null })
    .then((answer) => done({ ms: performance.now() - start, status: answer.status }), (e) => done({ error: String(e) }));`;

// One run of the panel: click, then wait for the status line to report it.
const HEALTH_RUN = `const done = arguments[0];
  const status = document.querySelector('.service-health [role="status"]');
  const button = [...document.querySelectorAll('.service-health button')].find((b) => b.textContent === 'Check service connections');
  if (!status || !button) { done({ error: 'no health panel' }); return; }
  const start = performance.now();
  const observer = new MutationObserver(() => {
    const text = status.textContent;
    if (text.startsWith('Last checked: ') && !button.disabled) {
      observer.disconnect();
      const states = [...document.querySelectorAll('.health-row .health-state')].map((s) => s.textContent);
      done({ ms: performance.now() - start, states });
    }
  });
  observer.observe(status, { childList: true, characterData: true, subtree: true });
  button.click();`;

const work = fs.mkdtempSync(path.join(repoRoot, 'build/bench/health-'));
const fakes = await startFakeServices(work, {
  routes: CHECKS.map(([host, p]) => ({ host, method: 'GET', path: p, json: { status: 'ok' }, delayMs })),
});
const user = makeUser('bench-health');
let app;
let driver;
try {
  saveShellWorkspace(user, { name: 'Bench', panes: [['shell', 'shell']], settings: { toolsTab: 'health' } });
  const servicesFile = writeTestServices(work, fakes.services);
  let session;
  ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
  await session.setScriptTimeout(60000);
  await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  await until('the health panel', () => session.execute(`return !!document.querySelector('.service-health')`), 30000);

  const singles = [];
  const healthRuns = [];
  for (let i = 0; i <= runs; i++) {
    // Alternate, so that a busy moment of the machine hits both.
    const [host, p] = CHECKS[i % CHECKS.length];
    const one = await session.executeAsync(ONE_CHECK, [`https://${host}${p}`]);
    if (one.error || one.status !== 200) throw new Error(`one check failed: ${JSON.stringify(one)}`);
    const run = await session.executeAsync(HEALTH_RUN);
    if (run.error) throw new Error(run.error);
    if (run.states.some((s) => s !== 'Server reachable')) throw new Error(`a check failed: ${run.states}`);
    if (i > 0) {
      singles.push(one.ms);
      healthRuns.push(run.ms);
    }
  }
  const all = median(healthRuns);
  const one = median(singles);
  console.log(`service health, fakes answering after ${delayMs} ms, ${runs} runs after one unmeasured (median)`);
  console.log(`  health run: six checks, click to "Last checked: "   ${ms(all)}   (${spread(healthRuns)})`);
  console.log(`  one check: one proxied GET from the page          ${ms(one)}   (${spread(singles)})`);
  console.log(`  ratio ${(all / one).toFixed(2)} (goal <= ${GOAL}: ${all / one <= GOAL ? 'met' : 'NOT met'})`);
} finally {
  await app?.dispose();
  await driver?.stop();
  await fakes.stop();
  user.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
}

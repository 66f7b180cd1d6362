// The code planner's project scan in the real main page on a tree of about
// 17,600 folders: the bounded scan (at most 500 folders listed) beside the
// same depth-first walk without a folder bound, sent bare through the page
// bridge. Prints figures; asserts nothing. Run through bench/run, which
// provides a display and a session bus.
//   BENCH_CODEPLAN_SCAN_RUNS (5)  measured runs of each, after one unmeasured
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import fs from 'node:fs';
import path from 'node:path';
import { launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { loadCodePlanEngine } from '../tests/e2e/lib/codeplan.mjs';

const runs = Number(process.env.BENCH_CODEPLAN_SCAN_RUNS || 5);
const WIDE = 41;
const DEEP = 429;

const ms = (x) => `${x.toFixed(1)} ms`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One bounded scan and one unbounded walk, each timed in the page. The walk
// is the scan's own (limit 200 a folder, 5 levels, 120 paths a folder, build
// folders skipped) with no folder or entry bound.
const MEASURE = `const [root, done] = arguments;
  const engine = window.__codeplanEngine;
  const list = (p) => window.__BUILDLOFT__.invoke('list_directory', { path: p, limit: 200 });
  const skipped = new Set(['node_modules', 'dist', 'build', 'target']);
  const source = /\\.(ts|tsx|js|jsx|py|go|rs|json)$/;
  let listed = 0;
  const walk = async (rel, level) => {
    const out = [];
    listed += 1;
    for (const e of await list(rel === '' ? root : root + '/' + rel)) {
      if (out.length >= 120) break;
      const p = rel === '' ? e.name : rel + '/' + e.name;
      if (e.isDir) { if (level + 1 < 5 && !skipped.has(e.name)) out.push(...(await walk(p, level + 1))); }
      else if (source.test(e.name)) out.push(p);
    }
    return out;
  };
  (async () => {
    let last = null;
    const t0 = performance.now();
    const found = await engine.listSourceFiles(root, { onProgress: (p) => { last = p; } });
    const t1 = performance.now();
    const all = await walk('', 0);
    const t2 = performance.now();
    done({ scan: t1 - t0, walk: t2 - t1, scanned: last.folders, walked: listed, found: found.length, all: all.length });
  })().catch((err) => done({ error: String(err && err.message || err) }));`;

async function main() {
  const user = makeUser('bench-codeplan-scan');
  let app;
  let driver;
  let session;
  try {
    const root = path.join(user.env.HOME, 'Projects', 'tree');
    for (let i = 0; i < WIDE; i++) for (let j = 0; j < DEEP; j++) fs.mkdirSync(path.join(root, `d${i}`, `e${j}`), { recursive: true });
    fs.writeFileSync(path.join(root, 'index.js'), 'export function main() {}\n');
    const folders = 1 + WIDE + WIDE * DEEP;
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(600000);
    await loadCodePlanEngine(session);
    const scanTimes = [];
    const walkTimes = [];
    let last;
    for (let run = 0; run <= runs; run++) {
      last = await session.executeAsync(MEASURE, [root]);
      if (last.error) throw new Error(last.error);
      if (run > 0) {
        scanTimes.push(last.scan);
        walkTimes.push(last.walk);
      }
    }
    console.log(`code-plan project scan: a tree of ${folders} folders; ${runs} runs after one unmeasured (median)`);
    console.log(`  ${`bounded scan (${last.scanned} folders listed)`.padEnd(48)}${ms(median(scanTimes))}`);
    console.log(`  ${`unbounded walk (${last.walked} folders listed, baseline)`.padEnd(48)}${ms(median(walkTimes))}`);
    console.log(`  ratio ${(median(scanTimes) / median(walkTimes)).toFixed(3)}; both found ${last.found} and ${last.all} source file(s)`);
  } finally {
    await session?.closeWindow().catch(() => {});
    await app?.dispose();
    await driver?.stop();
    user.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

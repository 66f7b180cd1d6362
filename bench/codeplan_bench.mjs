// The code-plan transaction in the real main page: a plan of 20 AST
// mutations on 20 files of 20 KB whose 21st step fails, applied and rolled
// back with its journal, beside the same file commands (the reads, the
// writes with the same contents, the writes of the originals back) sent bare
// through the page bridge. Prints figures; asserts nothing. Run through
// bench/run, which provides a display and a session bus.
//   BENCH_CODEPLAN_RUNS (7)  measured runs of each, after one unmeasured
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import fs from 'node:fs';
import path from 'node:path';
import { launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { loadCodePlanEngine } from '../tests/e2e/lib/codeplan.mjs';

const runs = Number(process.env.BENCH_CODEPLAN_RUNS || 7);
const FILES = 20;
const FILE_BYTES = 20 * 1024;
const GOAL = 1.3;

const ms = (x) => `${x.toFixed(1)} ms`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A module of about 20 KB: imports, a target function and filler functions.
function moduleText(index) {
  let text = `import { helper } from "./helper.js";\n\nexport function target${index}(input) {\n  return helper(input);\n}\n`;
  for (let i = 0; text.length < FILE_BYTES; i++) {
    text += `\nexport function filler${i}(a, b) {\n  const sum = a + b * ${i};\n  if (sum > ${i}) {\n    return [sum, "filler ${i}"].join(":");\n  }\n  return String(sum);\n}\n`;
  }
  return text;
}

function makePlan() {
  const instructions = [];
  for (let i = 0; i < FILES; i++) {
    instructions.push({
      sequence: i + 1,
      engine: 'AST_TRANSFORMER',
      command: 'EXECUTE_AST_MUTATION',
      payload: { file_path: `src/m${i}.js`, operation: 'REPLACE_BODY', target_node: `target${i}`, code_payload: `return helper(input) + ${i};` },
    });
  }
  // Fails: the name is borne by nothing.
  instructions.push({
    sequence: FILES + 1,
    engine: 'AST_TRANSFORMER',
    command: 'EXECUTE_AST_MUTATION',
    payload: { file_path: 'src/m0.js', operation: 'REPLACE_BODY', target_node: 'absent', code_payload: 'return 0;' },
  });
  return { workspace_type: 'BROWNFIELD', analysis: { detected_framework: 'Unknown', target_files: [] }, instructions };
}

// One engine run and one bare run, each timed in the page.
const MEASURE = `const [root, plan, bare, own, done] = arguments;
  const engine = window.__codeplanEngine;
  const invoke = (command, args) => window.__BUILDLOFT__.invoke(command, args);
  const context = { lumenrailUrl: '', templateUrl: '', token: null, workspaceRoot: root, userPrompt: 'bench' };
  (async () => {
    const t0 = performance.now();
    const results = await engine.applyExecutionPlan(plan, context);
    const t1 = performance.now();
    for (const [command, args] of bare) await invoke(command, args);
    const t2 = performance.now();
    const { transactionId } = await invoke('code_plan_begin', { workspaceRoot: root, runWorkspace: root });
    for (const [command, args] of own) await invoke(command, { ...args, transactionId });
    const t3 = performance.now();
    done({ engine: t1 - t0, bare: t2 - t1, own: t3 - t2, last: results[results.length - 1].output ?? results[results.length - 1].error, steps: results.length });
  })().catch((err) => done({ error: String(err && err.message || err) }));`;

// The bare file commands for what the engine sends for the plan: its reads
// and writes as read_workspace_file and write_workspace_file with the same
// contents, its rollback as the writes of the originals, in order; taken
// from the bridge's message channel (the bridge itself is frozen). Beside
// them, the transaction's own commands as sent, to replay without the page's
// work on the code.
const RECORD = `const [root, plan, originals, done] = arguments;
  const engine = window.__codeplanEngine;
  const channel = window.webkit.messageHandlers.buildloft;
  const post = channel.postMessage;
  const sent = [];
  const own = [];
  channel.postMessage = function (message) {
    if (message.startsWith('{')) {
      const { cmd, args } = JSON.parse(message);
      if (/^code_plan_(read|write|rollback)$/.test(cmd)) own.push([cmd, args]);
      if (cmd === 'code_plan_read') sent.push(['read_workspace_file', { workspaceRoot: root, relativePath: args.relativePath }]);
      if (cmd === 'code_plan_write') sent.push(['write_workspace_file', { payload: { workspaceRoot: root, relativePath: args.relativePath, content: args.content, mergeMode: args.mergeMode } }]);
      if (cmd === 'code_plan_rollback') {
        for (const [rel, content] of Object.entries(originals).reverse()) {
          sent.push(['write_workspace_file', { payload: { workspaceRoot: root, relativePath: rel, content, mergeMode: 'overwrite' } }]);
        }
      }
    }
    return post.call(this, message);
  };
  const context = { lumenrailUrl: '', templateUrl: '', token: null, workspaceRoot: root, userPrompt: 'bench' };
  const restore = () => { channel.postMessage = post; };
  engine.applyExecutionPlan(plan, context).then(
    () => { restore(); done({ sent, own }); },
    (err) => { restore(); done({ error: String(err) }); });`;

async function main() {
  const user = makeUser('bench-codeplan');
  let app;
  let driver;
  let session;
  try {
    const root = path.join(user.env.HOME, 'Projects', 'bench');
    fs.mkdirSync(path.join(root, 'src'), { recursive: true });
    const originals = [];
    for (let i = 0; i < FILES; i++) {
      const text = moduleText(i);
      originals.push(text);
      fs.writeFileSync(path.join(root, 'src', `m${i}.js`), text);
    }
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(300000);
    await loadCodePlanEngine(session);
    const plan = makePlan();
    const byPath = Object.fromEntries(originals.map((text, i) => [`src/m${i}.js`, text]));
    const recorded = await session.executeAsync(RECORD, [root, plan, byPath]);
    const bare = recorded?.sent;
    const own = recorded?.own;
    if (!Array.isArray(bare) || bare.length === 0 || !Array.isArray(own)) throw new Error(`recording failed: ${JSON.stringify(recorded)}`);
    const engineTimes = [];
    const bareTimes = [];
    const ownTimes = [];
    for (let run = 0; run <= runs; run++) {
      const r = await session.executeAsync(MEASURE, [root, plan, bare, own]);
      if (r.error) throw new Error(r.error);
      if (r.steps !== FILES + 2 || !/^Transaction rolled back 20 changed file\(s\)\.$/.test(r.last)) {
        throw new Error(`unexpected outcome: ${JSON.stringify(r)}`);
      }
      if (run > 0) {
        engineTimes.push(r.engine);
        bareTimes.push(r.bare);
        ownTimes.push(r.own);
      }
    }
    for (let i = 0; i < FILES; i++) {
      if (fs.readFileSync(path.join(root, 'src', `m${i}.js`), 'utf8') !== originals[i]) throw new Error(`src/m${i}.js was not restored`);
    }
    const e = median(engineTimes);
    const b = median(bareTimes);
    console.log(`code-plan transaction: ${FILES} AST mutations on ${FILES} files of ${FILE_BYTES / 1024} KB, a failing 21st step, rollback; ${runs} runs after one unmeasured (median)`);
    console.log(`  applyExecutionPlan in the page, journalled     ${ms(e)}`);
    console.log(`  the same ${bare.length} file commands sent bare      ${ms(b)}`);
    console.log(`  ratio ${(e / b).toFixed(2)} (goal <= ${GOAL}: ${e / b <= GOAL ? 'met' : 'NOT met'})`);
    const o = median(ownTimes);
    console.log(`  its ${own.length + 1} transaction commands replayed alone (no work on the code)   ${ms(o)}   ratio ${(o / b).toFixed(2)} to bare`);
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

// The code-plan transaction in the real application, one table per class:
// spellings of a path, links, a full disk, a user's edit during a held
// validation, and SIGKILL at several points followed by a restart that rolls
// the half-applied plan back from its journal (the validation's processes
// having ended with the application) and records the run as rolled back after an interruption.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { applyInPage, files, loadCodePlanEngine } from './lib/codeplan.mjs';
import { fillBut, mountSmall } from './lib/disk.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const TEMPLATE_HOST = 'devstudio.quorlenix.io';
const PAGE = '<!doctype html><html><body><h1>{{TITLE}}</h1></body></html>';
const A = 'export function a() {\n  return 1;\n}\n';
const B = 'export function b() {\n  return 1;\n}\n';

// A project whose lint waits until `marks`/go exists once it has written
// `marks`/started (its run folder, $TMPDIR), then fails.
function makeProject(dir, marks) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  fs.mkdirSync(marks, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'txn', version: '1.0.0', scripts: { lint: 'node scripts/lint.js' } }) + '\n');
  fs.writeFileSync(path.join(dir, 'package-lock.json'), JSON.stringify({
    name: 'txn', version: '1.0.0', lockfileVersion: 3, requires: true, packages: { '': { name: 'txn', version: '1.0.0' } },
  }, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'scripts', 'lint.js'), `const fs = require('fs');
fs.writeFileSync(${JSON.stringify(marks + '/started.tmp')}, String(process.env.TMPDIR));
fs.renameSync(${JSON.stringify(marks + '/started.tmp')}, ${JSON.stringify(marks + '/started')});
const wait = () => {
  if (!fs.existsSync(${JSON.stringify(marks + '/go')})) return setTimeout(wait, 20);
  console.log('src/a.js:1:1: not yet');
  process.exit(1);
};
wait();
`);
  fs.writeFileSync(path.join(dir, 'src', 'a.js'), A);
  fs.writeFileSync(path.join(dir, 'src', 'b.js'), B);
  return dir;
}

const step = (sequence, engine, command, payload) => ({ sequence, engine, command, payload });
const body = (sequence, file_path, target_node, code = 'return 2;') => step(sequence, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
  file_path, operation: 'REPLACE_BODY', target_node, code_payload: code,
});
const template = (sequence, target_dir = './') => step(sequence, 'CLI_TEMPLATE', 'EXECUTE_TEMPLATE_INJECTION', {
  template_id: 'saas-landing', target_dir, variables: { TITLE: 'Launch' },
});
const validate = (sequence) => step(sequence, 'STABILIZATION', 'RUN_STABILIZATION_CHECK', { file_path: 'package.json' });
const plan = (...instructions) => ({ workspace_type: 'BROWNFIELD', analysis: { detected_framework: 'Unknown', target_files: [] }, instructions });
const summary = (results) => results.map((r) => [r.success, (r.output ?? r.error ?? '').split('\n')[0]]);

// The fields of /proc/<pid>/stat after the command name; null once gone.
function stat(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().split(' ');
    return fields[0] === 'Z' || fields[0] === 'X' ? null : { state: fields[0], pgrp: Number(fields[2]), session: Number(fields[3]) };
  } catch {
    return null;
  }
}
// The live processes working in a run folder: $TMPDIR in their environment
// (a run's process ids are its own namespace's).
const runProcesses = (folder) => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
  if (stat(n) === null) return false;
  try {
    return fs.readFileSync(`/proc/${n}/environ`, 'utf8').split('\0').includes(`TMPDIR=${folder}`);
  } catch {
    return false;
  }
});

// Starts a plan in the page without waiting for it.
const START = `const [plan, context, runId, done] = arguments;
  window.__txnOutcome = null;
  window.__codeplanEngine.applyExecutionPlan(plan, context, runId).then(
    (results) => { window.__txnOutcome = { results }; }, (err) => { window.__txnOutcome = { rejected: String(err) }; });
  done(true);`;

describe('the code-plan transaction in the real application', () => {
  let user;
  let fakes;
  let servicesFile;
  let projects;
  let marksBase;
  let running = null;

  const context = (workspaceRoot, held = false) => ({
    lumenrailUrl: 'https://lumenrail.quorlenix.io',
    templateUrl: `https://${TEMPLATE_HOST}/${held ? 'held' : 'api/template-service'}`,
    token: null, workspaceRoot, userPrompt: 'change things',
  });

  const start = async () => {
    running = await launchAttached(user, { args: ['--test-services', servicesFile] });
    await running.session.setScriptTimeout(180000);
    await loadCodePlanEngine(running.session);
    return running.session;
  };
  const stop = async () => {
    await running?.session.closeWindow().catch(() => {});
    await running?.app.dispose();
    await running?.driver.stop();
    running = null;
  };
  // SIGKILL to the application alone, as a crash ends it.
  const crash = async () => {
    process.kill(running.app.pid, 'SIGKILL');
    await running.app.exited;
    await running.app.dispose();
    await running.driver.stop();
    running = null;
  };
  const historyFile = () => path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/activity/runs.json');
  const journalFolder = () => path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/code-plan-journal');
  const journals = () => (fs.existsSync(journalFolder()) ? fs.readdirSync(journalFolder()) : []);
  // A journal whose transaction record has landed.
  const journalBegun = () => journals().some((id) => fs.existsSync(path.join(journalFolder(), id, 'transaction.json')));

  before(async () => {
    user = makeUser('codeplan-txn');
    projects = path.join(user.env.HOME, 'Projects');
    marksBase = path.join(user.env.HOME, 'marks');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/match', json: { success: true, html: PAGE } },
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/scaffold', json: { scaffold: { file_plan: ['index.html'] } } },
        { host: TEMPLATE_HOST, method: 'POST', path: '/held/match', held: true, json: { success: true, html: PAGE } },
        { host: TEMPLATE_HOST, method: 'POST', path: '/held/scaffold', held: true, json: { scaffold: { file_plan: ['index.html'] } } },
      ],
    });
    servicesFile = writeTestServices(work, fakes.services);
  });

  after(async () => {
    await stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('spellings: names the file commands would rewrite are refused; others reach the one file', async () => {
    const session = await start();
    try {
      const cases = [
        ['./src/a.js', 'ok'], ['src/a.js', 'ok'],
        [' src/a.js', 'refused'], ['src/a.js ', 'refused'], ['src\\a.js', 'refused'], ['src//a.js', 'refused'], ['src/./a.js', 'refused'],
      ];
      for (const [spelling, expected] of cases) {
        const root = makeProject(path.join(projects, `spell-${crypto.randomUUID()}`), path.join(marksBase, 'spell'));
        const { results, rejected } = await applyInPage(session, plan(body(1, spelling, 'a')), context(root));
        if (expected === 'refused') {
          assert.equal(rejected, 'A complete valid plan is required before applying changes.', spelling);
          assert.equal(fs.readFileSync(path.join(root, 'src/a.js'), 'utf8'), A, spelling);
        } else {
          assert.deepEqual(summary(results), [[true, 'Local AST REPLACE_BODY applied to src/a.js']], spelling);
        }
      }
      for (const dir of [' ', ' site', 'site\\']) {
        const root = makeProject(path.join(projects, `dir-${crypto.randomUUID()}`), path.join(marksBase, 'spell'));
        fs.writeFileSync(path.join(root, 'index.html'), '<html><body><main>mine</main></body></html>');
        const { rejected } = await applyInPage(session, plan(template(1, dir)), context(root));
        assert.equal(rejected, 'A complete valid plan is required before applying changes.', JSON.stringify(dir));
        assert.equal(fs.readFileSync(path.join(root, 'index.html'), 'utf8'), '<html><body><main>mine</main></body></html>');
      }
      assert.deepEqual(journals(), []);
    } finally {
      await stop();
    }
  });

  test('links: one file under two names keeps both changes; a link out of the project counts nothing', async () => {
    const session = await start();
    try {
      const cases = [
        {
          name: 'inside to inside',
          link: ['a.js', 'src/alias.js'],
          steps: [body(1, 'src/a.js', 'a', 'return 2;'), step(2, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
            file_path: 'src/alias.js', operation: 'INSERT_BEFORE', target_node: 'a', code_payload: 'export const before = 0;',
          })],
          expect: [[true, 'Local AST REPLACE_BODY applied to src/a.js'], [true, 'Local AST INSERT_BEFORE applied to src/alias.js']],
          a: 'export const before = 0;\nexport function a() {\nreturn 2;\n}\n',
        },
        {
          name: 'inside to outside',
          link: ['OUTSIDE', 'src/out.js'],
          steps: [body(1, 'src/b.js', 'b'), body(2, 'src/out.js', 'o')],
          expect: [[true, 'Local AST REPLACE_BODY applied to src/b.js'], [false, 'Target path escapes workspace root'],
            [true, 'Transaction rolled back 1 changed file(s).']],
          a: A,
        },
      ];
      for (const c of cases) {
        const root = makeProject(path.join(projects, `link-${crypto.randomUUID()}`), path.join(marksBase, 'links'));
        const outside = path.join(projects, `outside-${crypto.randomUUID()}.js`);
        fs.writeFileSync(outside, 'export function o() {\n  return 1;\n}\n');
        fs.symlinkSync(c.link[0] === 'OUTSIDE' ? outside : c.link[0], path.join(root, c.link[1]));
        const { results, log } = await applyInPage(session, plan(...c.steps), context(root));
        assert.deepEqual(summary(results), c.expect, `${c.name}\n${log}`);
        assert.equal(fs.readFileSync(path.join(root, 'src/a.js'), 'utf8'), c.a, c.name);
        assert.equal(fs.readFileSync(path.join(root, 'src/b.js'), 'utf8'), B, c.name);
        assert.equal(fs.readFileSync(outside, 'utf8'), 'export function o() {\n  return 1;\n}\n', c.name);
        assert.ok(fs.lstatSync(path.join(root, c.link[1])).isSymbolicLink(), c.name);
      }
    } finally {
      await stop();
    }
  });

  test('hard links: both names of one file see a kept plan, and a rolled-back plan leaves them linked', async () => {
    const session = await start();
    try {
      const changed = 'export const before = 0;\nexport function a() {\nreturn 2;\n}\n';
      const steps = [body(1, 'src/a.js', 'a', 'return 2;'), step(2, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
        file_path: 'src/b.js', operation: 'INSERT_BEFORE', target_node: 'a', code_payload: 'export const before = 0;',
      })];
      const cases = [
        { name: 'kept', steps, expect: [[true, 'Local AST REPLACE_BODY applied to src/a.js'],
          [true, 'Local AST INSERT_BEFORE applied to src/b.js']], text: changed },
        { name: 'rolled back', steps: [...steps, body(3, 'src/a.js', 'missing')], expect: [
          [true, 'Local AST REPLACE_BODY applied to src/a.js'], [true, 'Local AST INSERT_BEFORE applied to src/b.js'],
          [false, 'Local AST REPLACE_BODY made no changes in src/a.js'], [true, 'Transaction rolled back 1 changed file(s).']], text: A },
      ];
      for (const c of cases) {
        const root = makeProject(path.join(projects, `hard-${crypto.randomUUID()}`), path.join(marksBase, 'hard'));
        fs.rmSync(path.join(root, 'src/b.js'));
        fs.linkSync(path.join(root, 'src/a.js'), path.join(root, 'src/b.js'));
        const { results, log } = await applyInPage(session, plan(...c.steps), context(root));
        assert.deepEqual(summary(results), c.expect, `${c.name}\n${log}`);
        for (const name of ['src/a.js', 'src/b.js']) {
          assert.equal(fs.readFileSync(path.join(root, name), 'utf8'), c.text, `${c.name}: ${name}`);
          assert.equal(fs.statSync(path.join(root, name)).nlink, 2, `${c.name}: ${name}`);
        }
        assert.deepEqual(fs.readdirSync(path.join(root, 'src')).filter((n) => n.endsWith('.tmp')), [], c.name);
      }
      assert.deepEqual(journals(), []);
    } finally {
      await stop();
    }
  });

  test('a full disk: only the write that landed is rolled back, and no temporary file stays', async (t) => {
    const root = path.join(projects, 'disk');
    fs.mkdirSync(root, { recursive: true });
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', root], { stdio: 'ignore' });
    } catch {
      t.skip('cannot mount a tmpfs here');
      return;
    }
    const session = await start();
    try {
      makeProject(root, path.join(marksBase, 'disk'));
      fs.writeFileSync(path.join(root, 'filler.bin'), Buffer.alloc(200 * 1024, 1));
      const before = files(root);
      const big = `return "${'x'.repeat(90000)}";`;
      const { results, log } = await applyInPage(session, plan(body(1, 'src/a.js', 'a'), body(2, 'src/b.js', 'b', big), validate(3)), context(root));
      assert.deepEqual(summary(results), [
        [true, 'Local AST REPLACE_BODY applied to src/a.js'],
        [false, 'No space left on device (os error 28)'],
        [true, 'Transaction rolled back 1 changed file(s).'],
      ], log);
      assert.deepEqual(results[2].raw.changedFiles, ['src/a.js']);
      assert.deepEqual(files(root), before);
      assert.deepEqual(fs.readdirSync(path.join(root, 'src')).filter((n) => n.endsWith('.tmp')), []);
      assert.deepEqual(journals(), []);
    } finally {
      await stop();
      execFileSync('umount', ['-l', root]);
    }
  });

  test('a full disk for the final record: the outcome is shown at once and written at the next start', async (t) => {
    const folder = path.dirname(historyFile());
    if (!mountSmall(folder, '128k')) {
      t.skip('cannot mount a tmpfs here');
      return;
    }
    try {
      const session = await start();
      const root = makeProject(path.join(projects, `record-${crypto.randomUUID()}`), path.join(marksBase, 'record'));
      const record = (run) => invokeThroughPage(session, 'record_local_run', { run });
      for (let i = 0; i < 4; i++) {
        const other = { id: crypto.randomUUID(), workspace: root, title: 'earlier', status: 'complete', summary: 's'.repeat(10000) };
        assert.deepEqual(await record(other), { resolved: null });
      }
      const run = { id: crypto.randomUUID(), workspace: root, title: 'Approved code plan: record', status: 'running', summary: 'Applying the reviewed plan and validating the project.' };
      assert.deepEqual(await record(run), { resolved: null });
      const { results, log } = await applyInPage(session, plan(body(1, 'src/a.js', 'a')), context(root));
      assert.deepEqual(summary(results), [[true, 'Local AST REPLACE_BODY applied to src/a.js']]);
      fillBut(folder, 12 * 1024);
      assert.deepEqual(await record({ ...run, status: 'complete', summary: log }), {
        rejected: 'Could not save the activity history. The run\'s outcome is kept and written at the next chance.',
      });
      const view = await invokeThroughPage(session, 'ecosystem_activity');
      const shown = view.resolved.runs.find((r) => r.id === run.id);
      assert.equal(shown.status, 'complete');
      assert.equal(shown.summary, log);
      await stop();
      fs.rmSync(path.join(folder, 'filler'));
      await start();
      const stored = JSON.parse(fs.readFileSync(historyFile(), 'utf8')).find((r) => r.id === run.id);
      assert.equal(stored.status, 'complete');
      assert.equal(stored.summary, log);
      assert.equal(fs.existsSync(path.join(folder, 'runs.pending.json')), false);
    } finally {
      await stop();
      execFileSync('umount', ['-l', folder]);
    }
  });

  test('a rollback cut short by a full disk is finished at the next start; the record keeps "failed" and its log', async (t) => {
    const root = path.join(projects, 'rollback-disk');
    if (!mountSmall(root, '256k')) {
      t.skip('cannot mount a tmpfs here');
      return;
    }
    try {
      const session = await start();
      const marks = path.join(marksBase, 'rollback-disk');
      makeProject(root, marks);
      const original = `export function a() {\n  return "${'o'.repeat(24 * 1024)}";\n}\n`;
      fs.writeFileSync(path.join(root, 'src/a.js'), original);
      const run = { id: crypto.randomUUID(), workspace: root, title: 'Approved code plan: rollback', status: 'running', summary: 'Applying the reviewed plan and validating the project.' };
      assert.deepEqual(await invokeThroughPage(session, 'record_local_run', { run }), { resolved: null });
      await session.executeAsync(START, [plan(body(1, 'src/a.js', 'a'), validate(2)), context(root), run.id]);
      await until('the validation started', () => fs.existsSync(path.join(marks, 'started')), 60000);
      fillBut(root, 8192);
      fs.writeFileSync(path.join(marks, 'go'), '');
      let outcome = null;
      await until('the plan ended', async () => (outcome = await session.execute('return window.__txnOutcome;')) !== null, 60000);
      const last = outcome.results.at(-1);
      assert.equal(last.success, false);
      assert.match(last.error, /^Rollback incomplete:\nsrc\/a\.js: No space left on device/);
      const log = await session.execute('return window.__codeplanEngine.formatExecutionLog(arguments[0]);', [outcome.results]);
      assert.deepEqual(await invokeThroughPage(session, 'record_local_run', { run: { ...run, status: 'failed', summary: log } }), { resolved: null });
      await stop();
      fs.rmSync(path.join(root, 'filler'));
      await start();
      assert.equal(fs.readFileSync(path.join(root, 'src/a.js'), 'utf8'), original);
      assert.deepEqual(journals(), []);
      const stored = JSON.parse(fs.readFileSync(historyFile(), 'utf8')).find((r) => r.id === run.id);
      assert.equal(stored.status, 'failed');
      assert.equal(stored.summary, `${log}\n\nThe rollback was finished at the next start: 1 changed file(s) restored.\nRestored src/a.js`);
    } finally {
      await stop();
      execFileSync('umount', ['-l', root]);
    }
  });

  test('a user edit during a held validation is kept; the plan\'s other changes are rolled back', async () => {
    const session = await start();
    try {
      const marks = path.join(marksBase, 'held');
      const root = makeProject(path.join(projects, 'held'), marks);
      await session.executeAsync(START, [plan(body(1, 'src/a.js', 'a'), body(2, 'src/b.js', 'b'), template(3, 'site'), validate(4)), context(root), null]);
      await until('the validation started', () => fs.existsSync(path.join(marks, 'started')), 60000);
      fs.writeFileSync(path.join(root, 'src/b.js'), 'export const mine = true;\n');
      fs.writeFileSync(path.join(marks, 'go'), '');
      let outcome = null;
      await until('the plan ended', async () => (outcome = await session.execute('return window.__txnOutcome;')) !== null, 60000);
      const { results } = outcome;
      assert.deepEqual(results.at(-1).output, 'Transaction rolled back 2 changed file(s).\nkept your later change to src/b.js');
      assert.deepEqual(results.at(-1).raw, { rolledBack: true, changedFiles: ['src/a.js', 'src/b.js', 'site/index.html'], kept: ['src/b.js'] });
      assert.equal(fs.readFileSync(path.join(root, 'src/a.js'), 'utf8'), A);
      assert.equal(fs.readFileSync(path.join(root, 'src/b.js'), 'utf8'), 'export const mine = true;\n');
      // The folder the page went into was the plan's: it goes with it.
      assert.equal(fs.existsSync(path.join(root, 'site')), false);
      assert.deepEqual(journals(), []);
    } finally {
      await stop();
    }
  });

  test('SIGKILL before the first write, between writes and during validation: the next start rolls the plan back', async () => {
    const cases = [
      { name: 'before the first write', steps: [template(1), body(2, 'src/a.js', 'a')], held: true,
        wait: journalBegun, restored: [] },
      { name: 'between writes', steps: [body(1, 'src/a.js', 'a'), template(2), body(3, 'src/b.js', 'b')], held: true,
        wait: (root) => fs.readFileSync(path.join(root, 'src/a.js'), 'utf8') !== A, restored: ['src/a.js'] },
      { name: 'during validation', steps: [body(1, 'src/a.js', 'a'), template(2, 'web'), body(3, 'src/b.js', 'b'), validate(4)], held: false,
        wait: (root, marks) => fs.existsSync(path.join(marks, 'started')), restored: ['src/a.js', 'web/index.html', 'src/b.js'] },
      // A tool links a.js under a new name while the template is held; step 3
      // writes that name. Last: the held answers go for good.
      { name: 'a name linked after the first write', steps: [body(1, 'src/a.js', 'a'), template(2, 'web'), body(3, 'src/d.js', 'a', 'return 3;'), validate(4)], held: true,
        meanwhile: async (root) => {
          await until('the first write', () => fs.readFileSync(path.join(root, 'src/a.js'), 'utf8') !== A, 60000);
          fs.linkSync(path.join(root, 'src/a.js'), path.join(root, 'src/d.js'));
          await fakes.release();
        },
        linked: 'src/d.js',
        wait: (root, marks) => fs.existsSync(path.join(marks, 'started')), restored: ['src/a.js', 'web/index.html'] },
    ];
    for (const c of cases) {
      const marks = path.join(marksBase, `kill-${crypto.randomUUID()}`);
      const root = makeProject(path.join(projects, `kill-${crypto.randomUUID()}`), marks);
      const before = files(root);
      const session = await start();
      const run = { id: crypto.randomUUID(), workspace: root, title: `Approved code plan: ${c.name}`, status: 'running', summary: 'Applying the reviewed plan and validating the project.' };
      assert.deepEqual(await invokeThroughPage(session, 'record_local_run', { run }), { resolved: null });
      await session.executeAsync(START, [plan(...c.steps), context(root, c.held), run.id]);
      await c.meanwhile?.(root);
      await until(`${c.name}: the point to kill at`, () => c.wait(root, marks), 60000);
      // The validation's run folder: its lint, the npm and the shell between work in it.
      const folder = c.name === 'during validation' ? fs.readFileSync(path.join(marks, 'started'), 'utf8') : null;
      if (folder !== null) assert.ok(runProcesses(folder).length > 0, 'the validation runs');
      await crash();
      if (folder !== null) {
        // It ends with the application, before anything starts again.
        await until('no process of the validation', () => runProcesses(folder).length === 0, 5000);
      }
      assert.equal(journals().length, 1, c.name);

      const again = await start();
      try {
        assert.deepEqual(files(root), c.linked ? { ...before, [c.linked]: before['src/a.js'] } : before, c.name);
        if (c.linked) assert.equal(fs.statSync(path.join(root, c.linked)).nlink, 2, c.name);
        assert.deepEqual(fs.readdirSync(path.join(root, 'src')).filter((n) => n.endsWith('.tmp')), [], c.name);
        assert.deepEqual(journals(), [], c.name);
        const record = JSON.parse(fs.readFileSync(historyFile(), 'utf8')).find((r) => r.id === run.id);
        assert.equal(record.status, 'interrupted', c.name);
        // The template's page is the one file these plans make: the rollback removes it.
        const made = c.restored.filter((f) => f === 'web/index.html');
        const count = `${c.restored.length - made.length} changed file(s) restored${made.length ? `, ${made.length} new file(s) removed` : ''}.`;
        assert.equal(record.summary, [`Rolled back after an interruption: ${count}`,
          ...c.restored.map((f) => `${made.includes(f) ? 'Removed' : 'Restored'} ${f}`)].join('\n'), c.name);
        // The page itself still works on the project.
        await loadCodePlanEngine(again);
      } finally {
        await stop();
      }
    }
  });
});

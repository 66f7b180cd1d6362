// Code-plan edits in the real application: the page's engine changes JSON
// files through the real workspace file commands keeping every other byte,
// inserts before a default export and wraps the one valued return so that
// the module still works under the real npm, refuses a null template
// answer, reads only path-like files from npm's output, and scans a large
// tree with the real listing command within its bounds; the QEL tool shows
// the scan's progress and cancels it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, ELEMENT, launchAttached, makeUser } from './lib/app.mjs';
import { applyInPage, files, loadCodePlanEngine } from './lib/codeplan.mjs';
import { installFakeTool } from './lib/agent.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const TEMPLATE_HOST = 'devstudio.quorlenix.io';
const LUMENRAIL = 'lumenrail.quorlenix.io';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));';

const step = (sequence, engine, command, payload) => ({ sequence, engine, command, payload });
const mutate = (sequence, payload) => step(sequence, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', payload);
const setMember = (sequence, file, code) => mutate(sequence, { file_path: file, operation: 'APPEND_PROPERTY', target_node: 'k', code_payload: code });
const validate = (sequence) => step(sequence, 'STABILIZATION', 'RUN_STABILIZATION_CHECK', {});
const plan = (...instructions) => ({
  workspace_type: 'BROWNFIELD', analysis: { detected_framework: 'Unknown', target_files: [] }, instructions,
});

// A project with a lock file, no dependencies and the given lint script.
function makeProject(dir, lint, extra = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const pkg = { name: 'edit-fixture', version: '1.0.0', scripts: { lint } };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(pkg, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'package-lock.json'), JSON.stringify({
    name: 'edit-fixture', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: { '': { name: 'edit-fixture', version: '1.0.0' } },
  }, null, 2) + '\n');
  for (const [rel, content] of Object.entries(extra)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), content);
  }
  return dir;
}

// `wide` folders of `deep` empty folders each, beside two source files.
function makeTree(dir, wide, deep) {
  for (let i = 0; i < wide; i++) for (let j = 0; j < deep; j++) fs.mkdirSync(path.join(dir, `d${i}`, `e${j}`), { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.js'), 'export function header() {}\n');
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"tree"}\n');
  return dir;
}


// JSON files as people keep them, each with the edit the plan makes and the
// bytes it must leave.
const JSON_FILES = [
  {
    file: 'ids.json',
    source: '{\n  "id": 12345678901234567890,\n  "ratio": 1.50,\n  "n": 1\n}\n',
    code: 'n=2',
    expected: '{\n  "id": 12345678901234567890,\n  "ratio": 1.50,\n  "n": 2\n}\n',
  },
  {
    file: 'keys.json',
    source: '{\n  "b": 1,\n  "10": "ten",\n  "2": "two"\n}\n',
    code: 'a=98765432109876543210',
    expected: '{\n  "b": 1,\n  "10": "ten",\n  "2": "two",\n  "a": 98765432109876543210\n}\n',
  },
  {
    file: 'twice.json',
    source: '{"x": 1, "x": 2, "y": 0}',
    code: 'y={"z": [1, 2]}',
    expected: '{"x": 1, "x": 2, "y": {"z": [1, 2]}}',
  },
  {
    file: 'tabs.json',
    source: '{\n\t"a": {\n\t\t"b": true\n\t}\n}\n',
    code: 'c="tab\\tbed"',
    expected: '{\n\t"a": {\n\t\t"b": true\n\t},\n\t"c": "tab\\tbed"\n}\n',
  },
  {
    file: 'crlf.json',
    source: '{\r\n    "name": "wörld",\r\n    "list": [1,\r\n      2]\r\n}\r\n',
    code: 'more=[3,\n4]',
    expected: '{\r\n    "name": "wörld",\r\n    "list": [1,\r\n      2],\r\n    "more": [3,\r\n    4]\r\n}\r\n',
  },
];

describe('code-plan edits in the real application', () => {
  let user;
  let app;
  let driver;
  let session;
  let projects;
  let fakes;
  const shots = [];

  const context = (workspaceRoot, fields = {}) => ({
    lumenrailUrl: `https://${LUMENRAIL}`, templateUrl: `https://${TEMPLATE_HOST}/api/template-service`,
    token: null, workspaceRoot, userPrompt: 'edit the project', ...fields,
  });

  // Runs `listSourceFiles` in the page; its files and every progress report,
  // cancelled once `cancelAt` folders are listed (0: never).
  const scanInPage = (root, cancelAt) => session.executeAsync(
    `const [root, cancelAt, done] = arguments;
     const engine = window.__codeplanEngine;
     const run = new AbortController();
     const progress = [];
     const onProgress = (p) => { progress.push(p); if (p.folders === cancelAt) run.abort(); };
     engine.listSourceFiles(root, { signal: run.signal, onProgress }).then(
       (found) => done({ found, progress }),
       (err) => done({ rejected: String(err && err.message || err), progress }));`,
    [root, cancelAt],
  );

  before(async () => {
    user = makeUser('codeplan-edit');
    projects = path.join(user.env.HOME, 'Projects');
    const prefix = path.join(user.env.HOME, '.npm-global');
    installFakeTool(prefix);
    user.env.PATH = `${path.join(prefix, 'bin')}:${process.env.PATH}`;
    const credentials = path.join(user.env.HOME, '.quorlenix/config.json');
    fs.mkdirSync(path.dirname(credentials), { recursive: true });
    fs.writeFileSync(credentials, JSON.stringify({ token: 'tok-e2e', email: 'ada@example.com' }));
    const tree = makeTree(path.join(projects, 'tree'), 40, 60);
    const config = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'workspaces.json'), JSON.stringify([{
      id: 'tree', name: 'Tree', rootPath: tree, preset: 'custom', layout: { direction: 'horizontal', panes: [] },
      quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
    }]));
    fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify({
      theme: 'quorlenix-dark', showReportPanel: true, toolsTab: 'qel', lastWorkspaceId: 'tree',
    }));
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/null-service/match', body: 'null' },
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/null-service/scaffold', json: { scaffold: { file_plan: ['index.html'] } } },
        { host: TEMPLATE_HOST, method: 'GET', path: '/api/template-service/templates', status: 503, body: '' },
        { host: TEMPLATE_HOST, method: 'GET', path: '/api/template-service/stats', status: 503, body: '' },
        { host: TEMPLATE_HOST, path: '/api/user/subscription', json: { subscription: { plan: 'pro' } } },
        { host: LUMENRAIL, method: 'POST', path: '/api/lumenrail/process', held: true, json: { result: 'no plan' } },
      ],
    });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(180000);
    await loadCodePlanEngine(session);
  });

  after(async () => {
    await fakes?.release().catch(() => {});
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
  });

  test('APPEND_PROPERTY changes only the one member of each JSON file, byte for byte', async () => {
    const extra = Object.fromEntries(JSON_FILES.map((c) => [`conf/${c.file}`, c.source]));
    const root = makeProject(path.join(projects, 'json'), 'node -e "console.log(\'lint ok\')"', extra);
    const steps = JSON_FILES.map((c, i) => setMember(i + 1, `conf/${c.file}`, c.code));
    const { results, log } = await applyInPage(session, plan(...steps, validate(steps.length + 1)), context(root));
    assert.ok(results.every((r) => r.success), log);
    for (const c of JSON_FILES) assert.equal(fs.readFileSync(path.join(root, 'conf', c.file), 'utf8'), c.expected, c.file);
  });

  test('a JSON file whose edited key stands twice is refused, and the edits before it are undone', async () => {
    const root = makeProject(path.join(projects, 'json-refused'), 'node -e "0"', {
      'a.json': JSON_FILES[0].source, 'b.json': '{\r\n  "k": 1,\r\n  "k": 2\r\n}\r\n',
    });
    const before = files(root);
    const { results } = await applyInPage(session, plan(setMember(1, 'a.json', 'n=3'), setMember(2, 'b.json', 'k=3')), context(root));
    assert.deepEqual(results.map((r) => [r.success, r.output ?? r.error]), [
      [true, 'Local AST APPEND_PROPERTY applied to a.json'],
      [false, 'Local AST APPEND_PROPERTY made no changes in b.json'],
      [true, 'Transaction rolled back 1 changed file(s).'],
    ]);
    assert.deepEqual(files(root), before);
  });

  test('code goes before a default export, and the one valued return is wrapped past a bare guard', async () => {
    // The lint imports the module: its default export must still be f, with
    // the guard kept and the valued return wrapped.
    const check = [
      'const m = await import("../src/mod.mjs");',
      'const f = m.default;',
      'if (typeof f !== "function" || f.name !== "f") { console.log("default export is " + typeof f); process.exit(1); }',
      'if (f(0) !== undefined || f(2) !== "tag:4") { console.log("wrong results"); process.exit(1); }',
      'console.log("module ok");',
    ].join('\n');
    const source = 'export function tag(v) {\n  return "tag:" + v;\n}\n\nexport default function f(x) {\n  if (!x) return;\n  return x * 2;\n}\n';
    const root = makeProject(path.join(projects, 'default-export'), 'node scripts/check.mjs', {
      'scripts/check.mjs': check + '\n', 'src/mod.mjs': source,
    });
    const { results, log } = await applyInPage(session, plan(
      mutate(1, { file_path: 'src/mod.mjs', operation: 'INSERT_BEFORE', target_node: 'f', code_payload: 'console.log("loading f");' }),
      mutate(2, { file_path: 'src/mod.mjs', operation: 'INJECT_WRAPPER', target_node: 'function:f', code_payload: 'tag' }),
      validate(3),
    ), context(root));
    assert.ok(results.every((r) => r.success), log);
    assert.match(results[2].output, /module ok/);
    assert.equal(fs.readFileSync(path.join(root, 'src/mod.mjs'), 'utf8'),
      'export function tag(v) {\n  return "tag:" + v;\n}\n\nconsole.log("loading f");\nexport default function f(x) {\n  if (!x) return;\n  return tag(x * 2);\n}\n');
  });

  test('a template answer of JSON null writes nothing and says so', async () => {
    const root = makeProject(path.join(projects, 'null-template'), 'node -e "0"');
    const before = files(root);
    const templateStep = step(1, 'CLI_TEMPLATE', 'EXECUTE_TEMPLATE_INJECTION', { template_id: 'saas-landing', target_dir: './', variables: {} });
    const { results } = await applyInPage(session, plan(templateStep, validate(2)),
      context(root, { templateUrl: `https://${TEMPLATE_HOST}/api/null-service` }));
    assert.deepEqual(results.map((r) => [r.success, r.error]), [
      [false, 'Template service returned no usable HTML. No files were written.'],
    ]);
    assert.deepEqual(files(root), before);
  });

  test('diagnostics come only from path-like files, never from the command line npm echoes', async () => {
    const root = makeProject(path.join(projects, 'diagnostics'), 'node scripts/lint.js src/echo.js:1:2: not a file', {
      'scripts/lint.js': 'console.log("src/app.js:4:10: greet is not allowed here");\nprocess.exit(1);\n',
      'src/app.js': 'export const a = 1;\n',
    });
    const { results } = await applyInPage(session, plan(validate(1)), context(root));
    assert.equal(results[0].success, false);
    assert.match(results[0].error, /> node scripts\/lint\.js src\/echo\.js:1:2: not a file/);
    assert.deepEqual(results[0].raw.diagnostics, [{ file: 'src/app.js', line: 4, message: 'greet is not allowed here' }]);
  });

  test('the scan of a tree of 2,400 folders lists 500 of them, reports each and stops when cancelled', async () => {
    const root = path.join(projects, 'tree');
    const whole = await scanInPage(root, 0);
    assert.equal(whole.rejected, undefined);
    assert.deepEqual(whole.found, ['index.js', 'package.json']);
    assert.deepEqual(whole.progress.map((p) => p.folders), [...Array.from({ length: 500 }, (_, i) => i + 1), 500]);
    assert.equal(whole.progress.at(-1).files, 2);
    const cancelled = await scanInPage(root, 50);
    assert.equal(cancelled.rejected, 'Planning was cancelled. No plan was made.');
    assert.equal(cancelled.progress.at(-1).folders, 50);
  });

  test('the QEL tool shows the scan\'s progress and cancels planning at once', async () => {
    const HOST = '[data-testid="project-tools"] .project-tools-body[data-tab="qel"]';
    const tool = `const host = document.querySelector('${HOST}');
      if (!host) return null;
      const button = (t) => [...host.querySelectorAll('button')].find((b) => b.textContent === t) ?? null;
      return {
        prompt: host.querySelector('textarea[aria-label="Change to plan"]'),
        architect: button('1. Architect JSON') ?? button('Architect…'),
        cancel: button('Cancel'),
        status: host.querySelector('.codeplan-progress')?.textContent ?? null,
        log: host.querySelector('.codeplan-log')?.textContent ?? null,
        editor: host.querySelector('textarea.codeplan-editor').value,
      };`;
    // The window at this size, scrolled as the user would to the line that
    // matters.
    const screenshot = async (name, width, height, line) => {
      await session.cmd('POST', '/window/rect', { width, height });
      await until(`a ${width}x${height} window`, async () => {
        const size = await session.execute('return [innerWidth, innerHeight];');
        return size[0] === width && size[1] === height;
      });
      await session.execute(`document.querySelector('${HOST} ' + arguments[0])?.scrollIntoView({ block: 'center' });`, [line]);
      await session.executeAsync(FRAME);
      const png = await pageScreenshot(session);
      assert.ok(PNG.sync.read(png).width >= 900);
      fs.mkdirSync(artifactsDir, { recursive: true });
      const out = path.join(artifactsDir, `codeplan-edit-${name}-${width}x${height}.png`);
      fs.writeFileSync(out, png);
      shots.push(out);
    };
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    const parts = await until('the QEL tool', () => session.execute(tool));
    // The sidebar names the account once the page knows its token.
    await until('the signed-in account', () => session.execute(
      `return document.querySelector('.workspace-sidebar')?.textContent.includes('ada@example.com') ?? false;`), 30000);
    await session.cmd('POST', `/element/${parts.prompt[ELEMENT]}/value`, { text: 'fix the header' });
    await session.cmd('POST', `/element/${(await session.execute(tool)).architect[ELEMENT]}/click`, {});
    // The scan ends at 500 folders; the hosted planner then holds its answer.
    const scanning = await until('the scan\'s last progress', async () => {
      const now = await session.execute(tool);
      return now.status === 'Architect: scanned 500 folders (the most it scans), found 2 source files…' ? now : null;
    }, 60000);
    assert.ok(scanning.cancel, 'a Cancel button while planning');
    await until('the planner asked', async () => (await fakes.journal()).some((r) => r.path === '/api/lumenrail/process'), 30000);
    await screenshot('scanning', 960, 600, '.codeplan-progress');
    await screenshot('scanning', 1400, 900, '.codeplan-progress');
    await session.cmd('POST', `/element/${scanning.cancel[ELEMENT]}/click`, {});
    const cancelled = await until('the cancel', async () => {
      const now = await session.execute(tool);
      return now.log === 'Planning was cancelled. No plan was made.' ? now : null;
    });
    assert.equal(cancelled.status, null);
    assert.equal(cancelled.cancel, null);
    assert.equal(cancelled.editor, '');
    assert.equal(await session.execute(`return arguments[0].disabled;`, [cancelled.architect]), false);
    await screenshot('cancelled', 1400, 900, '.codeplan-log');
    await screenshot('cancelled', 960, 600, '.codeplan-log');
  });
});

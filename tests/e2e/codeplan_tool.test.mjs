// The code-plan tool in the real agents view, chosen as "QEL" in the tools
// panel's "Project tool" selector: an approved plan with template, AST and
// JSON steps is validated with the
// real npm in a sandbox copy; a failing lint leaves every file as it was and
// the activity history holds the run as failed, a passing one keeps the
// changes, records the run as complete and withdraws the approval.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, ELEMENT, invokeThroughPage, launchAttached, makeUser, OPEN_WORKSPACE } from './lib/app.mjs';
import { files } from './lib/codeplan.mjs';
import { fillBut, mountSmall, unmount } from './lib/disk.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const TEMPLATE_HOST = 'devstudio.quorlenix.io';
const PAGE = '<!doctype html><html><body><h1>{{TITLE}}</h1></body></html>';
const APPROVAL = 'I reviewed this plan and approve its workspace file changes.';
const NO_EXECUTABLE = 'The planner did not return executable changes. Use the main agent or retry planning when the service is available.';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));';
const SIZES = [
  { name: 'default', width: 1400, height: 900 },
  { name: 'minimum', width: 960, height: 600 },
];

function makeProject(dir, lintPasses) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
    name: 'tool-fixture', version: '1.0.0', scripts: { lint: lintPasses ? 'node -e "console.log(\'lint ok\')"' : 'node -e "process.exit(3)"' },
  }) + '\n');
  fs.writeFileSync(path.join(dir, 'package-lock.json'), JSON.stringify({
    name: 'tool-fixture', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: { '': { name: 'tool-fixture', version: '1.0.0' } },
  }, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'src', 'app.js'), 'export function main() {\n  return 1;\n}\n');
  return dir;
}


// Two saved workspaces without panes, the failing one last used; the tools
// panel shows, on its first tab.
function saveWorkspaces(user, roots) {
  const configFolder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
  fs.mkdirSync(configFolder, { recursive: true });
  const workspaces = Object.entries(roots).map(([name, rootPath]) => ({
    id: name.toLowerCase(), name, rootPath, preset: 'custom',
    layout: { direction: 'horizontal', panes: [] },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
  }));
  fs.writeFileSync(path.join(configFolder, 'workspaces.json'), JSON.stringify(workspaces));
  fs.writeFileSync(path.join(configFolder, 'settings.json'), JSON.stringify({
    theme: 'quorlenix-dark', showReportPanel: true, toolsTab: 'social', lastWorkspaceId: workspaces[0].id,
  }));
}

const PLAN = JSON.stringify({
  workspace_type: 'BROWNFIELD',
  analysis: { detected_framework: 'Unknown', target_files: ['src/app.js'] },
  instructions: [
    { sequence: 1, engine: 'CLI_TEMPLATE', command: 'EXECUTE_TEMPLATE_INJECTION', payload: { template_id: 'saas-landing', target_dir: './', variables: { TITLE: 'Launch' } } },
    { sequence: 2, engine: 'AST_TRANSFORMER', command: 'EXECUTE_AST_MUTATION', payload: { file_path: 'src/app.js', operation: 'REPLACE_BODY', target_node: 'main', code_payload: 'return 2;' } },
    { sequence: 3, engine: 'AST_TRANSFORMER', command: 'EXECUTE_AST_MUTATION', payload: { file_path: 'package.json', operation: 'APPEND_PROPERTY', target_node: 'private', code_payload: 'private=true' } },
    { sequence: 4, engine: 'STABILIZATION', command: 'RUN_STABILIZATION_CHECK', payload: { file_path: 'package.json' } },
  ],
}, null, 2);

// Parts of the tool: a text box by its accessible name, a button by its
// text, the approval box, the error and the log.
const HOST = '[data-testid="project-tools"] .project-tools-body[data-tab="qel"]';
const PART = `const [kind, name] = arguments;
  const host = document.querySelector('${HOST}');
  if (!host) return null;
  if (kind === 'prompt') return host.querySelector('textarea[aria-label="Change to plan"]');
  if (kind === 'editor') return host.querySelector('textarea.codeplan-editor');
  if (kind === 'approval') return host.querySelector('.codeplan-approval input');
  if (kind === 'button') return [...host.querySelectorAll('button')].find((b) => b.textContent === name) ?? null;
  return null;`;
const STATE = `const host = document.querySelector('${HOST}');
  const button = (t) => [...host.querySelectorAll('button')].find((b) => b.textContent === t);
  return {
    problem: host.querySelector('.codeplan-error')?.textContent ?? null,
    log: host.querySelector('.codeplan-log')?.textContent ?? null,
    editor: host.querySelector('textarea.codeplan-editor').value,
    approved: host.querySelector('.codeplan-approval input').checked,
    applyEnabled: button('2. Apply approved plan') ? !button('2. Apply approved plan').disabled : false,
    approvalLabel: host.querySelector('.codeplan-approval').textContent,
  };`;
// Chooses the tool whose label the "Project tool" selector shows, as the user picks it.
const CHOOSE_TOOL = `const label = [...document.querySelectorAll('[data-testid="project-tools"] label')]
    .find((l) => l.textContent.trim() === 'Project tool');
  const select = label && document.getElementById(label.htmlFor);
  const option = select && [...select.options].find((o) => o.textContent.trim() === arguments[0]);
  if (!option) return null;
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return select.value;`;
// Puts a text into a React-controlled text box as one input event (a paste).
const PASTE = `const [box, text] = arguments;
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, text);
  box.dispatchEvent(new Event('input', { bubbles: true }));`;

describe('the QEL tool in the real agents view', () => {
  let user;
  let app;
  let driver;
  let session;
  let fakes;
  let failing;
  let passing;
  let held;
  let marks;
  let configFolder;
  const dependent = {};
  const shots = [];

  const part = async (kind, name) => {
    const found = await session.execute(PART, [kind, name]);
    assert.ok(found, `no ${kind} ${name ?? ''}`);
    return found;
  };
  // Scrolled into the middle of the tool first: an earlier test may have scrolled it away.
  const click = async (kind, name) => {
    const found = await part(kind, name);
    await session.execute('arguments[0].scrollIntoView({ block: "center" });', [found]);
    return session.cmd('POST', `/element/${found[ELEMENT]}/click`, {});
  };
  const type = async (kind, text) => session.cmd('POST', `/element/${(await part(kind))[ELEMENT]}/value`, { text });
  const state = () => session.execute(STATE);
  const runs = async () => (await invokeThroughPage(session, 'ecosystem_activity', null)).resolved?.runs ?? [];

  async function resize({ width, height }) {
    await session.cmd('POST', '/window/rect', { width, height });
    await until(`a ${width}x${height} window`, async () => {
      const size = await session.execute('return [innerWidth, innerHeight];');
      return size[0] === width && size[1] === height;
    });
  }

  async function screenshot(name) {
    await session.executeAsync(FRAME);
    const png = await pageScreenshot(session);
    const { width, height } = PNG.sync.read(png);
    assert.ok(width >= 900 && height >= 550, `screenshot is ${width}x${height}`);
    fs.mkdirSync(artifactsDir, { recursive: true });
    const out = path.join(artifactsDir, `codeplan-tool-${name}.png`);
    fs.writeFileSync(out, png);
    shots.push(out);
  }

  // Approves the plan in the editor and applies it; answers the final state.
  async function applyApproved(prompt, plan = PLAN) {
    await session.execute(PASTE, [await part('prompt'), '']);
    await type('prompt', prompt);
    await session.execute(PASTE, [await part('editor'), plan]);
    assert.equal((await state()).applyEnabled, false, 'applying needs an approval');
    await click('approval');
    await until('the approval', async () => (await state()).applyEnabled);
    await click('button', '2. Apply approved plan');
    await until('the execution log', async () => (await state()).log?.startsWith('[1] ') === true, 120000);
    return state();
  }

  before(async () => {
    user = makeUser('codeplan-tool');
    const projects = path.join(user.env.HOME, 'Projects');
    failing = makeProject(path.join(projects, 'failing'), false);
    passing = makeProject(path.join(projects, 'passing'), true);
    // Its lint passes once the test lets it go.
    marks = path.join(user.env.HOME, 'marks');
    fs.mkdirSync(marks, { recursive: true });
    held = makeProject(path.join(projects, 'held'), true);
    fs.writeFileSync(path.join(held, 'hold.js'), `const fs = require('fs');
fs.writeFileSync(${JSON.stringify(path.join(marks, 'started'))}, '');
const wait = () => (fs.existsSync(${JSON.stringify(path.join(marks, 'go'))}) ? console.log('lint ok') : setTimeout(wait, 20));
wait();
`);
    const pkg = JSON.parse(fs.readFileSync(path.join(held, 'package.json'), 'utf8'));
    pkg.scripts.lint = 'node hold.js';
    fs.writeFileSync(path.join(held, 'package.json'), JSON.stringify(pkg) + '\n');
    // Modules whose plans build on what their first step writes, one through a link.
    for (const name of ['dependent', 'linked']) {
      const root = makeProject(path.join(projects, name), true);
      const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
      fs.writeFileSync(path.join(root, 'package.json'), JSON.stringify({ ...pkg, type: 'module' }) + '\n');
      fs.writeFileSync(path.join(root, 'src', 'a.js'), 'export function a() {\n  return 1;\n}\n');
      // The sandbox copy refuses links: this one's plan is not validated.
      if (name === 'linked') fs.symlinkSync('a.js', path.join(root, 'src', 'alias.js'));
      dependent[name] = root;
    }
    saveWorkspaces(user, { Failing: failing, Passing: passing, Held: held, Dependent: dependent.dependent, Linked: dependent.linked });
    configFolder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/match', json: { success: true, html: PAGE } },
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/scaffold', json: { scaffold: { file_plan: ['index.html'] } } },
        { host: TEMPLATE_HOST, method: 'GET', path: '/api/template-service/templates', status: 503, body: '' },
        { host: TEMPLATE_HOST, method: 'GET', path: '/api/template-service/stats', status: 503, body: '' },
      ],
    });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile], env: { CI: 'true' } }));
    await session.setScriptTimeout(180000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await until('the tools panel', () => session.execute(`return !!document.querySelector('[data-testid="project-tools"]')`));
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
  });

  test('a failing lint leaves every file byte-identical, the new page gone, and records the run as failed', async () => {
    const root = failing;
    const before = files(root);
    // A choice made as the view settles can be drawn over by the saved tab: chosen until it holds.
    await until('the QEL choice', async () => (await session.execute(CHOOSE_TOOL, ['QEL'])) === 'qel');
    await until('the QEL tool', () => session.execute(`return !!document.querySelector('${HOST} textarea.codeplan-editor')`));
    await until('the choice saved', () => JSON.parse(fs.readFileSync(path.join(configFolder, 'settings.json'), 'utf8')).toolsTab === 'qel');
    await resize(SIZES[1]);
    await screenshot('empty-minimum');
    // Planning without a token in a project with files: nothing executable.
    await type('prompt', 'fix the greeting');
    await click('button', '1. Architect JSON');
    await until('the planner\'s answer', async () => (await state()).problem === NO_EXECUTABLE, 30000);
    const planned = await state();
    assert.equal(JSON.parse(planned.editor).workspace_type, 'BROWNFIELD');
    assert.equal(planned.log, 'Architect: BROWNFIELD · Unknown · 0 instruction(s)');
    await screenshot('planner-error-minimum');

    const done = await applyApproved('Add a landing page');
    assert.match(done.log, /^\[1\] EXECUTION — OK\nWrote index\.html\n\n\[2\] EXECUTION — OK\nLocal AST REPLACE_BODY applied to src\/app\.js\n\n\[3\] EXECUTION — OK\n/);
    assert.match(done.log, /\[4\] STABILIZATION — FAIL\n[\s\S]*\n\n\[5\] EXECUTION — OK\nTransaction rolled back 3 changed file\(s\)\.$/);
    assert.deepEqual(files(root), before);
    assert.equal(fs.existsSync(path.join(root, 'index.html')), false);
    assert.equal(done.approved, false);
    assert.equal(done.applyEnabled, false);
    const run = (await runs()).find((r) => r.workspace === root);
    assert.equal(run?.status, 'failed', JSON.stringify(await runs()));
    assert.equal(run.title, 'Approved code plan: Add a landing page');
    assert.equal(run.summary, done.log);
    for (const size of SIZES) {
      await resize(size);
      await screenshot(`failed-${size.name}`);
    }
  });

  test('a passing lint keeps the changes, records the run as complete, and applying again needs a new approval', async () => {
    const root = passing;
    assert.equal(await session.execute(OPEN_WORKSPACE, ['Passing']), true);
    await until('an empty plan for the other project', async () => (await state()).editor === '' && (await state()).log === null);
    const done = await applyApproved('Add a landing page');
    assert.match(done.log, /\[4\] STABILIZATION — OK\n[\s\S]*lint ok/);
    assert.doesNotMatch(done.log, /rolled back/);
    assert.equal(fs.readFileSync(path.join(root, 'index.html'), 'utf8'), '<!doctype html><html><body><h1>Launch</h1></body></html>');
    assert.equal(fs.readFileSync(path.join(root, 'src/app.js'), 'utf8'), 'export function main() {\nreturn 2;\n}\n');
    assert.equal(JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).private, true);
    const run = (await runs()).find((r) => r.workspace === root);
    assert.equal(run?.status, 'complete');
    assert.equal(done.approved, false);
    assert.equal(done.applyEnabled, false);
    assert.equal(done.approvalLabel, APPROVAL);
    await click('approval');
    await until('a second approval', async () => (await state()).applyEnabled);
    for (const size of SIZES) {
      await resize(size);
      await screenshot(`complete-${size.name}`);
    }
  });

  test('a step works on what the step before it wrote, by the same name and through a link', async () => {
    const dependentPlan = (second, validated) => JSON.stringify({
      workspace_type: 'BROWNFIELD',
      analysis: { detected_framework: 'Unknown', target_files: ['src/a.js'] },
      instructions: [
        { sequence: 1, engine: 'AST_TRANSFORMER', command: 'EXECUTE_AST_MUTATION', payload: { file_path: 'src/a.js', operation: 'INSERT_BEFORE', target_node: 'a', code_payload: 'export function helper() { return 0; }' } },
        { sequence: 2, engine: 'AST_TRANSFORMER', command: 'EXECUTE_AST_MUTATION', payload: { file_path: second, operation: 'REPLACE_BODY', target_node: 'helper', code_payload: 'return 5;' } },
        ...(validated ? [{ sequence: 3, engine: 'STABILIZATION', command: 'RUN_STABILIZATION_CHECK', payload: { file_path: 'package.json' } }] : []),
      ],
    }, null, 2);
    for (const [name, second, validated] of [['Dependent', 'src/a.js', true], ['Linked', 'src/alias.js', false]]) {
      const root = dependent[name.toLowerCase()];
      assert.equal(await session.execute(OPEN_WORKSPACE, [name]), true);
      await until(`an empty plan for ${name}`, async () => (await state()).editor === '' && (await state()).log === null);
      const done = await applyApproved('Add a helper', dependentPlan(second, validated));
      assert.match(done.log, /^\[1\] EXECUTION — OK\nLocal AST INSERT_BEFORE applied to src\/a\.js\n\n\[2\] EXECUTION — OK\nLocal AST REPLACE_BODY applied to /, name);
      if (validated) assert.match(done.log, /\[3\] STABILIZATION — OK\n/, name);
      assert.doesNotMatch(done.log, /FAIL|rolled back/, name);
      assert.equal(done.problem, null, name);
      const helper = execFileSync(process.execPath, ['--input-type=module', '-e',
        `import(${JSON.stringify(pathToFileURL(path.join(root, 'src/a.js')).href)}).then((m) => console.log(m.helper()))`], { encoding: 'utf8' });
      assert.equal(helper.trim(), '5', name);
      if (!validated) assert.equal(fs.lstatSync(path.join(root, 'src/alias.js')).isSymbolicLink(), true, name);
      const run = (await runs()).find((r) => r.workspace === root);
      assert.equal(run?.status, 'complete', name);
    }
  });

  test('when the run record cannot be written at the end, the log still shows and the approval is withdrawn', async () => {
    assert.equal(await session.execute(OPEN_WORKSPACE, ['Held']), true);
    await until('an empty plan for the held project', async () => (await state()).editor === '' && (await state()).log === null);
    await session.execute(PASTE, [await part('prompt'), '']);
    await type('prompt', 'Add a landing page');
    await session.execute(PASTE, [await part('editor'), PLAN]);
    await click('approval');
    await until('the approval', async () => (await state()).applyEnabled);
    await click('button', '2. Apply approved plan');
    await until('the validation started', () => fs.existsSync(path.join(marks, 'started')), 60000);
    // The history is damaged while the validation runs.
    const history = path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/activity/runs.json');
    fs.writeFileSync(history, '[{"id": ');
    fs.writeFileSync(path.join(marks, 'go'), '');
    await until('the outcome', async () => (await state()).problem !== null, 120000);
    const done = await state();
    // The plan's outcome is sent twice; the user is told its entry is missing.
    assert.equal(done.problem, 'The plan ran, but its entry in the activity history is missing: Activity history needs recovery; the original file was preserved.');
    assert.match(done.log, /^\[1\] EXECUTION — OK\nWrote index\.html\n[\s\S]*\[4\] STABILIZATION — OK\n/);
    assert.equal(done.approved, false);
    assert.equal(done.applyEnabled, false);
    await resize(SIZES[0]);
    await session.execute(`document.querySelector('${HOST} .codeplan-error').scrollIntoView({ block: 'center' });`);
    await screenshot('record-failed-default');
  });

  test('when the history has no room for the outcome, the tool says it is kept and written at the next chance', async (t) => {
    const folder = path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/activity');
    if (!mountSmall(folder, '128k')) {
      t.skip('cannot mount a tmpfs here');
      return;
    }
    try {
      for (const mark of ['started', 'go']) fs.rmSync(path.join(marks, mark), { force: true });
      // A history larger than the room left, so that only the small pending outcome fits.
      for (let i = 0; i < 4; i++) {
        const earlier = { id: crypto.randomUUID(), workspace: held, title: 'earlier', status: 'complete', summary: 's'.repeat(10000) };
        assert.deepEqual(await invokeThroughPage(session, 'record_local_run', { run: earlier }), { resolved: null });
      }
      assert.equal(await session.execute(OPEN_WORKSPACE, ['Held']), true);
      await until('the QEL choice', async () => (await session.execute(CHOOSE_TOOL, ['QEL'])) === 'qel');
      await until('the QEL tool', () => session.execute(`return !!document.querySelector('${HOST} textarea.codeplan-editor')`));
      const plan = JSON.stringify({
        workspace_type: 'BROWNFIELD',
        analysis: { detected_framework: 'Unknown', target_files: ['package.json'] },
        instructions: [
          { sequence: 1, engine: 'AST_TRANSFORMER', command: 'EXECUTE_AST_MUTATION', payload: { file_path: 'package.json', operation: 'APPEND_PROPERTY', target_node: 'kept', code_payload: 'kept=true' } },
          { sequence: 2, engine: 'STABILIZATION', command: 'RUN_STABILIZATION_CHECK', payload: { file_path: 'package.json' } },
        ],
      }, null, 2);
      await session.execute(PASTE, [await part('prompt'), '']);
      await type('prompt', 'Mark the package');
      await session.execute(PASTE, [await part('editor'), plan]);
      await click('approval');
      await until('the approval', async () => (await state()).applyEnabled);
      await click('button', '2. Apply approved plan');
      await until('the validation started', () => fs.existsSync(path.join(marks, 'started')), 60000);
      fillBut(folder, 12 * 1024);
      fs.writeFileSync(path.join(marks, 'go'), '');
      await until('the outcome', async () => (await state()).problem !== null, 120000);
      const done = await state();
      assert.equal(done.problem, 'Could not save the activity history. The run\'s outcome is kept and written at the next chance.');
      assert.match(done.log, /^\[1\] EXECUTION — OK\n[\s\S]*\[2\] STABILIZATION — OK\n/);
      assert.equal(done.approved, false);
      // The history shows the outcome it keeps.
      const run = (await runs()).find((r) => r.title === 'Approved code plan: Mark the package');
      assert.equal(run?.status, 'complete');
      assert.equal(run?.summary, done.log);
      assert.equal(JSON.parse(fs.readFileSync(path.join(held, 'package.json'), 'utf8')).kept, true);
      for (const size of SIZES) {
        await resize(size);
        await session.execute(`document.querySelector('${HOST} .codeplan-error').scrollIntoView({ block: 'center' });`);
        await screenshot(`outcome-kept-${size.name}`);
      }
    } finally {
      unmount(folder);
    }
  });
});

// The code-plan transaction in the real application: the page's engine
// applies plans through the real workspace file commands, fills pages from
// a fake template service reached through the application's proxy, and
// validates with the real npm in a sandbox copy; a failing validation leaves
// every file as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, launchAttached, makeUser } from './lib/app.mjs';
import { applyInPage, files, loadCodePlanEngine } from './lib/codeplan.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const TEMPLATE_HOST = 'devstudio.quorlenix.io';
const PAGE = '<!doctype html><html><body><h1>{{TITLE}}</h1><p>{{COMPANY_NAME}}</p></body></html>';
const APP_SOURCE = 'import { greet } from "./greet.js";\n\nexport function main() {\n  return greet("wörld");\n}\n';

// A project with a lock file, no dependencies and a lint script that fails
// (or passes) as asked.
function makeProject(dir, { lintPasses }) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  const pkg = { name: 'plan-fixture', version: '1.0.0', scripts: { lint: 'node scripts/lint.js' } };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(pkg) + '\n');
  fs.writeFileSync(path.join(dir, 'package-lock.json'), JSON.stringify({
    name: 'plan-fixture', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: { '': { name: 'plan-fixture', version: '1.0.0' } },
  }, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'scripts', 'lint.js'), lintPasses
    ? 'console.log("lint: clean");\n'
    : 'console.log("src/app.js:4:10: greet is not allowed here");\nprocess.exit(1);\n');
  fs.writeFileSync(path.join(dir, 'src', 'app.js'), APP_SOURCE);
  fs.writeFileSync(path.join(dir, 'src', 'greet.js'), 'export const greet = (n) => "hi " + n;\n');
  return dir;
}


const step = (sequence, engine, command, payload) => ({ sequence, engine, command, payload });
const addImport = (sequence) => step(sequence, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
  file_path: 'src/app.js', operation: 'ADD_IMPORT', code_payload: 'import { log } from "./log.js";',
});
const wrapReturn = (sequence) => step(sequence, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
  file_path: 'src/app.js', operation: 'INJECT_WRAPPER', target_node: 'function:main', code_payload: 'log.value',
});
const markPrivate = (sequence) => step(sequence, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
  file_path: 'package.json', operation: 'APPEND_PROPERTY', target_node: 'private', code_payload: 'private=true',
});
const template = (sequence, variables = { TITLE: 'Launch', COMPANY_NAME: 'Acme' }) => step(sequence, 'CLI_TEMPLATE', 'EXECUTE_TEMPLATE_INJECTION', {
  template_id: 'saas-landing', target_dir: './', variables,
});
const validate = (sequence) => step(sequence, 'STABILIZATION', 'RUN_STABILIZATION_CHECK', { file_path: 'package.json' });
const plan = (...instructions) => ({
  workspace_type: 'BROWNFIELD', analysis: { detected_framework: 'Unknown', target_files: ['src/app.js'] }, instructions,
});

describe('code plans applied in the real application', () => {
  let user;
  let app;
  let driver;
  let session;
  let projects;
  let fakes;

  const context = (workspaceRoot) => ({
    lumenrailUrl: 'https://lumenrail.quorlenix.io', templateUrl: `https://${TEMPLATE_HOST}/api/template-service`,
    token: null, workspaceRoot, userPrompt: 'log the greeting',
  });

  before(async () => {
    user = makeUser('codeplan');
    projects = path.join(user.env.HOME, 'Projects');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/match', json: { success: true, html: PAGE, template: { id: 'saas-landing' } } },
        { host: TEMPLATE_HOST, method: 'POST', path: '/api/template-service/scaffold', json: { scaffold: { file_plan: ['index.html'] } } },
      ],
    });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile], env: { CI: 'true' } }));
    await session.setScriptTimeout(180000);
    await loadCodePlanEngine(session);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('a failing npm validation after template, AST and JSON steps restores every file byte for byte', async () => {
    const root = makeProject(path.join(projects, 'failing'), { lintPasses: false });
    const before = files(root);
    const { results, log, rejected } = await applyInPage(session,
      plan(template(1), addImport(2), wrapReturn(3), markPrivate(4), validate(5)), context(root));
    assert.equal(rejected, undefined);
    assert.deepEqual(results.map((r) => [r.layer, r.success]), [
      ['execution', true], ['execution', true], ['execution', true], ['execution', true], ['stabilization', false], ['execution', true],
    ], log);
    assert.equal(results[0].output, 'Wrote index.html');
    assert.match(results[4].error, /npm run lint/);
    assert.match(results[4].output, /\n\n--- Parsed diagnostics ---\nsrc\/app\.js:4 greet is not allowed here/);
    assert.equal(results[5].output, 'Transaction rolled back 3 changed file(s).');
    assert.deepEqual(results[5].raw, { rolledBack: true, changedFiles: ['index.html', 'src/app.js', 'package.json'], kept: [] });
    assert.deepEqual(files(root), before);
    assert.equal(fs.existsSync(path.join(root, 'index.html')), false);
    assert.match(log, /^\[1\] EXECUTION — OK\nWrote index\.html\n\n\[2\] EXECUTION — OK\nLocal AST ADD_IMPORT applied to src\/app\.js\n\n/);
    const asked = (await fakes.journal()).filter((r) => r.host === TEMPLATE_HOST).map((r) => r.path).sort();
    assert.deepEqual(asked, ['/api/template-service/match', '/api/template-service/scaffold']);
  });

  test('a passing validation keeps the changes', async () => {
    const root = makeProject(path.join(projects, 'passing'), { lintPasses: true });
    const { results, log } = await applyInPage(session, plan(addImport(1), wrapReturn(2), markPrivate(3), validate(4)), context(root));
    assert.ok(results.every((r) => r.success), log);
    assert.equal(results.length, 4);
    assert.equal(fs.readFileSync(path.join(root, 'src/app.js'), 'utf8'),
      'import { greet } from "./greet.js";\nimport { log } from "./log.js";\n\n\nexport function main() {\n  return log.value(greet("wörld"));\n}\n');
    assert.equal(JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).private, true);
    assert.match(results[3].output, /lint: clean/);
  });

  test('variable values are written literally, and an existing index.html is merged into', async () => {
    const root = makeProject(path.join(projects, 'literal'), { lintPasses: true });
    const { results, log } = await applyInPage(session,
      plan(template(1, { TITLE: "$& and $'", COMPANY_NAME: '$$1 $`' }), template(2), validate(3)), context(root));
    assert.ok(results.every((r) => r.success), log);
    assert.deepEqual(results.map((r) => r.output.split('\n')[0]), ['Wrote index.html', 'Merged index.html', '[isolated project] $ npm run lint']);
    const page = fs.readFileSync(path.join(root, 'index.html'), 'utf8');
    assert.ok(page.includes("<h1>$& and $'</h1><p>$$1 $`</p>"), page);
    assert.ok(page.includes('<h1>Launch</h1><p>Acme</p>'), page);
  });

  test('a target that is not UTF-8 is left alone', async () => {
    const root = makeProject(path.join(projects, 'latin1'), { lintPasses: true });
    const bytes = Buffer.from('export const name = "Andr\xe9";\n', 'latin1');
    fs.writeFileSync(path.join(root, 'src', 'name.js'), bytes);
    const before = files(root);
    const latin = step(2, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
      file_path: 'src/name.js', operation: 'ADD_IMPORT', code_payload: 'import a from "a";',
    });
    const { results } = await applyInPage(session, plan(markPrivate(1), latin, validate(3)), context(root));
    assert.deepEqual(results.map((r) => [r.success, r.output ?? r.error]), [
      [true, 'Local AST APPEND_PROPERTY applied to package.json'],
      [false, 'stream did not contain valid UTF-8'],
      [true, 'Transaction rolled back 1 changed file(s).'],
    ]);
    assert.deepEqual(files(root), before);
  });

  test('a path out of the project fails with the backend\'s text and changes nothing', async () => {
    const root = makeProject(path.join(projects, 'escape'), { lintPasses: true });
    fs.symlinkSync(path.join(projects, 'failing'), path.join(root, 'src', 'outside'));
    const before = files(path.join(projects, 'failing'));
    const out = step(1, 'AST_TRANSFORMER', 'EXECUTE_AST_MUTATION', {
      file_path: 'src/outside/src/app.js', operation: 'ADD_IMPORT', code_payload: 'import a from "a";',
    });
    // A page that does not exist yet, into that folder.
    const page = step(1, 'CLI_TEMPLATE', 'EXECUTE_TEMPLATE_INJECTION', { template_id: 'saas-landing', target_dir: 'src/outside/web', variables: {} });
    for (const instruction of [out, page]) {
      const { results } = await applyInPage(session, plan(instruction), context(root));
      assert.deepEqual(results.map((r) => [r.success, r.error]), [[false, 'Target path escapes workspace root']], instruction.engine);
    }
    assert.deepEqual(files(path.join(projects, 'failing')), before);
    assert.equal(fs.existsSync(path.join(projects, 'failing', 'web')), false);
  });
});

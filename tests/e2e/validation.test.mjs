// Project validation in the real application, called from its main page,
// with the machine's real npm on a fixture project whose only dependency is
// a file: one (so npm needs no network): the sandbox leaves the project and
// the runtime area as they were, in place leaves its temporary folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeNpmProject } from '../support/npm_project/make.mjs';
import { binary, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

// Every entry below `root` without following links: path, type, mode, size,
// modification time and content or link target, as one digest.
function treeDigest(root) {
  const hash = crypto.createHash('sha256');
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p, { bigint: true });
      hash.update(`${rel}/${name} ${st.mode} ${st.size} ${st.mtimeNs}\n`);
      if (st.isSymbolicLink()) hash.update(fs.readlinkSync(p));
      else if (st.isFile()) hash.update(fs.readFileSync(p));
      else if (st.isDirectory()) walk(p, `${rel}/${name}`);
    }
  };
  walk(root, '');
  return hash.digest('hex');
}

describe('project validation from the main page', () => {
  let user;
  let driver;
  let app;
  let session;
  let project;
  let runs;

  const validate = (command, rootPath) => invokeThroughPage(session, command, { rootPath });
  const runsLeft = () => (fs.existsSync(runs) ? fs.readdirSync(runs) : []);

  before(async () => {
    user = makeUser('validation');
    project = makeNpmProject(path.join(user.env.HOME, 'Projects', 'fixture'), { install: true });
    runs = path.join(user.env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/runs');
    // CI=true is passed on to npm: no progress output, no update check.
    ({ app, driver, session } = await launchAttached(user, { env: { CI: 'true' } }));
    await session.setScriptTimeout(120000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('the sandbox installs from the lock file, runs lint then build, and leaves the project alone', async () => {
    const before = treeDigest(project);
    const answer = await validate('run_workspace_stabilize_sandbox_cmd', project);
    assert.deepEqual(Object.keys(answer.resolved ?? {}), ['output', 'success'], JSON.stringify(answer));
    const { success, output } = answer.resolved;
    assert.equal(success, true, output);
    const sections = output.split('\n\n[isolated project] $ npm run ');
    assert.equal(sections.length, 2, output);
    assert.ok(sections[0].startsWith('[isolated project] $ npm run lint\n'), output);
    assert.match(sections[0], /lintkit: 2 files clean/);
    assert.ok(sections[1].startsWith('build\n'), output);
    assert.match(sections[1], /built dist\/bundle\.js/);
    assert.equal(treeDigest(project), before, 'the project changed');
    assert.deepEqual(runsLeft(), []);
  });

  test('a failing lint in the sandbox stops before build', async () => {
    const broken = makeNpmProject(path.join(user.env.HOME, 'Projects', 'broken'));
    fs.appendFileSync(path.join(broken, 'src', 'greet.js'), 'debugger;\n');
    const before = treeDigest(broken);
    const { resolved } = await validate('run_workspace_stabilize_sandbox_cmd', broken);
    assert.equal(resolved?.success, false, JSON.stringify(resolved));
    assert.ok(resolved.output.startsWith('[isolated project] $ npm run lint\n'), resolved.output);
    assert.match(resolved.output, /debugger statement/);
    assert.doesNotMatch(resolved.output, /npm run build/);
    assert.equal(treeDigest(broken), before);
    assert.deepEqual(runsLeft(), []);
  });

  test('a project without a lock file is not installed in the sandbox', async () => {
    const unlocked = makeNpmProject(path.join(user.env.HOME, 'Projects', 'unlocked'));
    fs.rmSync(path.join(unlocked, 'package-lock.json'));
    const { resolved } = await validate('run_workspace_stabilize_sandbox_cmd', unlocked);
    assert.deepEqual(resolved, {
      output: 'Validation unavailable: the isolated npm environment requires package-lock.json. No source changes were accepted.',
      success: false,
    });
    assert.deepEqual(runsLeft(), []);
  });

  test('in place runs the scripts in the project and leaves its temporary folder', async () => {
    assert.ok(!fs.existsSync(path.join(project, '.buildloft-validation-tmp')));
    const { resolved } = await validate('run_workspace_stabilize_cmd', project);
    assert.equal(resolved?.success, true, JSON.stringify(resolved));
    assert.ok(resolved.output.startsWith('$ npm run lint\n'), resolved.output);
    assert.match(resolved.output, /\n\n\$ npm run build\n/);
    assert.doesNotMatch(resolved.output, /isolated project/);
    assert.ok(fs.statSync(path.join(project, '.buildloft-validation-tmp')).isDirectory());
    assert.equal(fs.readFileSync(path.join(project, 'dist', 'bundle.js'), 'utf8').includes('Hello'), true);
    assert.deepEqual(runsLeft(), []);
  });

  test('refusals come back as the rejection text', async () => {
    assert.deepEqual(await validate('run_workspace_stabilize_sandbox_cmd', '   '), { rejected: 'Workspace root is empty' });
    fs.symlinkSync('/etc/hostname', path.join(project, 'src', 'host.txt'));
    assert.deepEqual(await validate('run_workspace_stabilize_sandbox_cmd', project),
      { rejected: `Workspace sandbox rejects link entry: ${fs.realpathSync(project)}/src/host.txt` });
    assert.deepEqual(runsLeft(), []);
  });
});

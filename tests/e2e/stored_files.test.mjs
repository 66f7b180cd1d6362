// The real application with FIFOs in place of its stored files: start-up,
// the commands that read them and SIGTERM all go on as with unreadable files.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const REFUSED = 'Invalid argument (os error 22)';

describe('FIFOs in place of the stored files', () => {
  let user;
  let app;
  let driver;
  let session;
  let fifos;

  before(async () => {
    user = makeUser('fifos');
    const config = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    const data = path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft');
    fifos = [
      path.join(config, 'settings.json'),
      path.join(config, 'workspaces.json'),
      path.join(data, 'activity', 'runs.json'),
      path.join(data, 'social-automation', 'device-state.json'),
    ];
    for (const fifo of fifos) {
      fs.mkdirSync(path.dirname(fifo), { recursive: true });
      execFileSync('mkfifo', ['-m', '600', fifo]);
    }
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(30000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('the commands that read them answer at once', async () => {
    const run = { id: '6f1c2a4e-9b3d-4c57-8e21-0a9d4b7c3f12', title: 'Build', workspace: 'w1', status: 'running', summary: '' };
    assert.deepEqual(await invokeThroughPage(session, 'record_local_run', { run }), { rejected: REFUSED });
    assert.deepEqual(await invokeThroughPage(session, 'ecosystem_activity'), { rejected: REFUSED });
    assert.deepEqual(await invokeThroughPage(session, 'workspace_list'), { resolved: [] });
    const settings = await invokeThroughPage(session, 'settings_get');
    assert.equal(typeof settings.resolved?.theme, 'string', JSON.stringify(settings));
    // Nothing replaced the files it could not read.
    for (const fifo of fifos) assert.ok(fs.lstatSync(fifo).isFIFO(), fifo);
  });

  test('SIGTERM still ends the application', async () => {
    app.proc.kill('SIGTERM');
    assert.deepEqual(await exitOf(app, 15000), { code: 0, signal: null }, app.output());
  });
});

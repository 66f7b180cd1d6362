// Media generation in the real application, through the page bridge, with
// OpenRouter stood in for by a loopback fake under its real host name: a
// connection whose key stays in the Secret Service, an image generated and
// answered at once, its output saved and checked on the next refresh, shown
// from asset://, and the receipt in the activity view.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const KEY = 'sk-or-e2e-key';
const REQUEST_ID = 'b1c2d3e4-0000-4000-8000-0000000000a1';
// A 2x1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8DwHwQBEPgD/U6VwW8AAAAASUVORK5CYII=';

describe('an image generated through an OpenRouter connection', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let project;
  let profileId;
  const call = (command, args) => invokeThroughPage(session, command, args);

  before(async () => {
    user = makeUser('media-jobs');
    project = path.join(user.env.HOME, 'project');
    fs.mkdirSync(project, { recursive: true });
    const work = path.join(user.env.HOME, 'fakes');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [{
        host: 'openrouter.ai', method: 'POST', path: '/api/v1/images',
        json: { data: [{ b64_json: PNG_BASE64 }] },
      }],
    });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('the connection keeps its key out of every answer and file', async () => {
    const made = await call('media_connect', { label: ' Renders ', provider: 'openrouter', baseUrl: '', apiKey: KEY });
    assert.ok(made.resolved, JSON.stringify(made));
    profileId = made.resolved.id;
    assert.deepEqual(made.resolved, {
      id: profileId, label: 'Renders', provider: 'openrouter', baseUrl: 'https://openrouter.ai/api/v1',
    });
    assert.deepEqual(await call('media_profiles', {}), { resolved: [made.resolved] });
    const settings = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft', 'media-byok');
    assert.ok(!fs.readFileSync(path.join(settings, 'profiles.json'), 'utf8').includes(KEY));
    assert.equal(fs.statSync(settings).mode & 0o777, 0o700);
  });

  test('submitting answers at once; the next refresh saves the verified output', async () => {
    const request = { id: REQUEST_ID, profileId, kind: 'image', model: 'google/gemini-image', prompt: 'a red fox' };
    const submitted = await call('media_submit', { workspace: project, request });
    assert.ok(submitted.resolved, JSON.stringify(submitted));
    assert.equal(submitted.resolved.status, 'processing');
    assert.equal(submitted.resolved.result, null);
    const posted = (await fakes.journal()).filter((r) => r.method === 'POST');
    assert.equal(posted.length, 1);
    assert.equal(posted[0].authorization, `Bearer ${KEY}`);

    const refreshed = await call('media_refresh', { id: REQUEST_ID });
    assert.ok(refreshed.resolved, JSON.stringify(refreshed));
    assert.equal(refreshed.resolved.status, 'completed', refreshed.resolved.message);
    const [file] = refreshed.resolved.files;
    const bytes = fs.readFileSync(file);
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    assert.equal(file, path.join(fs.realpathSync(project), '.quorlenix', 'media-output', REQUEST_ID, `01-${digest}.png`));
    assert.deepEqual(bytes, Buffer.from(PNG_BASE64, 'base64'));

    const listed = await call('media_jobs', { workspace: project });
    assert.equal(listed.resolved.length, 1);
    assert.equal(listed.resolved[0].status, 'completed');
    assert.deepEqual(await call('media_submit', { workspace: project, request }),
      { rejected: 'This request already has a job. Refresh its status instead of submitting again' });
  });

  test('the output is shown from asset:// and listed in the activity view', async () => {
    const output = await call('media_output', { id: REQUEST_ID, index: 0, open: false });
    assert.ok(output.resolved, JSON.stringify(output));
    assert.equal(output.resolved.kind, 'image');
    const width = await session.executeAsync(`
      const [src, done] = arguments;
      const img = new Image();
      img.onload = () => done(img.naturalWidth);
      img.onerror = () => done(-1);
      img.src = src;`, [await session.execute('return window.__BUILDLOFT__.convertFileSrc(arguments[0]);',
      [output.resolved.path])]);
    assert.equal(width, 2);

    const activity = await call('ecosystem_activity', {});
    assert.ok(activity.resolved, JSON.stringify(activity));
    assert.deepEqual(activity.resolved.media.map((j) => [j.request.id, j.status]), [[REQUEST_ID, 'completed']]);
    assert.equal(activity.resolved.media[0].result, null);
  });
});

// A saved video output previewed in the real application: media_output
// allows it, and the page's player streams it from the media origin
// (loopback HTTP), seeks near its end and plays it to the end.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { fetchRaw, makeClip } from './lib/media.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const REQUEST_ID = 'a0b1c2d3-0000-4000-8000-0000000000c1';
const SECONDS = 10;

describe('a video output previewed from the media origin', () => {
  let user;
  let driver;
  let app;
  let session;
  let clip;
  let bytes;

  before(async () => {
    user = makeUser('media');
    const project = path.join(user.env.HOME, 'project');
    const outputs = path.join(project, '.quorlenix', 'media-output', REQUEST_ID);
    fs.mkdirSync(outputs, { recursive: true });
    const made = path.join(outputs, 'clip.tmp');
    makeClip(made, SECONDS);
    bytes = fs.readFileSync(made);
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    clip = path.join(fs.realpathSync(outputs), `01-${digest}.mp4`);
    fs.renameSync(made, clip);

    const jobs = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft', 'media-byok', 'jobs');
    fs.mkdirSync(jobs, { recursive: true, mode: 0o700 });
    const job = {
      request: {
        id: REQUEST_ID, profileId: 'a0b1c2d3-0000-4000-8000-0000000000f1', kind: 'video', model: 'owner/model',
        prompt: 'a test clip', options: {},
      },
      workspace: fs.realpathSync(project), status: 'completed', providerId: 'job-1', pollUrl: null,
      resultUrl: null, files: [clip], message: null, result: null,
    };
    fs.writeFileSync(path.join(jobs, `${REQUEST_ID}.json`), JSON.stringify(job, null, 2), { mode: 0o600 });

    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  let address;

  test('media_output answers the saved clip and allows it', async () => {
    assert.ok(bytes.length > 25e6 && bytes.length < 40e6, `the clip has ${bytes.length} bytes`);
    const answer = await invokeThroughPage(session, 'media_output', { id: REQUEST_ID, index: 0, open: false });
    assert.deepEqual(answer, {
      resolved: { bytes: bytes.length, kind: 'video', path: clip, publishable: true },
    });
    address = await session.execute('return window.__BUILDLOFT__.convertFileSrc(arguments[0], "media");', [clip]);
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/%2F/);
    assert.equal(
      await session.execute('return window.__BUILDLOFT__.convertFileSrc(arguments[0]);', [clip]),
      `asset://localhost/${encodeURIComponent(clip)}`);
  });

  test('the page plays it: duration, a seek near the end, ended', async () => {
    const loaded = await session.executeAsync(`
      const [src, done] = arguments;
      const video = document.createElement('video');
      video.muted = true;
      video.preload = 'metadata';
      window.__clip = video;
      video.addEventListener('error', () => done({ error: video.error && video.error.code }));
      video.addEventListener('loadedmetadata', () => done({ duration: video.duration }));
      document.body.appendChild(video);
      video.src = src;`, [address]);
    assert.ok(!loaded.error, `the player refused the clip: MediaError ${loaded.error}`);
    assert.ok(Math.abs(loaded.duration - SECONDS) < 0.25, `duration ${loaded.duration}`);

    const played = await session.executeAsync(`
      const [done] = arguments;
      const video = window.__clip;
      const seen = [];
      video.addEventListener('error', () => done({ error: video.error && video.error.code, seen }));
      video.addEventListener('seeked', () => {
        seen.push('seeked@' + video.currentTime.toFixed(2));
        video.play().catch((e) => done({ error: String(e), seen }));
      }, { once: true });
      video.addEventListener('ended', () => done({ ended: video.ended, at: video.currentTime, seen }));
      video.currentTime = video.duration - 1.5;`);
    assert.ok(!played.error, `playback failed: ${played.error} (${played.seen})`);
    assert.equal(played.ended, true);
    assert.match(played.seen[0], /^seeked@8\.\d\d$/);
    assert.ok(played.at > SECONDS - 0.25, `ended at ${played.at}`);
  });

  test('a ranged request to its address answers 206 with those bytes', async () => {
    const cases = [
      { range: 'bytes=1000-1999', first: 1000, last: 1999 },
      { range: `bytes=${bytes.length - 4096}-`, first: bytes.length - 4096, last: bytes.length - 1 },
      { range: 'bytes=-777', first: bytes.length - 777, last: bytes.length - 1 },
    ];
    for (const c of cases) {
      const r = await fetchRaw(address, { headers: { Range: c.range } });
      assert.equal(r.status, 206, c.range);
      assert.equal(r.headers['content-range'], `bytes ${c.first}-${c.last}/${bytes.length}`, c.range);
      assert.equal(r.headers['content-type'], 'video/mp4', c.range);
      assert.ok(r.body.equals(bytes.subarray(c.first, c.last + 1)), c.range);
    }
    const unsatisfiable = await fetchRaw(address, { headers: { Range: `bytes=${bytes.length}-` } });
    assert.equal(unsatisfiable.status, 416);
    assert.equal(unsatisfiable.headers['content-range'], `bytes */${bytes.length}`);

    const head = await fetchRaw(address, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(bytes.length));
    assert.equal(head.body.length, 0);

    // Only the allowed file, only with the run's token, only for this origin's Host.
    const other = path.join(path.dirname(clip), 'other.mp4');
    fs.writeFileSync(other, bytes.subarray(0, 64));
    const base = address.slice(0, address.lastIndexOf('/') + 1);
    const token = base.split('/')[3];
    const refused = [
      { url: base + encodeURIComponent(other), status: 403 },
      { url: address.replace(token, token.replace(/^./, (ch) => (ch === 'a' ? 'b' : 'a'))), status: 404 },
      { url: address, headers: { Host: 'localhost' }, status: 403 },
      { url: address, method: 'POST', status: 405 },
    ];
    for (const c of refused) {
      const r = await fetchRaw(c.url, { method: c.method, headers: c.headers });
      assert.equal(r.status, c.status, `${c.method ?? 'GET'} ${c.url} ${JSON.stringify(c.headers ?? {})}`);
    }
  });
});

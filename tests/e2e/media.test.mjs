// Media generation in the real application with the user's own OpenRouter
// account, against a fake openrouter.ai reached under its real host name: the
// connection added in the settings panel (its key in the Secret Service
// only), an image answered at once and saved by the refresh, a video with a
// model from the catalog and a chosen duration followed to its end, and both
// previewed in the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, CHOOSE, clearField, ELEMENT, launchAttached, makeUser, saveShellWorkspace } from './lib/app.mjs';
import { fetchRaw, makeClip, makePng } from './lib/media.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const KEY = `sk-or-v1-${crypto.randomBytes(24).toString('hex')}`;
const LABEL = 'Studio account';
const VIDEO_ID = 'gen-video-7f3a';
// About 30 MB: the size of a provider's short clip at a high bit rate.
const CLIP_SECONDS = 10;
const IMAGE_MODEL = 'studio/still-2';
const VIDEO_MODEL = 'studio/motion-3';
const VIDEO_MODELS = [
  { id: 'studio/motion-2', name: 'Motion 2', supported_durations: [5] },
  {
    id: VIDEO_MODEL, name: 'Motion 3', supported_parameters: ['duration', 'resolution'],
    supported_durations: [4, 8, 12], supported_resolutions: ['720p', '1080p'], supported_aspect_ratios: ['16:9'],
    pricing_skus: [{ sku: 'per-second', price: '0.1' }],
  },
];

// Records the text of every command answer that reaches the page, from now
// on, by standing between the bridge and its message channel.
const RECORD_ANSWERS = `
  const channel = window.webkit.messageHandlers.buildloft;
  const post = channel.postMessage.bind(channel);
  window.__answers = [];
  channel.postMessage = (message) => post(message).then(
    (text) => { window.__answers.push({ cmd: JSON.parse(message).cmd, text }); return text; },
    (error) => { window.__answers.push({ cmd: JSON.parse(message).cmd, text: String(error) }); throw error; });
  return true;`;

// The form control labelled `label` in the first element matching `scope`.
const FIELD = `const [scope, label] = arguments;
  const root = document.querySelector(scope);
  const found = root && [...root.querySelectorAll('label')]
    .find((l) => l.firstChild && l.firstChild.textContent.trim() === label);
  return found ? found.querySelector('input, select, textarea') : null;`;

// The button with this text in the first element matching `scope`:
// null when there is none, else whether it is enabled (and, with `press`,
// clicked when it is).
const BUTTON = `const [scope, text, press] = arguments;
  const root = document.querySelector(scope);
  const b = root && [...root.querySelectorAll('button')].find((e) => e.textContent.trim() === text);
  if (!b) return null;
  const enabled = !b.disabled;
  if (press && enabled) b.click();
  return enabled;`;

const SUBMITTED = 'Generation submitted to your provider. You can continue working while it processes.';
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

describe('media generation with an OpenRouter connection', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let project;
  let configFolder;
  let imageBytes;
  let clipBytes;

  before(async () => {
    user = makeUser('media-flow');
    ({ project, configFolder } = saveShellWorkspace(user, { name: 'Studio', panes: [['p1', 'shell']] }));
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    imageBytes = makePng(path.join(work, 'image.png'), 96, 64);
    clipBytes = makeClip(path.join(work, 'clip.mp4'), CLIP_SECONDS);
    fakes = await startFakeServices(work, {
      routes: [],
      openrouter: {
        key: KEY, image: path.join(work, 'image.png'), video: path.join(work, 'clip.mp4'), videoId: VIDEO_ID,
        pollsRunning: 1, imageModels: [{ id: IMAGE_MODEL, name: 'Still 2' }], videoModels: VIDEO_MODELS,
      },
    });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
    assert.equal(await session.execute(RECORD_ANSWERS), true);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  const field = async (scope, label) => {
    const element = await session.execute(FIELD, [scope, label]);
    assert.ok(element, `no field "${label}" in ${scope}`);
    return element;
  };
  // Typed key by key, as the user types.
  const type = async (scope, label, text) => {
    const element = await field(scope, label);
    await session.cmd('POST', `/element/${element[ELEMENT]}/value`, { text });
  };
  const choose = async (scope, label, value) =>
    assert.equal(await session.execute(CHOOSE, [await field(scope, label), value]), value, `${label}: ${value}`);
  const valueOf = async (scope, label) => session.execute('return arguments[0].value;', [await field(scope, label)]);
  // A select element's choices as [value, text].
  const optionsOf = async (scope, label) => session.execute(
    'return [...arguments[0].options].map((o) => [o.value, o.textContent]);', [await field(scope, label)]);
  const enabled = (scope, text) => session.execute(BUTTON, [scope, text, false]);
  const click = async (scope, text) =>
    assert.equal(await until(`the button "${text}"`, () => session.execute(BUTTON, [scope, text, true])), true);
  const answers = () => session.execute('return window.__answers;');
  const text = (selector) => session.execute(
    'const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;', [selector]);
  const noticeIs = (scope, wanted) => until(`"${wanted}" in ${scope}`, async () =>
    (await text(`${scope} .media-notice`)) === wanted, 30000);
  const journal = async (filter) => (await fakes.journal()).filter(filter);
  const jobCard = (id) => `.media-form article.media-job[data-request-id="${id}"]`;
  const heading = (id) => text(`${jobCard(id)} h3`);
  // Refreshes a job from its card and checks the status the refresh
  // answered, once the job list has been reloaded after it.
  const refresh = async (id, status) => {
    const from = (await answers()).length;
    await click(jobCard(id), 'Refresh job / retry download');
    const later = await until('the refresh and the reload after it', async () => {
      const seen = (await answers()).slice(from);
      const r = seen.findIndex((a) => a.cmd === 'media_refresh');
      return r >= 0 && seen.slice(r).some((a) => a.cmd === 'media_jobs') ? seen[r] : null;
    }, 60000);
    let answered;
    try { answered = JSON.parse(later.text); } catch { answered = { status: null, message: later.text }; }
    assert.equal(answered.status, status, `the refresh answered ${answered.status}: ${answered.message}`);
  };
  const job = (id) => JSON.parse(fs.readFileSync(path.join(configFolder, 'media-byok', 'jobs', `${id}.json`), 'utf8'));

  let profile;

  test('an OpenRouter connection added in the panel keeps its key in the Secret Service only', async () => {
    await session.execute(`document.querySelector('[data-testid="nav-creative"]').click();`);
    await click('.media-form', 'Manage provider connections');
    await until('the providers section', () => text('.settings-dialog .media-connections h3').then(
      (t) => t === 'Media providers — your accounts and keys'));
    await type('.settings-dialog', 'Connection name', LABEL);
    await choose('.settings-dialog', 'Provider', 'openrouter');
    await type('.settings-dialog', 'Provider API key', KEY);
    await click('.settings-dialog', 'Add media connection');
    await noticeIs('.settings-dialog', 'Connection saved. Choose its model in Create → Your media providers.');

    assert.equal(await text('.settings-dialog .media-connection-list'),
      `${LABEL} · openrouter\nhttps://openrouter.ai/api/v1\nRemove connection`);
    assert.equal(await valueOf('.settings-dialog', 'Provider API key'), '');
    const profiles = JSON.parse(fs.readFileSync(path.join(configFolder, 'media-byok', 'profiles.json'), 'utf8'));
    assert.equal(profiles.length, 1);
    [profile] = profiles;
    assert.deepEqual(profile,
      { id: profile.id, label: LABEL, provider: 'openrouter', baseUrl: 'https://openrouter.ai/api/v1' });
    const stored = execFileSync('secret-tool',
      ['lookup', 'service', 'io.quorlenix.buildloft.byok', 'entry', profile.id], { encoding: 'utf8' });
    assert.equal(stored, KEY);

    const seen = await answers();
    assert.deepEqual(seen.filter((a) => a.cmd === 'media_connect').map((a) => JSON.parse(a.text)), [profile]);
    assert.deepEqual(seen.filter((a) => a.text.includes(KEY)), []);
    // Adding a connection contacts no provider.
    assert.deepEqual(await fakes.journal(), []);

    await session.execute(`document.querySelector('.settings-dialog [aria-label="Close settings"]').click();`);
    await until('the dialog to close', async () => (await text('.settings-dialog[open]')) === null);
  });

  let imageRequest;

  test('an image answered at once is saved by the refresh and previewed from asset:', async () => {
    // The form lists the new connection on its next reload.
    await click('.media-form', 'Refresh connections and agent requests');
    const offered = [['', 'Choose a connection'], [profile.id, `${LABEL} · openrouter`]];
    await until('the connection in the form', async () =>
      JSON.stringify(await optionsOf('.media-form', 'Connection')) === JSON.stringify(offered));
    await choose('.media-form', 'Connection', profile.id);
    assert.deepEqual(await optionsOf('.media-form', 'Media type'), [['image', 'Image'], ['video', 'Video']]);
    await type('.media-form', 'Model ID from your provider', IMAGE_MODEL);
    await type('.media-form', 'Prompt / creative brief', 'A lighthouse at dawn, watercolour');
    await click('.media-form', 'Generate with my provider');
    await noticeIs('.media-form', SUBMITTED);

    imageRequest = await session.execute(
      'return document.querySelector(".media-form article.media-job").dataset.requestId;');
    assert.equal(await heading(imageRequest), `image · ${IMAGE_MODEL} — processing`);
    const posts = await journal((r) => r.method === 'POST');
    assert.deepEqual(posts, [{
      method: 'POST', host: 'openrouter.ai', path: '/api/v1/images', query: '', authorization: `Bearer ${KEY}`,
      body: { model: IMAGE_MODEL, prompt: 'A lighthouse at dawn, watercolour' },
    }]);
    assert.deepEqual(job(imageRequest).files, []);
    // The same request cannot be generated twice.
    assert.equal(await enabled('.media-form', 'Generate with my provider'), false);

    await refresh(imageRequest, 'completed');
    await until('the image job to complete',
      async () => (await heading(imageRequest)) === `image · ${IMAGE_MODEL} — completed`);
    assert.equal(await enabled(jobCard(imageRequest), 'Refresh job / retry download'), null);
    const outputs = path.join(fs.realpathSync(project), '.quorlenix', 'media-output', imageRequest);
    const saved = path.join(outputs, `01-${sha256(imageBytes)}.png`);
    assert.deepEqual(job(imageRequest).files, [saved]);
    assert.deepEqual(fs.readdirSync(outputs), [path.basename(saved)]);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(imageBytes));
    // Nothing more was asked of the provider: the answer held the image.
    assert.equal((await fakes.journal()).length, 1);

    await click(jobCard(imageRequest), 'Preview asset');
    const shown = await until('the image to load', () => session.execute(`
      const img = document.querySelector(arguments[0] + ' img');
      if (!img || !img.complete) return null;
      return { src: img.src, alt: img.alt, width: img.naturalWidth, height: img.naturalHeight };`,
    [jobCard(imageRequest)]));
    assert.deepEqual(shown, {
      src: `asset://localhost/${encodeURIComponent(saved)}`, alt: 'Generated asset for review', width: 96, height: 64,
    });
    // A small file reads in KB, never "0.0 MB".
    assert.match(await text(`${jobCard(imageRequest)} figcaption`),
      new RegExp(`^${(imageBytes.length / 1024).toFixed(1).replace('.', '\\.')} KB · File type and size fit the local publisher\\. `));
  });

  let videoRequest;
  let savedVideo;

  test('a video with a catalog model and a chosen duration completes on the second refresh', async () => {
    await click('.media-form', 'New request');
    await noticeIs('.media-form', 'New request ready.');
    await choose('.media-form', 'Media type', 'video');
    await click('.media-form', 'Browse available models');
    await noticeIs('.media-form', '2 models available. Choose a model above or enter its exact ID.');
    assert.deepEqual(await session.execute(
      'return [...document.querySelectorAll(".media-form datalist option")].map((o) => [o.value, o.label]);'),
    [['studio/motion-2', 'Motion 2'], [VIDEO_MODEL, 'Motion 3']]);
    // The catalog is public: asked without the key.
    assert.deepEqual(await journal((r) => r.path.endsWith('/models')), [
      { method: 'GET', host: 'openrouter.ai', path: '/api/v1/videos/models', query: '' },
    ]);

    const model = await field('.media-form', 'Model ID from your provider');
    await clearField(session, model[ELEMENT]);
    await type('.media-form', 'Model ID from your provider', VIDEO_MODEL);
    // The listed model's formats, each starting at the provider's default.
    for (const [label, values] of [
      ['Duration (seconds)', ['4', '8', '12']], ['Resolution', ['720p', '1080p']], ['Aspect ratio', ['16:9']],
    ]) {
      assert.deepEqual(await optionsOf('.media-form', label),
        [['', 'Provider default'], ...values.map((v) => [v, v])], label);
      assert.equal(await valueOf('.media-form', label), '', label);
    }
    await choose('.media-form', 'Duration (seconds)', '8');
    assert.equal(await valueOf('.media-form', 'Model ID from your provider'), VIDEO_MODEL);
    assert.deepEqual(JSON.parse(await valueOf('.media-form', 'Model options (JSON)')), { duration: 8 });
    await type('.media-form', 'Prompt / creative brief', ' as a slow pan');
    await click('.media-form', 'Generate with my provider');
    await noticeIs('.media-form', SUBMITTED);

    videoRequest = await session.execute(`return [...document.querySelectorAll('.media-form article.media-job')]
      .map((a) => a.dataset.requestId).find((id) => id !== arguments[0]);`, [imageRequest]);
    assert.equal(await heading(videoRequest), `video · ${VIDEO_MODEL} — processing`);
    assert.match(await text(jobCard(videoRequest)), new RegExp(`Provider job: ${VIDEO_ID}`));
    assert.deepEqual(await journal((r) => r.path === '/api/v1/videos'), [{
      method: 'POST', host: 'openrouter.ai', path: '/api/v1/videos', query: '', authorization: `Bearer ${KEY}`,
      body: { duration: 8, model: VIDEO_MODEL, prompt: 'A lighthouse at dawn, watercolour as a slow pan' },
    }]);

    const polls = () =>
      journal((r) => r.path.startsWith(`/api/v1/videos/${VIDEO_ID}`) || r.host === 'storage.openrouter.ai');
    await refresh(videoRequest, 'processing');
    assert.deepEqual((await polls()).map((r) => [r.host, r.path, r.authorization]), [
      ['openrouter.ai', `/api/v1/videos/${VIDEO_ID}`, `Bearer ${KEY}`],
    ]);
    assert.equal(await heading(videoRequest), `video · ${VIDEO_MODEL} — processing`);
    assert.equal(job(videoRequest).status, 'processing');

    await refresh(videoRequest, 'completed');
    await until('the video job to complete',
      async () => (await heading(videoRequest)) === `video · ${VIDEO_MODEL} — completed`);
    // The content address gets the key; the storage host it redirects to does not.
    const seen = await polls();
    assert.deepEqual(seen.map((r) => [r.host, r.path, r.authorization ?? null]), [
      ['openrouter.ai', `/api/v1/videos/${VIDEO_ID}`, `Bearer ${KEY}`],
      ['openrouter.ai', `/api/v1/videos/${VIDEO_ID}`, `Bearer ${KEY}`],
      ['openrouter.ai', `/api/v1/videos/${VIDEO_ID}/content`, `Bearer ${KEY}`],
      ['storage.openrouter.ai', `/videos/${VIDEO_ID}.mp4`, null],
    ]);
    assert.match(seen[3].query, /^expires=\d+&signature=[0-9a-f]{32}$/);

    savedVideo = path.join(fs.realpathSync(project), '.quorlenix', 'media-output', videoRequest,
      `01-${sha256(clipBytes)}.mp4`);
    assert.deepEqual(job(videoRequest).files, [savedVideo]);
    assert.equal(sha256(fs.readFileSync(savedVideo)), sha256(clipBytes));
  });

  test('the saved video plays from the media origin, which answers ranges', async () => {
    await click(jobCard(videoRequest), 'Preview asset');
    const player = await until('the video player', () => session.execute(`
      const v = document.querySelector(arguments[0] + " video");
      return v && { src: v.src, preload: v.preload, controls: v.controls };`, [jobCard(videoRequest)]));
    // Only the metadata loads until the clip is played.
    assert.deepEqual([player.preload, player.controls], ['metadata', true]);
    const { src } = player;
    const origin = /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//.exec(src);
    assert.ok(origin, `the player's source ${src} is not on the media origin`);
    assert.equal(src, origin[0] + encodeURIComponent(savedVideo));
    assert.match(await text(`${jobCard(videoRequest)} figcaption`),
      new RegExp(`^${(clipBytes.length / 1048576).toFixed(1)} MB · File type and size fit the local publisher\\. `));

    const loaded = await session.executeAsync(`
      const [card, done] = arguments;
      const video = document.querySelector(card + ' video');
      video.muted = true;
      const report = () => done(video.error ? { error: video.error.code } : { duration: video.duration });
      if (video.readyState >= 1 || video.error) report();
      else {
        video.addEventListener('loadedmetadata', report, { once: true });
        video.addEventListener('error', report, { once: true });
      }`, [jobCard(videoRequest)]);
    assert.ok(!loaded.error, `the player refused the clip: MediaError ${loaded.error}`);
    assert.ok(Math.abs(loaded.duration - CLIP_SECONDS) < 0.25, `duration ${loaded.duration}`);

    const played = await session.executeAsync(`
      const [card, done] = arguments;
      const video = document.querySelector(card + ' video');
      const seen = [];
      video.addEventListener('error', () => done({ error: video.error && video.error.code, seen }));
      video.addEventListener('seeked', () => {
        seen.push(video.currentTime);
        video.play().catch((e) => done({ error: String(e), seen }));
      }, { once: true });
      video.addEventListener('ended', () => done({ ended: video.ended, at: video.currentTime, seen }));
      video.currentTime = video.duration - 1.5;`, [jobCard(videoRequest)]);
    assert.ok(!played.error, `playback failed: ${played.error} (${played.seen})`);
    assert.equal(played.ended, true);
    assert.ok(Math.abs(played.seen[0] - (CLIP_SECONDS - 1.5)) < 0.25, `seeked to ${played.seen[0]}`);
    assert.ok(played.at > CLIP_SECONDS - 0.25, `ended at ${played.at}`);

    const size = clipBytes.length;
    for (const c of [
      { range: 'bytes=0-1023', first: 0, last: 1023 },
      { range: `bytes=${size - 100000}-`, first: size - 100000, last: size - 1 },
    ]) {
      const r = await fetchRaw(src, { headers: { Range: c.range } });
      assert.equal(r.status, 206, c.range);
      assert.equal(r.headers['content-range'], `bytes ${c.first}-${c.last}/${size}`, c.range);
      assert.ok(r.body.equals(clipBytes.subarray(c.first, c.last + 1)), c.range);
    }
  });

  test('the key is in no command answer and no file of the application or the project', async () => {
    const seen = await answers();
    assert.ok(seen.some((a) => a.cmd === 'media_refresh'));
    assert.deepEqual(seen.filter((a) => a.text.includes(KEY)).map((a) => a.cmd), []);
    const holding = [];
    const look = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory()) look(file);
        else if (entry.isFile() && fs.readFileSync(file).includes(KEY)) holding.push(file);
      }
    };
    for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME']) look(user.env[key]);
    look(project);
    assert.deepEqual(holding, []);
  });
});

// Publishing an approved job in the real application against a fake Helmsman
// and a fake X with a composer and a server-side count of Post presses: the
// job is published with its receipt link and listed; after the application is
// killed while Helmsman holds its answer to "publishing", or right after the
// press reached X, the restarted console ends the job as interrupted and
// never presses again.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, exitOf, invokeThroughPage, launchAttached, makeUser } from './lib/app.mjs';
import { HELMSMAN, serveHelmsman } from './lib/helmsman.mjs';
import { startHttpsFake } from './lib/https_fake.mjs';
import { writeTestServices } from './lib/services.mjs';
import { CONSOLE, chromiumProcesses, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const CSRF = 'csrf-e2e-5b21';
const TOKEN = 'pairing-token-e2e-publish-3d7e';
const ACCOUNT_ID = 'acct-x-1';
const IDENTITY = 'maker_x';
const CAPTION = 'Launch day: the new studio is open.';
const INTERRUPTED =
  'Publishing was interrupted at submission. Inspect the platform; Helmsman will not click Publish again.';
const WINDOW_LIMIT = 60000;
// A job runs one step a poll; a busy machine takes its time.
const JOB_LIMIT = 150000;

const MEDIA = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 31 + (i >> 8)) & 0xff));
const job = (id) => ({
  id,
  claim_token: `claim-${id}`,
  payload_sha256: createHash('sha256').update(id).digest('hex'),
  status: 'claimed',
  payload: {
    platform: 'twitter',
    identity: IDENTITY,
    caption: CAPTION,
    media: [{
      asset_id: `asset-${id}`, mime: 'video/mp4', size: MEDIA.length,
      sha256: createHash('sha256').update(MEDIA).digest('hex'), name: 'clip.mp4',
    }],
    settings: {},
    preview_only: false,
  },
});

// X's home with the signed-in profile and an inline composer; Post sends the
// text and the attached file to X, then shows the new post's link.
const X_HOME = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Home / X</title></head>
<body style="margin:0"><nav><a data-testid="AppTabBar_Profile_Link" href="/${IDENTITY}">Profile</a></nav>
<main><h1>Home</h1>
<textarea data-testid="tweetTextarea_0" aria-label="Post text"></textarea>
<input type="file" accept="image/jpeg,image/png,video/mp4">
<button data-testid="tweetButtonInline" type="button">Post</button>
<div id="sent"></div></main>
<script>
document.querySelector('[data-testid="tweetButtonInline"]').addEventListener('click', async () => {
  const file = document.querySelector('input[type="file"]').files[0];
  const text = document.querySelector('textarea').value;
  const answer = await fetch('/i/api/post', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ text, file: file ? { name: file.name, size: file.size, type: file.type } : null }) });
  const { id } = await answer.json();
  document.getElementById('sent').innerHTML =
    '<div role="status">Your post was sent. <a href="/${IDENTITY}/status/' + id + '">View</a></div>';
});
</script></body></html>`;

describe('publishing an approved job on X', () => {
  let user;
  let fake;
  let helmsman;
  let servicesFile;
  let app;
  let driver;
  let session;
  // The Post presses X received, in order.
  const posts = [];
  const held = [];

  const start = async () => {
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(90000);
  };
  const stop = async () => {
    await app?.dispose();
    await driver?.stop();
    app = driver = session = undefined;
  };
  const kill = async () => {
    app.proc.kill('SIGKILL');
    assert.deepEqual(await exitOf(app), { code: null, signal: 'SIGKILL' });
    await until('the browser tree to end', async () => chromiumProcesses(user).length === 0, 30000);
    await stop();
  };

  const host = async (action, data = {}) => {
    const outcome = await invokeThroughPage(session, 'social_host', { action, data });
    assert.ok('resolved' in outcome, `${action}: ${JSON.stringify(outcome)}`);
    return outcome.resolved;
  };
  const stored = () => host('storage_get');
  const textOf = (id) => session.execute('return document.getElementById(arguments[0])?.textContent ?? null;', [id]);
  const press = (id) => session.execute('document.getElementById(arguments[0]).click();', [id]);
  const statusText = () => session.execute('return document.getElementById("status").textContent;');
  const statusBecomes = (text) => until(`the status "${text}"`, async () => (await statusText()) === text, WINDOW_LIMIT);
  const windowLabels = () =>
    session.execute('return [...document.getElementById("account-window").options].map((o) => o.textContent);');
  const jobLines = () => session.execute(`return [...document.querySelectorAll("#jobs li")].map((li) =>
    ({ text: li.textContent, link: li.querySelector("a")?.textContent ?? null }));`);
  const reports = (id) => helmsman.asked(`publications/${encodeURIComponent(id)}/progress`).map((c) => c.body);
  const lastReport = (id) => reports(id).at(-1);
  const claiming = (body) => body.claim_jobs === true;

  async function screenshot(stage) {
    const png = await session.screenshot();
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, `social-publish-${stage}.png`), png);
  }

  before(async () => {
    user = makeUser('social-publish');
    const work = path.join(user.env.HOME, 'services');
    fake = await startHttpsFake(work, [HELMSMAN, 'x.com']);
    helmsman = serveHelmsman(fake, { csrf: CSRF, deviceId: 'device-e2e', token: TOKEN, accountId: ACCOUNT_ID });
    fake.on('GET', '/home', async (request, res) => {
      res.writeHead(request.headers.host === 'x.com' ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
      res.end(request.headers.host === 'x.com' ? X_HOME : 'no page');
    });
    fake.on('POST', '/i/api/post', async (request, res) => {
      posts.push(JSON.parse(request.body));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: String(1000 + posts.length) }));
    });
    servicesFile = writeTestServices(work, fake.services);
    await start();

    // Paired, the X account connected and the approved schedule running.
    await session.execute('document.querySelector(\'[data-testid="nav-campaigns"]\').click();');
    await until('the campaigns view', () => session.execute(
      'return [...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Manage local publishing"));'));
    await session.execute(
      '[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Manage local publishing")).click();');
    await focusView(session, CONSOLE);
    await until('the console', async () => (await textOf('pair-state')) === 'Not paired', 30000);
    await press('open-helmsman');
    await until('the social-connections window', async () =>
      (await windowLabels()).includes(`${HELMSMAN}/social-connections`), WINDOW_LIMIT);
    await press('pair');
    await until('the pairing', async () => (await textOf('pair-state')) === 'Paired with Helmsman', WINDOW_LIMIT);
    await session.execute('const s = document.getElementById("platform"); s.value = "twitter"; s.dispatchEvent(new Event("change"));');
    await press('open-platform');
    await until('the X window', async () => (await windowLabels()).includes('x.com/home'), WINDOW_LIMIT);
    await session.execute(`const s = document.getElementById("account-window");
      s.value = [...s.options].find((o) => o.textContent === "x.com/home").value;
      s.dispatchEvent(new Event("change"));`);
    await press('connect');
    await statusBecomes(`Account connected: ${IDENTITY}. Create and schedule posts in Helmsman. Keep this browser online.`);
    await press('run');
    await until('the schedule running', async () => (await textOf('run')) === 'Pause new jobs');
  });

  after(async () => {
    for (const release of held) release();
    await stop();
    await fake?.stop();
    user?.cleanup();
  });

  // Each report answered with the job as Helmsman then sees it; "publishing"
  // carries the one permit to press.
  const answering = (id) => (body) => ({
    job: {
      ...job(id), status: body.status, message: body.message,
      ...(body.status === 'publishing' ? { permit: true } : {}),
      ...(typeof body.post_url === 'string' ? { post_url: body.post_url } : {}),
    },
  });

  test('an approved job is published once, with its receipt link, and listed', async () => {
    const id = 'job-published';
    helmsman.handOutPublication(job(id), { media: MEDIA, progress: answering(id), when: claiming });
    await until('the job to finish', async () => ['published', 'needs_attention'].includes(lastReport(id)?.status), JOB_LIMIT);
    const last = lastReport(id);
    assert.equal(last.status, 'published', JSON.stringify(reports(id), null, 1));
    assert.equal(last.message, 'Publication confirmed.');
    assert.equal(last.post_url, `https://x.com/${IDENTITY}/status/1001`);
    assert.equal(last.claim_token, `claim-${id}`);
    assert.equal(last.identity, IDENTITY);
    assert.deepEqual(reports(id).map((r) => r.status).filter((s, i, all) => s !== all[i - 1]),
      ['preparing', 'uploading', 'preparing', 'ready', 'publishing', 'published']);
    // One press, with the approved text and the downloaded file attached.
    assert.deepEqual(posts, [{ text: CAPTION, file: { name: 'clip.mp4', size: MEDIA.length, type: 'video/mp4' } }]);
    const [download] = helmsman.calls.filter((c) => c.path.endsWith(`/media/asset-${id}`));
    assert.equal(download.headers['x-job-token'], `claim-${id}`);

    // The record goes once the finish is stored.
    await until('the finished record', async () => (await stored()).activePublication === undefined, 30000);
    const state = await stored();
    assert.equal(state.publicationHistory[0].id, id);
    assert.equal(state.publicationHistory[0].post_url, last.post_url);
    await until('the job in the summary', async () => (await jobLines())[0]?.text.startsWith('twitter · published'), 30000);
    assert.deepEqual(await jobLines(), [{ text: 'twitter · published View receipt', link: 'View receipt' }]);
    await screenshot('published');
    // Later polls press nothing more.
    const polled = helmsman.asked('poll').length;
    await until('two more polls', async () => helmsman.asked('poll').length >= polled + 2, 90000);
    assert.equal(posts.length, 1);
  });

  // Runs a fresh job until Helmsman is asked for "publishing" (holding its
  // answer) or until X counted the press, kills the application there and
  // restarts it; answers the press counts before and after the kill.
  async function interrupted(id, { holdPublishing }) {
    const pressed = posts.length;
    let publishingAsked = false;
    const answer = answering(id);
    helmsman.handOutPublication(job(id), {
      media: MEDIA,
      when: claiming,
      progress: (body) => {
        if (body.status !== 'publishing' || !holdPublishing) return answer(body);
        publishingAsked = true;
        return new Promise((resolve) => held.push(() => resolve(answer(body))));
      },
    });
    if (holdPublishing) await until('the "publishing" report', async () => publishingAsked, JOB_LIMIT);
    else await until('the press at X', async () => posts.length > pressed, JOB_LIMIT);
    await kill();
    const afterKill = posts.length;
    const polled = helmsman.asked('poll').length;

    await start();
    const [main] = await handles(session);
    await until('the hidden console', async () =>
      (await invokeThroughPage(session, 'plugin:window|is_visible', { label: 'social-console' })).resolved === false);
    await until('the job\'s final report', async () => lastReport(id)?.status === 'needs_attention', JOB_LIMIT);
    assert.equal(lastReport(id).message, INTERRUPTED);
    // The worker carries on polling, and nothing reaches X again.
    await until('two polls after the restart', async () => helmsman.asked('poll').length >= polled + 2, 90000);
    assert.equal(posts.length, afterKill);
    await focusView(session, CONSOLE);
    await until('the job in the summary', async () => (await jobLines())[0]?.text === 'twitter · needs_attention', 30000);
    await until('the finished record', async () => (await stored()).activePublication === undefined, 30000);
    await switchTo(session, main);
    return { pressed, afterKill };
  }

  test('killed while Helmsman holds its answer to "publishing", the job ends interrupted and is never pressed', async () => {
    const { pressed, afterKill } = await interrupted('job-held', { holdPublishing: true });
    assert.equal(afterKill, pressed);
  });

  test('killed right after the press reached X, the job ends interrupted and is not pressed again', async () => {
    const { pressed, afterKill } = await interrupted('job-pressed', { holdPublishing: false });
    assert.equal(afterKill, pressed + 1);
  });
});

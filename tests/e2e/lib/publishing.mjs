// What the publishing runs of the social console share: a user whose fake
// Helmsman and fake site live on one loopback HTTPS server, the application
// started, killed and restarted on it, the console paired with one account
// connected and the schedule running, and approved jobs with their answers.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { artifactsDir, exitOf, invokeThroughPage, makeUser } from './app.mjs';
import { HELMSMAN, serveHelmsman } from './helmsman.mjs';
import { startHttpsFake } from './https_fake.mjs';
import { writeTestServices } from './services.mjs';
import { CONSOLE, chromiumProcesses, consoleApp, focusView, handles, switchTo } from './social.mjs';
import { until } from './util.mjs';
import { pageScreenshot } from './xscreen.mjs';

export const INTERRUPTED =
  'Publishing was interrupted at submission. Inspect the platform; Helmsman will not click Publish again.';
export const WINDOW_LIMIT = 60000;
// A job runs one step a poll; a busy machine takes its time.
export const JOB_LIMIT = 150000;

const CSRF = 'csrf-e2e-5b21';
const TOKEN = 'pairing-token-e2e-publish-3d7e';

// An approved job for `identity` on `platform` with one media file.
export function publicationJob(id, { platform, identity, caption, media: { bytes, mime, name } }) {
  return {
    id,
    claim_token: `claim-${id}`,
    payload_sha256: createHash('sha256').update(id).digest('hex'),
    status: 'claimed',
    payload: {
      platform,
      identity,
      caption,
      media: [{
        asset_id: `asset-${id}`, mime, size: bytes.length,
        sha256: createHash('sha256').update(bytes).digest('hex'), name,
      }],
      settings: {},
      preview_only: false,
    },
  };
}

// Each report answered with the job as Helmsman then sees it; "publishing"
// carries the one permit to press.
export const answering = (job) => (body) => ({
  job: {
    ...job, status: body.status, message: body.message,
    ...(body.status === 'publishing' ? { permit: true } : {}),
    ...(typeof body.post_url === 'string' ? { post_url: body.post_url } : {}),
  },
});

// Polls that may be handed a publication: the schedule is running.
export const claiming = (body) => body.claim_jobs === true;

// X's home with the signed-in profile and an inline composer; Post sends the
// text and the attached file to X, then shows the new post's link.
const xHome = (identity) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Home / X</title></head>
<body style="margin:0"><nav><a data-testid="AppTabBar_Profile_Link" href="/${identity}">Profile</a></nav>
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
    '<div role="status">Your post was sent. <a href="/${identity}/status/' + id + '">View</a></div>';
});
</script></body></html>`;

// A site's answers to presses of its publish button: while `hold` is set,
// `pass()` waits until `release()`, so the page never learns the press
// arrived.
export function pressGate() {
  const waiting = [];
  return {
    hold: false,
    pass() {
      return this.hold ? new Promise((resolve) => waiting.push(resolve)) : Promise.resolve();
    },
    release() {
      for (const resume of waiting.splice(0)) resume();
    },
  };
}

// Serves X's home for `identity` on `fake`; each press of Post is pushed on
// `posts` as X received it and numbered from 1001. Answers the presses' gate.
export function serveX(fake, identity, posts) {
  const presses = pressGate();
  fake.on('GET', '/home', async (request, res) => {
    res.writeHead(request.headers.host === 'x.com' ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(request.headers.host === 'x.com' ? xHome(identity) : 'no page');
  });
  fake.on('POST', '/i/api/post', async (request, res) => {
    posts.push(JSON.parse(request.body));
    const id = String(1000 + posts.length);
    await presses.pass();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ id }));
  });
  return presses;
}

// A user with Helmsman and the site's `hosts` on one fake (routes added by
// the caller through `fake`), and the application under test on them.
export async function publishingRun(name, hosts) {
  const user = makeUser(name);
  const work = path.join(user.env.HOME, 'services');
  const fake = await startHttpsFake(work, [HELMSMAN, ...hosts]);
  const helmsman = serveHelmsman(fake, { csrf: CSRF, deviceId: 'device-e2e', token: TOKEN, accountId: `acct-${name}` });
  // A short heartbeat: a job goes one step a poll.
  const servicesFile = writeTestServices(work, fake.services, { socialAlarmMs: 3000 });
  const held = [];
  const con = consoleApp(user, servicesFile);
  const { start, stop, host, textOf, press, windowLabels } = con;
  const kill = async () => {
    con.app.proc.kill('SIGKILL');
    assert.deepEqual(await exitOf(con.app), { code: null, signal: 'SIGKILL' });
    await until('the browser tree to end', async () => chromiumProcesses(user).length === 0, 30000);
    await stop();
  };
  const session = () => con.session;

  const choose = (id, label) => session().execute(`const s = document.getElementById(arguments[0]);
    s.value = [...s.options].find((o) => o.textContent === arguments[1]).value;
    s.dispatchEvent(new Event("change"));`, [id, label]);
  const statusText = () => session().execute('return document.getElementById("status").textContent;');
  const jobLines = () => session().execute(`return [...document.querySelectorAll("#jobs li")].map((li) =>
    ({ text: li.textContent, link: li.querySelector("a")?.textContent ?? null }));`);
  const reports = (id) => helmsman.asked(`publications/${encodeURIComponent(id)}/progress`).map((c) => c.body);
  const lastReport = (id) => reports(id).at(-1);

  return {
    user,
    fake,
    helmsman,
    start,
    stop,
    kill,
    host,
    stored: () => host('storage_get'),
    jobLines,
    reports,
    lastReport,
    press,
    textOf,
    session,
    statusLine: () => session().execute(`const s = document.getElementById("status");
      return { text: s.textContent, role: s.getAttribute("role") };`),
    // Presses "Pair this app" on the social-connections window still open.
    async pairAgain() {
      await press('pair');
      await until('the pairing', async () => (await textOf('pair-state')) === 'Paired with Helmsman', WINDOW_LIMIT);
    },

    async screenshot(stage) {
      const png = await pageScreenshot(session());
      fs.mkdirSync(artifactsDir, { recursive: true });
      fs.writeFileSync(path.join(artifactsDir, `${name}-${stage}.png`), png);
    },

    // From the main window to the console, as the user opens it.
    async openConsole() {
      await session().execute('document.querySelector(\'[data-testid="nav-campaigns"]\').click();');
      await until('the campaigns view', () => session().execute(
        'return [...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Manage local publishing"));'));
      await session().execute(
        '[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Manage local publishing")).click();');
      await focusView(session(), CONSOLE);
    },

    // From the main window to the console: paired, the account of the
    // `platform` window labelled `window` connected as `connected` (the
    // status line's account text), the approved schedule running.
    async connect({ platform, window, connected }) {
      await this.openConsole();
      await until('the console', async () => (await textOf('pair-state')) === 'Not paired', 30000);
      await press('open-helmsman');
      await until('the social-connections window', async () =>
        (await windowLabels()).includes(`${HELMSMAN}/social-connections`), WINDOW_LIMIT);
      await press('pair');
      await until('the pairing', async () => (await textOf('pair-state')) === 'Paired with Helmsman', WINDOW_LIMIT);
      await session().execute(`const s = document.getElementById("platform"); s.value = arguments[0];
        s.dispatchEvent(new Event("change"));`, [platform]);
      await press('open-platform');
      await until(`the ${window} window`, async () => (await windowLabels()).includes(window), WINDOW_LIMIT);
      await choose('account-window', window);
      await press('connect');
      const text = `Account connected: ${connected}. Create and schedule posts in Helmsman. Keep this browser online.`;
      await until(`the status "${text}"`, async () => (await statusText()) === text, WINDOW_LIMIT);
      await press('run');
      await until('the schedule running', async () => (await textOf('run')) === 'Pause new jobs');
    },

    // Hands out `job` to the next claiming poll; with `holdPublishing` the
    // answer to its "publishing" report waits until the run is disposed (with
    // `hold`, the answers to that status). The first answer to each status in
    // `drop` is lost: Helmsman received the report, the console gets no
    // answer. Answers a check that the held report was asked.
    handOut(job, media, { holdPublishing = false, hold = holdPublishing ? 'publishing' : null, drop = [] } = {}) {
      let heldAsked = false;
      const dropping = new Set(drop);
      const answer = answering(job);
      helmsman.handOutPublication(job, {
        media,
        when: claiming,
        progress: (body) => {
          if (dropping.delete(body.status)) throw new Error('answer lost');
          if (body.status !== hold || heldAsked) return answer(body);
          heldAsked = true;
          return new Promise((resolve) => held.push(() => resolve(answer(body))));
        },
      });
      return () => heldAsked;
    },

    // Waits for the job's last report to be final; answers it.
    async finished(id) {
      await until('the job to finish', async () =>
        ['published', 'needs_attention'].includes(lastReport(id)?.status), JOB_LIMIT);
      return lastReport(id);
    },

    // Waits for `job` to end and checks that it was published with the
    // receipt link `postUrl` after each progress status in order; answers
    // the last report.
    async published(job, postUrl) {
      const last = await this.finished(job.id);
      assert.equal(last.status, 'published', JSON.stringify(reports(job.id), null, 1));
      assert.equal(last.message, 'Publication confirmed.');
      assert.equal(last.post_url, postUrl);
      assert.equal(last.claim_token, job.claim_token);
      assert.equal(last.identity, job.payload.identity);
      assert.deepEqual(reports(job.id).map((r) => r.status).filter((s, i, all) => s !== all[i - 1]),
        ['preparing', 'uploading', 'preparing', 'ready', 'publishing', 'published']);
      return last;
    },

    // Once the published job's record is gone (its finish stored): the job
    // heads the history with its receipt link and the console lists it.
    async listed(job, postUrl) {
      await until('the finished record', async () => (await host('storage_get')).activePublication === undefined, 30000);
      const state = await host('storage_get');
      assert.equal(state.publicationHistory[0].id, job.id);
      assert.equal(state.publicationHistory[0].post_url, postUrl);
      const line = `${job.payload.platform} · published View receipt`;
      await until('the job in the summary', async () => (await jobLines())[0]?.text === line, 30000);
      assert.deepEqual(await jobLines(), [{ text: line, link: 'View receipt' }]);
    },

    // Waits until `count()` (a press counter of the site) moves no more over
    // two polls.
    async stillAfterPolls(count) {
      const before = count();
      const polled = helmsman.asked('poll').length;
      await until('two more polls', async () => helmsman.asked('poll').length >= polled + 2, 90000);
      assert.equal(count(), before);
    },

    // Restarts the application killed in the middle of `job`: the console
    // comes back hidden, ends the job as interrupted and lists it; the
    // session is left on the main window.
    async resume(job) {
      const polled = helmsman.asked('poll').length;
      await start();
      const [main] = await handles(session());
      await until('the hidden console', async () =>
        (await invokeThroughPage(session(), 'plugin:window|is_visible', { label: 'social-console' })).resolved === false);
      await until('the job\'s final report', async () => lastReport(job.id)?.status === 'needs_attention', JOB_LIMIT);
      assert.equal(lastReport(job.id).message, INTERRUPTED);
      await until('two polls after the restart', async () => helmsman.asked('poll').length >= polled + 2, 90000);
      await focusView(session(), CONSOLE);
      const line = `${job.payload.platform} · needs_attention: ${INTERRUPTED}`;
      await until('the job in the summary', async () => (await jobLines())[0]?.text === line, 30000);
      await until('the finished record', async () => (await host('storage_get')).activePublication === undefined, 30000);
      await switchTo(session(), main);
    },

    async dispose() {
      for (const release of held) release();
      await stop();
      await fake.stop();
      user.cleanup();
    },
  };
}

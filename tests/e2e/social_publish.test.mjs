// Publishing an approved job in the real application against a fake Helmsman
// and a fake X with a composer and a server-side count of Post presses: the
// job is published with its receipt link and listed; after the application is
// killed while Helmsman holds its answer to "publishing", or right after the
// press reached X, the restarted console ends the job as interrupted and
// never presses again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { JOB_LIMIT, publicationJob, publishingRun } from './lib/publishing.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const IDENTITY = 'maker_x';
const CAPTION = 'Launch day: the new studio is open.';

const MEDIA = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 31 + (i >> 8)) & 0xff));
const job = (id) => publicationJob(id, {
  platform: 'twitter', identity: IDENTITY, caption: CAPTION,
  media: { bytes: MEDIA, mime: 'video/mp4', name: 'clip.mp4' },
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
  let run;
  // The Post presses X received, in order.
  const posts = [];

  before(async () => {
    run = await publishingRun('social-publish', ['x.com']);
    run.fake.on('GET', '/home', async (request, res) => {
      res.writeHead(request.headers.host === 'x.com' ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
      res.end(request.headers.host === 'x.com' ? X_HOME : 'no page');
    });
    run.fake.on('POST', '/i/api/post', async (request, res) => {
      posts.push(JSON.parse(request.body));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: String(1000 + posts.length) }));
    });
    await run.start();
    await run.connect({ platform: 'twitter', window: 'x.com/home', connected: IDENTITY });
  });

  after(async () => {
    await run?.dispose();
  });

  test('an approved job is published once, with its receipt link, and listed', async () => {
    const id = 'job-published';
    run.handOut(job(id), MEDIA);
    const postUrl = `https://x.com/${IDENTITY}/status/1001`;
    await run.published(job(id), postUrl);
    // One press, with the approved text and the downloaded file attached.
    assert.deepEqual(posts, [{ text: CAPTION, file: { name: 'clip.mp4', size: MEDIA.length, type: 'video/mp4' } }]);
    const [download] = run.helmsman.calls.filter((c) => c.path.endsWith(`/media/asset-${id}`));
    assert.equal(download.headers['x-job-token'], `claim-${id}`);
    await run.listed(job(id), postUrl);
    await run.screenshot('published');
    // Later polls press nothing more.
    await run.stillAfterPolls(() => posts.length);
  });

  // Runs a fresh job until Helmsman is asked for "publishing" (holding its
  // answer) or until X counted the press, kills the application there and
  // restarts it; answers the press counts before and after the kill.
  async function interrupted(id, { holdPublishing }) {
    const pressed = posts.length;
    const publishingAsked = run.handOut(job(id), MEDIA, { holdPublishing });
    if (holdPublishing) await until('the "publishing" report', async () => publishingAsked(), JOB_LIMIT);
    else await until('the press at X', async () => posts.length > pressed, JOB_LIMIT);
    await run.kill();
    const afterKill = posts.length;
    await run.resume(job(id));
    // The worker carried on polling, and nothing reached X again.
    assert.equal(posts.length, afterKill);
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

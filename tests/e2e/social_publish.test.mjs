// Publishing an approved job in the real application against a fake Helmsman
// and a fake X with a composer and a server-side count of Post presses: the
// job is published with its receipt link and listed; after the application is
// killed while Helmsman holds its answer to "publishing", or right after the
// press reached X, the restarted console ends the job as interrupted and
// never presses again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { JOB_LIMIT, publicationJob, publishingRun, serveX } from './lib/publishing.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const IDENTITY = 'maker_x';
const CAPTION = 'Launch day: the new studio is open.';

const MEDIA = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 31 + (i >> 8)) & 0xff));
const job = (id) => publicationJob(id, {
  platform: 'twitter', identity: IDENTITY, caption: CAPTION,
  media: { bytes: MEDIA, mime: 'video/mp4', name: 'clip.mp4' },
});

describe('publishing an approved job on X', () => {
  let run;
  // The Post presses X received, in order.
  const posts = [];
  let presses;

  before(async () => {
    run = await publishingRun('social-publish', ['x.com']);
    presses = serveX(run.fake, IDENTITY, posts);
    await run.start();
    await run.connect({ platform: 'twitter', window: 'x.com/home', connected: IDENTITY });
  });

  after(async () => {
    presses?.release();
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
  // answer) or until X counted the press (holding its answer, so the page
  // never shows the post), kills the application there and restarts it;
  // answers the press counts before and after the kill.
  async function interrupted(id, { holdPublishing }) {
    const pressed = posts.length;
    presses.hold = !holdPublishing;
    const publishingAsked = run.handOut(job(id), MEDIA, { holdPublishing });
    if (holdPublishing) await until('the "publishing" report', async () => publishingAsked(), JOB_LIMIT);
    else await until('the press at X', async () => posts.length > pressed, JOB_LIMIT);
    await run.kill();
    presses.hold = false;
    presses.release();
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

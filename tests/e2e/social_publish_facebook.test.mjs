// Publishing an approved image on a fake Facebook in the real application:
// the signed-in home with its viewer record, the composer dialog opened from
// its prompt, the file through the native file selection, the caption typed
// as trusted keys, then one or two Next screens before the Post screen, the
// Next pressed with a trusted Enter and, as the dialog moves on, kept,
// replaced by a new node or removed. Each flow is published once with its
// receipt link; killed while its "published" report is owed, the restarted
// console reports it and presses nothing again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { JOB_LIMIT, publicationJob, publishingRun } from './lib/publishing.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const USER_ID = '100012345678';
const IDENTITY = `profile:${USER_ID}`;
const NAME = 'Ann Maker';
const CAPTION = 'Launch day at the studio. Doors open at ten.';

function picture(width, height) {
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i += 1) png.data.set([(i * 7) & 0xff, (i >> 5) & 0xff, 90, 0xff], i * 4);
  return PNG.sync.write(png);
}
const MEDIA = picture(120, 90);
const job = (id) => publicationJob(id, {
  platform: 'facebook', identity: IDENTITY, caption: CAPTION,
  media: { bytes: MEDIA, mime: 'image/png', name: 'launch.png' },
});

// The home for a flow of `screens` Next screens, its Next `kept`,
// `replaced` or `removed` as the dialog moves on.
const home = ({ screens, next }) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Facebook</title>
<script type="application/json">{"define":[["CurrentUserInitialData",[],${JSON.stringify({ ACCOUNT_ID: USER_ID, USER_ID, NAME })},270]]}</script>
<style>body { margin: 0; font: 14px system-ui, sans-serif; }
  [role="button"] { display: inline-block; padding: 6px 12px; margin: 4px; background: #e4e6eb; border-radius: 6px; cursor: pointer; }
  #composer { position: fixed; left: 50%; top: 40px; transform: translateX(-50%); width: 520px; background: #fff;
    border-radius: 8px; box-shadow: 0 4px 24px #0004; padding: 12px; }
  #editor { min-height: 60px; border: 1px solid #ccd; padding: 6px; outline: none; }</style></head>
<body><main><div role="button" tabindex="0" id="prompt">What's on your mind, Ann?</div></main>
<script>
const $ = (selector) => document.querySelector(selector);
const NEXT = '<div role="button" tabindex="0" id="next">Next</div>';
const POST = '<div role="button" tabindex="0" id="post">Post</div>';
let screen = 0;
$('#prompt').addEventListener('click', () => {
  document.body.insertAdjacentHTML('beforeend', '<div role="dialog" id="composer" aria-label="Create post">' +
    '<h2 id="heading">Create post</h2>' +
    '<div id="editor" role="textbox" contenteditable="true" aria-label="What\\'s on your mind?"></div>' +
    '<input type="file" accept="image/*,video/*" style="display:none"><div id="media"></div>' +
    '<div id="controls">' + NEXT + '</div></div>');
  $('#composer input[type="file"]').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (!file) return;
    window.picked = file;
    $('#media').innerHTML = '<img alt="" width="120" height="90" src="' + URL.createObjectURL(file) + '">' +
      '<div role="button" aria-label="Remove photo">✕</div>';
  });
});
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || !event.target.closest('#next')) return;
  screen += 1;
  const last = screen === ${screens};
  $('#heading').textContent = last ? 'Review your post' : 'Post settings ' + screen;
  $('#editor').style.display = 'none';
  const controls = $('#controls');
  if ('${next}' === 'kept') {
    if (last) controls.insertAdjacentHTML('beforeend', POST);
  } else {
    controls.innerHTML = (last && '${next}' === 'removed' ? '' : NEXT) + (last ? POST : '');
  }
});
document.addEventListener('click', async (event) => {
  if (!event.target.closest('#post')) return;
  const text = window.captionText || $('#editor').innerText;
  const answer = await fetch('/api/post', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ text, file: { size: window.picked.size, type: window.picked.type } }) });
  const { id } = await answer.json();
  document.body.insertAdjacentHTML('beforeend', '<div role="alert">Your post has been shared. ' +
    '<a href="https://www.facebook.com/ann.maker/posts/pfbid0' + id + '">View</a></div>');
});
// The caption as typed, before the later screens hide the editor.
document.addEventListener('input', () => { window.captionText = $('#editor').innerText; });
</script></body></html>`;

describe('publishing an approved image on Facebook through its Next screens', () => {
  let run;
  let flow = { screens: 1, next: 'removed' };
  const posts = [];

  before(async () => {
    run = await publishingRun('social-publish-facebook', ['www.facebook.com']);
    run.fake.on('GET', '/', async (request, res) => {
      const ours = request.headers.host === 'www.facebook.com';
      res.writeHead(ours ? 200 : 404, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(ours ? home(flow) : 'no page');
    });
    run.fake.on('POST', '/api/post', async (request, res) => {
      posts.push(JSON.parse(request.body));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: String(700 + posts.length) }));
    });
    await run.start();
    await run.connect({ platform: 'facebook', window: 'www.facebook.com/', connected: `${NAME} · ${IDENTITY}` });
  });

  after(async () => {
    await run?.dispose();
  });

  // Each Next behaviour and both screen counts (the page tests run all six
  // pairs in a bare browser).
  for (const [screens, next] of [[1, 'removed'], [1, 'kept'], [2, 'replaced']]) {
    test(`${screens} Next screen(s), Next ${next}: published once with its receipt link`, async () => {
      flow = { screens, next };
      const id = `job-fb-${screens}-${next}`;
      const pressed = posts.length;
      run.handOut(job(id), MEDIA);
      const last = await run.finished(id);
      assert.equal(last.status, 'published', JSON.stringify(run.reports(id).map((r) => [r.status, r.message])));
      assert.equal(last.post_url, `https://www.facebook.com/ann.maker/posts/pfbid0${700 + posts.length}`);
      assert.equal(posts.length, pressed + 1);
      assert.deepEqual(posts.at(-1), { text: CAPTION, file: { size: MEDIA.length, type: 'image/png' } });
      await until('the finished record', async () => (await run.stored()).activePublication === undefined, 30000);
    });
  }

  test('killed while the "published" report is owed: reported after the restart, not pressed again', async () => {
    flow = { screens: 1, next: 'replaced' };
    const id = 'job-fb-owed';
    const pressed = posts.length;
    const heldAsked = run.handOut(job(id), MEDIA, { hold: 'published' });
    await until('the "published" report', async () => heldAsked(), JOB_LIMIT);
    await run.kill();
    assert.equal(posts.length, pressed + 1);
    await run.start();
    await until('the report sent again', async () =>
      run.reports(id).filter((r) => r.status === 'published').length >= 2, JOB_LIMIT);
    assert.equal(posts.length, pressed + 1);
    assert.ok(!run.reports(id).some((r) => r.status === 'needs_attention'));
  });
});

// Publishing an approved image on a fake Instagram in the real application:
// the signed-in home, Create → Post, the composer dialog whose "Select from
// computer" opens the page's file chooser (so the file comes through the
// native chooser), Next, Next, the caption editor and Share, which sends the
// file and the caption to a server-side count of presses. The job is
// published with its receipt link and its temporary upload is removed; killed
// right after the press, the restarted console ends it as interrupted, never
// presses again and leaves the upload where it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { JOB_LIMIT, pressGate, publicationJob, publishingRun } from './lib/publishing.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const IDENTITY = 'maker.insta';
const CAPTION = 'Launch day at the studio ✨\nDoors open at ten. #studio';
const FEED_POST = 'Cx1Feed0001';

// A real picture: the composer shows it before it offers Next.
function picture(width, height) {
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i += 1) {
    const [x, y] = [i % width, Math.floor(i / width)];
    png.data.set([(x * 7) & 0xff, (y * 5) & 0xff, (x * y) & 0xff, 0xff], i * 4);
  }
  return PNG.sync.write(png);
}
const MEDIA = picture(160, 120);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const job = (id) => publicationJob(id, {
  platform: 'instagram', identity: IDENTITY, caption: CAPTION,
  media: { bytes: MEDIA, mime: 'image/png', name: 'launch.png' },
});

const icon = (name) => `<svg aria-label="${name}" role="img" width="24" height="24" viewBox="0 0 24 24"><rect width="24" height="24" rx="6"/></svg>`;
const AVATAR = `<img alt="${IDENTITY}'s profile picture" width="24" height="24" style="border-radius:50%"
  src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=">`;

// The signed-in home: the side navigation with Create and the profile, a
// feed post of someone else. The composer's screens are drawn by the script.
const HOME = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Instagram</title><style>
  body { margin: 0; font: 14px system-ui, sans-serif; }
  .side { position: fixed; left: 0; top: 0; bottom: 0; width: 244px; padding: 8px 12px; box-sizing: border-box;
    border-right: 1px solid #dbdbdb; }
  .side a { display: flex; align-items: center; gap: 16px; height: 48px; color: #000; text-decoration: none; }
  .menu { margin-left: 40px; border: 1px solid #dbdbdb; border-radius: 8px; }
  main { margin-left: 244px; padding: 24px 0; display: flex; justify-content: center; }
  article { width: 470px; }
  .veil { position: fixed; inset: 0; background: rgba(0, 0, 0, .65); z-index: 10; }
  .close { position: absolute; right: 16px; top: 16px; width: 24px; height: 24px; color: #fff; }
  .composer { position: fixed; left: 50%; top: 50%; transform: translate(-50%, -50%); z-index: 11; width: 760px;
    height: 560px; background: #fff; border-radius: 12px; display: flex; flex-direction: column; overflow: hidden; }
  .composer header { height: 42px; display: flex; align-items: center; justify-content: space-between;
    padding: 0 16px; border-bottom: 1px solid #dbdbdb; }
  .composer h1 { font-size: 16px; margin: 0; flex: 1; text-align: center; }
  .composer [role="button"] { color: #0095f6; font-weight: 600; cursor: pointer; padding: 4px; }
  .screen { flex: 1; display: flex; min-height: 0; }
  .drop { flex: 1; display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 16px; }
  .drop button { background: #0095f6; color: #fff; border: 0; border-radius: 8px; padding: 7px 16px; }
  .picture { flex: 1; min-width: 0; background: #000; }
  .picture img { width: 100%; height: 100%; object-fit: contain; }
  .details { width: 300px; padding: 16px; display: flex; flex-direction: column; gap: 12px; }
  .caption { min-height: 160px; outline: none; white-space: pre-wrap; }
</style></head>
<body>
<div class="side">
  <a href="/" role="link">${icon('Home')}<span>Home</span></a>
  <a href="#" role="link">${icon('Search')}<span>Search</span></a>
  <a href="/explore/" role="link">${icon('Explore')}<span>Explore</span></a>
  <a href="/reels/" role="link">${icon('Reels')}<span>Reels</span></a>
  <a href="/direct/inbox/" role="link">${icon('Messenger')}<span>Messages</span></a>
  <a href="#" role="link" id="create">${icon('New post')}<span>Create</span></a>
  <div id="create-menu"></div>
  <a href="/${IDENTITY}/" role="link">${AVATAR}<span>Profile</span></a>
</div>
<main><article>
  <header><a href="/someone_else/" role="link"><img alt="someone_else's profile picture" width="32" height="32"
    src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs="></a> someone_else</header>
  <a href="/p/${FEED_POST}/" role="link"><div style="height:470px;background:#eee"></div></a>
  <p>Morning light.</p>
</article></main>
<script>
const $ = (selector) => document.querySelector(selector);
let picked = null;
let pictureUrl = null;

function screen(title, { back = false, action = null } = {}, body = '') {
  $('#composer').innerHTML = '<header>' +
    (back ? '<div role="button" tabindex="0" aria-label="Back" data-go="back">←</div>' : '<span></span>') +
    '<h1>' + title + '</h1>' +
    (action ? '<div role="button" tabindex="0" data-go="' + action.toLowerCase() + '">' + action + '</div>' : '<span></span>') +
    '</header><div class="screen">' + body + '</div>';
}
const preview = () => '<div class="picture"><img alt="" src="' + pictureUrl + '"></div>';

function selectScreen(error = '') {
  screen('Create new post', {}, '<div class="drop">' + ${JSON.stringify(icon('Icon to represent media such as images or videos'))} +
    (error ? '<div role="alert">' + error + '</div>' : '<div>Drag photos and videos here</div>') +
    '<button type="button" id="select">Select from computer</button>' +
    '<form enctype="multipart/form-data" method="POST" role="presentation">' +
    '<input accept="image/jpeg,image/png,image/heic,image/heif,video/mp4,video/quicktime" multiple type="file" style="display:none">' +
    '</form></div>');
  $('#select').addEventListener('click', () => $('#composer input[type="file"]').click());
  $('#composer input[type="file"]').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (!file) return;
    const image = new Image();
    image.onload = () => {
      picked = file;
      pictureUrl = image.src;
      screen('Crop', { back: true, action: 'Next' }, preview());
      $('#composer').dataset.step = 'crop';
    };
    image.onerror = () => selectScreen('This file is not supported.');
    image.src = URL.createObjectURL(file);
  });
}

function captionScreen() {
  screen('Create new post', { back: true, action: 'Share' }, preview() +
    '<div class="details"><div><img alt="" width="28" height="28" style="border-radius:50%" src="' +
    ${JSON.stringify(AVATAR.match(/src="([^"]+)"/)[1])} + '"> <span>${IDENTITY}</span></div>' +
    '<div class="caption" aria-label="Write a caption..." contenteditable="true" role="textbox" spellcheck="true"' +
    ' tabindex="0"><p><br></p></div><div id="count">0/2,200</div>' +
    '<input placeholder="Add location" name="location">' +
    '<div role="button" tabindex="0">Accessibility</div><div role="button" tabindex="0">Advanced settings</div></div>');
  const editor = $('.caption');
  editor.addEventListener('input', () => { $('#count').textContent = editor.innerText.trim().length + '/2,200'; });
}

async function share() {
  const caption = $('.caption').innerText;
  screen('Sharing', {}, '<div class="drop"><div role="progressbar" aria-valuemin="0" aria-valuemax="100" style="width:96px;height:96px"></div></div>');
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await picked.arrayBuffer()));
  const answer = await fetch('/api/v1/media/configure/', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      caption,
      upload: { name: picked.name, size: picked.size, type: picked.type,
        sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') },
    }),
  });
  const { media } = await answer.json();
  screen('Post shared', {}, '<div class="drop">' + ${JSON.stringify(icon('Animated checkmark'))} +
    '<div>Your post has been shared.</div><a href="/p/' + media.code + '/" role="link">View post</a></div>');
}

$('#create').addEventListener('click', (event) => {
  event.preventDefault();
  $('#create-menu').innerHTML = '<div class="menu" role="menu">' +
    '<a href="#" role="link" id="new-post">' + ${JSON.stringify(icon('Post'))} + '<span>Post</span></a>' +
    '<a href="#" role="link">' + ${JSON.stringify(icon('Live video'))} + '<span>Live video</span></a></div>';
  $('#new-post').addEventListener('click', (e) => {
    e.preventDefault();
    $('#create-menu').innerHTML = '';
    document.body.insertAdjacentHTML('beforeend', '<div class="veil"><div class="close" role="button" aria-label="Close">✕</div></div>' +
      '<div class="composer" id="composer" role="dialog" aria-label="Create new post"></div>');
    selectScreen();
  });
});

document.addEventListener('click', (event) => {
  const go = event.target.closest('[data-go]')?.dataset.go;
  const step = $('#composer')?.dataset.step;
  if (go === 'next' && step === 'crop') {
    screen('Edit', { back: true, action: 'Next' }, preview() +
      '<div class="details"><div role="tablist"><div role="tab" aria-selected="true">Filters</div>' +
      '<div role="tab">Adjustments</div></div></div>');
    $('#composer').dataset.step = 'edit';
  } else if (go === 'next' && step === 'edit') {
    captionScreen();
    $('#composer').dataset.step = 'caption';
  } else if (go === 'share' && step === 'caption') {
    $('#composer').dataset.step = 'sharing';
    share();
  }
});
</script></body></html>`;

describe('publishing an approved image on Instagram through the native file chooser', () => {
  let run;
  let uploads;
  // The Share presses Instagram received, in order.
  const shares = [];
  // Instagram's answers to Share.
  const presses = pressGate();

  before(async () => {
    run = await publishingRun('social-publish-instagram', ['www.instagram.com']);
    uploads = path.join(run.user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft', 'Quorlenix Social', 'Temporary Uploads');
    run.fake.on('GET', '/', async (request, res) => {
      const ours = request.headers.host === 'www.instagram.com';
      res.writeHead(ours ? 200 : 404, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(ours ? HOME : 'no page');
    });
    run.fake.on('POST', '/api/v1/media/configure/', async (request, res) => {
      shares.push(JSON.parse(request.body));
      await presses.pass();
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ media: { code: `CxShared${shares.length}` }, status: 'ok' }));
    });
    await run.start();
    await run.connect({ platform: 'instagram', window: 'www.instagram.com/', connected: IDENTITY });
  });

  after(async () => {
    presses.release();
    await run?.dispose();
  });

  // The file Instagram was given: the approved bytes under the temporary
  // upload's name, typed by its extension.
  function assertApprovedFile({ name, ...file }) {
    assert.match(name, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.png$/);
    assert.deepEqual(file, { size: MEDIA.length, type: 'image/png', sha256: sha256(MEDIA) });
  }

  test('an approved image is published once, with its receipt link, its upload removed, and listed', async () => {
    const id = 'job-ig-published';
    run.handOut(job(id), MEDIA);
    const postUrl = 'https://www.instagram.com/p/CxShared1/';
    await run.published(job(id), postUrl);
    // One press, with the approved caption and the approved file attached.
    assert.equal(shares.length, 1);
    assert.equal(shares[0].caption, CAPTION);
    assertApprovedFile(shares[0].upload);
    // The record goes once the upload is removed: it went into its folder
    // and is gone.
    await run.listed(job(id), postUrl);
    assert.deepEqual(fs.readdirSync(uploads), []);
    await run.screenshot('published');
    await run.stillAfterPolls(() => shares.length);
  });

  test('killed right after the press reached Instagram, the job ends interrupted, is not pressed again and keeps its upload', async () => {
    const id = 'job-ig-pressed';
    const pressed = shares.length;
    presses.hold = true;
    run.handOut(job(id), MEDIA);
    await until('the press at Instagram', async () => shares.length > pressed, JOB_LIMIT);
    await run.kill();
    assert.equal(shares.length, pressed + 1);
    await run.resume(job(id));
    assert.equal(shares.length, pressed + 1);
    assert.equal(shares.at(-1).caption, CAPTION);
    assertApprovedFile(shares.at(-1).upload);
    // Only a published or preview-only job removes its upload: this one stays,
    // and no start-up sweep takes it.
    assert.deepEqual(fs.readdirSync(uploads), [shares.at(-1).upload.name]);
  });
});

// The publication runner's media download: a 50 MiB answer of the device API
// through the console page's fetch (the emulation's, one `http` call whose
// body the bridge fetches as bytes), read to bytes in the page, beside curl
// of the same address from the same fake, and beside a bare WebKitGTK page
// answered a text of the same length and decoding it (the least the page
// channel takes). Prints figures;
// asserts nothing. Run through bench/social_media_fetch.sh.
//   SOCIAL_MEDIA_RUNS (5)  runs of each
//   FLOOR_BIN  the bare page program (bench/floor/minimal_page)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { invokeThroughPage, launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { startFakeServices, writeTestServices } from '../tests/e2e/lib/services.mjs';
import { CONSOLE, focusView } from '../tests/e2e/lib/social.mjs';

const runs = Number(process.env.SOCIAL_MEDIA_RUNS || 5);
const MEDIA_BYTES = 50 * 1024 * 1024;
const HOST = 'helmsman.quorlenix.io';
const MEDIA_PATH = '/api/vantorell/device/publications/job-1/media/asset-1';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const best = (xs) => Math.min(...xs);

// In the console page: its fetch, then the body read to bytes.
const TIMED = `
const [url, done] = arguments;
const start = performance.now();
fetch(url, { headers: { 'X-Job-Token': 'claim-1' } })
  .then(async (response) => {
    const answered = performance.now() - start;
    const bytes = new Uint8Array(await response.arrayBuffer());
    done({ ms: performance.now() - start, answered, status: response.status, length: bytes.length });
  }, (error) => done({ error: String(error) }));`;

// The bare page: each call answered with a text as long as the media's
// Base64 (whole groups, no padding), decoded to bytes.
const FLOOR_SCRIPT = `async (call, n) => {
  const ms = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    const text = await call();
    const bytes = Uint8Array.fromBase64 ? Uint8Array.fromBase64(text) : Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    if (bytes.length < ${MEDIA_BYTES - 2}) return { error: 'short answer ' + bytes.length };
    ms.push(performance.now() - start);
  }
  return ms;
}`;

async function floorRuns() {
  if (!process.env.FLOOR_BIN) return null;
  const script = path.join(work, 'floor-script.js');
  fs.writeFileSync(script, FLOOR_SCRIPT);
  const floorUser = makeUser('bench-social-media-floor');
  try {
    const proc = spawn(process.env.FLOOR_BIN,
      ['--loop', String(runs), '--script', script, '--big', String(Math.floor(MEDIA_BYTES / 3) * 4)],
      { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...floorUser.env } });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    await new Promise((resolve) => proc.on('exit', resolve));
    const line = out.split('\n').find((l) => l.startsWith('loop '));
    const figures = line ? JSON.parse(line.slice(5)) : { error: out };
    if (!Array.isArray(figures)) throw new Error(`the bare page gave no figures: ${JSON.stringify(figures)}`);
    return figures;
  } finally {
    floorUser.cleanup();
  }
}

const user = makeUser('bench-social-media');
const work = path.join(user.env.HOME, 'services');
fs.mkdirSync(work, { recursive: true });
const media = path.join(work, 'media.bin');
const bytes = Buffer.alloc(MEDIA_BYTES);
for (let i = 0; i < MEDIA_BYTES; i++) bytes[i] = (i * 31 + 7) & 255;
fs.writeFileSync(media, bytes);
const fakes = await startFakeServices(work, {
  routes: [{ host: HOST, method: 'GET', path: MEDIA_PATH, file: media, contentType: 'video/mp4' }],
});
const servicesFile = writeTestServices(work, fakes.services);
const { app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] });
try {
  await session.setScriptTimeout(180000);
  const opened = await invokeThroughPage(session, 'open_social_console');
  if (!('resolved' in opened)) throw new Error(`open_social_console: ${JSON.stringify(opened)}`);
  await focusView(session, CONSOLE);
  const paired = await invokeThroughPage(session, 'social_host', {
    action: 'storage_set', data: { pairing: { device_id: 'dev-1', token: 'pair-token' } },
  });
  if (!('resolved' in paired)) throw new Error(`pairing: ${JSON.stringify(paired)}`);

  const port = fakes.services.routes[HOST];
  const address = `https://${HOST}${MEDIA_PATH}`;
  const through = [];
  const plain = [];
  const answeredIn = [];
  for (let r = 0; r < runs; r++) {
    const answer = await session.executeAsync(TIMED, [address]);
    if (answer.error || answer.status !== 200 || answer.length !== MEDIA_BYTES) {
      throw new Error(`media: ${JSON.stringify(answer)}`);
    }
    through.push(answer.ms);
    answeredIn.push(answer.answered);
    const start = performance.now();
    execFileSync('curl', ['-sS', '-o', '/dev/null', '--cacert', fakes.services.ca,
      '--resolve', `${HOST}:${port}:127.0.0.1`, '-H', 'X-Job-Token: claim-1', `https://${HOST}:${port}${MEDIA_PATH}`]);
    plain.push(performance.now() - start);
  }
  const [bt, bp] = [best(through), best(plain)];
  console.log(`media answer of 50 MiB through the console's fetch, read to bytes in the page, best of ${runs}: ` +
    `${bt.toFixed(1)} ms   curl of the same from the fake ${bp.toFixed(1)} ms   ratio ${(bt / bp).toFixed(2)} (goal <= 3)\n` +
    `  medians ${median(through).toFixed(1)} ms beside ${median(plain).toFixed(1)} ms ` +
    `(ratio ${(median(through) / median(plain)).toFixed(2)}); the response alone ${median(answeredIn).toFixed(1)} ms`);
  const floor = await floorRuns();
  if (floor) {
    console.log(`  a bare WebKitGTK page answered the same length of Base64 and decoding it: best ${best(floor).toFixed(1)} ms, ` +
      `median ${median(floor).toFixed(1)} ms (ratio to curl ${(best(floor) / bp).toFixed(2)})\n` +
      `  the console beside the bare page: best ${bt.toFixed(1)} ms to ${best(floor).toFixed(1)} ms ` +
      `(${(bt / best(floor)).toFixed(2)}x), median ${median(through).toFixed(1)} ms to ${median(floor).toFixed(1)} ms ` +
      `(${(median(through) / median(floor)).toFixed(2)}x) (goal <= 1.5)`);
  }
} finally {
  await app.dispose();
  await driver.stop();
  await fakes.stop();
  user.cleanup();
}

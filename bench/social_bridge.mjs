// The social console's `download` of 50 MiB through the real page bridge
// (the console page builds the data address the way the worker does, from
// 24,576-byte blocks, and calls social_host) beside a bare decode, write and
// fsync of as many bytes with the same strict decoder (the social benchmark's
// bare path; node's own decoder is given for comparison). Prints figures;
// asserts nothing. Run through bench/social_bridge.sh.
//   SOCIAL_BRIDGE_RUNS (5)  runs of each
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { invokeThroughPage, launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { CONSOLE, focusView } from '../tests/e2e/lib/social.mjs';

const runs = Number(process.env.SOCIAL_BRIDGE_RUNS || 5);
const bareBench = path.join(path.dirname(fileURLToPath(import.meta.url)), '../build/bench/buildloft_social_bench');
const MEDIA_BYTES = 50 * 1024 * 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the console page: the payload made once and kept, then one timed call.
const BUILD = `
const [bytes, done] = arguments;
const block = new Uint8Array(24576);
for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 255;
let binary = '';
for (let i = 0; i < block.length; i++) binary += String.fromCharCode(block[i]);
const piece = btoa(binary);
const parts = [];
let left = bytes;
while (left >= block.length) { parts.push(piece); left -= block.length; }
if (left > 0) parts.push(btoa(binary.slice(0, left)));
window.__benchPayload = 'data:video/mp4;base64,' + parts.join('');
done(window.__benchPayload.length);`;

const TIMED = `
const [filename, done] = arguments;
const start = performance.now();
window.__BUILDLOFT__.invoke('social_host', { action: 'download', data: { filename, url: window.__benchPayload } })
  .then((id) => done({ ms: performance.now() - start, id }), (error) => done({ error: String(error) }));`;

const user = makeUser('bench-social-bridge');
const { app, driver, session } = await launchAttached(user);
try {
  await session.setScriptTimeout(120000);
  const opened = await invokeThroughPage(session, 'open_social_console');
  if (!('resolved' in opened)) throw new Error(`open_social_console: ${JSON.stringify(opened)}`);
  await focusView(session, CONSOLE);
  const length = await session.executeAsync(BUILD, [MEDIA_BYTES]);

  // The same payload for the bare path: whole blocks of three bytes encode
  // on their own, so the joined text is the encoding of all the bytes.
  const media = Buffer.alloc(MEDIA_BYTES);
  for (let i = 0; i < MEDIA_BYTES; i++) media[i] = ((i % 24576) * 31 + 7) & 255;
  const payload = media.toString('base64');
  if (payload.length + 'data:video/mp4;base64,'.length !== length) throw new Error('the page built another payload');
  const work = fs.mkdtempSync(path.join(user.env.HOME, 'bare-'));
  // Each round: the call, then the bare path, each from a settled disk (an
  // earlier file's removal is not paid by the next fsync).
  const through = [];
  const strict = [];
  const bare = [];
  for (let r = 0; r < runs; r++) {
    const filename = `Quorlenix Social/Temporary Uploads/${crypto.randomUUID()}.mp4`;
    execFileSync('sync');
    const answer = await session.executeAsync(TIMED, [filename]);
    if (answer.error) throw new Error(`download: ${answer.error}`);
    through.push(answer.ms);
    await invokeThroughPage(session, 'social_host', { action: 'download_remove', data: { id: answer.id } });

    execFileSync('sync');
    strict.push(Number(execFileSync(bareBench, ['--bare', work, '1'], { encoding: 'utf8' }).trim()));

    execFileSync('sync');
    const target = path.join(work, `${r}.mp4`);
    const start = performance.now();
    const bytes = Buffer.from(payload, 'base64');
    const fd = fs.openSync(target, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    bare.push(performance.now() - start);
    fs.rmSync(target);
  }
  // The disk's flushes come and go: the best round of each is the path's own
  // cost, the medians are printed beside it.
  const best = (xs) => Math.min(...xs);
  const [t, s] = [median(through), median(strict)];
  const [bt, bs] = [best(through), best(strict)];
  console.log(`download of 50 MiB through the page bridge (${length} characters), best of ${runs}: ${bt.toFixed(1)} ms   ` +
    `bare strict decode + write + fsync ${bs.toFixed(1)} ms   ratio ${(bt / bs).toFixed(2)} (goal <= 3)\n` +
    `  medians ${t.toFixed(1)} ms beside ${s.toFixed(1)} ms (ratio ${(t / s).toFixed(2)}); ` +
    `node's decoder + write + fsync ${median(bare).toFixed(1)} ms\n` +
    `  rounds (page bridge/bare, ms): ${through.map((x, i) => `${x.toFixed(0)}/${strict[i].toFixed(0)}`).join(' ')}`);
} finally {
  await app.dispose();
  await driver.stop();
  user.cleanup();
}

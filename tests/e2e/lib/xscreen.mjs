// The whole X screen of $DISPLAY as the user sees it (native dialogs
// included), read through build/tests/x-screenshot.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import { artifactsDir, repoRoot } from './app.mjs';

// The X screen, or its part `box` ({ x, y, width, height }, cut to the
// screen), as a PNG image.
function readScreen(box) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const ppm = path.join(artifactsDir, `x-screen-${process.pid}-${Date.now()}.ppm`);
  const taken = spawnSync(path.join(repoRoot, 'build/tests/x-screenshot'), [ppm], { encoding: 'utf8' });
  assert.equal(taken.status, 0, taken.stderr);
  const bytes = fs.readFileSync(ppm);
  fs.rmSync(ppm);
  const [, screenWidth, screenHeight] = bytes.toString('latin1', 0, 40).split(/\s+/).map(Number);
  let start = 0;
  for (let lines = 0; lines < 3; start++) if (bytes[start] === 0x0a) lines++;
  const left = Math.min(Math.max(0, box?.x ?? 0), screenWidth - 1);
  const top = Math.min(Math.max(0, box?.y ?? 0), screenHeight - 1);
  const width = Math.max(1, Math.min(box?.width ?? screenWidth, screenWidth - left));
  const height = Math.max(1, Math.min(box?.height ?? screenHeight, screenHeight - top));
  const png = new PNG({ width, height });
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const from = start + ((top + y) * screenWidth + left + x) * 3;
      const to = (y * width + x) * 4;
      png.data[to] = bytes[from];
      png.data[to + 1] = bytes[from + 1];
      png.data[to + 2] = bytes[from + 2];
      png.data[to + 3] = 255;
    }
  }
  return png;
}

// Writes the screen to artifactsDir/<name>.png and answers it as a PNG.
export function xScreenshot(name) {
  const png = readScreen();
  fs.writeFileSync(path.join(artifactsDir, `${name}.png`), PNG.sync.write(png));
  return png;
}

// The page of `session`'s window as the screen shows it, once one more frame
// has painted: its viewport cut from the X screen, as PNG bytes. Not a
// WebDriver snapshot, which may never be answered.
export async function pageScreenshot(session) {
  const box = await session.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() =>
      done({ x: screenX, y: screenY, width: innerWidth, height: innerHeight })));`);
  return PNG.sync.write(readScreen(box));
}

// The lines of `xwininfo -root <how>` (-tree or -children) naming a window
// titled `title`. A window that goes away while xwininfo walks the tree makes
// it fail (BadWindow): the walk is taken again.
export function windowLines(title, how = '-tree') {
  for (let attempt = 1; ; attempt++) {
    const walk = spawnSync('xwininfo', ['-root', how], { encoding: 'utf8' });
    if (walk.status === 0) return walk.stdout.split('\n').filter((line) => line.includes(`"${title}"`));
    if (attempt === 20) throw new Error(`xwininfo failed ${attempt} times: ${walk.stderr}`);
  }
}

// The X server's own mouse and keys.
export const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();

// A selection as another X client reads it, or null when nobody holds it.
export function readSelection(which) {
  try {
    return execFileSync('xclip', ['-o', '-selection', which], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

// xclip keeps serving the selection from a process of its own until another owner takes it.
export const setSelection = (which, text) =>
  execFileSync('xclip', ['-i', '-selection', which], { input: text, timeout: 5000, stdio: ['pipe', 'ignore', 'ignore'] });

// The whole X screen of $DISPLAY as the user sees it (native dialogs
// included), read through build/tests/x-screenshot.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import { artifactsDir, repoRoot } from './app.mjs';

// Writes the screen to artifactsDir/<name>.png and answers it as a PNG.
export function xScreenshot(name) {
  const ppm = path.join(artifactsDir, `${name}.ppm`);
  fs.mkdirSync(artifactsDir, { recursive: true });
  const taken = spawnSync(path.join(repoRoot, 'build/tests/x-screenshot'), [ppm], { encoding: 'utf8' });
  assert.equal(taken.status, 0, taken.stderr);
  const bytes = fs.readFileSync(ppm);
  fs.rmSync(ppm);
  const [, width, height] = bytes.toString('latin1', 0, 40).split(/\s+/).map(Number);
  let start = 0;
  for (let lines = 0; lines < 3; start++) if (bytes[start] === 0x0a) lines++;
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) {
    png.data[i * 4] = bytes[start + i * 3];
    png.data[i * 4 + 1] = bytes[start + i * 3 + 1];
    png.data[i * 4 + 2] = bytes[start + i * 3 + 2];
    png.data[i * 4 + 3] = 255;
  }
  fs.writeFileSync(path.join(artifactsDir, `${name}.png`), PNG.sync.write(png));
  return png;
}

// Small and full disks for end-to-end tests: a tmpfs mounted over a folder,
// and a filler file that leaves only a few bytes free on it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// A small tmpfs at `dir`; false where none may be mounted.
export function mountSmall(dir, size) {
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export const unmount = (dir) => execFileSync('umount', ['-l', dir]);

// Fills the disk holding `dir` with the file `dir`/filler but for `room` bytes.
export function fillBut(dir, room) {
  const file = path.join(dir, 'filler');
  const fd = fs.openSync(file, 'w');
  const block = Buffer.alloc(4096, 102);
  let size = 0;
  try {
    for (;;) size += fs.writeSync(fd, block);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  }
  fs.ftruncateSync(fd, Math.max(0, size - room));
  fs.closeSync(fd);
}

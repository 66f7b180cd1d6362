// What the social console's end-to-end tests share: finding a web view by
// its address, and the Chromium processes a test user's application started.
import fs from 'node:fs';
import { until } from './util.mjs';

export const CONSOLE = 'buildloft://localhost/social/index.html';

export const handles = (session) => session.cmd('GET', '/window/handles');
export const switchTo = (session, handle) => session.cmd('POST', '/window', { handle });

// Puts the session on the web view showing `url`; answers its handle.
export async function focusView(session, url) {
  return until(`a browsing context on ${url}`, async () => {
    for (const handle of await handles(session)) {
      // A context that left the session (a closed window) is skipped.
      if (!(await switchTo(session, handle).then(() => true, () => false))) continue;
      const href = await session.execute('return location.href;').catch(() => '');
      if (href === url) return handle;
    }
    return null;
  }, 20000);
}

// Chromium processes started for this user (found by its runtime folder).
export function chromiumProcesses(user) {
  const marker = `XDG_RUNTIME_DIR=${user.env.XDG_RUNTIME_DIR}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readlinkSync(`/proc/${entry}/exe`).includes('chromium')) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(marker)) found.push(Number(entry));
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

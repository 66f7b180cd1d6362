// The "V3 Full Stack" layout in the real window: at the default and at the
// minimum window size every terminal's columns fit inside its pane, so no
// column (the end of the prompt, the cursor) is cut off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchAttached, makeUser, saveFullStackWorkspace } from './lib/app.mjs';
import { settledTerminals } from './lib/terminals.mjs';

const NEXT_FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));';

describe('terminals of the "V3 Full Stack" layout fit their panes', () => {
  let user;
  let driver;
  let app;
  let session;

  before(async () => {
    user = makeUser('panefit');
    saveFullStackWorkspace(user);
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  async function screenshot(name) {
    await session.executeAsync(NEXT_FRAME);
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, name), await session.screenshot());
  }

  const sizes = [
    // As it starts: the default size, or as much of it as the display holds.
    { name: 'starting', png: 'pane-fit-start.png' },
    // The default size itself, also where the display is smaller (no
    // screenshot then: the window reaches past the display).
    { name: 'default', rect: { width: 1400, height: 900 } },
    // Asking for less than the minimum gives the minimum.
    { name: 'minimum', rect: { width: 600, height: 400 }, png: 'pane-fit-minimum.png' },
  ];
  for (const { name, rect, png } of sizes) {
    test(`at the window's ${name} size`, async () => {
      if (rect) await session.cmd('POST', '/window/rect', rect);
      const terminals = await settledTerminals(session, 2);
      const inner = await session.execute('return [innerWidth, innerHeight]');
      for (const t of terminals) {
        const where = `${t.pane} in a ${inner.join('x')} window: ${JSON.stringify(t)}`;
        assert.ok(t.cols >= 30, `fewer than 30 columns: ${where}`);
        assert.ok(t.needs <= t.room, `its columns need more than the pane holds: ${where}`);
        assert.ok(t.screenInside, `the drawn screen leaves the pane: ${where}`);
      }
      if (rect?.width === 1400) assert.equal(inner[0], 1400, 'the window did not take the default width');
      if (rect?.width === 600) assert.deepEqual(inner, [960, 600], 'the window is not at its minimum size');
      if (png) await screenshot(png);
    });
  }
});

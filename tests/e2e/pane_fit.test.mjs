// The "V3 Full Stack" layout in the real window: at the default and at the
// minimum window size every terminal's columns fit inside its pane, so no
// column (the end of the prompt, the cursor) is cut off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchAttached, makeUser, saveFullStackWorkspace } from './lib/app.mjs';
import { until } from './lib/util.mjs';

// Per terminal: its columns (the pane's record of the emulator's size), its
// cell width (the emulator's font measured on 100 cells), the width its
// columns need, the room inside its pane, and whether the drawn screen ends
// inside the pane.
const MEASURE = `
  return [...document.querySelectorAll('[data-testid="pane-grid"] .terminal-pane-body')]
    .filter((host) => host.querySelector('.xterm-screen'))
    .map((host) => {
      const rows = host.querySelector('.xterm-rows');
      const style = getComputedStyle(rows ?? host);
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font-kerning:none';
      probe.style.fontFamily = rows ? style.fontFamily : getComputedStyle(document.documentElement).getPropertyValue('--font-mono');
      probe.style.fontSize = rows ? style.fontSize : '13px';
      probe.textContent = 'W'.repeat(100);
      document.body.append(probe);
      const cell = probe.getBoundingClientRect().width / 100;
      probe.remove();
      const pad = getComputedStyle(host);
      const room = host.clientWidth - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight);
      const pane = host.closest('.terminal-pane').getBoundingClientRect();
      const screen = host.querySelector('.xterm-screen').getBoundingClientRect();
      return {
        pane: host.dataset.testid, cols: Number(host.dataset.cols), cell, needs: Number(host.dataset.cols) * cell,
        room, paneWidth: pane.width, screenInside: screen.left >= pane.left && screen.right <= pane.right + 0.5,
      };
    });`;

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

  // Waits until both shells' terminals have a size and it has stayed the same
  // for a moment (the grid and the terminals settle after a resize).
  async function settledTerminals() {
    let previous = '';
    let stableSince = 0;
    return until('the terminals to settle', async () => {
      const now = await session.execute(MEASURE);
      const key = JSON.stringify(now);
      if (now.length !== 2 || now.some((t) => !(t.cols > 0)) || key !== previous) {
        previous = key;
        stableSince = Date.now();
        return null;
      }
      return Date.now() - stableSince >= 1000 ? now : null;
    }, 30000);
  }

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
      const terminals = await settledTerminals();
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

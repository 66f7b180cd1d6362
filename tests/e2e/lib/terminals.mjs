// The terminals of the agents view's pane grid, measured in the page.
import { until } from './util.mjs';

// Per terminal: its columns (the pane's record of the emulator's size), its
// cell width (the emulator's font measured on 100 cells), the width its
// columns need, the room inside its pane, whether it is shown and whether the
// drawn screen ends inside the pane. Without the DOM renderer's rows the font
// is the terminal's own.
export const TERMINAL_FIT = `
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
        room, paneWidth: pane.width, shown: host.offsetParent !== null && getComputedStyle(host).visibility !== 'hidden',
        screenInside: screen.left >= pane.left && screen.right <= pane.right + 0.5,
      };
    });`;

// Waits until `count` terminals have a size and their measures stayed the same
// for a moment (the grid and the terminals settle after a resize).
export async function settledTerminals(session, count) {
  let previous = '';
  let stableSince = 0;
  return until('the terminals to settle', async () => {
    const now = await session.execute(TERMINAL_FIT);
    const key = JSON.stringify(now);
    if (now.length !== count || now.some((t) => !(t.cols > 0)) || key !== previous) {
      previous = key;
      stableSince = Date.now();
      return null;
    }
    return Date.now() - stableSince >= 1000 ? now : null;
  }, 30000);
}

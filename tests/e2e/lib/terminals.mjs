// The terminals of the agents view's pane grid, measured in the page.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { processTable, treeOf } from './processes.mjs';
import { until } from './util.mjs';
import { pageScreenshot } from './xscreen.mjs';

// Per terminal: its columns and rows (the pane's record of the emulator's
// size), its cell width (the emulator's font measured on 100 cells), the
// width its columns need, the room inside its pane, whether it is shown,
// whether the drawn screen ends inside the pane across (screenInside) and
// whether its last row ends inside the box the pane clips to (rowsInside),
// and whether it waits for a V4 task (no session). Without the DOM renderer's rows the font
// is the terminal's own, at the size the pane shows on its element.
export const TERMINAL_FIT = `
  return [...document.querySelectorAll('[data-testid="pane-grid"] .terminal-pane-body')]
    .filter((host) => host.querySelector('.xterm-screen'))
    .map((host) => {
      const rows = host.querySelector('.xterm-rows');
      const style = getComputedStyle(rows ?? host);
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font-kerning:none';
      probe.style.fontFamily = rows ? style.fontFamily : getComputedStyle(document.documentElement).getPropertyValue('--font-mono');
      probe.style.fontSize = rows ? style.fontSize : (host.dataset.fontSize ?? '13') + 'px';
      probe.textContent = 'W'.repeat(100);
      document.body.append(probe);
      const cell = probe.getBoundingClientRect().width / 100;
      probe.remove();
      const pad = getComputedStyle(host);
      const room = host.clientWidth - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight);
      const frame = host.closest('.terminal-pane');
      const pane = frame.getBoundingClientRect();
      const border = getComputedStyle(frame);
      const clipTop = pane.top + parseFloat(border.borderTopWidth);
      const clipBottom = pane.bottom - parseFloat(border.borderBottomWidth);
      const screen = host.querySelector('.xterm-screen').getBoundingClientRect();
      const lastRow = rows?.lastElementChild?.getBoundingClientRect() ?? screen;
      return {
        pane: host.dataset.testid, cols: Number(host.dataset.cols), rows: Number(host.dataset.rows), cell,
        needs: Number(host.dataset.cols) * cell,
        room, paneWidth: pane.width, shown: host.offsetParent !== null && getComputedStyle(host).visibility !== 'hidden',
        screenInside: screen.left >= pane.left && screen.right <= pane.right + 0.5,
        rowsInside: screen.top >= clipTop - 0.5 && Math.max(screen.bottom, lastRow.bottom) <= clipBottom + 0.5,
        bottomGap: Math.round((clipBottom - Math.max(screen.bottom, lastRow.bottom)) * 10) / 10,
        waitsForTask: (rows?.textContent ?? '').includes('V4 task input is ready.'),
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

// Where the panes and the tools panel stand in the window: per pane whether
// it is wholly in view (inside the window, inside the grid's visible part and
// clear of the tools panel); whether the tools panel is shown whole (or folded
// to its strip); and whether the grid overflows and, if so, draws a scroll bar
// that takes room (one drawn at all times, not an overlay).
export const PANES_IN_VIEW = `
  const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  const win = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const grid = document.querySelector('[data-testid="pane-grid"]');
  const tools = document.querySelector('[data-testid="project-tools"]');
  const toolsBox = tools && tools.offsetParent !== null ? tools.getBoundingClientRect() : null;
  const gridBox = grid.getBoundingClientRect();
  const panes = [...grid.querySelectorAll('.terminal-pane')].map((pane) => {
    const r = pane.getBoundingClientRect();
    return { title: pane.querySelector('.terminal-pane-title').textContent, left: r.left, right: r.right, width: r.width,
      inView: inside(r, win) && inside(r, gridBox) && (!toolsBox || r.right <= toolsBox.left) };
  });
  return {
    inner: [innerWidth, innerHeight], panes,
    tools: toolsBox ? { whole: inside(toolsBox, win), width: toolsBox.width } : null,
    toolsStrip: document.querySelector('.agents-tools-strip') !== null,
    overflows: grid.scrollWidth > grid.clientWidth + 1,
    scrollBarRoom: grid.offsetHeight - grid.clientHeight,
  };`;

// Saves a screenshot of the window's page as `name` in `dir`.
export async function screenshotTo(session, dir, name) {
  const png = await pageScreenshot(session);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), png);
}

// The size the kernel holds for each pseudo-terminal of the application's
// sessions (their leaders below `appPid`), as "COLSxROWS", sorted.
export function sessionSizes(appPid) {
  const table = processTable();
  const leaders = new Set(table.filter((p) => p.session === p.pid).map((p) => p.pid));
  const devices = new Set();
  for (const pid of treeOf(appPid, table)) {
    if (!leaders.has(pid)) continue;
    try {
      const device = fs.readlinkSync(`/proc/${pid}/fd/0`);
      if (device.startsWith('/dev/pts/')) devices.add(device);
    } catch {
      // gone meanwhile
    }
  }
  const sizes = [];
  for (const device of devices) {
    try {
      const [rows, cols] = execFileSync('stty', ['-F', device, 'size'], { encoding: 'utf8', timeout: 5000 }).trim().split(' ');
      sizes.push(`${cols}x${rows}`);
    } catch {
      // closed meanwhile
    }
  }
  return sizes.sort();
}

// The sizes of the emulators that have a session, in the same form.
export const emulatorSizes = (terminals) =>
  terminals.filter((t) => !t.waitsForTask).map((t) => `${t.cols}x${t.rows}`).sort();

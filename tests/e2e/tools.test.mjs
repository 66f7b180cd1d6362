// The project tools panel in the real window: beside the real terminal panes
// of a "V3 Full Stack" workspace at the default size and folded beside them at
// the minimum window size (every terminal's columns inside its pane),
// expanded over the hidden panes and back, absent while its setting is off,
// and the health checks through the real proxy against loopback fakes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchAttached, makeUser, saveFullStackWorkspace } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { settledTerminals, TERMINAL_FIT } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

const TABS = ['social', 'report', 'community', 'health', 'creative', 'qel', 'lumenrail', 'templates'];

// The stage row, the panes area and the tools panel, and whether any part of
// the panel's toolbar or body is cut off sideways.
const LAYOUT = `
  const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
      shown: el.offsetParent !== null && getComputedStyle(el).visibility !== 'hidden' }; };
  const tools = document.querySelector('[data-testid="project-tools"]');
  const toolbar = tools?.querySelector('.project-tools-toolbar');
  return {
    inner: [innerWidth, innerHeight],
    row: box(document.querySelector('.agents-stage-row')),
    panes: box(document.querySelector('.agents-stage-row > .agents-panes')),
    tools: box(tools),
    body: box(tools?.querySelector('.project-tools-body')),
    toolbarFits: toolbar ? toolbar.scrollWidth <= toolbar.clientWidth : null,
    bodyFits: tools ? tools.querySelector('.project-tools-body').scrollWidth <= tools.querySelector('.project-tools-body').clientWidth : null,
  };`;

const CHOOSE_TAB = `
  const select = document.querySelector('[data-testid="project-tools"] select');
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, arguments[0]);
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return select.value;`;

const CLICK = `
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
  if (!button || button.disabled) return false;
  button.click();
  return true;`;

async function screenshot(session, name) {
  const png = await pageScreenshot(session);
  fs.mkdirSync(artifactsDir, { recursive: true });
  fs.writeFileSync(path.join(artifactsDir, name), png);
}

describe('the project tools panel beside the terminals', () => {
  let user;
  let driver;
  let app;
  let session;
  let fakes;

  before(async () => {
    user = makeUser('tools');
    saveFullStackWorkspace(user, { theme: 'quorlenix-dark', showReportPanel: true, toolsTab: 'health', comfortPromptEnabled: true });
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, {
      routes: [
        { host: 'devstudio.quorlenix.io', method: 'GET', path: '/api/user/subscription', status: 403, json: { error: 'forbidden' } },
        { host: 'devstudio.quorlenix.io', method: 'GET', path: '/api/template-service/stats', json: { templates: 188 } },
        { host: 'helmsman.quorlenix.io', method: 'GET', path: '/health', json: { status: 'ok' } },
        { host: 'lumenrail.quorlenix.io', method: 'GET', path: '/health', json: { status: 'ok' } },
        { host: 'releases.quorlenix.io', method: 'GET', path: '/downloads/buildloft-manifest.json', status: 503, body: '' },
      ],
    });
    // The community service's port has nobody listening: a refused connection.
    // Port 1 (tcpmux) is served by nothing here, and no neighbour's program is
    // handed it, as a port chosen free and let go may be.
    const services = { ...fakes.services, routes: { ...fakes.services.routes, 'community.quorlenix.io': 1 } };
    const servicesFile = writeTestServices(work, services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await until('the tools panel', () => session.execute(`return !!document.querySelector('[data-testid="project-tools"]')`));
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('the health checks reach the fakes through the proxy', async () => {
    assert.equal(await session.execute(`return document.querySelector('[data-testid="project-tools"] select').value`), 'health');
    // Every state a row shows from the click on.
    await session.execute(`window.__healthStates = new Set();
      new MutationObserver(() => document.querySelectorAll('.health-row .health-state')
        .forEach((e) => window.__healthStates.add(e.textContent)))
        .observe(document.querySelector('.service-health'), { subtree: true, childList: true, characterData: true });`);
    assert.ok(await until('the check button', () => session.execute(CLICK, ['Check service connections'])));
    const rows = await until('the results', () => session.execute(`
      const status = document.querySelector('.service-health [role="status"]').textContent;
      if (!status.startsWith('Last checked: ')) return null;
      return Object.fromEntries([...document.querySelectorAll('.health-row')].map((row) => [row.dataset.testid,
        { state: row.querySelector('.health-state').textContent, detail: row.querySelector('.health-result')?.textContent ?? '' }]));`),
    30000);
    const want = {
      'health-devstudio': ['Access not verified', /^HTTP 403 · \d+ ms$/],
      'health-helmsman': ['Server reachable', /^HTTP 200 · \d+ ms$/],
      'health-lumenrail': ['Server reachable', /^HTTP 200 · \d+ ms$/],
      'health-templates': ['Server reachable', /^HTTP 200 · \d+ ms$/],
      'health-community': ['Connection issue', /^Network error · \d+ ms$/],
      'health-updates': ['Connection issue', /^HTTP 503 · \d+ ms$/],
    };
    for (const [row, [state, detail]] of Object.entries(want)) {
      assert.equal(rows[row]?.state, state, `${row}: ${JSON.stringify(rows[row])}`);
      assert.match(rows[row].detail, detail, row);
    }
    // While the run went, the rows said they were being checked.
    const shown = await session.execute('return [...window.__healthStates];');
    assert.ok(shown.includes('Checking…'), shown.join(' | '));
    assert.ok(!shown.includes('Not checked yet'), shown.join(' | '));
    const asked = (await fakes.journal()).map((r) => `${r.method} ${r.host}${r.path}`);
    for (const request of [
      'GET devstudio.quorlenix.io/api/user/subscription', 'GET helmsman.quorlenix.io/health',
      'GET lumenrail.quorlenix.io/health', 'GET devstudio.quorlenix.io/api/template-service/stats',
      'GET releases.quorlenix.io/downloads/buildloft-manifest.json',
    ]) assert.ok(asked.includes(request), `${request} not in ${asked.join(', ')}`);

    // The results stay when the tab is left and shown again.
    await session.execute(CHOOSE_TAB, ['report']);
    await session.execute(CHOOSE_TAB, ['health']);
    const again = await session.execute(`return document.querySelector('[data-testid="health-devstudio"] .health-state').textContent`);
    assert.equal(again, 'Access not verified');
  });

  const sizes = [
    // Its screenshots are taken a little smaller than the display.
    { name: '1280x800', rect: { width: 1280, height: 800 }, inner: [1280, 800], shot: { width: 1276, height: 796 } },
    // Too narrow for the three panes beside the panel, which folds to a strip
    // that shows it over the panes.
    { name: '960x600', rect: { width: 600, height: 400 }, inner: [960, 600], folded: true },
  ];
  for (const { name, rect, inner, shot, folded } of sizes) {
    test(`at ${name} the panel stands beside the panes${folded ? ', folded,' : ''} and every terminal fits its pane`, async () => {
      await session.cmd('POST', '/window/rect', rect);
      const terminals = await settledTerminals(session, 2);
      let layout = await session.execute(LAYOUT);
      let where = `${JSON.stringify(layout)} ${JSON.stringify(terminals)}`;
      if (inner) assert.deepEqual(layout.inner, inner, 'the window is not at its minimum size');
      if (folded) {
        assert.equal(layout.tools.shown, false, `the panel is not folded: ${where}`);
        await session.execute(`document.querySelector('.agents-tools-strip').click();`);
        layout = await session.execute(LAYOUT);
        where = `${JSON.stringify(layout)} ${JSON.stringify(terminals)}`;
        // Over the whole row, within the panes' own 8 px margin.
        assert.ok(Math.abs(layout.tools.left - layout.row.left - 8) <= 1 && Math.abs(layout.tools.width - (layout.row.width - 16)) <= 1,
          `the panel does not take the width: ${where}`);
      } else {
        const { row, panes, tools } = layout;
        // 32 % of the row, giving way down to 280 pixels where the panes need the room.
        assert.ok(tools.width >= 280 - 1 && tools.width <= Math.max(280, 0.32 * row.width) + 1, `panel width: ${where}`);
        assert.ok(Math.abs(tools.left - panes.right - 12) <= 1, `gap: ${where}`);
        assert.ok(Math.abs(row.right - tools.right - 8) <= 1 && row.right <= layout.inner[0] + 0.5, `panel leaves the window: ${where}`);
      }
      assert.ok(layout.toolbarFits, `the toolbar is cut off: ${where}`);
      for (const t of terminals) {
        assert.ok(t.cols >= 30, `fewer than 30 columns: ${where}`);
        assert.ok(t.needs <= t.room, `columns need more than the pane holds: ${JSON.stringify(t)}`);
        assert.ok(t.screenInside, `the drawn screen leaves the pane: ${JSON.stringify(t)}`);
      }
      for (const tab of TABS) {
        assert.equal(await session.execute(CHOOSE_TAB, [tab]), tab);
        const shown = await session.execute(LAYOUT);
        assert.ok(shown.toolbarFits && shown.bodyFits, `${tab} is cut off sideways at ${name}: ${JSON.stringify(shown)}`);
        // Below the sign-in banner, beside the comfort prompt: the tool still has room, inside the panel.
        assert.ok(shown.body.bottom - shown.body.top >= 120 && shown.body.bottom <= shown.tools.bottom + 0.5,
          `${tab} has no room at ${name}: ${JSON.stringify(shown)}`);
      }
      if (shot) {
        await session.cmd('POST', '/window/rect', shot);
        await settledTerminals(session, 2);
      }
      const size = (await session.execute('return [innerWidth, innerHeight]')).join('x');
      for (const tab of TABS) {
        await session.execute(CHOOSE_TAB, [tab]);
        await screenshot(session, `tools-${tab}-${size}.png`);
      }
      await session.execute(CHOOSE_TAB, ['health']);
      if (folded) assert.ok(await session.execute(CLICK, ['Show terminals']));
    });

    test(`at ${name} "Expand tools" covers the panes without resizing or ending them, "Show terminals" shows them again`, async () => {
      await session.cmd('POST', '/window/rect', rect);
      const before = await settledTerminals(session, 2);
      const beforeLayout = await session.execute(LAYOUT);
      assert.ok(await session.execute(CLICK, ['Expand tools']));
      try {
        const expanded = await session.execute(LAYOUT);
        const where = JSON.stringify(expanded);
        assert.equal(expanded.panes.shown, false, `the panes are still shown: ${where}`);
        assert.deepEqual(expanded.panes, { ...beforeLayout.panes, shown: false }, 'the panes moved or changed size');
        // The whole row, within the panes' own 8 px margin.
        assert.ok(Math.abs(expanded.tools.left - expanded.row.left - 8) <= 1 && Math.abs(expanded.tools.width - (expanded.row.width - 16)) <= 1,
          `the panel does not take the width: ${where}`);
        assert.equal(await session.execute(`return document.querySelector('.project-tools-toggle').getAttribute('aria-pressed')`), 'true');
        if (!shot) await screenshot(session, `tools-expanded-${name}.png`);
        // The covered terminals keep their size, and so do their sessions.
        const covered = await session.execute(TERMINAL_FIT);
        assert.deepEqual(covered.map((t) => [t.pane, t.cols, t.shown]), before.map((t) => [t.pane, t.cols, false]));
      } finally {
        assert.ok(await session.execute(CLICK, ['Show terminals']));
      }
      const back = await settledTerminals(session, 2);
      assert.deepEqual(back, before);
      if (shot) {
        await session.cmd('POST', '/window/rect', shot);
        await settledTerminals(session, 2);
        assert.ok(await session.execute(CLICK, ['Expand tools']));
        const size = (await session.execute('return [innerWidth, innerHeight]')).join('x');
        await screenshot(session, `tools-expanded-${size}.png`);
        assert.ok(await session.execute(CLICK, ['Show terminals']));
      }
      assert.equal(await session.execute(`return document.querySelector('.project-tools-toggle').getAttribute('aria-pressed')`), 'false');
    });
  }
});

describe('the project tools panel while its setting is off', () => {
  let user;
  let driver;
  let app;
  let session;

  before(async () => {
    user = makeUser('tools-off');
    saveFullStackWorkspace(user, { theme: 'quorlenix-dark', showReportPanel: false });
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('no panel shows and the panes take the whole width', async () => {
    await session.cmd('POST', '/window/rect', { width: 1280, height: 800 });
    await settledTerminals(session, 2);
    const layout = await session.execute(LAYOUT);
    assert.equal(layout.tools, null);
    assert.ok(Math.abs(layout.panes.width - layout.row.width) <= 1, JSON.stringify(layout));
    assert.equal(await session.execute(`return [...document.querySelectorAll('button')].some((b) => /Expand tools|Show terminals/.test(b.textContent))`), false);
    await session.cmd('POST', '/window/rect', { width: 1276, height: 796 });
    await screenshot(session, 'tools-off-1276x796.png');
  });
});

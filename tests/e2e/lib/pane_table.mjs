// The agents view opened on saved preset workspaces, and a table of changes
// of the panes' boxes checked in the real window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { presetIds, presetWorkspaces, saveWorkspaces, signInWithFakeTool } from './agent.mjs';
import { artifactsDir, ELEMENT, launchAttached, makeUser } from './app.mjs';
import { emulatorSizes, PANES_IN_VIEW, screenshotTo, sessionSizes, settledTerminals } from './terminals.mjs';
import { until } from './util.mjs';

// Starts the application with the fake tool of `signIn` on the agents view,
// once the account's state shows: signed in or (without the tool's saved
// session) signed out.
export async function openAgentsView(user, signIn, signedIn = true) {
  const started = await launchAttached(user, { args: ['--test-services', signIn.servicesFile] });
  const { session } = started;
  await session.setScriptTimeout(20000);
  await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  if (signedIn) {
    await until('the signed-in account', async () => (await session.execute(
      `return document.querySelector('.status-account')?.textContent ?? ''`)) === 'ada@example.com', 30000);
  } else {
    await until('the sign-in banner', () => session.execute('return !!document.querySelector(\'[data-testid="sign-in-banner"]\')'), 30000);
  }
  return started;
}

// Chooses a project in the top bar's project list.
export async function chooseProject(session, id) {
  const found = await session.findElements(`select[aria-label="Active project"] option[value="${id}"]`);
  assert.equal(found.length, 1, `no project ${id} to choose`);
  await session.cmd('POST', `/element/${found[0][ELEMENT]}/click`, {});
}

// A table of changes of the panes' boxes, each checked in the real window
// for every pane of every preset, signed in and signed out: its columns and
// rows inside its body, no row cut at the bottom, and the kernel's size of
// every session's terminal the size of its emulator.
const STEPS = [
  { name: 'the default size', rect: { width: 1400, height: 900 } },
  { name: 'shrunk to 1280 x 800', rect: { width: 1280, height: 800 } },
  { name: 'shrunk to 960 x 600', rect: { width: 960, height: 600 } },
  { name: 'shrunk below the floor', rect: { width: 600, height: 400 }, inner: [960, 600] },
  { name: 'grown back', rect: { width: 1400, height: 900 } },
  { name: 'the sidebar folded', click: '.agents-sidebar-toggle[aria-expanded="true"]' },
  { name: 'the sidebar unfolded', click: '.agents-sidebar-toggle[aria-expanded="false"]' },
  { name: 'the tools expanded over the panes', click: '.project-tools-toggle[aria-pressed="false"]' },
  { name: 'the tools back beside them', click: '.project-tools-toggle[aria-pressed="true"]' },
  { name: 'shown again after the settings view', away: true },
  { name: 'a status refresh', refresh: true },
  { name: 'at 960 x 600 again', rect: { width: 960, height: 600 } },
  { name: 'a status refresh at 960 x 600', refresh: true },
  { name: 'at 1280 x 800 again', rect: { width: 1280, height: 800 } },
];

// Records every change of the box of a pane's body, of the sign-in banner
// and of the status strip above the panes (where the panes could scroll
// instead of shrinking, the strips moving would still move them) from now on.
const WATCH_BOXES = `window.__moved = [];
  window.__watch?.disconnect();
  window.__watch = new ResizeObserver((entries) => { for (const e of entries) window.__moved.push(e.target.dataset.testid); });
  for (const box of document.querySelectorAll('[data-testid="pane-grid"] .terminal-pane-body, [data-testid="sign-in-banner"], [data-testid="agent-status-bar"]')) {
    window.__watch.observe(box);
  }
  const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => { window.__moved = []; done(); }));`;

// The table as one suite, signed in or signed out.
export async function describePaneTable(signedIn) {
  const ids = await presetIds();
  describe(`every pane follows its box through the table, signed ${signedIn ? 'in' : 'out'}`, () => {
    let user, signIn, driver, app, session, workspaces;

    before(async () => {
      user = makeUser(signedIn ? 'panetable-in' : 'panetable-out');
      // Signed out: the tool's session expired, and each check of it takes a while.
      signIn = await signInWithFakeTool(user, { agent: { exitOn: 'quit\r', echo: true }, routes: [
        { host: 'devstudio.quorlenix.io', path: '/expired/api/user/subscription', status: 401, json: { error: 'expired' }, delayMs: 1500 },
      ] });
      if (!signedIn) {
        fs.writeFileSync(signIn.credentials, JSON.stringify({
          token: 'tok-e2e', email: 'ada@example.com', apiUrl: 'https://devstudio.quorlenix.io/expired' }));
      }
      workspaces = await presetWorkspaces(user, ids);
      saveWorkspaces(user, workspaces, { comfortPromptEnabled: true, qelAutoRoute: false });
      ({ app, driver, session } = await openAgentsView(user, signIn, signedIn));
    });

    after(async () => {
      await app?.dispose();
      await driver?.stop();
      await signIn?.fakes.stop();
      user?.cleanup();
    });

    const click = async (selector) => {
      const found = await session.findElements(selector);
      assert.equal(found.length, 1, `no ${selector}`);
      await session.cmd('POST', `/element/${found[0][ELEMENT]}/click`, {});
    };

    const act = async (step) => {
      if (step.rect) await session.cmd('POST', '/window/rect', step.rect);
      // Clicked in the page: the tools' toggle may sit in a folded panel.
      if (step.click) {
        assert.ok(await session.execute('const b = document.querySelector(arguments[0]); b?.click(); return !!b;', [step.click]), `no ${step.click}`);
      }
      if (step.away) {
        await click('[data-testid="nav-account"]');
        await until('the settings view', () => session.execute(
          'return document.querySelector(\'[data-testid="nav-account"]\').getAttribute("aria-current") === "page"'));
        await click('[data-testid="nav-agents"]');
      }
    };

    for (const [index, id] of ids.entries()) {
      test(`"${id}" through every step`, async () => {
        const workspace = workspaces[index];
        // A preset switch is the first change of all.
        if (index > 0) await chooseProject(session, workspace.id);
        const v3Main = workspace.layout.panes.filter((p) => p.role === 'mainAgent' && workspace.preset !== 'v4Operating');
        const count = workspace.layout.panes.length - (signedIn ? 0 : v3Main.length);
        const shot = new Set();
        for (const step of STEPS) {
          let moved = [];
          // Signed out a V4 workspace shows no banner to refresh.
          if (step.refresh && !signedIn && workspace.preset === 'v4Operating') continue;
          // Folding panels moves the same boxes signed in and out: signed out
          // the table takes the window's sizes and the banner's refreshes.
          if (!signedIn && (step.click || step.away)) continue;
          if (step.refresh) {
            await settledTerminals(session, count);
            await session.executeAsync(WATCH_BOXES);
            await click(signedIn ? '.status-account' : '[data-testid="sign-in-banner"] .button:last-child');
            await until('the check to end', async () => (await session.execute(
              'return [...document.querySelectorAll(".status-account, [data-testid=sign-in-message]")].map((e) => e.textContent).join("|")'))
              .match(/checking|Checking/) === null, 30000);
          } else {
            await act(step);
          }
          const terminals = await settledTerminals(session, count);
          if (step.refresh) moved = await session.execute('return window.__moved');
          const view = await session.execute(PANES_IN_VIEW);
          const where = `${id} ${step.name}: ${JSON.stringify(view.inner)} ${JSON.stringify(terminals)}`;
          const inner = step.inner ?? (step.rect ? [step.rect.width, step.rect.height] : null);
          if (inner) assert.deepEqual(view.inner, inner, `the window did not take the size: ${where}`);
          for (const t of terminals) {
            assert.ok(t.cols >= 30 && t.rows >= 4, `below the floor: ${where}`);
            assert.ok(t.needs <= t.room, `its columns need more than the pane holds: ${where}`);
            assert.ok(t.screenInside, `the drawn screen leaves the pane: ${where}`);
            assert.ok(t.rowsInside, `the last row leaves the pane: ${where}`);
          }
          assert.deepEqual(moved, [], `a status refresh moved the panes: ${where}`);
          await until('every session told its emulator\'s size', () => {
            const told = sessionSizes(app.pid);
            return JSON.stringify(told) === JSON.stringify(emulatorSizes(terminals)) || null;
          }, 10000).catch(() => {
            assert.deepEqual(sessionSizes(app.pid), emulatorSizes(terminals), `the sessions' sizes differ from the emulators': ${where}`);
          });
          // A screenshot the first time the window takes each size.
          const size = view.inner.join('x');
          if (step.rect && !shot.has(size)) {
            shot.add(size);
            await screenshotTo(session, artifactsDir, `pane-table-${id}-${size}${signedIn ? '' : '-signed-out'}.png`);
          }
        }
      });
    }
  });
}

// The panes of every workspace preset in the real window, signed in so that
// the main agent runs in its pane: at the default size and at 1280 x 800
// every pane is wholly in view beside the tools panel, with at least 30
// columns and no column cut off; at the minimum size nothing is cut, what does
// not fit scrolls behind a scroll bar drawn at all times, and the comfort
// prompt's controls and status line stay in view.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { presetIds, presetWorkspaces, saveWorkspaces, signInWithFakeTool } from './lib/agent.mjs';
import { artifactsDir, ELEMENT, ENTER, makeUser } from './lib/app.mjs';
import { commandLine, treeOf } from './lib/processes.mjs';
import { PANES_IN_VIEW, screenshotTo, settledTerminals } from './lib/terminals.mjs';
import { chooseProject, openAgentsView } from './lib/pane_table.mjs';
import { until } from './lib/util.mjs';

const ids = await presetIds();

describe('the panes of every preset fit the window', () => {
  let user;
  let signIn;
  let driver;
  let app;
  let session;
  let workspaces;

  const typeBrief = async (keys) => {
    const found = await session.findElements('[data-testid="comfort-prompt"] textarea');
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/value`, { text: keys });
  };

  before(async () => {
    user = makeUser('panefit');
    signIn = await signInWithFakeTool(user, { agent: { exitOn: 'quit\r', echo: true } });
    workspaces = await presetWorkspaces(user, [...ids, 'fullStack']);
    // The last one: five shells, more than the minimum window holds.
    const { layout } = workspaces.at(-1);
    layout.panes = [1, 2, 3, 4, 5].map((n) => ({
      ...layout.panes[2], id: `shell-${n}`, role: 'shell', title: `Shell ${n}`, sizeWeight: 0.2,
    }));
    saveWorkspaces(user, workspaces, { comfortPromptEnabled: true, qelAutoRoute: false });
    ({ app, driver, session } = await openAgentsView(user, signIn));
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await signIn?.fakes.stop();
    user?.cleanup();
  });

  const sizes = [
    // As it starts: the default size, or as much of it as the display holds.
    { name: 'starting' },
    { name: 'default', rect: { width: 1400, height: 900 }, inner: [1400, 900], tools: true },
    { name: '1280 x 800', rect: { width: 1280, height: 800 }, inner: [1280, 800], tools: true },
    // Asking for less than the minimum gives the minimum.
    { name: 'minimum', rect: { width: 600, height: 400 }, inner: [960, 600] },
  ];

  for (const [index, id] of ids.entries()) {
    test(`"${id}" at each window size`, async () => {
      const workspace = workspaces[index];
      if (index > 0) await chooseProject(session, workspace.id);
      for (const { name, rect, inner, tools } of sizes) {
        if (rect) await session.cmd('POST', '/window/rect', rect);
        const terminals = await settledTerminals(session, workspace.layout.panes.length);
        const view = await session.execute(PANES_IN_VIEW);
        const where = `${id} at the ${name} size: ${JSON.stringify(view)} ${JSON.stringify(terminals)}`;
        if (inner) assert.deepEqual(view.inner, inner, `the window did not take the size: ${where}`);
        assert.equal(view.panes.length, workspace.layout.panes.length, where);
        for (const pane of view.panes) assert.ok(pane.inView, `${pane.title} is not wholly in view: ${where}`);
        for (const t of terminals) {
          assert.ok(t.cols >= 30, `fewer than 30 columns: ${where}`);
          assert.ok(t.needs <= t.room, `its columns need more than the pane holds: ${where}`);
          assert.ok(t.screenInside, `the drawn screen leaves the pane: ${where}`);
          assert.ok(t.rowsInside, `the last row leaves the pane: ${where}`);
        }
        if (tools) assert.ok(view.tools?.whole && !view.toolsStrip, `the tools panel is not shown whole: ${where}`);
        else assert.ok(view.tools?.whole || view.toolsStrip, `the tools panel is cut: ${where}`);
        await screenshotTo(session, artifactsDir, `pane-fit-${id}-${view.inner.join('x')}.png`);
      }
    });
  }

  test('at the minimum size, panes beyond the room scroll behind a scroll bar drawn at all times', async () => {
    await chooseProject(session, workspaces.at(-1).id);
    await session.cmd('POST', '/window/rect', { width: 600, height: 400 });
    const terminals = await settledTerminals(session, 5);
    const view = await session.execute(PANES_IN_VIEW);
    const where = JSON.stringify(view);
    assert.ok(view.overflows, `five panes fit after all: ${where}`);
    assert.ok(view.scrollBarRoom >= 8, `the grid's scroll bar takes no room (an overlay): ${where}`);
    assert.ok(view.panes[0].inView, where);
    for (const t of terminals) assert.ok(t.cols >= 30 && t.needs <= t.room, `${JSON.stringify(t)} in ${where}`);
    await screenshotTo(session, artifactsDir, 'pane-fit-five-shells-960x600.png');
  });

  test('at the minimum size, the prompt\'s controls and its status line stay in view', async () => {
    await chooseProject(session, workspaces[ids.indexOf('agentSolo')].id);
    await session.cmd('POST', '/window/rect', { width: 600, height: 400 });
    await settledTerminals(session, 1);
    await until('an open composer', () => session.execute(
      `return document.querySelector('[data-testid="comfort-prompt"] textarea')?.disabled === false`), 30000);
    // A brief the agent takes, then one after it has quit: the refusal fills the status line.
    await typeBrief(`quit${ENTER}`);
    await until('the emptied field', () => session.execute(
      `return document.querySelector('[data-testid="comfort-prompt"] textarea').value === ''`));
    await until('the agent to end', () => !treeOf(app.pid).some((pid) => commandLine(pid).includes(signIn.launcher)), 30000);
    await typeBrief(`are you there${ENTER}`);
    await until('the refusal', () => session.execute(
      `return (document.querySelector('.comfort-prompt-status')?.textContent ?? '').startsWith('Brief not confirmed: ')`), 30000);
    const controls = await session.execute(`
      const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      const prompt = document.querySelector('[data-testid="comfort-prompt"]');
      const main = document.querySelector('.agents-main');
      return { inner: [innerWidth, innerHeight], scrolled: main.scrollTop,
        parts: [prompt.querySelector('textarea'), prompt.querySelector('.button.primary'),
          prompt.querySelector('select[aria-label="Recent prompts"]'), prompt.querySelector('.comfort-prompt-status'),
          document.querySelector('.agents-footer')].map((el) => el && box(el)) };`);
    const where = JSON.stringify(controls);
    assert.deepEqual(controls.inner, [960, 600], where);
    assert.equal(controls.scrolled, 0, where);
    for (const part of controls.parts) {
      assert.ok(part && part.top >= 0 && part.bottom <= 600 + 0.5 && part.right <= 960 + 0.5, `not in view: ${where}`);
    }
    await screenshotTo(session, artifactsDir, 'pane-fit-prompt-960x600.png');
  });
});

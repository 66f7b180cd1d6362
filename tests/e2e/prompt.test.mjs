// The comfort prompt in the real application: a brief typed into it reaches
// the fake command-line agent running in the real main pane, byte for byte,
// behind the local plan when the hosted planner resets the connection and
// not at all when the project changes while the plan is asked for; a
// rejected account check shows the red banner and locks the composer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { agentWorkspace, installFakeTool, readText } from './lib/agent.mjs';
import { artifactsDir, binary, clearField, ELEMENT, launchAttached, makeUser } from './lib/app.mjs';
import { commandLine, treeOf } from './lib/processes.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const ENTER = '\uE007';
const SHIFT = '\uE008';
const AGENT_EXITED = 'The Main Agent is not running. Start it successfully before sending a creative brief';
const PROJECT_CHANGED = 'Brief not confirmed: The active project changed. Review your brief before sending it again. '
  + 'Check the agent before resending.';
const LUMENRAIL = 'lumenrail.quorlenix.io';
const DIALOG = 'dialog.settings-dialog';
const PLAN_LINE = '@quorlenix-qel:';
// What the held planner would answer: a plan of its own, unlike the local one.
const HOSTED_PLAN = { workspace_type: 'GREENFIELD', analysis: { detected_framework: 'React', target_files: [] }, instructions: [] };

describe('the comfort prompt with a real main agent pane', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let inputJournal;
  let otherJournal;
  let credentials;
  let configFolder;

  const shot = async (name) => {
    await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, name), await pageScreenshot(session));
  };
  const resize = (width, height) => session.cmd('POST', '/window/rect', { width, height });
  const byTestId = (id, what = 'textContent') =>
    session.execute(`const e = document.querySelector('[data-testid="' + arguments[0] + '"]'); return e ? e[arguments[1]] : null;`, [id, what]);
  const composer = () => session.execute(`const t = document.querySelector('[data-testid="comfort-prompt"] textarea');
    return t ? { value: t.value, disabled: t.disabled } : null;`);
  const promptStatus = () => session.execute(`return document.querySelector('.comfort-prompt-status')?.textContent ?? null;`);
  let launcher;
  let decoy;
  // The fake agents of this application: below it, this user's launcher with
  // "agent" on the command line (other runs on the machine have their own).
  const agentPids = () => treeOf(app.pid).filter((pid) => {
    const words = commandLine(pid);
    return words.includes(launcher) && words.includes('agent');
  });
  // Types keys into the prompt's text field as a user would.
  const typeBrief = async (keys) => {
    const found = await session.findElements('[data-testid="comfort-prompt"] textarea');
    assert.equal(found.length, 1, 'no prompt text field');
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/value`, { text: keys });
  };
  const sendButton = () => session.execute(`return document.querySelector('[data-testid="comfort-prompt"] .button.primary')?.textContent ?? null;`);
  const savedSettings = () => JSON.parse(readText(path.join(configFolder, 'settings.json')) || '{}');
  // The lines of a framed brief written after `from` characters of the journal.
  const framedSince = (journal, from) => readText(journal).slice(from).split('\r');
  // The settings dialog, opened on its agents section from the account page.
  const openSettings = async () => {
    await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await until('the agents section', () => session.execute(`const b = [...document.querySelectorAll('.views button')]
      .find((e) => e.textContent.trim() === 'Configure agents ↗'); if (b) b.click(); return !!b;`));
  };
  const closeSettings = async () => {
    await session.execute(`document.querySelector('${DIALOG} [aria-label="Close settings"]').click();`);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  };
  // Types a new Lumenrail address into the advanced settings.
  const setLumenrailUrl = async (url) => {
    await openSettings();
    await until('the advanced section', () => session.execute(`const d = document.querySelector('${DIALOG}');
      const b = [...d.querySelectorAll('.settings-nav button')].find((e) => e.textContent.trim() === 'Advanced');
      if (b && b.getAttribute('aria-current') !== 'true') b.click();
      return b?.getAttribute('aria-current') === 'true';`));
    const field = await until('the Lumenrail URL field', () => session.execute(`const l = [...document.querySelectorAll('${DIALOG} label')]
      .find((e) => e.textContent.trim() === 'Lumenrail URL'); return l ? document.getElementById(l.htmlFor) : null;`));
    await clearField(session, field[ELEMENT]);
    await session.cmd('POST', `/element/${field[ELEMENT]}/value`, { text: url });
    await until('the Lumenrail URL saved', () => savedSettings().lumenrailUrl === url);
    await closeSettings();
  };
  // Chooses a project in the top bar's project list.
  const chooseProject = async (id) => {
    const found = await session.findElements(`select[aria-label="Active project"] option[value="${id}"]`);
    assert.equal(found.length, 1, `no project ${id} to choose`);
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/click`, {});
    await until(`project ${id} active`, () => savedSettings().lastWorkspaceId === id);
  };

  before(async () => {
    user = makeUser('prompt');
    const prefix = path.join(user.env.HOME, '.npm-global');
    launcher = installFakeTool(prefix);
    // Another run's agent, as another test run on the machine would have it: not ours to count.
    decoy = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)',
      path.join(path.dirname(user.env.HOME), 'elsewhere/.npm-global/bin/quorlenix'), 'agent'], { stdio: 'ignore' });
    inputJournal = path.join(user.env.HOME, 'agent-input.bin');
    const scenario = path.join(user.env.HOME, 'fake-tool.json');
    fs.writeFileSync(scenario, JSON.stringify({ agent: { inputJournal, exitOn: 'quit\r', echo: true } }));
    user.env.FAKE_QUORLENIX_SCENARIO = scenario;
    // The second project's agent journals to a file of its own.
    otherJournal = path.join(user.env.HOME, 'other-agent-input.bin');
    const otherScenario = path.join(user.env.HOME, 'other-fake-tool.json');
    fs.writeFileSync(otherScenario, JSON.stringify({ agent: { inputJournal: otherJournal, exitOn: 'quit\r', echo: true } }));
    user.env.PATH = `${path.join(prefix, 'bin')}:${process.env.PATH}`;
    user.env.SHELL = '/bin/sh';

    credentials = path.join(user.env.HOME, '.quorlenix/config.json');
    fs.mkdirSync(path.dirname(credentials), { recursive: true });
    fs.writeFileSync(credentials, JSON.stringify({ token: 'tok-e2e', email: 'ada@example.com' }));

    const project = path.join(user.env.HOME, 'project');
    const other = path.join(user.env.HOME, 'other');
    fs.mkdirSync(project, { recursive: true });
    fs.mkdirSync(other, { recursive: true });
    const config = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    configFolder = config;
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'workspaces.json'), JSON.stringify([
      agentWorkspace('w1', 'Agent project', project),
      agentWorkspace('w2', 'Other project', other, `FAKE_QUORLENIX_SCENARIO=${otherScenario} `),
    ]));
    fs.writeFileSync(path.join(config, 'settings.json'),
      JSON.stringify({ theme: 'quorlenix-dark', showReportPanel: true, lastWorkspaceId: 'w1', comfortPromptEnabled: true, qelAutoRoute: false }));

    const dir = fs.mkdtempSync(path.join(user.env.HOME, 'fakes-'));
    fakes = await startFakeServices(dir, { routes: [
      { host: 'devstudio.quorlenix.io', path: '/api/user/subscription', json: { subscription: { plan: 'pro' } } },
      { host: 'devstudio.quorlenix.io', path: '/expired/api/user/subscription', status: 401, json: { error: 'expired' }, delayMs: 4000 },
      { host: 'devstudio.quorlenix.io', path: '/api/template-service/match', json: { template: null } },
      { host: LUMENRAIL, method: 'POST', path: '/reset/api/lumenrail/process', reset: true },
      { host: LUMENRAIL, method: 'POST', path: '/held/api/lumenrail/process', held: true, json: { result: JSON.stringify(HOSTED_PLAN) } },
    ] });
    const servicesFile = writeTestServices(dir, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(20000);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  after(async () => {
    decoy?.kill('SIGKILL');
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('signed in, with the agent running, the composer is open', async () => {
    await until('the signed-in account', async () => (await session.execute(
      `return document.querySelector('.status-account')?.textContent ?? ''`)) === 'ada@example.com', 30000);
    await until('the fake agent in the main pane', () => fs.existsSync(inputJournal), 30000);
    assert.equal(agentPids().length, 1);
    await until('an open composer', async () => (await composer())?.disabled === false);
    assert.equal(await byTestId('sign-in-banner'), null);
  });

  test('a two-line brief reaches the agent framed, with typed line ends', async () => {
    await typeBrief(`Add a health route${SHIFT}${ENTER}${SHIFT}Keep the tests green${ENTER}`);
    await until('the framed brief', () => readText(inputJournal).endsWith('}}}\r'));
    assert.equal(readText(inputJournal), '{{{\rAdd a health route\rKeep the tests green\r}}}\r');
    await until('the emptied field', async () => (await composer())?.value === '');
    await resize(1280, 800);
    await shot('prompt-signed-in-1280.png');
    await resize(960, 600);
    await shot('prompt-signed-in-960.png');
    await resize(1280, 800);
  });

  test('a double Enter writes the brief once', async () => {
    const before = readText(inputJournal).length;
    await typeBrief(`list the routes${ENTER}${ENTER}`);
    await until('the brief', () => readText(inputJournal).length > before);
    await until('the emptied field', async () => (await composer())?.value === '');
    await typeBrief(`marker${ENTER}`);
    await until('the marker', () => readText(inputJournal).endsWith('marker\r'));
    assert.equal(readText(inputJournal).slice(before), 'list the routes\rmarker\r');
  });

  test('with auto-route on, a build brief goes behind the plan line, which the pane does not show', async () => {
    await openSettings();
    await until('auto-route on', () => session.execute(`const l = [...document.querySelectorAll('${DIALOG} label')]
      .find((e) => e.textContent.includes('QEL auto-route')); const box = l?.querySelector('input');
      if (box && !box.checked) box.click(); return box?.checked === true;`));
    await closeSettings();
    const before = readText(inputJournal).length;
    // The template service finds no template and the hosted planner has no answer for it: the local plan stands.
    await typeBrief(`Build a landing page for the bakery${ENTER}`);
    await until('the planned brief', () => readText(inputJournal).endsWith('}}}\r'), 60000);
    const sent = readText(inputJournal).slice(before).split('\r');
    assert.equal(sent[0], '{{{');
    assert.ok(sent[1].startsWith('@quorlenix-qel:{'), sent[1]);
    assert.equal(JSON.parse(sent[1].slice('@quorlenix-qel:'.length)).executed, false);
    assert.deepEqual(sent.slice(2), ['Build a landing page for the bakery', '}}}', '']);
    // The agent echoes every line; the pane shows the brief but not the plan line.
    const paneText = () => session.execute(`return document.querySelector('[data-testid="pane-grid"] .xterm')?.textContent ?? '';`);
    await until('the echoed brief', async () => (await paneText()).includes('Build a landing page for the bakery'));
    assert.ok(!(await paneText()).includes('@quorlenix-qel'));
  });

  test('when the planner resets the connection, the brief goes behind the local plan', async () => {
    await setLumenrailUrl(`https://${LUMENRAIL}/reset`);
    const before = readText(inputJournal).length;
    await typeBrief(`Build a pricing page for the bakery${ENTER}`);
    await until('the planned brief', () => readText(inputJournal).slice(before).endsWith('}}}\r'), 60000);
    const sent = framedSince(inputJournal, before);
    assert.equal(sent[0], '{{{');
    assert.ok(sent[1].startsWith(PLAN_LINE), sent[1]);
    // The plan made from the brief alone, for an empty project folder.
    assert.deepEqual(JSON.parse(sent[1].slice(PLAN_LINE.length)), {
      workspace_type: 'GREENFIELD', analysis: { detected_framework: 'Unknown', target_files: [] }, instruction_count: 2, executed: false,
    });
    assert.deepEqual(sent.slice(2), ['Build a pricing page for the bakery', '}}}', '']);
    await until('the emptied field', async () => (await composer())?.value === '');
    assert.equal(await promptStatus(), 'Read-only plan attached.');
    // The planner was asked, once, with the account's token, and answered nothing.
    const asked = (await fakes.journal()).filter((r) => r.path === '/reset/api/lumenrail/process');
    assert.equal(asked.length, 1, JSON.stringify(asked));
    assert.equal(asked[0].authorization, 'Bearer tok-e2e');
    assert.equal(asked[0].body.request.includes('USER PROMPT:\nBuild a pricing page for the bakery'), true);
  });

  test('switching the project while the plan is asked for writes the brief to no agent', async () => {
    await setLumenrailUrl(`https://${LUMENRAIL}/held`);
    const firstAgents = agentPids();
    assert.equal(firstAgents.length, 1);
    const before = readText(inputJournal);
    await typeBrief(`Build a dashboard for the bakery${ENTER}`);
    await until('the planning request at the planner', async () =>
      (await fakes.journal()).some((r) => r.path === '/held/api/lumenrail/process'), 60000);
    assert.equal(await sendButton(), 'Preparing a coding plan…');
    await chooseProject('w2');
    // The other project's agent runs before the plan comes back.
    await until('the other project\'s agent', () => fs.existsSync(otherJournal), 30000);
    await until('an agent for the other project only', () => {
      const now = agentPids();
      return now.length === 1 && !firstAgents.includes(now[0]);
    }, 30000);
    await fakes.release();
    // The refusal belongs to the first project: the other one's status line says nothing.
    await until('the send ended', async () => (await sendButton()) === 'Send to agent', 30000);
    assert.equal(await promptStatus(), '');
    // The brief, too, stays with the project it was typed for.
    assert.equal((await composer()).value, '');
    assert.equal(readText(inputJournal), before);
    assert.equal(readText(otherJournal), '');
    await shot('prompt-project-changed-other-1280.png');

    // Back to the first project, whose agent starts afresh (and empties its journal).
    const otherAgents = agentPids();
    await chooseProject('w1');
    await until('the first project\'s agent again', () => {
      const now = agentPids();
      return now.length === 1 && !otherAgents.includes(now[0]) && readText(inputJournal) === '';
    }, 30000);
    assert.equal(await promptStatus(), PROJECT_CHANGED);
    assert.equal((await composer()).value, 'Build a dashboard for the bakery');
    await shot('prompt-project-changed-1280.png');
    assert.equal(readText(otherJournal), '');
    await until('an open composer', async () => (await composer())?.disabled === false);
    const field = await session.findElements('[data-testid="comfort-prompt"] textarea');
    await clearField(session, field[0][ELEMENT]);
    await until('the emptied field', async () => (await composer())?.value === '');
  });

  test('once the agent has exited, a brief is not confirmed and nothing is written', async () => {
    await typeBrief(`quit${ENTER}`);
    await until('the agent to exit', () => agentPids().length === 0);
    const before = readText(inputJournal);
    await typeBrief(`are you there${ENTER}`);
    await until('the refusal', async () => (await promptStatus()) ===
      `Brief not confirmed: ${AGENT_EXITED}. Check the agent before resending.`);
    assert.equal((await composer()).value, 'are you there');
    assert.equal(readText(inputJournal), before);
    await shot('prompt-error-1280.png');
    await resize(960, 600);
    await shot('prompt-error-960.png');
    await resize(1280, 800);
  });

  test('a rejected account check shows the red banner and locks the composer', async () => {
    fs.writeFileSync(credentials, JSON.stringify({
      token: 'tok-e2e', email: 'ada@example.com', apiUrl: 'https://devstudio.quorlenix.io/expired',
    }));
    await session.execute(`document.querySelector('.status-account').click();`);
    await until('the check in flight', async () => (await session.execute(
      `return document.querySelector('.status-account')?.textContent ?? ''`)) === 'checking…');
    await shot('prompt-checking-1280.png');
    await resize(960, 600);
    await shot('prompt-checking-960.png');
    await resize(1280, 800);
    await until('the banner', async () => (await byTestId('sign-in-banner', 'className')) !== null, 30000);
    assert.equal(await session.execute(
      `return document.querySelector('[data-testid="sign-in-banner"]').dataset.tone;`), 'bad');
    const banner = await byTestId('sign-in-banner');
    assert.ok(banner.includes('Sign in required'), banner);
    assert.ok(banner.includes('Your Devstudio session expired or was rejected. Sign in again in Settings.'), banner);
    assert.equal((await composer()).disabled, true);
    assert.equal(await session.execute(`return document.querySelector('.status-account').textContent;`), 'session expired');
    assert.ok((await byTestId('comfort-prompt')).includes('Login first — prompts are disabled until authenticated.'));
    const paths = (await fakes.journal()).map((r) => r.path);
    assert.ok(paths.includes('/expired/api/user/subscription'), paths.join(' '));
    const settled = () => until('no check in flight', async () => (await session.execute(
      `return document.querySelector('.status-account').textContent;`)) === 'session expired', 30000);
    await settled();
    await shot('prompt-signed-out-1280.png');
    await resize(960, 600);
    await settled();
    await shot('prompt-signed-out-960.png');
    await resize(1280, 800);
  });

  test('the Create page shows creative planning below the media form', async () => {
    await session.execute(`document.querySelector('[data-testid="nav-creative"]').click();`);
    await until('the planning panel', async () => (await session.execute(
      `return document.body.innerText.includes('Creative V2 planning');`)));
    await session.execute(`[...document.querySelectorAll('h2')].find((h) => h.textContent === 'Creative V2 planning').scrollIntoView();`);
    await shot('create-planning-1280.png');
    await resize(960, 600);
    await shot('create-planning-960.png');
    await resize(1280, 800);
  });
});

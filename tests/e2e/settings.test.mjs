// The settings dialog in the real application: "Update available" leads to
// the updates section, which installs a signed release; settings set in the
// dialog survive a restart; screenshots of each section at two sizes.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, CHOOSE, clearField, ELEMENT, ENTER, exitOf, launchAttached, makeUser, saveShellWorkspace } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const DIALOG = 'dialog.settings-dialog';
// The comfort prompt's line while it is off in the settings.
const HINT_DISABLED = 'Disabled in Settings → enable “Comfort prompt”.';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));';
const SECTIONS = [
  ['account', 'Agent account'],
  ['providers', 'Provider keys'],
  ['agents', 'Agent preferences'],
  ['updates', 'Updates'],
  ['advanced', 'Advanced'],
];

// Every answer the page gets, by command.
const RECORD_ANSWERS = `
  const channel = window.webkit.messageHandlers.buildloft;
  const post = channel.postMessage.bind(channel);
  window.__answers = [];
  channel.postMessage = (message) => post(message).then(
    (text) => { window.__answers.push({ cmd: JSON.parse(message).cmd, text }); return text; },
    (error) => { window.__answers.push({ cmd: JSON.parse(message).cmd, text: String(error) }); throw error; });
  return true;`;

// The control named by its label's text inside the dialog.
const FIELD = `const label = [...document.querySelectorAll(arguments[0] + ' label')]
    .find((l) => (l.querySelector('span') ?? l).textContent.trim() === arguments[1]);
  if (!label) return null;
  return label.htmlFor ? document.getElementById(label.htmlFor) : label.querySelector('input, select');`;

// The button with this text inside `scope`: null when there is none, else
// whether it is enabled (and, with `press`, clicked when it is).
const BUTTON = `const [scope, text, press] = arguments;
  const root = document.querySelector(scope);
  const b = root && [...root.querySelectorAll('button')].find((e) => e.textContent.trim() === text);
  if (!b) return null;
  const enabled = !b.disabled;
  if (press && enabled) b.click();
  return enabled;`;

function pageHelpers(session) {
  const field = async (label) => {
    const element = await until(`the field "${label}"`, () => session.execute(FIELD, [DIALOG, label]));
    return element;
  };
  return {
    field,
    click: async (scope, text) =>
      assert.equal(await until(`the button "${text}"`, () => session.execute(BUTTON, [scope, text, true])), true),
    // Typed key by key, as the user types.
    type: async (label, text) => {
      const element = await field(label);
      await session.cmd('POST', `/element/${element[ELEMENT]}/value`, { text });
    },
    clear: async (label) => {
      const element = await field(label);
      await clearField(session, element[ELEMENT]);
    },
    valueOf: async (label) => session.execute('return arguments[0].type === "checkbox" ? arguments[0].checked : arguments[0].value;',
      [await field(label)]),
    choose: async (label, value) => assert.equal(await session.execute(CHOOSE, [await field(label), value]), value),
    section: () => session.execute(`const d = document.querySelector('${DIALOG}');
      return d && d.open ? d.querySelector('.settings-nav [aria-current="true"]')?.textContent ?? null : null;`),
    showSection: async (label) => {
      assert.equal(await session.execute(BUTTON, [`${DIALOG} .settings-nav`, label, true]), true);
      await until(`the section "${label}"`, async () => (await session.execute(
        `return document.querySelector('${DIALOG} .settings-nav [aria-current="true"]')?.textContent;`)) === label);
    },
    text: (selector) => session.execute(
      'const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;', [selector]),
  };
}

// A sh installer that records its arguments.
function recordingInstaller(dir) {
  return `#!/bin/sh
printf '%s\\n' "$@" > '${dir}/args.tmp' && mv '${dir}/args.tmp' '${dir}/args'
`;
}

describe('"Update available" opens the updates section, which installs the release', () => {
  const HOST = 'releases.quorlenix.io';
  const KEY_ID = 'e2e-release-key-000000002';
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let record;

  before(async () => {
    user = makeUser('settings-update');
    const work = path.join(user.env.HOME, 'release');
    record = path.join(user.env.HOME, 'record');
    fs.mkdirSync(work, { recursive: true });
    fs.mkdirSync(record, { recursive: true });
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    const rawKey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
    const installer = recordingInstaller(record);
    const installerFile = path.join(work, 'setup.sh');
    fs.writeFileSync(installerFile, installer);
    const manifest = {
      channels: {
        stable: {
          version: '2.3.0',
          notes: 'A better Buildloft',
          platforms: {
            'linux-x86_64-setup': {
              url: `https://${HOST}/downloads/buildloft-2.3.0-setup.sh`,
              sha256: crypto.createHash('sha256').update(installer).digest('hex'),
              signature: { algorithm: 'Ed25519', keyId: KEY_ID, url: `https://${HOST}/downloads/buildloft-2.3.0-setup.sh.sig` },
            },
          },
        },
      },
    };
    fakes = await startFakeServices(work, {
      routes: [
        { host: HOST, path: '/downloads/buildloft-manifest.json', json: manifest },
        { host: HOST, path: '/downloads/buildloft-2.3.0-setup.sh', file: installerFile },
        {
          host: HOST, path: '/downloads/buildloft-2.3.0-setup.sh.sig',
          body: `${crypto.sign(null, Buffer.from(installer), privateKey).toString('base64')}\n`, contentType: 'text/plain',
        },
      ],
    });
    const servicesFile = writeTestServices(work, fakes.services, { releaseKey: rawKey.toString('hex'), releaseKeyId: KEY_ID });
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('the pointer, the version and the install', async () => {
    const page = pageHelpers(session);
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await page.click('[data-testid="agents-footer"]', 'Update available');
    await until('the updates section', async () => (await page.section()) === 'Updates');
    assert.equal(await session.execute(`return document.querySelector('${DIALOG}').matches(':modal');`), true);
    assert.equal(await page.text('[data-testid="app-update-line"]'), 'Update available: v2.3.0');
    assert.match(await page.text(`${DIALOG} .settings-status`), /^Buildloft v2\.2\.2/);
    await page.click(DIALOG, 'Download & install v2.3.0');
    const exit = await exitOf(app, 30000);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
    await until('the installer to record its arguments', () => fs.existsSync(path.join(record, 'args')));
    assert.equal(fs.readFileSync(path.join(record, 'args'), 'utf8'), '--passive\n--relaunch\n');
  });
});

describe('settings set in the dialog survive a restart', () => {
  const LUMENRAIL = 'https://lumenrail.example.test/hosted';
  const TOOL = '/opt/quorlenix/bin/quorlenix';
  let user;
  let configFolder;
  let run;
  const shots = [];

  const start = async () => {
    const started = await launchAttached(user);
    await started.session.setScriptTimeout(60000);
    assert.equal(await started.session.execute(RECORD_ANSWERS), true);
    return started;
  };
  const stop = async () => {
    await run?.app.dispose();
    await run?.driver.stop();
    run = null;
  };
  const spawns = () => run.session.execute(
    'return window.__answers.filter((a) => a.cmd === "pty_spawn").length;');
  const settingsFile = () => JSON.parse(fs.readFileSync(path.join(configFolder, 'settings.json'), 'utf8'));
  const openOnAgents = async (page) => {
    await run.session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    await page.click('.views', 'Configure agents ↗');
    await until('the agents section', async () => (await page.section()) === 'Agent preferences');
  };

  before(async () => {
    user = makeUser('settings-restart');
    ({ configFolder } = saveShellWorkspace(user, { name: 'Site', panes: [['p1', 'shell'], ['p2', 'shell']] }));
    // As the application writes it: every key (a missing comfortPromptEnabled reads as false).
    const file = path.join(configFolder, 'settings.json');
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), comfortPromptEnabled: true }));
    run = await start();
  });

  after(async () => {
    await stop();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
    user?.cleanup();
  });

  test('set in the dialog: default tab, comfort prompt, tools panel, Lumenrail URL and tool path', async () => {
    const page = pageHelpers(run.session);
    await run.session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await until('the two shells', async () => (await spawns()) === 2, 30000);

    await openOnAgents(page);
    await page.choose('Default tools tab', 'qel');
    for (const label of ['Comfort prompt bar (Main Agent)', 'Show tools panel (Report · Creative · Lumenrail · Templates)']) {
      assert.equal(await page.valueOf(label), true);
      await run.session.execute('arguments[0].click();', [await page.field(label)]);
      await until(`"${label}" off`, async () => (await page.valueOf(label)) === false);
    }

    await page.showSection('Advanced');
    await page.clear('Lumenrail URL');
    await page.type('Lumenrail URL', LUMENRAIL);
    await until('the Lumenrail URL saved', () => settingsFile().lumenrailUrl === LUMENRAIL);

    // Typed key by key, then Enter: one save of the path, one restart of the two panes.
    await page.showSection('Updates');
    await page.type('Quorlenix CLI path (optional)', TOOL + ENTER);
    await until('the path saved', () => settingsFile().quorlenixCliPath === TOOL);
    await until('the panes restarted', async () => (await spawns()) === 4, 30000);
    assert.equal(await page.text(`${DIALOG} .settings-line`), 'Using custom CLI path.');

    // Escape closes the dialog, and the panes stay as they are.
    await run.session.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }],
    });
    await until('the dialog to close', async () => (await page.section()) === null);
    assert.equal(await spawns(), 4);
    const saves = await run.session.execute('return window.__answers.filter((a) => a.cmd === "settings_save").map((a) => JSON.parse(a.text).quorlenixCliPath ?? null);');
    assert.deepEqual([...new Set(saves)], [null, TOOL]);
    assert.equal(saves.filter((p) => p === TOOL).length, 1);

    const saved = settingsFile();
    assert.deepEqual(
      [saved.toolsTab, saved.comfortPromptEnabled, saved.showReportPanel, saved.lumenrailUrl, saved.quorlenixCliPath],
      ['qel', false, false, LUMENRAIL, TOOL]);
  });

  test('after a restart settings.json and the dialog hold them, no tools panel shows and the prompt is off', async () => {
    await stop();
    run = await start();
    const page = pageHelpers(run.session);
    await run.session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await until('the two shells', async () => (await spawns()) === 2, 30000);
    await until('the prompt\'s disabled hint',
      async () => (await page.text('[data-testid="comfort-prompt"] .comfort-prompt-hint')) === HINT_DISABLED);
    assert.deepEqual(await run.session.execute(`const prompt = document.querySelector('[data-testid="comfort-prompt"]');
      return [!!document.querySelector('[data-testid="project-tools"]'), prompt.querySelectorAll('textarea, button').length];`),
    [false, 0]);
    await openOnAgents(page);
    assert.equal(await page.valueOf('Default tools tab'), 'qel');
    assert.equal(await page.valueOf('Comfort prompt bar (Main Agent)'), false);
    assert.equal(await page.valueOf('Show tools panel (Report · Creative · Lumenrail · Templates)'), false);
    assert.equal(await page.valueOf('QEL auto-route (Main Agent comfort prompt)'), true);
    await page.showSection('Advanced');
    assert.equal(await page.valueOf('Lumenrail URL'), LUMENRAIL);
    await page.showSection('Updates');
    assert.equal(await page.valueOf('Quorlenix CLI path (optional)'), TOOL);
    const saved = settingsFile();
    assert.deepEqual([saved.toolsTab, saved.comfortPromptEnabled, saved.lumenrailUrl, saved.quorlenixCliPath],
      ['qel', false, LUMENRAIL, TOOL]);
  });

  test('each section fits the window at 1280x800 and 960x600 (screenshots)', async () => {
    const page = pageHelpers(run.session);
    for (const [width, height] of [[1280, 800], [960, 600]]) {
      await run.session.cmd('POST', '/window/rect', { width, height });
      await until(`a ${width}x${height} window`, async () => {
        const size = await run.session.execute('return [innerWidth, innerHeight];');
        return size[0] === width && size[1] === height;
      });
      for (const [id, label] of SECTIONS) {
        await page.showSection(label);
        await run.session.executeAsync(FRAME);
        const box = await run.session.execute(`const r = (e) => { const b = e.getBoundingClientRect();
            return { top: b.top, left: b.left, bottom: b.bottom, right: b.right }; };
          const d = document.querySelector('${DIALOG}');
          return { dialog: r(d), nav: [...d.querySelectorAll('.settings-nav button')].map(r), head: r(d.querySelector('.settings-head')) };`);
        const within = (b) => b.top >= 0 && b.left >= 0 && b.bottom <= height && b.right <= width;
        assert.ok(within(box.dialog), `${id} at ${width}x${height}: dialog ${JSON.stringify(box.dialog)}`);
        for (const b of [box.head, ...box.nav]) {
          assert.ok(b.top >= box.dialog.top && b.bottom <= box.dialog.bottom && b.left >= box.dialog.left
            && b.right <= box.dialog.right, `${id} at ${width}x${height}: ${JSON.stringify(b)} outside the dialog`);
        }
        const png = await pageScreenshot(run.session);
        const image = PNG.sync.read(png);
        assert.ok(image.width >= 900 && image.height >= 550, `screenshot is ${image.width}x${image.height}`);
        fs.mkdirSync(artifactsDir, { recursive: true });
        const out = path.join(artifactsDir, `settings-${id}-${width}x${height}.png`);
        fs.writeFileSync(out, png);
        shots.push(out);
      }
    }
  });
});

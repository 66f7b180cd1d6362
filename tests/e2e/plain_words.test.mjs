// Failures told in words in the real window, offline (no service is
// routed): a hosted tool's request, a media provider's models and a
// generation, a saved output no program opens and its folder, the support
// file and its folder; screenshots at 1400x900 and 960x600.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import {
  artifactsDir, binary, invokeThroughPage, launchAttached, makeUser, readLog, resizeTo, saveShellWorkspace, untilText,
} from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIZES = [[1400, 900], [960, 600]];
const REQUEST_ID = 'a0b1c2d3-0000-4000-8000-0000000000d7';
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
const DIALOG = 'dialog.settings-dialog';
const OFFLINE = 'Request failed: devstudio.quorlenix.io could not be reached. Check that this computer is online and retry.';
const NO_PROGRAM = 'No application on this computer opens PNG files. Install one that does, or open the containing folder and choose one there.';

// Clicks the button with this text inside `scope`; false while there is none.
const PRESS = `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent === arguments[1]);
  b?.scrollIntoView({ block: 'center' });
  b?.click();
  return !!b;`;
const TEXT = `return document.querySelector(arguments[0])?.textContent ?? null;`;
// The media form's control of this label, and one that sets its value as typing would.
const FORM_FIELD = `((label) => [...document.querySelectorAll('.media-form label')]
  .find((l) => l.firstChild?.textContent.trim() === label)?.querySelector('input, select, textarea'))`;
const CHOOSE_IN_FORM = `((label, value) => {
  const e = ${FORM_FIELD}(label);
  const proto = e instanceof HTMLSelectElement ? HTMLSelectElement : e instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;
  Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(e, value);
  e.dispatchEvent(new Event(e instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
})`;
// Types a request into the Templates tool as the user's typing would.
const TYPE = `const field = document.querySelector('textarea[aria-label="Template request"]');
  if (!field || field.offsetParent === null) return false;
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return true;`;

describe('failures in words in the window, offline', () => {
  let user;
  let fakes;
  let run;
  let image;
  const shots = [];

  const press = async (scope, label) =>
    until(`a button "${label}" in ${scope}`, async () => run.session.execute(PRESS, [scope, label]));
  const shows = (selector, expected) => untilText(run.session, selector, expected);
  const shot = async (name) => {
    await run.session.executeAsync(FRAME);
    fs.mkdirSync(artifactsDir, { recursive: true });
    const out = path.join(artifactsDir, `plain-words-${name}.png`);
    fs.writeFileSync(out, await pageScreenshot(run.session));
    shots.push(out);
  };

  before(async () => {
    user = makeUser('plain-words');
    const { project } = saveShellWorkspace(user, { name: 'Offline', panes: [['a', 'shell']], settings: { toolsTab: 'templates' } });
    // A completed image job with one saved PNG.
    const outputs = path.join(project, '.quorlenix', 'media-output', REQUEST_ID);
    fs.mkdirSync(outputs, { recursive: true });
    const png = new PNG({ width: 4, height: 4 });
    png.data.fill(200);
    image = path.join(fs.realpathSync(outputs), '01-picture.png');
    fs.writeFileSync(image, PNG.sync.write(png));
    const jobs = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft', 'media-byok', 'jobs');
    fs.mkdirSync(jobs, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(jobs, `${REQUEST_ID}.json`), JSON.stringify({
      request: {
        id: REQUEST_ID, profileId: 'a0b1c2d3-0000-4000-8000-0000000000f1', kind: 'image', model: 'owner/model',
        prompt: 'a grey square', options: {},
      },
      workspace: fs.realpathSync(project), status: 'completed', providerId: 'job-1', pollUrl: null,
      resultUrl: null, files: [image], message: null, result: null,
    }), { mode: 0o600 });
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    // No route: every service host is out of reach, as offline.
    fakes = await startFakeServices(work, { routes: [] });
    const file = writeTestServices(work, fakes.services);
    run = await launchAttached(user, { args: ['--test-services', file] });
    await run.session.setScriptTimeout(60000);
  });

  after(async () => {
    await run?.app.dispose();
    await run?.driver.stop();
    await fakes?.stop();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
    user?.cleanup();
  });

  test('a hosted tool that cannot reach its service says so in words; the raw cause is in the log', async () => {
    await run.session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      // A folded tools panel opens over the panes.
      await run.session.execute(`document.querySelector('.agents-tools-strip')?.click();`);
      await until('the template request field', async () => run.session.execute(TYPE, [`a landing page ${width}`]));
      await press('section[aria-label="Templates"]', 'Match template');
      await shows('section[aria-label="Templates"] .tools-error', OFFLINE);
      await run.session.execute(`document.querySelector('section[aria-label="Templates"] .tools-error').scrollIntoView({ block: 'end' });`);
      await shot(`template-offline-${width}x${height}`);
      await run.session.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Show terminals')?.click();`);
    }
    const logged = readLog(user).map((l) => l.message);
    assert.ok(logged.includes('HTTP request to devstudio.quorlenix.io failed: Could not resolve host: devstudio.quorlenix.io (not a test server)'),
      logged.join('\n'));
  });

  test('a media provider out of reach: its words, no job left behind, and the request may be sent again', async () => {
    const connected = await invokeThroughPage(run.session, 'media_connect', {
      label: 'Studio', provider: 'openrouter', baseUrl: 'https://openrouter.ai/api/v1', apiKey: 'sk-or-offline-test',
    });
    assert.equal(typeof connected.resolved?.id, 'string', JSON.stringify(connected));
    const unreached = 'openrouter.ai could not be reached. Check that this computer is online and retry.';
    const jobs = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft', 'media-byok', 'jobs');
    await run.session.execute(`document.querySelector('[data-testid="nav-creative"]').click();`);
    await press('.media-form', 'Refresh connections and agent requests');
    await until('the connection in the form', async () => run.session.execute(
      `const s = ${FORM_FIELD}('Connection'); return !!s && [...s.options].some((o) => o.value === arguments[0]);`,
      [connected.resolved.id]));
    await run.session.execute(`${CHOOSE_IN_FORM}('Connection', arguments[0]);`, [connected.resolved.id]);
    await run.session.execute(`${CHOOSE_IN_FORM}('Model ID from your provider', 'studio/still-2');`);
    await run.session.execute(`${CHOOSE_IN_FORM}('Prompt / creative brief', 'A lighthouse at dawn');`);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await run.session.execute(`document.querySelector('.media-notice').textContent = '';`);
      await press('.media-form', 'Browse available models');
      await shows('.media-form .media-notice', unreached);
      await press('.media-form', 'Generate with my provider');
      await until('the submission to fail', async () =>
        (await run.session.execute(TEXT, ['.media-form .media-notice'])) === unreached &&
        run.session.execute(`return [...document.querySelectorAll('.media-form button')]
          .some((b) => b.textContent === 'Generate with my provider' && !b.disabled);`));
      await run.session.execute(`document.querySelector('.media-form .media-notice').scrollIntoView({ block: 'center' });`);
      await shot(`media-offline-${width}x${height}`);
      // Nothing reached the provider: no job, and the same request is not locked.
      assert.deepEqual(fs.readdirSync(jobs).filter((f) => f !== `${REQUEST_ID}.json`), []);
      assert.equal(await run.session.execute(
        `return document.querySelector('.media-form').textContent.includes('This request already has a job');`), false);
    }
    const logged = readLog(user).map((l) => l.message);
    assert.ok(logged.some((m) => m.startsWith('HTTP request to openrouter.ai failed: Could not resolve host')),
      logged.join('\n'));
  });

  test('a saved output no program opens: what to do, and its folder offered', async () => {
    await run.session.execute(`document.querySelector('[data-testid="nav-activity"]').click();`);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await press('.media-output', 'Open saved file');
      await shows('.media-output [role="alert"]', NO_PROGRAM);
      await run.session.execute(`document.querySelector('.media-output [role="alert"]').scrollIntoView({ block: 'center' });`);
      await shot(`open-saved-file-${width}x${height}`);
      await press('.media-output', 'Open containing folder');
      await shows('.media-output [role="alert"]', `No application on this computer opens folders. The file is at ${image}`);
      await shot(`open-containing-folder-${width}x${height}`);
    }
  });

  test('the support file says where it lies and offers its folder; its log stamps are dates', async () => {
    const log = `${DIALOG} pre[aria-label="Support file log"]`;
    const folder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    const noFolderProgram = `No application on this computer opens folders. The support file is in ${folder}`;
    await run.session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await press('.cards', 'Check app & runtime updates ↗');
      await until('the dialog', async () => run.session.execute(`return !!document.querySelector('${DIALOG}[open]');`));
      await press(`${DIALOG} .settings-nav`, 'Advanced');
      // The log block keeps the last outcome: this export's text follows the
      // folder's failure of the round before.
      await press(DIALOG, 'Export support file');
      let text;
      await until(() => `the support file's place, not ${text}`, async () => {
        text = await run.session.execute(TEXT, [log]);
        return text?.startsWith('Support file created: ') && !text.endsWith(noFolderProgram);
      }, 30000);
      const file = text.split('\n')[0].slice('Support file created: '.length);
      assert.equal(path.dirname(file), folder);
      // No Downloads folder: the configuration folder, said to be hidden when
      // the test's own folder lies below a dot folder (a checkout under /tmp).
      const hidden = folder.split(path.sep).some((part) => part.startsWith('.'));
      const where = hidden
        ? `It is in the folder ${folder}, a hidden folder: no Downloads folder was found.`
        : `It is in the folder ${folder}.`;
      assert.equal(text, `Support file created: ${file}\n${where}`);
      const stamps = JSON.parse(fs.readFileSync(file, 'utf8')).diagnosticLog.split('\n').filter((l) => l.startsWith('['));
      assert.ok(stamps.length > 3, 'log lines in the support file');
      for (const line of stamps) assert.match(line, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC\] /);
      await run.session.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });`, [log]);
      await shot(`support-file-${width}x${height}`);
      await press(DIALOG, 'Open folder');
      await shows(log, `Support file created: ${file}\n${noFolderProgram}`);
      await shot(`support-folder-${width}x${height}`);
      await run.session.execute(`document.querySelector('${DIALOG}[open] .settings-close')?.click();`);
    }
  });
});

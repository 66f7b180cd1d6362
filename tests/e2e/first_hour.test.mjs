// What a new user meets first, on the real program: its command line
// without a display, the settings dialog over a busy page, the folder
// chooser, the sign-in banner, a failed update check, a publication browser
// that will not start, then the command-line tool installed: its sign-in and
// its update; screenshots at 1400x900, 1280x800 and 960x600.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { installFakeTool, saveWorkspaces } from './lib/agent.mjs';
import { artifactsDir, binary, CHOOSE, clearField, ELEMENT, ENTER, invokeThroughPage, launchAttached, makeUser, OPEN_WORKSPACE, readLog, resizeTo, untilText } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { CONSOLE, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot, xScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIZES = [[1400, 900], [1280, 800], [960, 600]];
// The X screen's size: windows larger than it are looked at through WebDriver only.
const SCREEN = (/dimensions: +(\d+)x(\d+) pixels/.exec(spawnSync('xdpyinfo', { encoding: 'utf8' }).stdout ?? '') ?? [0, 0, 0])
  .slice(1).map(Number);
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
const DIALOG = 'dialog.settings-dialog';
const SECTIONS = ['Agent account', 'Provider keys', 'Agent preferences', 'Updates', 'Advanced'];
const CHECKING = 'Checking session…';
const NO_SESSION = 'Sign in to Devstudio in Settings to use the V3 agent. Your Portal account is connected separately.';

// Clicks the button with this text inside `scope`; false while there is none.
const PRESS = `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent === arguments[1]);
  b?.click();
  return !!b;`;

// The program started on its own, without a display unless `env` names one.
function runProgram(user, args, env = {}) {
  const base = { ...process.env, ...user.env };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'QUORLENIX_BUILDLOFT_RUNTIME_ROOT']) delete base[key];
  return spawnSync(binary, args, { env: { ...base, ...env }, encoding: 'utf8', timeout: 30000 });
}

async function saveShot(session, name, shots) {
  await session.executeAsync(FRAME);
  const png = await pageScreenshot(session);
  fs.mkdirSync(artifactsDir, { recursive: true });
  const out = path.join(artifactsDir, `first-hour-${name}.png`);
  fs.writeFileSync(out, png);
  shots.push(out);
  return PNG.sync.read(png);
}

// The whole X screen (native dialogs included), kept as a PNG.
function xShot(name, shots) {
  const png = xScreenshot(`first-hour-${name}`);
  shots.push(path.join(artifactsDir, `first-hour-${name}.png`));
  return png;
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });

describe('the program on its command line', () => {
  let user;
  before(() => { user = makeUser('first-hour-cli'); });
  after(() => user?.cleanup());

  test('--version and --help answer without a display and start nothing', () => {
    const version = runProgram(user, ['--version']);
    assert.equal(version.status, 0, version.stderr);
    assert.match(version.stdout, /^Quorlenix Buildloft \d+\.\d+\.\d+\n$/);
    assert.equal(version.stderr, '');

    const help = runProgram(user, ['--automation', '--help']);
    assert.equal(help.status, 0, help.stderr);
    assert.equal(help.stderr, '');
    assert.match(help.stdout, /^Usage: buildloft \[OPTION\]\.\.\.\n/);
    for (const option of ['--automation', '--help', '--version']) assert.match(help.stdout, new RegExp(`^ +(-h, )?${option}\\b`, 'm'));
    assert.equal(runProgram(user, ['-h']).stdout, help.stdout);
    // Neither opened the log nor took the single-instance lock.
    assert.deepEqual(readLog(user), []);
  });

  test('without a display: one line that names the variables read, exit 101, the PANIC record in the log', () => {
    const cases = [
      [{}, 'DISPLAY is not set'],
      [{ DISPLAY: ':4242' }, 'DISPLAY=:4242'],
      [{ WAYLAND_DISPLAY: 'wayland-4242' }, 'WAYLAND_DISPLAY=wayland-4242, DISPLAY is not set'],
    ];
    for (const [env, read] of cases) {
      const before = readLog(user).length;
      const run = runProgram(user, [], env);
      assert.equal(run.status, 101, JSON.stringify(env));
      assert.equal(run.stderr,
        `Quorlenix Buildloft: no display could be opened (${read}); start it in a graphical session\n`);
      assert.equal(run.stdout, '');
      const logged = readLog(user).slice(before).map((l) => l.message);
      assert.ok(logged.includes('run() start'), logged.join('\n'));
      assert.ok(logged.some((m) => m.startsWith('PANIC: panicked at ')), logged.join('\n'));
      assert.ok(logged.includes('error while building Quorlenix Buildloft: failed to initialise GTK: cannot open the display'),
        logged.join('\n'));
    }
  });
});

describe('the first hour in the window', () => {
  let user;
  let fakes;
  let work;
  let run;
  const shots = [];

  before(async () => {
    user = makeUser('first-hour');
    work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    // Many workspaces, so that the sidebar's list scrolls; the last one is
    // active, the last but one has one shell pane, the others three. The
    // stored tools tab names no tab. No route leads to the release service.
    const project = path.join(user.env.HOME, 'project');
    fs.mkdirSync(project, { recursive: true });
    const workspaces = Array.from({ length: 30 }, (_, i) => ({
      id: `w${i}`, name: `Workspace ${String(i).padStart(2, '0')}`, rootPath: project, preset: 'custom',
      layout: {
        direction: 'horizontal',
        panes: (i === 28 ? ['a'] : ['a', 'b', 'c']).map((p, _, all) => ({
          id: `${p}${i}`, role: 'shell', title: p, cwd: '.', startupCommand: null, isMain: false, sizeWeight: 1 / all.length,
        })),
      },
      quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
    }));
    saveWorkspaces(user, workspaces, { lastWorkspaceId: 'w29', toolsTab: 'media' });
    user.env.SHELL = '/bin/sh';
    // The command-line tool, once installed: a sign-in saves a session, an update answers in colour.
    const scenario = path.join(work, 'fake-tool.json');
    fs.writeFileSync(scenario, JSON.stringify({
      login: {
        output: 'Logged in successfully',
        writeFiles: { '~/.quorlenix/config.json': JSON.stringify({ token: 'tok-e2e', email: 'ada@example.com' }) },
      },
      logout: { output: 'Logged out of Devstudio' },
      update: { output: '\u001b[1;32mUpdated\u001b[0m quorlenix-cli \u001b[2m1.13.45\u001b[22m' },
    }));
    user.env.FAKE_QUORLENIX_SCENARIO = scenario;
    // A publication browser that refuses, as Chromium does when run as root.
    const chromium = path.join(work, 'root-chromium');
    fs.writeFileSync(chromium, '#!/bin/sh\necho "[1217/101010.1:ERROR:zygote_host_impl_linux.cc(100)] Running as root without --no-sandbox is not supported. See https://crbug.com/638180." >&2\nexit 1\n');
    fs.chmodSync(chromium, 0o755);
    fakes = await startFakeServices(work, { routes: [] });
    // A release key, as a release has: its update check runs (and fails offline).
    const file = writeTestServices(work, fakes.services,
      { chromium, releaseKey: '11'.repeat(32), releaseKeyId: 'first-hour-key-0000000001' });
    // No tool on PATH: the banner offers its install page.
    user.env.PATH = '/usr/bin:/bin';
    // Signed out of Helmsman: the suite's keyring may hold an earlier file's session.
    spawnSync('secret-tool', ['clear', 'service', 'io.quorlenix.buildloft.byok', 'entry', 'helmsman-assistant']);
    run = await launchAttached(user, { args: ['--test-services', file] });
    await run.session.setScriptTimeout(60000);
    await run.session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await until('the three panes', async () => (await run.session.execute(
      'return document.querySelectorAll(".xterm").length;')) === 3, 30000);
  });

  after(async () => {
    await run?.app.dispose();
    await run?.driver.stop();
    await fakes?.stop();
    if (shots.length > 0) console.log(`screenshots:\n  ${shots.join('\n  ')}`);
    user?.cleanup();
  });

  const press = (scope, text) => until(`the button "${text}"`, () => run.session.execute(PRESS, [scope, text]));
  // Picks a value of the select with this label.
  const choose = (label, value) => until(`${value} in "${label}"`, async () => {
    const [select] = await run.session.findElements(`select[aria-label="${label}"]`);
    return select !== undefined && (await run.session.execute(CHOOSE, [select, value])) === value;
  });
  const closeDialog = () => run.session.execute(`document.querySelector('${DIALOG}[open] .settings-close')?.click();`);

  test('the sign-in banner links the install page of a missing tool, and the footer counts panes', async () => {
    await until('the banner', async () => (await run.session.execute(
      'return document.querySelector("[data-testid=sign-in-message]")?.textContent ?? "";')).includes('not found'));
    const link = await run.session.execute(`const a = document.querySelector('[data-testid="sign-in-message"] a');
      return a && [a.getAttribute('href'), a.target];`);
    assert.deepEqual(link, ['https://releases.quorlenix.io/#product-cli', '_blank']);
    for (const [name, summary] of [['Workspace 28', '1 pane · custom'], ['Workspace 29', '3 panes · custom']]) {
      await until(`the row of ${name}`, () => run.session.execute(OPEN_WORKSPACE, [name]));
      await untilText(run.session, '[data-testid=agents-footer] > :last-child', summary);
    }
    await until('the three panes again', async () => (await run.session.execute(
      'return document.querySelectorAll(".xterm").length;')) === 3, 30000);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await saveShot(run.session, `banner-${width}x${height}`, shots);
    }
  });

  test('the settings dialog: the window height less 32 px on every section, nothing of the page painted over it', async () => {
    // Opened from the agents view (the banner's Login), whose scrolling parts lie under it.
    const openDialog = async () => {
      await run.session.execute(`[...document.querySelectorAll('[data-testid="sign-in-banner"] button')]
        .find((b) => b.textContent === 'Login').click();`);
      await until('the dialog', async () => run.session.execute(`return !!document.querySelector('${DIALOG}[open]');`));
    };
    // Every scroll area of the page moves a little: its overlay scroll bar shows.
    const scrollThePage = () => run.session.execute(`let n = 0;
      for (const el of document.querySelectorAll('body *')) {
        if (el.closest('dialog') || el.scrollHeight <= el.clientHeight + 4) continue;
        el.scrollTop = el.scrollTop > 20 ? el.scrollTop - 17 : el.scrollTop + 17;
        n++;
      }
      return n;`);
    const onScreen = async () => {
      const found = xdotool('search', '--onlyvisible', '--name', '^Quorlenix Buildloft$', 'getwindowgeometry').stdout;
      const at = /Position: (\d+),(\d+)/.exec(found);
      return at ? [Number(at[1]), Number(at[2])] : [0, 0];
    };
    for (const [width, height] of SIZES) {
      await run.session.execute(`document.querySelector('${DIALOG}[open] .settings-close')?.click();`);
      await resizeTo(run.session, width, height);
      assert.ok(await scrollThePage() >= 2, 'the page has scroll areas to scroll');
      await openDialog();
      const heads = [];
      for (const label of SECTIONS) {
        await run.session.execute(`[...document.querySelectorAll('${DIALOG} .settings-nav button')]
          .find((b) => b.textContent === arguments[0]).click();`, [label]);
        await run.session.executeAsync(FRAME);
        const box = await run.session.execute(`const d = document.querySelector('${DIALOG}').getBoundingClientRect();
          const h = document.querySelector('${DIALOG} .settings-nav').getBoundingClientRect();
          return { top: d.top, left: d.left, width: d.width, height: d.height, nav: h.top };`);
        assert.equal(Math.round(box.height), height - 32, `${label} at ${width}x${height}`);
        heads.push(Math.round(box.nav));
        // The shortest and the longest section are looked at.
        if (label !== 'Agent account' && label !== 'Advanced') continue;
        const name = `settings-${label.toLowerCase().replace(/ /g, '-')}-${width}x${height}`;
        await saveShot(run.session, name, shots);
        // What the screen shows (the web view's own snapshot leaves overlay
        // scroll bars out), against the same dialog with the page behind it
        // hidden: inside the dialog, less its rounded corners, nothing differs.
        const [sx, sy] = await onScreen();
        if (sx + width > SCREEN[0] || sy + height > SCREEN[1]) continue;
        await scrollThePage();
        await run.session.executeAsync(FRAME);
        const shown = xShot(`${name}-screen`, shots);
        await run.session.execute(`document.body.style.visibility = 'hidden';
          document.querySelector('${DIALOG}').style.visibility = 'visible';`);
        await run.session.executeAsync(FRAME);
        const alone = xShot(`${name}-screen-alone`, []);
        await run.session.execute(`document.body.style.visibility = '';
          document.querySelector('${DIALOG}').style.visibility = '';`);
        const inset = 16;
        const differing = (image) => {
          let count = 0;
          for (let y = Math.ceil(sy + box.top + inset); y < Math.floor(sy + box.top + box.height - inset); y++) {
            for (let x = Math.ceil(sx + box.left + inset); x < Math.floor(sx + box.left + box.width - inset); x++) {
              const i = (y * image.width + x) * 4;
              if (Math.abs(image.data[i] - alone.data[i]) + Math.abs(image.data[i + 1] - alone.data[i + 1])
                + Math.abs(image.data[i + 2] - alone.data[i + 2]) > 24) count++;
            }
          }
          return count;
        };
        let differ = differing(shown);
        if (differ > 0) {
          // A change of the dialog's own between the shots is not the page: look once more.
          await run.session.executeAsync(FRAME);
          differ = Math.min(differ, differing(xShot(`${name}-screen-again`, shots)));
        }
        assert.equal(differ, 0, `${label} at ${width}x${height}: ${differ} pixels of the page show over the dialog`);
      }
      // The header and the navigation stay put from section to section.
      assert.equal(new Set(heads).size, 1, `navigation tops at ${width}x${height}: ${heads}`);
    }
  });

  test('a stored tools tab that names no tab: the settings show the tab the tools panel shows', async () => {
    // Still the seeded value: what the page saved so far kept it.
    const stored = JSON.parse(fs.readFileSync(path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft/settings.json'), 'utf8'));
    assert.equal(stored.toolsTab, 'media');
    await press(`${DIALOG} .settings-nav`, 'Agent preferences');
    const shown = await until('the default tools tab', () => run.session.execute(`
      const label = [...document.querySelectorAll('${DIALOG} label')].find((l) => l.firstElementChild?.textContent === 'Default tools tab');
      const select = label?.querySelector('select');
      return select && [document.querySelector('[data-testid=project-tools] select').value, select.value, select.selectedOptions[0]?.textContent];`));
    assert.deepEqual(shown, ['report', 'report', 'Report']);
  });

  test('a failed update check says so in the status box', async () => {
    await run.session.execute(`[...document.querySelectorAll('${DIALOG} .settings-nav button')]
      .find((b) => b.textContent === 'Updates').click();`);
    await run.session.execute(`[...document.querySelectorAll('${DIALOG} button')]
      .find((b) => b.textContent === 'Check for updates').click();`);
    await until('the failed check', async () => (await run.session.execute(
      'return document.querySelector("[data-testid=app-update-line]").textContent;')) === 'Update check failed.', 60000);
    assert.notEqual(await run.session.execute(`return document.querySelector('[aria-label="Update log"]')?.textContent ?? '';`), '');
    // No tool on PATH: its update says it is not installed and where it comes from.
    await run.session.execute(`[...document.querySelectorAll('${DIALOG} button')]
      .find((b) => b.textContent === 'Run quorlenix update').click();`);
    await until('the tool update\'s answer', async () => (await run.session.execute(
      `return document.querySelector('[aria-label="CLI update log"]')?.textContent ?? '';`))
      === 'Quorlenix CLI not found. Install it from: https://releases.quorlenix.io/#product-cli', 30000);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await saveShot(run.session, `update-check-failed-${width}x${height}`, shots);
    }
    await run.session.execute(`document.querySelector('${DIALOG} .settings-close').click();`);
  });

  test('offline, the assistant\'s sign-in says the service could not be reached', async () => {
    await run.session.execute(`document.querySelector('[data-testid="nav-assistant"]').click();`);
    // A press while the view still loads its state is not taken: wait for an enabled button.
    await until('the sign-in form', async () => run.session.execute(
      `const b = document.querySelector('[aria-label="Connect Helmsman"] form button[type=submit]');
      return !!b && !b.disabled && !document.body.innerText.includes('Loading conversations');`), 30000);
    await run.session.execute(`const form = document.querySelector('[aria-label="Connect Helmsman"] form');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      for (const [type, value] of [['email', 'ada@example.com'], ['password', 'secret']]) {
        const input = form.querySelector('input[type=' + type + ']');
        set.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      form.querySelector('button[type=submit]').click();`);
    const unreachable = 'The service could not be reached. Check your network connection and try again.';
    await until('the sign-in failure', async () => run.session.execute(
      'return document.body.innerText.includes(arguments[0]);', [unreachable]), 60000);
    assert.equal(await run.session.execute('return document.body.innerText.includes("before a result was confirmed");'), false);
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await saveShot(run.session, `assistant-offline-${width}x${height}`, shots);
    }
    await run.session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
  });

  test('the folder chooser is titled, opens in the given folder or the home folder, and a typed path opens', async () => {
    const project = path.join(user.env.HOME, 'project');
    fs.mkdirSync(path.join(user.env.HOME, 'site'), { recursive: true });
    fs.mkdirSync(path.join(project, 'src'), { recursive: true });
    const cases = [
      [{ directory: true, multiple: false }, 'site', path.join(user.env.HOME, 'site'), 'home'],
      [{ directory: true, multiple: false, defaultPath: project }, 'src', path.join(project, 'src'), 'project'],
    ];
    for (const [options, typed, chosen, name] of cases) {
      const answer = invokeThroughPage(run.session, 'plugin:dialog|open', { options });
      const window = await until('the chooser', async () => xdotool('search', '--onlyvisible', '--name', '^Choose a folder$').stdout.trim().split('\n')[0]);
      xdotool('windowfocus', '--sync', window);
      // The location field, as Ctrl+L opens it; a name typed there is read in the folder shown.
      xdotool('key', '--clearmodifiers', 'ctrl+l');
      // X delivers the keys in order: Return comes after the name.
      xdotool('type', '--delay', '20', typed);
      xShot(`folder-chooser-${name}`, shots);
      xdotool('key', 'Return');
      assert.deepEqual(await answer, { resolved: chosen });
    }
  });

  test('the publication browser\'s start failure reads at the top of the social console, Chromium\'s line in the log', async () => {
    const main = (await handles(run.session))[0];
    assert.deepEqual(await invokeThroughPage(run.session, 'open_social_console'), { resolved: null });
    await focusView(run.session, CONSOLE);
    await until('the console', async () => run.session.execute('return !!document.getElementById("open-platform");'));
    await run.session.execute('document.getElementById("open-platform").click();');
    const reason = 'Chromium did not start: it does not run as root without its sandbox. Start Buildloft as your own user, not as root or through sudo.';
    await until('the reason at the top', async () => (await run.session.execute(
      'const p = document.getElementById("browser-problem"); return p.hidden ? "" : p.textContent;')) === reason, 30000);
    const top = await run.session.execute('return document.getElementById("browser-problem").getBoundingClientRect().top;');
    assert.ok(top < 300, `the reason stands ${top} px down`);
    assert.ok(readLog(user).some((l) => l.message.includes('Running as root without --no-sandbox is not supported')));
    for (const [width, height] of SIZES) {
      await resizeTo(run.session, width, height);
      await saveShot(run.session, `social-console-root-${width}x${height}`, shots);
    }
    await switchTo(run.session, main);
  });

  test('the new-workspace form\'s hint for an own provider key names the settings section its button opens', async () => {
    await choose('Preset', 'v4Operating');
    await choose('V4 Provider', 'byok');
    const hint = await run.session.execute(`return [...document.querySelectorAll('.workspace-sidebar button')]
      .find((b) => b.textContent === 'Open Settings')?.parentElement.querySelector('p').textContent ?? null;`);
    assert.equal(hint, 'Uses the API key configured in Settings → Provider keys. Configure it there before launching.');
    await press('.workspace-sidebar', 'Open Settings');
    await untilText(run.session, `${DIALOG}[open] .settings-nav [aria-current="true"]`, 'Provider keys');
    await closeDialog();
    await choose('Preset', 'agentDev');
  });

  test('with the tool installed, "Refresh status" says it checks, then shows the tool\'s answer', async () => {
    installFakeTool(path.join(user.env.HOME, '.local'));
    await press('[data-testid=sign-in-banner]', 'Login');
    await press(`${DIALOG} .settings-nav`, 'Updates');
    await press(DIALOG, 'Auto-detect');
    await until('the tool found', () => run.session.execute(
      `return document.querySelector('${DIALOG}').innerText.includes('CLI detected automatically.');`));
    await closeDialog();
    // Every text the banner's message shows from the press on.
    await run.session.execute(`const message = () => document.querySelector('[data-testid=sign-in-message]')?.textContent;
      window.__messages = [message()];
      new MutationObserver(() => { if (message() !== window.__messages.at(-1)) window.__messages.push(message()); })
        .observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await press('[data-testid=sign-in-banner]', 'Refresh status');
    const seen = await until('the tool\'s answer', async () => {
      const messages = await run.session.execute('return window.__messages;');
      return messages.at(-1) === NO_SESSION && messages;
    });
    assert.ok(seen.includes(CHECKING), seen.join(' | '));
  });

  test('settings, agent account: a log-out\'s result stays beside the sign-in form until the next sign-in', async () => {
    await press('[data-testid=sign-in-banner]', 'Login');
    // Typed key by key; Enter in the password field sends the form.
    const signIn = async () => {
      for (const [type, text] of [['email', 'ada@example.com'], ['password', `secret${ENTER}`]]) {
        const [field] = await until(`the ${type} field`, async () => {
          const found = await run.session.findElements(`${DIALOG} form.settings-form input[type=${type}]`);
          return found.length > 0 && found;
        });
        await clearField(run.session, field[ELEMENT]);
        await run.session.cmd('POST', `/element/${field[ELEMENT]}/value`, { text });
      }
    };
    for (const [step, line, result] of [
      [signIn, 'Logged in as ada@example.com', ''],
      [() => press(DIALOG, 'Log out'), 'Not logged in', 'Logged out of Devstudio'],
      [signIn, 'Logged in as ada@example.com', ''],
    ]) {
      await step();
      await untilText(run.session, '[data-testid=auth-line]', line, 30000);
      await untilText(run.session, `${DIALOG} p[role=status]`, result);
    }
  });

  test('the tool\'s update log shows its output without colour sequences', async () => {
    const launcher = path.join(user.env.HOME, '.local/bin/quorlenix');
    await press(`${DIALOG} .settings-nav`, 'Updates');
    await press(DIALOG, 'Run quorlenix update');
    await untilText(run.session, '[aria-label="CLI update log"]',
      `Updated quorlenix-cli 1.13.45\n\nActive CLI verified: 1.13.45 at ${launcher}\nBuildloft active CLI: ${launcher}.`, 30000);
    await closeDialog();
  });
});

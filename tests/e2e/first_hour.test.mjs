// What a new user meets first, on the real program: its command line
// without a display, the settings dialog over a busy page, the folder
// chooser, the sign-in banner, a failed update check and a publication
// browser that will not start; screenshots at 1400x900, 1280x800 and 960x600.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { artifactsDir, binary, invokeThroughPage, launchAttached, makeUser, readLog, repoRoot } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { CONSOLE, focusView, handles, switchTo } from './lib/social.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const SIZES = [[1400, 900], [1280, 800], [960, 600]];
// The X screen's size: windows larger than it are looked at through WebDriver only.
const SCREEN = (/dimensions: +(\d+)x(\d+) pixels/.exec(spawnSync('xdpyinfo', { encoding: 'utf8' }).stdout ?? '') ?? [0, 0, 0])
  .slice(1).map(Number);
const FRAME = 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
const DIALOG = 'dialog.settings-dialog';
const SECTIONS = ['Agent account', 'Provider keys', 'Agent preferences', 'Updates', 'Advanced'];

// The program started on its own, without a display unless `env` names one.
function runProgram(user, args, env = {}) {
  const base = { ...process.env, ...user.env };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'QUORLENIX_BUILDLOFT_RUNTIME_ROOT']) delete base[key];
  return spawnSync(binary, args, { env: { ...base, ...env }, encoding: 'utf8', timeout: 30000 });
}

async function saveShot(session, name, shots) {
  await session.executeAsync(FRAME);
  const png = await session.screenshot();
  fs.mkdirSync(artifactsDir, { recursive: true });
  const out = path.join(artifactsDir, `first-hour-${name}.png`);
  fs.writeFileSync(out, png);
  shots.push(out);
  return PNG.sync.read(png);
}

// The whole X screen (native dialogs included), kept as a PNG.
function xShot(name, shots) {
  const ppm = path.join(artifactsDir, `first-hour-${name}.ppm`);
  fs.mkdirSync(artifactsDir, { recursive: true });
  const taken = spawnSync(path.join(repoRoot, 'build/tests/x-screenshot'), [ppm], { encoding: 'utf8' });
  assert.equal(taken.status, 0, taken.stderr);
  const bytes = fs.readFileSync(ppm);
  fs.rmSync(ppm);
  const [, width, height] = bytes.toString('latin1', 0, 40).split(/\s+/).map(Number);
  let start = 0;
  for (let lines = 0; lines < 3; start++) if (bytes[start] === 0x0a) lines++;
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) {
    png.data[i * 4] = bytes[start + i * 3];
    png.data[i * 4 + 1] = bytes[start + i * 3 + 1];
    png.data[i * 4 + 2] = bytes[start + i * 3 + 2];
    png.data[i * 4 + 3] = 255;
  }
  const out = path.join(artifactsDir, `first-hour-${name}.png`);
  fs.writeFileSync(out, PNG.sync.write(png));
  shots.push(out);
  return png;
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });

async function resize(session, width, height) {
  await session.cmd('POST', '/window/rect', { width, height });
  await until(`a ${width}x${height} window`, async () => {
    const size = await session.execute('return [innerWidth, innerHeight];');
    return size[0] === width && size[1] === height;
  });
}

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
    // Many workspaces, so that the sidebar's list scrolls; the last one has
    // three shell panes. No route leads to the release service.
    const configFolder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
    fs.mkdirSync(configFolder, { recursive: true });
    const project = path.join(user.env.HOME, 'project');
    fs.mkdirSync(project, { recursive: true });
    const workspaces = Array.from({ length: 30 }, (_, i) => ({
      id: `w${i}`, name: `Workspace ${String(i).padStart(2, '0')}`, rootPath: project, preset: 'custom',
      layout: {
        direction: 'horizontal',
        panes: ['a', 'b', 'c'].map((p) => ({ id: `${p}${i}`, role: 'shell', title: p, cwd: '.', startupCommand: null, isMain: false, sizeWeight: 1 / 3 })),
      },
      quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
    }));
    fs.writeFileSync(path.join(configFolder, 'workspaces.json'), JSON.stringify(workspaces));
    fs.writeFileSync(path.join(configFolder, 'settings.json'), JSON.stringify({ lastWorkspaceId: 'w29', showReportPanel: true }));
    user.env.SHELL = '/bin/sh';
    // A publication browser that refuses, as Chromium does when run as root.
    const chromium = path.join(work, 'root-chromium');
    fs.writeFileSync(chromium, '#!/bin/sh\necho "[1217/101010.1:ERROR:zygote_host_impl_linux.cc(100)] Running as root without --no-sandbox is not supported. See https://crbug.com/638180." >&2\nexit 1\n');
    fs.chmodSync(chromium, 0o755);
    fakes = await startFakeServices(work, { routes: [] });
    const file = writeTestServices(work, fakes.services, { chromium });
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

  test('the sign-in banner links the install page of a missing tool, and the footer counts panes', async () => {
    await until('the banner', async () => (await run.session.execute(
      'return document.querySelector("[data-testid=sign-in-message]")?.textContent ?? "";')).includes('not found'));
    const link = await run.session.execute(`const a = document.querySelector('[data-testid="sign-in-message"] a');
      return a && [a.getAttribute('href'), a.target];`);
    assert.deepEqual(link, ['https://releases.quorlenix.io/#product-cli', '_blank']);
    assert.match(await run.session.execute(
      'return document.querySelector("[data-testid=agents-footer]").lastElementChild.textContent;'), /^3 panes · custom$/);
    for (const [width, height] of SIZES) {
      await resize(run.session, width, height);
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
      await resize(run.session, width, height);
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
      await resize(run.session, width, height);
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
      await resize(run.session, width, height);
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
      await resize(run.session, width, height);
      await saveShot(run.session, `social-console-root-${width}x${height}`, shots);
    }
    await switchTo(run.session, main);
  });
});

// A real per-user install and three real updates: the build's own (test-only)
// installer of 2.2.2 into a fresh HOME, then 2.2.3 (the same program built as
// that version) from the fake release service, installed and started by its
// installer, then a 2.2.4 whose program cannot start, which leaves 2.2.3,
// then a 2.2.5 whose installer fails, which starts 2.2.3 again; each time
// the version that runs afterwards says in its updates section what failed.
// Last, the uninstall, which keeps the user's data.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { attachAt, exitOf, invokeThroughPage, launchAttached, makeUser, repoRoot } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';
import { windowLines, xScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const ID = 'io.quorlenix.buildloft';
const HOST = 'releases.quorlenix.io';
const KEY_ID = 'e2e-install-key-000000001';
const ARCH = process.arch === 'arm64' ? 'aarch64' : 'x86_64';
const build = path.join(repoRoot, 'build');
const installerOf = (version) => path.join(build, `buildloft-test-only-${version}-linux-${ARCH}-portable`);
for (const version of ['2.2.2', '2.2.3']) {
  if (!fs.existsSync(installerOf(version))) throw new Error(`no installer ${installerOf(version)}: build it first`);
}

// The command of a desktop entry's Exec, unquoted as the desktop does.
function execOf(entry) {
  const line = fs.readFileSync(entry, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
  const value = line.slice('Exec='.length).replace(/\\\\/g, '\\');
  const m = /^"((?:[^"\\]|\\.)*)"/.exec(value);
  return m ? m[1].replace(/\\(.)/g, '$1') : value.split(' ')[0];
}

// Live processes of the program at `exe` in this user's runtime folder.
function processesOf(user, exe) {
  const marker = `XDG_RUNTIME_DIR=${user.env.XDG_RUNTIME_DIR}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(marker)) found.push(Number(entry));
    } catch {
      // gone or not ours
    }
  }
  return found;
}

// Ended (a zombie waiting to be reaped counts as ended).
function gone(pid) {
  try {
    return /^[ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, ''));
  } catch {
    return true;
  }
}

// Both parts of WM_CLASS of the top-level windows titled `title`, read from X.
function windowClasses(title) {
  return windowLines(title, '-children').map((line) => {
    const id = line.trim().split(' ')[0];
    return execFileSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' }).trim();
  });
}

async function resizeTo(session, width, height) {
  await session.cmd('POST', '/window/rect', { width, height });
  await until(`a ${width}x${height} window`, async () => {
    const size = await session.execute('return [innerWidth, innerHeight];');
    return size[0] === width && size[1] === height;
  });
}

// Screenshots `shot`-WIDTHxHEIGHT.png of the screen with the window at the
// default and the smallest size; the window is left at the default size. The
// X screen is read, not the web view's snapshot: a session attached to a
// relaunched program may never answer a snapshot.
async function shootSizes(session, shot) {
  for (const [width, height] of [[1400, 900], [960, 600]]) {
    await resizeTo(session, width, height);
    await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));');
    xScreenshot(`${shot}-${width}x${height}`);
  }
  await resizeTo(session, 1400, 900);
}

// The update that failed before this start as the page tells it: the notice
// over the views at start, and the updates section's line; both kept as
// screenshots `shot`-... in the test artifacts.
async function shownFailure(session, shot) {
  const notice = await until('the failure notice', () => session.execute(
    `return document.querySelector('[data-testid="update-failure-notice"] .notice-text')?.textContent ?? null;`), 20000);
  await shootSizes(session, `${shot}-notice`);
  await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
  await until('the updates card', () => session.execute(`const b = [...document.querySelectorAll('button')]
    .find((e) => e.textContent.trim().startsWith('Check app & runtime updates')); if (b) b.click(); return !!b;`), 20000);
  const line = await until('the failure line', () => session.execute(
    `return document.querySelector('dialog.settings-dialog [data-testid="app-update-failure"]')?.textContent ?? null;`), 20000);
  await shootSizes(session, shot);
  await session.execute(`document.querySelector('dialog.settings-dialog')?.close();`);
  assert.equal(notice, line);
  return line;
}

// An installer of `version`: the 2.2.3 installer's files, with `program` as
// its program when given; `damage` flips a byte of the payload.
function makeInstaller(work, version, { program, damage = false } = {}) {
  const tree = path.join(work, `tree-${version}`);
  fs.cpSync(path.join(build, 'packaging/2.2.3/tree'), tree, { recursive: true });
  if (program) fs.writeFileSync(path.join(tree, 'bin/buildloft'), program, { mode: 0o755 });
  const stub = path.join(work, `stub-${version}`);
  fs.writeFileSync(stub, fs.readFileSync(path.join(build, 'packaging/installer-2.2.3.sh'), 'utf8')
    .replace(/^version='2\.2\.3'$/m, `version='${version}'`));
  const installer = path.join(work, `buildloft-${version}`);
  execFileSync('bash', [path.join(repoRoot, 'packaging/make_installer.sh'), stub, tree, installer]);
  if (damage) {
    const bytes = fs.readFileSync(installer);
    bytes[bytes.length - 100] ^= 0xff;
    fs.writeFileSync(installer, bytes);
  }
  return installer;
}

describe('installed per user and updated by its installer', () => {
  let user;
  let fakes;
  let base;
  let work;
  let keys;
  let current = {};  // { app?, driver, session, pid }
  const started = [];

  // Serves `installer` as version `version` of the stable channel.
  const name = `buildloft-update-linux-${ARCH}-portable`;
  function offer(version, installer) {
    const bytes = fs.readFileSync(installer);
    fs.writeFileSync(path.join(work, 'installer'), bytes);
    fs.writeFileSync(path.join(work, 'installer.sig'),
      `${crypto.sign(null, bytes, keys.privateKey).toString('base64')}\n`);
    fs.writeFileSync(path.join(work, 'manifest.json'), JSON.stringify({
      channels: {
        stable: {
          version,
          notes: `Buildloft ${version}`,
          platforms: {
            [`linux-${ARCH}-portable`]: {
              url: `https://${HOST}/downloads/${name}`,
              sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
              signature: { algorithm: 'Ed25519', keyId: KEY_ID, url: `https://${HOST}/downloads/${name}.sig` },
            },
          },
        },
      },
    }));
  }

  // The update through the page: check, download, install; the running
  // program then exits 0 by itself.
  async function updateTo(version) {
    const call = (command, args = {}) => invokeThroughPage(current.session, command, args);
    const check = await call('check_buildloft_update');
    assert.ok(check.resolved, JSON.stringify(check));
    assert.equal(check.resolved.latestVersion, version);
    assert.equal(check.resolved.updateAvailable, true);
    const info = check.resolved;
    const download = await call('download_buildloft_update',
      { url: info.downloadUrl, sha256: info.sha256, signatureUrl: info.signatureUrl });
    assert.ok(download.resolved, JSON.stringify(download));
    await current.session.execute(
      `window.__BUILDLOFT__.invoke('install_buildloft_update', { path: arguments[0] });`, [download.resolved]);
    if (current.app) {
      const exit = await exitOf(current.app, 30000);
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
    } else {
      await until('the running version to exit', () => gone(current.pid), 30000);
    }
    await current.driver.stop();
  }

  // Attaches to the version the installer started, on the same inspector port.
  async function attachToRelaunched(version) {
    const exe = path.join(base, 'versions', version, 'bin/buildloft');
    let pids = [];
    await until(`${version} to be started`, () => (pids = processesOf(user, exe)).length > 0, 60000);
    const { driver, session } = await attachAt(current.port, { timeout: 60000 });
    current = { driver, session, pid: pids[0], port: current.port };
    started.push(pids[0]);
    return pids;
  }

  before(async () => {
    user = makeUser('install');
    work = path.join(user.env.HOME, 'release');
    fs.mkdirSync(work, { recursive: true });
    base = path.join(user.env.XDG_DATA_HOME, ID);
    keys = crypto.generateKeyPairSync('ed25519');
    const rawKey = Buffer.from(keys.publicKey.export({ format: 'jwk' }).x, 'base64url');
    offer('2.2.3', installerOf('2.2.3'));
    fakes = await startFakeServices(work, {
      routes: [
        ['/downloads/buildloft-manifest.json', 'manifest.json', 'application/json'],
        [`/downloads/${name}`, 'installer', 'application/octet-stream'],
        [`/downloads/${name}.sig`, 'installer.sig', 'text/plain'],
      ].map(([route, file, contentType]) => ({ host: HOST, path: route, file: path.join(work, file), contentType })),
    });
    const servicesFile = writeTestServices(work, fakes.services, { releaseKey: rawKey.toString('hex'), releaseKeyId: KEY_ID });
    current.servicesFile = servicesFile;
  });

  after(async () => {
    await current.driver?.stop();
    await current.app?.dispose();
    for (const pid of started) {
      try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await fakes?.stop();
    user?.cleanup();
  });

  let launcher;
  test('the build\'s installer installs 2.2.2 for this user', () => {
    execFileSync(installerOf('2.2.2'), [], { env: { ...process.env, ...user.env }, stdio: 'pipe' });
    const entry = path.join(user.env.XDG_DATA_HOME, 'applications', `${ID}.desktop`);
    launcher = execOf(entry);
    assert.equal(launcher, path.join(user.env.HOME, '.local/bin/buildloft'));
    assert.equal(fs.realpathSync(launcher), path.join(base, 'versions/2.2.2/bin/buildloft'));
    assert.ok(fs.existsSync(path.join(user.env.XDG_DATA_HOME, 'icons/hicolor/256x256/apps', `${ID}.png`)));
  });

  test('the desktop entry\'s command starts it, and it updates itself to 2.2.3', async () => {
    const { app, driver, session, port } = await launchAttached(user, {
      program: launcher, args: ['--test-services', current.servicesFile],
    });
    current = { ...current, app, driver, session, port };
    await session.setScriptTimeout(60000);
    assert.deepEqual(await invokeThroughPage(session, 'app_version'), { resolved: '2.2.2' });
    // The class the entry's StartupWMClass names, both parts, on the window
    // and on the display's leader window GTK makes for it.
    const classes = windowClasses('Quorlenix Buildloft');
    assert.ok(classes.length > 0, 'the window is there');
    assert.deepEqual(new Set(classes), new Set([`WM_CLASS(STRING) = "${ID}", "${ID}"`]));
    const check = await invokeThroughPage(session, 'check_buildloft_update');
    assert.equal(check.resolved?.selfUpdate, true, JSON.stringify(check));

    await updateTo('2.2.3');
    const pids = await attachToRelaunched('2.2.3');
    assert.equal(pids.length, 1, 'one instance');
    await current.session.setScriptTimeout(60000);
    assert.deepEqual(await invokeThroughPage(current.session, 'app_version'), { resolved: '2.2.3' });
    assert.equal(fs.realpathSync(launcher), path.join(base, 'versions/2.2.3/bin/buildloft'));
    assert.ok(fs.existsSync(path.join(base, 'versions/2.2.2/bin/buildloft')), 'the previous version stays');
    assert.equal(fs.readlinkSync(path.join(base, 'previous')), 'versions/2.2.2');
  });

  test('an update whose program cannot start leaves 2.2.3 running as the current version', async () => {
    // 2.2.4: the 2.2.3 installer's files with a program that exits at once.
    offer('2.2.4', makeInstaller(work, '2.2.4', { program: '#!/bin/sh\nexit 101\n' }));

    const before = current.pid;
    await updateTo('2.2.4');
    await attachToRelaunched('2.2.3');
    assert.notEqual(current.pid, before);
    assert.deepEqual(await invokeThroughPage(current.session, 'app_version'), { resolved: '2.2.3' });
    assert.equal(fs.readlinkSync(path.join(base, 'current')), 'versions/2.2.3');
    assert.equal(fs.realpathSync(launcher), path.join(base, 'versions/2.2.3/bin/buildloft'));
    const log = fs.readFileSync(path.join(user.env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/logs/installer.log'), 'utf8');
    assert.match(log, /2\.2\.4 did not start \(exit 101\); back to 2\.2\.3/);
    // The version before stays the previous one, and the desktop files are
    // those of the version switched back to.
    assert.equal(fs.readlinkSync(path.join(base, 'previous')), 'versions/2.2.2');
    assert.ok(fs.existsSync(path.join(base, 'versions/2.2.2/bin/buildloft')));
    assert.ok(!fs.existsSync(path.join(base, 'versions/2.2.4')));
    const metainfo = fs.readFileSync(path.join(user.env.XDG_DATA_HOME, 'metainfo', `${ID}.metainfo.xml`), 'utf8');
    assert.match(metainfo, /<release version="2\.2\.3"/);
    assert.equal(await shownFailure(current.session, 'install-update-failed-start'),
      'The update to v2.2.4 failed: 2.2.4 did not start (exit 101); back to 2.2.3');
    const appLog = fs.readFileSync(path.join(user.env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/logs/buildloft.log'), 'utf8');
    assert.match(appLog, /update to 2\.2\.4 failed: 2\.2\.4 did not start \(exit 101\); back to 2\.2\.3/);
  });

  test('an update whose installer fails starts 2.2.3 again, which says why', async () => {
    offer('2.2.5', makeInstaller(work, '2.2.5', { damage: true }));
    const before = current.pid;
    await updateTo('2.2.5');
    await attachToRelaunched('2.2.3');
    assert.notEqual(current.pid, before);
    assert.deepEqual(await invokeThroughPage(current.session, 'app_version'), { resolved: '2.2.3' });
    assert.equal(fs.readlinkSync(path.join(base, 'current')), 'versions/2.2.3');
    assert.deepEqual(fs.readdirSync(path.join(base, 'versions')).sort(), ['2.2.2', '2.2.3']);
    assert.equal(await shownFailure(current.session, 'install-update-failed-installer'), 'The update to v2.2.5 failed: the payload\'s SHA-256 does not '
      + 'match the installer\'s header (truncated or damaged download); download it again');
    // Dismissed, it is gone from the page and from the next start.
    await current.session.execute(
      `document.querySelector('[data-testid="update-failure-notice"] button').click();`);
    await until('the notice to go', async () => (await current.session.execute(
      'return document.querySelector(\'[data-testid="update-failure-notice"]\') === null;')), 20000);
    await until('the backend to forget it', async () =>
      (await invokeThroughPage(current.session, 'update_failure')).resolved === null, 20000);
  });

  test('uninstalling removes the program and keeps the user\'s data', async () => {
    await current.driver.stop();
    process.kill(-current.pid, 'SIGTERM');
    await until('the application to end', () => gone(current.pid), 20000);
    const uninstall = path.join(base, 'current/bin/buildloft-uninstall');
    execFileSync(uninstall, [], { env: { ...process.env, ...user.env }, stdio: 'pipe' });
    for (const file of [path.join(user.env.HOME, '.local/bin/buildloft'), path.join(base, 'versions'),
      path.join(base, 'current'), path.join(user.env.XDG_DATA_HOME, 'applications', `${ID}.desktop`)]) {
      assert.ok(!fs.existsSync(file), `${file} is removed`);
    }
    for (const folder of [path.join(base, 'webview'), path.join(user.env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/logs')]) {
      assert.ok(fs.statSync(folder).isDirectory(), `${folder} stays`);
    }
  });
});

// What Settings → Updates says of a program that does not update itself,
// in the real window: the test build itself (a source build, built without
// the release key) and a copy of it installed by hand with `cmake --install`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, invokeThroughPage, launchAttached, makeUser, repoRoot } from './lib/app.mjs';
import { until } from './lib/util.mjs';
import { pageScreenshot } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const build = path.join(repoRoot, 'build');
const NO_KEY = 'This build does not update itself: it was built without the release signing key, so it cannot verify an update.';

// Opens Settings → Updates and answers its status line, note and whether it
// offers a check; the section is kept as screenshots `shot`-WIDTHxHEIGHT.png.
async function updatesSection(session, shot) {
  await session.execute(`document.querySelector('[data-testid="nav-account"]').click();`);
  await until('the updates card', () => session.execute(`const b = [...document.querySelectorAll('button')]
    .find((e) => e.textContent.trim().startsWith('Check app & runtime updates')); if (b) b.click(); return !!b;`), 20000);
  const shown = await until('the route note', () => session.execute(`
    const dialog = document.querySelector('dialog.settings-dialog');
    const note = dialog?.querySelector('[data-testid="app-update-route"]')?.textContent;
    if (!note) return null;
    return {
      line: dialog.querySelector('[data-testid="app-update-line"]').textContent,
      note,
      check: [...dialog.querySelectorAll('button')].some((b) => b.textContent === 'Check for updates'),
    };`), 20000);
  fs.mkdirSync(artifactsDir, { recursive: true });
  for (const [width, height] of [[1400, 900], [960, 600]]) {
    await session.cmd('POST', '/window/rect', { width, height });
    await until(`a ${width}x${height} window`, async () => {
      const size = await session.execute('return [innerWidth, innerHeight];');
      return size[0] === width && size[1] === height;
    });
    await session.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));');
    fs.writeFileSync(path.join(artifactsDir, `${shot}-${width}x${height}.png`), await pageScreenshot(session));
  }
  return shown;
}

describe('a program that does not update itself says how it is updated', () => {
  let user;
  let running;

  before(() => {
    user = makeUser('update-route');
  });
  after(async () => {
    await running?.driver.stop();
    await running?.app.dispose();
    user?.cleanup();
  });

  async function shows(program, shot) {
    running = await launchAttached(user, { program });
    const shown = await updatesSection(running.session, shot);
    const route = await invokeThroughPage(running.session, 'buildloft_update_route');
    const check = await invokeThroughPage(running.session, 'check_buildloft_update');
    await running.driver.stop();
    await running.app.dispose();
    running = null;
    return { shown, route: route.resolved, check: check.rejected };
  }

  test('a source build: pulled and built again', async () => {
    const { shown, route, check } = await shows(path.join(build, 'buildloft'), 'updates-source-build');
    assert.deepEqual(shown, {
      line: 'This build does not update itself.',
      note: `${NO_KEY} This is a source build of Buildloft: it is updated by pulling the latest source and building it `
        + 'again, not by Buildloft itself.',
      check: false,
    });
    assert.deepEqual(route, { installation: 'sourceBuild', selfUpdate: false, releaseKey: false, note: shown.note });
    assert.equal(check, NO_KEY.slice(0, -1));
  });

  test('a copy installed with cmake --install: installed again', async () => {
    const prefix = path.join(user.env.HOME, 'by hand');
    execFileSync('cmake', ['--install', build, '--prefix', prefix, '--component', 'buildloft'],
      { env: { ...process.env, BUILDLOFT_TEST_INSTALL: '1' }, stdio: 'pipe' });
    const { shown, route } = await shows(path.join(prefix, 'bin/buildloft'), 'updates-copy');
    assert.equal(shown.line, 'This build does not update itself.');
    assert.equal(shown.note, `${NO_KEY} This copy of Buildloft was installed by hand: it is updated by installing the new `
      + 'version again, not by Buildloft itself.');
    assert.equal(route.installation, 'copy');
    assert.doesNotMatch(shown.note, /package manager/);
  });
});

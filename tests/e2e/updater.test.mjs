// The self-update in the real application: the release manifest, the signed
// installer and its start, against fake release services on loopback.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, exitOf, invokeThroughPage, launchAttached, makeUser, readLog } from './lib/app.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const HOST = 'releases.quorlenix.io';
const KEY_ID = 'e2e-release-key-000000001';

// A sh installer that records each start, its arguments, its session, its
// environment and, a second later, whether the application it came from is gone.
function recordingInstaller(dir) {
  return `#!/bin/sh
d='${dir}'
echo $$ >> "$d/starts"
env > "$d/env.tmp" && mv "$d/env.tmp" "$d/env"
printf '%s\\n' "$@" > "$d/args.tmp" && mv "$d/args.tmp" "$d/args"
cut -d' ' -f6 /proc/$$/stat > "$d/sid.tmp" && mv "$d/sid.tmp" "$d/sid"
sleep 1
app=$(cat "$d/app.pid")
if [ -e /proc/$app ]; then s=alive; else s=gone; fi
echo $s > "$d/outlived.tmp" && mv "$d/outlived.tmp" "$d/outlived"
`;
}

describe('self-update from a signed release', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;
  let record;
  let updates;

  before(async () => {
    user = makeUser('updater');
    const work = path.join(user.env.HOME, 'release');
    record = path.join(user.env.HOME, 'record');
    fs.mkdirSync(work, { recursive: true });
    fs.mkdirSync(record, { recursive: true });
    updates = path.join(user.env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/updates');

    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    const rawKey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
    const installer = recordingInstaller(record);
    const installerFile = path.join(work, 'setup.sh');
    fs.writeFileSync(installerFile, installer);
    const signature = crypto.sign(null, Buffer.from(installer), privateKey).toString('base64');
    const sha256 = crypto.createHash('sha256').update(installer).digest('hex');
    const manifest = {
      channels: {
        stable: {
          version: '2.3.0',
          notes: 'A better Buildloft',
          platforms: {
            'linux-x86_64-setup': {
              url: `https://${HOST}/downloads/buildloft-2.3.0-setup.sh`,
              sha256,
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
        { host: HOST, path: '/downloads/buildloft-2.3.0-setup.sh.sig', body: `${signature}\n`, contentType: 'text/plain' },
      ],
    });
    const servicesFile = writeTestServices(work, fakes.services, {
      releaseKey: rawKey.toString('hex'), releaseKeyId: KEY_ID,
    });
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    fs.writeFileSync(path.join(record, 'app.pid'), String(app.pid));
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  const call = (command, args = {}) => invokeThroughPage(session, command, args);

  let info;
  test('the check finds 2.3.0 newer', async () => {
    const answer = await call('check_buildloft_update');
    assert.ok(answer.resolved, JSON.stringify(answer));
    info = answer.resolved;
    assert.equal(info.currentVersion, '2.2.2');
    assert.equal(info.latestVersion, '2.3.0');
    assert.equal(info.updateAvailable, true);
    assert.equal(info.artifactKind, 'linux-x86_64-setup');
  });

  let first;
  let second;
  test('the download answers a path in the updates area', async () => {
    const args = { url: info.downloadUrl, sha256: info.sha256, signatureUrl: info.signatureUrl };
    first = (await call('download_buildloft_update', args)).resolved;
    second = (await call('download_buildloft_update', args)).resolved;
    for (const p of [first, second]) {
      assert.equal(path.dirname(p ?? ''), fs.realpathSync(updates), String(p));
      assert.ok(fs.existsSync(`${p}.sha256`));
    }
    assert.notEqual(first, second);
  });

  test('an installer changed after its download is not started', async () => {
    fs.appendFileSync(first, '# changed\n');
    assert.deepEqual(await call('install_buildloft_update', { path: first }),
      { rejected: 'Downloaded installer changed after verification' });
    assert.ok(app.running());
    assert.deepEqual(await call('platform'), { resolved: 'linux' });
    assert.ok(!fs.existsSync(path.join(record, 'args')));
  });

  test('the install starts the installer and ends the application', async () => {
    // The calls are never answered: the application goes. A double click
    // starts one installer.
    await session.execute(`for (let i = 0; i < 3; i++) window.__BUILDLOFT__.invoke('install_buildloft_update', { path: arguments[0] });`, [second]);
    const started = Date.now();
    const exit = await exitOf(app, 5000);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
    assert.ok(Date.now() - started < 5000);
    // The orderly exit: no call was left running.
    const messages = readLog(user).map((l) => l.message);
    assert.ok(!messages.some((m) => m.includes('abandoned')), messages.join('\n'));
    await until('the installer to record its start', () => fs.existsSync(path.join(record, 'sid')));
    assert.equal(fs.readFileSync(path.join(record, 'args'), 'utf8'), '--passive\n--relaunch\n');
    // The application was started in a session of its own (detached), and
    // the installer runs in yet another one.
    const sid = Number(fs.readFileSync(path.join(record, 'sid'), 'utf8'));
    assert.notEqual(sid, app.pid);
    const ownSid = Number(fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[3]);
    assert.notEqual(sid, ownSid);
    await until('the installer to outlive the application', () => fs.existsSync(path.join(record, 'outlived')), 10000);
    assert.equal(fs.readFileSync(path.join(record, 'outlived'), 'utf8'), 'gone\n');
    assert.equal(fs.readFileSync(path.join(record, 'starts'), 'utf8').trim().split('\n').length, 1);
    // The environment the application was started with, without what it set for its web engine.
    const env = fs.readFileSync(path.join(record, 'env'), 'utf8').split('\n');
    assert.ok(env.includes(`HOME=${user.env.HOME}`), env.join('\n'));
    if (!('JSC_aggressiveHeapThresholdInMB' in user.env)) {
      assert.ok(!env.some((l) => l.startsWith('JSC_aggressiveHeapThresholdInMB=')), env.join('\n'));
    }
  });
});

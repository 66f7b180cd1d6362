// A run that brings no services of its own reaches none: neither the
// program's requests nor its web views ask the machine's resolver for an
// outside name, so an offline case takes no longer on a machine whose
// resolver is slow or silent than on any other.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invokeThroughPage, launchAttached, makeUser, repoRoot } from './lib/app.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const RECORDER = path.join(repoRoot, 'build/tests/libresolver-log.so');
const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost']);
const LINE = /^(.*) (resolve|connect) (.*)$/;

describe('a run without services of its own asks the resolver for nothing', () => {
  let user;
  let app;
  let driver;
  let session;
  let file;

  before(async () => {
    user = makeUser('no-resolver');
    file = path.join(user.env.HOME, 'network.log');
    ({ app, driver, session } = await launchAttached(user, {
      env: { LD_PRELOAD: RECORDER, BUILDLOFT_RESOLVER_LOG: file },
    }));
  });
  after(async () => {
    await driver?.stop();
    await app?.dispose();
    user?.cleanup();
  });

  // What the program's processes asked for: { program, what, detail }.
  const seen = () => {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      // nothing recorded yet
    }
    return text.split('\n').map((l) => LINE.exec(l)).filter(Boolean)
      .map(([, exe, what, detail]) => ({ program: path.basename(exe), what, detail }));
  };
  const lookups = () => seen().filter((l) => l.what === 'resolve' && !LOOPBACK.has(l.detail));

  test('the program\'s own request fails at once, without a lookup', async () => {
    const answer = await invokeThroughPage(session, 'quorlenix_http_proxy', {
      method: 'POST', url: 'https://devstudio.quorlenix.io/api/template-service/match', token: null, body: '{"vision":"a page"}',
    });
    assert.match(JSON.stringify(answer), /devstudio\.quorlenix\.io could not be reached/);
    assert.deepEqual(lookups(), []);
  });

  // Every remote window of the program: the sign-in window and the service
  // window on each service's host.
  const WAYS = [
    ['the sign-in window', 'ecosystem_sign_in', {}],
    ...['portal', 'melody', 'devstudio', 'helmsman', 'releases', 'forum']
      .map((product) => [`the ${product} window`, 'ecosystem_open', { product }]),
  ];
  for (const [name, command, args] of WAYS) {
    test(`${name} goes no further than loopback`, async () => {
      const before = seen().filter((l) => l.program === 'WebKitNetworkProcess').length;
      assert.deepEqual(await invokeThroughPage(session, command, args), { resolved: null });
      // The web views' network process has made its way out, one way or the other.
      await until('the network process to look up or connect', () =>
        seen().filter((l) => l.program === 'WebKitNetworkProcess').length > before, 30000);
      assert.deepEqual(lookups(), []);
      assert.deepEqual(seen().filter((l) => l.what === 'connect' && !l.detail.startsWith('127.')), []);
    });
  }
});

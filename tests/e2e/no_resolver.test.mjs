// A run that brings no services of its own reaches none: neither the
// program's requests nor its web views ask the machine's resolver for an
// outside name, so an offline case takes no longer on a machine whose
// resolver is slow or silent than on any other. (Every test user's cleanup
// checks the same of its runs; here each way out is taken on purpose.)
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { invokeThroughPage, launchAttached, makeUser, networkActivity, outsideNetwork } from './lib/app.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

describe('a run without services of its own asks the resolver for nothing', () => {
  let user;
  let app;
  let driver;
  let session;

  before(async () => {
    user = makeUser('no-resolver');
    ({ app, driver, session } = await launchAttached(user));
  });
  after(async () => {
    await driver?.stop();
    await app?.dispose();
    user?.cleanup();
  });

  const networkProcess = () => networkActivity(user).filter((l) => l.program === 'WebKitNetworkProcess').length;

  test('the program\'s own request fails at once, without a lookup', async () => {
    const answer = await invokeThroughPage(session, 'quorlenix_http_proxy', {
      method: 'POST', url: 'https://devstudio.quorlenix.io/api/template-service/match', token: null, body: '{"vision":"a page"}',
    });
    assert.match(JSON.stringify(answer), /devstudio\.quorlenix\.io could not be reached/);
    assert.deepEqual(outsideNetwork(user), []);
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
      const before = networkProcess();
      assert.deepEqual(await invokeThroughPage(session, command, args), { resolved: null });
      // The web views' network process has made its way out, one way or the other.
      await until('the network process to look up or connect', () => networkProcess() > before, 30000);
      assert.deepEqual(outsideNetwork(user), []);
    });
  }
});

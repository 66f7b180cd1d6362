// The console page's `chrome.scripting.executeScript` round trip (the tab's
// isolated world already made, so Page.getFrameTree then
// Runtime.callFunctionOn) beside one raw Runtime.callFunctionOn through the
// `cdp` action in the same world of the same tab, both from the real console
// page on a fake social site. Prints figures; asserts nothing. Run through
// bench/social_console.sh.
//   SOCIAL_CONSOLE_CALLS (300)  calls of each in a round
import fs from 'node:fs';
import path from 'node:path';
import { invokeThroughPage, launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { startFakeServices, writeTestServices } from '../tests/e2e/lib/services.mjs';
import { CONSOLE, endBrowserTree, focusView } from '../tests/e2e/lib/social.mjs';

const calls = Number(process.env.SOCIAL_CONSOLE_CALLS || 300);
const SITE = 'https://www.instagram.com/';
const PAGE = '<!doctype html><title>Fake site</title><p id="caption">caption</p>';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the console page: `calls` sequential calls of one kind, timed together
// (the page's clock counts whole milliseconds).
const TIMED = `
const [kind, tabId, contextId, calls, done] = arguments;
const func = (selector) => document.querySelector(selector)?.textContent ?? null;
const one = kind === 'executeScript'
  ? () => chrome.scripting.executeScript({ target: { tabId }, func, args: ['#caption'] }).then((r) => r[0].result)
  : () => window.__BUILDLOFT__.invoke('social_host', { action: 'cdp', data: { tabId, method: 'Runtime.callFunctionOn',
      params: { functionDeclaration: 'function () { return (' + func.toString() + ')(...["#caption"]); }',
        executionContextId: contextId, awaitPromise: true, returnByValue: true, userGesture: true } } })
      .then((r) => r.result.value);
(async () => {
  const start = performance.now();
  for (let i = 0; i < calls; i++) {
    const value = await one();
    if (value !== 'caption') throw new Error('the page answered ' + JSON.stringify(value));
  }
  return (performance.now() - start) / calls;
})().then(done, (e) => done({ error: String(e) }));`;

const user = makeUser('bench-social-console');
const work = path.join(user.env.HOME, 'services');
fs.mkdirSync(work, { recursive: true });
const fakes = await startFakeServices(work, {
  routes: [{ host: 'www.instagram.com', path: '/', contentType: 'text/html', body: PAGE }],
});
const { app, driver, session } = await launchAttached(user, { args: ['--test-services', writeTestServices(work, fakes.services)] });
try {
  await session.setScriptTimeout(600000);
  const host = async (action, data) => {
    const answer = await invokeThroughPage(session, 'social_host', { action, data });
    if (!('resolved' in answer)) throw new Error(`${action}: ${JSON.stringify(answer)}`);
    return answer.resolved;
  };
  await invokeThroughPage(session, 'open_social_console');
  await focusView(session, CONSOLE);
  const tab = await host('tabs_create', { url: SITE, active: false });
  // The raw calls' own world, made once as the console makes its own.
  const tree = await host('cdp', { tabId: tab.id, method: 'Page.getFrameTree', params: {} });
  const world = await host('cdp', {
    tabId: tab.id,
    method: 'Page.createIsolatedWorld',
    params: { frameId: tree.frameTree.frame.id, worldName: 'bench-raw', grantUniveralAccess: false },
  });
  // Milliseconds per call over `calls` calls.
  const run = async (kind) => {
    const each = await session.executeAsync(TIMED, [kind, tab.id, world.executionContextId, calls]);
    if (each.error) throw new Error(`${kind}: ${each.error}`);
    return each;
  };
  // Warm-up: the console's world is made here, and both paths are exercised.
  await run('executeScript');
  await run('raw');
  const through = [];
  const raw = [];
  // Alternating rounds, so a busy moment of the machine falls on both.
  for (let round = 0; round < 5; round++) {
    through.push(await run('executeScript'));
    raw.push(await run('raw'));
  }
  const [t, r] = [median(through), median(raw)];
  console.log(`executeScript round trip (world cached), median of 5 rounds of ${calls}: ${t.toFixed(2)} ms   ` +
    `raw Runtime.callFunctionOn through cdp ${r.toFixed(2)} ms   ratio ${(t / r).toFixed(2)} (goal <= 3)\n` +
    `  rounds (executeScript/raw, ms per call): ${through.map((x, i) => `${x.toFixed(2)}/${raw[i].toFixed(2)}`).join(' ')}`);
} finally {
  await app.dispose();
  await driver.stop();
  // The scratch home goes only once the browser no longer writes in it.
  await endBrowserTree(user);
  await fakes.stop();
  user.cleanup();
}

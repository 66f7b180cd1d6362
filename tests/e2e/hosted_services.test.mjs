// The page's clients of the maker's hosted services, run inside the real main
// page: the hosted agent service and the template service through the real
// proxy to loopback fakes under their real host names, and the web-source
// collector over the real file commands on real folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binary, launchAttached, makeUser } from './lib/app.mjs';
import { callPageModule, installPageModule } from './lib/page_module.mjs';
import { startFakeServices, writeTestServices } from './lib/services.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');
if (!fs.existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);

const LUMENRAIL = 'lumenrail.quorlenix.io';
const LONG_ERROR = 'e'.repeat(200) + 'f'.repeat(100);
const RESULT = { status: 'done', confidence: 0.876, summary: 'All good' };

// Each address prefix answers process, preflight and execute alike.
const answers = {
  quota: { status: 429, json: { detail: 'quota' } },
  empty: { status: 502, body: '' },
  long: { status: 500, body: `  ${LONG_ERROR}\n`, contentType: 'text/plain' },
  moved: { status: 302, body: '', headers: { Location: `https://${LUMENRAIL}/target/api/lumenrail/process` } },
  html: { status: 200, body: '<html>not json</html>', contentType: 'text/html' },
  ok: { status: 200, json: RESULT },
};
const routes = [];
for (const [prefix, answer] of Object.entries(answers)) {
  for (const call of ['preflight', 'process', 'execute']) {
    routes.push({ host: LUMENRAIL, method: 'POST', path: `/${prefix}/api/lumenrail/${call}`, ...answer });
  }
}
routes.push({ host: LUMENRAIL, path: '/target/api/lumenrail/process', json: { status: 'followed' } });

const TEMPLATES = 'devstudio.quorlenix.io';
const MATCH = { success: true, html: '<h1>{{TITLE}}</h1>', template: { id: 'saas-startup-hero', category: 'landing-pages', name: 'SaaS' }, confidence: 0.9 };
routes.push(
  { host: TEMPLATES, method: 'POST', path: '/api/template-service/match', json: MATCH },
  { host: TEMPLATES, method: 'POST', path: '/api/template-service/scaffold', json: { scaffold: { file_plan: ['index.html'] } } },
  { host: TEMPLATES, method: 'GET', path: '/api/template-service/stats', json: { stats: { byCategory: { forms: 21 }, total: 188 } } },
  { host: TEMPLATES, method: 'GET', path: '/api/template-service/templates', json: { templates: [
    { id: 'auth-login-signup', category: 'forms', name: 'Auth' },
    { id: 'arcade', category: 'gaming', name: 'Arcade' },
    { id: 'fresh', name: '{{TITLE}} Starter', tags: ['Fresh'], description: 'a brand new start' },
  ] } },
  { host: TEMPLATES, method: 'GET', path: '/down/stats', status: 503, body: '' },
  { host: TEMPLATES, method: 'GET', path: '/down/templates', json: { templates: [{ id: 'a', category: 'forms' }] } },
  { host: TEMPLATES, method: 'POST', path: '/down/match', status: 503, body: '' },
);

describe('the hosted service clients in the application', () => {
  let user;
  let fakes;
  let app;
  let driver;
  let session;

  const lumenrail = (fn, ...args) => callPageModule(session, '__lumenrail', fn, ...args);
  const templates = (fn, ...args) => callPageModule(session, '__templates', fn, ...args);
  const address = (prefix) => `https://${LUMENRAIL}/${prefix}`;

  before(async () => {
    user = makeUser('hosted-services');
    const work = path.join(user.env.HOME, 'services');
    fs.mkdirSync(work, { recursive: true });
    fakes = await startFakeServices(work, { routes });
    const servicesFile = writeTestServices(work, fakes.services);
    ({ app, driver, session } = await launchAttached(user, { args: ['--test-services', servicesFile] }));
    await session.setScriptTimeout(60000);
    assert.equal(await installPageModule(session, 'services/lumenrail.ts', '__lumenrail'), true);
    assert.equal(await installPageModule(session, 'services/templates.ts', '__templates'), true);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    await fakes?.stop();
    user?.cleanup();
  });

  test('error answers become the service text or the status text', async () => {
    const cases = [
      ['quota', 'quota', 'quota'],
      ['empty', 'Lumenrail error (502)', 'Lumenrail execute error (502)'],
      ['long', LONG_ERROR.slice(0, 240), LONG_ERROR.slice(0, 240)],
    ];
    for (const [prefix, text, executeText] of cases) {
      assert.deepEqual(await lumenrail('requestLumenrailPreflight', address(prefix), 'tok', 'r', null), { rejected: text }, prefix);
      assert.deepEqual(await lumenrail('requestLumenrailProcess', address(prefix), 'tok', 'r', '/p'), { rejected: text }, prefix);
      assert.deepEqual(await lumenrail('requestLumenrailExecute', address(prefix), 'tok', 'm', {}, null),
        { rejected: executeText }, prefix);
    }
  });

  test('a redirect is an error answer and is not followed', async () => {
    assert.deepEqual(await lumenrail('requestLumenrailProcess', address('moved'), 'tok', 'r', null),
      { rejected: 'Lumenrail error (302)' });
    const asked = (await fakes.journal()).map((entry) => entry.path);
    assert.ok(asked.includes('/moved/api/lumenrail/process'), JSON.stringify(asked));
    assert.ok(!asked.includes('/target/api/lumenrail/process'), JSON.stringify(asked));
  });

  test('a success that is not JSON fails with the parser message', async () => {
    const { rejected } = await lumenrail('requestLumenrailProcess', address('html'), 'tok', 'r', null);
    assert.match(rejected ?? '', /JSON/);
    assert.doesNotMatch(rejected, /non-text rejection/);
  });

  test('a success is parsed, and the request reached the service as sent', async () => {
    assert.deepEqual(await lumenrail('requestLumenrailProcess', `${address('ok')}/`, 'tok-e2e', 'make it', '/home/me/site'),
      { resolved: RESULT });
    assert.deepEqual(await lumenrail('formatServiceResult', RESULT),
      { resolved: 'Status: done\nConfidence: 88%\n\nAll good' });
    const entry = (await fakes.journal()).findLast((e) => e.path === '/ok/api/lumenrail/process');
    assert.equal(entry.authorization, 'Bearer tok-e2e');
    assert.deepEqual(entry.body, { request: 'make it', context: { project_path: '/home/me/site' }, execution_mode: 'classic' });
  });

  test('a token is never sent to a host outside the maker\'s services', async () => {
    const before = (await fakes.journal()).length;
    assert.deepEqual(await lumenrail('requestLumenrailProcess', 'https://lumenrail.example.org', 'tok', 'r', null),
      { rejected: 'Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host' });
    assert.equal((await fakes.journal()).length, before);
  });

  test('the template service matches and scaffolds at its default address', async () => {
    assert.deepEqual(await templates('matchTemplate', '', 'tok', 'a saas page'), { resolved: MATCH });
    assert.deepEqual(await templates('scaffoldTemplate', null, null, 'a saas page'),
      { resolved: { scaffold: { file_plan: ['index.html'] } } });
    const asked = (await fakes.journal()).filter((e) => e.host === TEMPLATES && e.method === 'POST');
    assert.deepEqual(asked.map((e) => [e.path, e.authorization ?? null, e.body]), [
      ['/api/template-service/match', 'Bearer tok', { vision: 'a saas page' }],
      ['/api/template-service/scaffold', null, { vision: 'a saas page' }],
    ]);
    assert.deepEqual(await templates('matchTemplate', `https://${TEMPLATES}/down`, 'tok', 'v'),
      { rejected: 'Template service error (503)' });
  });

  test('the catalogue is rebuilt from the live service, else the built-in one stands', async () => {
    const { resolved: live } = await templates('loadTemplateCatalog', '', 'tok');
    assert.equal(live.source, 'live');
    assert.equal(live.totalTemplates, 188);
    assert.deepEqual(live.catalog.map((g) => [g.category, g.count, g.templates.map((t) => [t.id, t.name, t.useWhen])]), [
      ['forms', 21, [['auth-login-signup', 'Auth', ['login', 'signup', 'oauth', 'auth', 'session']]]],
      ['landing-pages', 1, [['fresh', 'fresh Starter', ['fresh', 'brand', 'start']]]],
    ]);
    const { resolved: fallback } = await templates('loadTemplateCatalog', `https://${TEMPLATES}/down`, null);
    assert.equal(fallback.source, 'static');
    assert.equal(fallback.totalTemplates, 188);
    assert.deepEqual(fallback.catalog.map((g) => g.category), ['forms', 'dashboards', 'blogs', 'ecommerce', 'landing-pages']);
  });

  describe('web sources from real folders', () => {
    const write = (root, rel, content) => {
      const file = path.join(root, rel);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, content);
    };

    test('a large bundle, build folders, links and unreadable text are left out', async () => {
      const root = path.join(user.env.HOME, 'Projects', 'mixed');
      write(root, 'assets/bundle.js', 'x'.repeat(1_000_000));
      write(root, 'assets/chunk.js', 'after the bundle');
      write(root, 'index.html', '<!doctype html><p>h\u00e9</p>');
      write(root, 'src/app.tsx', 'export const A = 1;');
      write(root, 'src/style.css', 'p{}');
      write(root, 'src/notes.md', '# not a web source');
      write(root, 'src/latin1.js', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]));
      write(root, 'node_modules/dep/index.js', 'module.exports = 1;');
      write(root, 'dist/out.js', 'built');
      fs.symlinkSync('..', path.join(root, 'src', 'parent'));
      fs.symlinkSync('..', path.join(root, 'src', 'parent.js'));
      fs.symlinkSync('../index.html', path.join(root, 'src', 'again.html'));
      const { resolved, rejected } = await lumenrail('collectWebSources', root);
      assert.equal(rejected, undefined);
      assert.deepEqual(resolved.map((f) => f.path), ['index.html', 'src/again.html', 'src/app.tsx', 'src/style.css']);
      assert.equal(resolved[0].content, '<!doctype html><p>h\u00e9</p>');
      assert.equal(resolved[1].content, resolved[0].content);
    });

    test('at most 120 files are taken, in name order', async () => {
      const root = path.join(user.env.HOME, 'Projects', 'many');
      for (let i = 0; i < 200; i++) write(root, `pages/p${String(i).padStart(3, '0')}.js`, `// ${i}\n`);
      const { resolved } = await lumenrail('collectWebSources', root);
      assert.equal(resolved.length, 120);
      assert.deepEqual(resolved.map((f) => f.path),
        Array.from({ length: 120 }, (_, i) => `pages/p${String(i).padStart(3, '0')}.js`));
    });
  });
});

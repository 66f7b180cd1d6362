// Runs one of the page's own modules (ui/src) inside the real main page, so
// that its calls go through the real bridge to the real backend: the module
// is bundled with the front end's esbuild and installed as a global.
import { createRequire } from 'node:module';
import path from 'node:path';
import { repoRoot } from './app.mjs';

const uiRequire = createRequire(path.join(repoRoot, 'ui', 'package.json'));

// The modules `entries` (relative to ui/, their exports merged) as a script
// that sets window[name] to those exports.
export async function bundlePageModules(entries, name) {
  const esbuild = uiRequire('esbuild');
  const ui = path.join(repoRoot, 'ui');
  const result = await esbuild.build({
    stdin: {
      contents: entries.map((e) => `export * from ${JSON.stringify(path.join(ui, e))};`).join('\n'),
      resolveDir: ui,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    globalName: '__pageModule',
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  });
  return `${result.outputFiles[0].text}\nwindow[${JSON.stringify(name)}] = __pageModule;\nreturn true;`;
}

// The module `entry` (relative to ui/src) as a script that sets
// window[name] to its exports.
export const bundlePageModule = (entry, name) => bundlePageModules([path.join('src', entry)], name);

export async function installPageModule(session, entry, name) {
  return session.execute(await bundlePageModule(entry, name));
}

// Calls window[name][fn](...args) in the page; answers {resolved} or
// {rejected: text}, a rejection that is not a text marked as such.
const CALL = `
const [name, fn, args, done] = arguments;
Promise.resolve().then(() => window[name][fn](...args)).then(
  (value) => done({ resolved: value === undefined ? null : value }),
  (error) => done({ rejected: typeof error === 'string' ? error : 'non-text rejection: ' + String(error) }));
`;

export const callPageModule = (session, name, fn, ...args) => session.executeAsync(CALL, [name, fn, args]);

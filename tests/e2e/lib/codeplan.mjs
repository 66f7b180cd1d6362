// The page's code-plan engine, bundled from ui/src and loaded into the real
// main page through WebDriver, so that tests and benchmarks drive it over
// the page's own bridge: window.__codeplanEngine holds its functions.
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './app.mjs';

const uiRoot = path.join(repoRoot, 'ui');

const src = (rel) => JSON.stringify(path.join(uiRoot, 'src', rel));
const bundles = new Map();

// `entry` bundled as one script that defines window[name].
async function bundle(name, entry) {
  if (bundles.has(name)) return bundles.get(name);
  const esbuild = await import(path.join(uiRoot, 'node_modules/esbuild/lib/main.js'));
  const out = await esbuild.build({
    stdin: { contents: entry, resolveDir: uiRoot, loader: 'ts', sourcefile: `${name}.ts` },
    bundle: true,
    write: false,
    outdir: '/bundle',
    format: 'iife',
    globalName: name,
    target: 'es2022',
    minify: true,
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'silent',
  });
  const js = out.outputFiles.find((f) => f.path.endsWith('.js')).text;
  const script = `${js}\nwindow.${name} = ${name};\n`;
  bundles.set(name, script);
  return script;
}

// The engine as one script that defines window.__codeplanEngine.
export const codePlanBundle = () => bundle('__codeplanEngine', [
  `export * from ${src('codeplan/execution.ts')};`,
  `export * from ${src('codeplan/payload.ts')};`,
  `export * from ${src('codeplan/astMutation.ts')};`,
  `export * from ${src('codeplan/planning.ts')};`,
].join('\n'));

// Loads the engine into the session's page (again after each reload).
export async function loadCodePlanEngine(session) {
  await session.execute(await codePlanBundle());
  const loaded = await session.execute('return typeof window.__codeplanEngine?.applyExecutionPlan;');
  if (loaded !== 'function') throw new Error('the code-plan engine did not load into the page');
}

// Applies `plan` with `context` in the page; {results, log} or {rejected}.
export function applyInPage(session, plan, context) {
  return session.executeAsync(
    `const [plan, context, done] = arguments;
     const engine = window.__codeplanEngine;
     engine.applyExecutionPlan(plan, context).then(
       (results) => done({ results, log: engine.formatExecutionLog(results) }),
       (err) => done({ rejected: String(err && err.message || err) }));`,
    [plan, context],
  );
}

export const fileBytes = (root, rel) => fs.readFileSync(path.join(root, rel));

// Every file below `root`: relative path to its bytes (Base64).
export function files(root) {
  const out = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else out[path.relative(root, full)] = fs.readFileSync(full).toString('base64');
    }
  };
  walk(root);
  return out;
}

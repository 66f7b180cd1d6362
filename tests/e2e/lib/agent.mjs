// A user signed in to the maker's account (a fake service), whose main agent
// panes run the fake command-line tool, and workspaces built from the page's
// own presets.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './app.mjs';
import { startFakeServices, writeTestServices } from './services.mjs';

export const FAKE_TOOL = path.join(repoRoot, 'tests/support/fake_cli/dist/index.js');

// The fake tool laid out as a global npm install leaves it, so that its
// command line reads "…/bin/quorlenix agent"; answers the launcher.
export function installFakeTool(prefix) {
  const pkg = path.join(prefix, 'lib/node_modules/quorlenix-cli');
  fs.mkdirSync(path.join(pkg, 'dist'), { recursive: true });
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.copyFileSync(FAKE_TOOL, path.join(pkg, 'dist/index.js'));
  fs.chmodSync(path.join(pkg, 'dist/index.js'), 0o755);
  const launcher = path.join(prefix, 'bin/quorlenix');
  fs.symlinkSync('../lib/node_modules/quorlenix-cli/dist/index.js', launcher);
  return launcher;
}

// A V3 workspace whose main pane runs the fake agent; `env` goes before its
// startup command.
export const agentWorkspace = (id, name, rootPath, env = '') => ({
  id, name, rootPath, preset: 'agentSolo',
  layout: { direction: 'horizontal', panes: [{
    id: 'agent', role: 'mainAgent', title: 'V3 Main Agent', cwd: '.', startupCommand: `${env}quorlenix agent`, isMain: true, sizeWeight: 1,
  }] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
});

export const readText = (file) => {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
};

// Makes `user` a signed-in user of the fake tool: its launcher on the PATH, a
// saved token, /bin/sh as the shell and the account's service faked. `agent`
// is the fake agent's scenario; `routes` further fake routes. Answers
// { launcher, fakes, servicesFile }; stop the fakes after the test.
export async function signInWithFakeTool(user, { agent = {}, routes = [] } = {}) {
  const prefix = path.join(user.env.HOME, '.npm-global');
  const launcher = installFakeTool(prefix);
  const scenario = path.join(user.env.HOME, 'fake-tool.json');
  fs.writeFileSync(scenario, JSON.stringify({ agent }));
  user.env.FAKE_QUORLENIX_SCENARIO = scenario;
  user.env.PATH = `${path.join(prefix, 'bin')}:${process.env.PATH}`;
  user.env.SHELL = '/bin/sh';
  const credentials = path.join(user.env.HOME, '.quorlenix/config.json');
  fs.mkdirSync(path.dirname(credentials), { recursive: true });
  fs.writeFileSync(credentials, JSON.stringify({ token: 'tok-e2e', email: 'ada@example.com' }));
  const dir = fs.mkdtempSync(path.join(user.env.HOME, 'fakes-'));
  const fakes = await startFakeServices(dir, { routes: [
    { host: 'devstudio.quorlenix.io', path: '/api/user/subscription', json: { subscription: { plan: 'pro' } } },
    ...routes,
  ] });
  return { launcher, credentials, fakes, servicesFile: writeTestServices(dir, fakes.services) };
}

// signInWithFakeTool with a fake agent that journals what it is typed to
// agent-input.bin in HOME, echoes it and prints `output`, and a Templates
// service answering `templates` as its Markdown; makes the folder "project"
// in HOME. Answers { fakes, servicesFile, inputJournal, project }.
export async function signInWithJournaledAgent(user, { output, templates }) {
  const inputJournal = path.join(user.env.HOME, 'agent-input.bin');
  const { fakes, servicesFile } = await signInWithFakeTool(user, { agent: { inputJournal, echo: true, output }, routes: [
    { host: 'devstudio.quorlenix.io', method: 'POST', path: '/api/template-service/match', json: { markdown: templates } },
  ] });
  const project = path.join(user.env.HOME, 'project');
  fs.mkdirSync(project, { recursive: true });
  return { fakes, servicesFile, inputJournal, project };
}

const uiRequire = createRequire(path.join(repoRoot, 'ui', 'package.json'));
let presets;

// The page's workspace presets module, bundled for Node.
async function presetsModule() {
  if (!presets) {
    const esbuild = uiRequire('esbuild');
    const result = await esbuild.build({
      entryPoints: [path.join(repoRoot, 'ui/src/store/presets.ts')],
      bundle: true, format: 'esm', platform: 'node', write: false, logLevel: 'silent',
    });
    presets = await import(`data:text/javascript;base64,${Buffer.from(result.outputFiles[0].text).toString('base64')}`);
  }
  return presets;
}

// The ids of the presets, in the sidebar's order.
export const presetIds = async () => (await presetsModule()).WORKSPACE_PRESETS.map((p) => p.id);

// One workspace per preset id in `ids`, as the page would build them, each
// in a project folder of its own under HOME.
export async function presetWorkspaces(user, ids) {
  const { buildWorkspaceFromPreset } = await presetsModule();
  return ids.map((id) => {
    const root = path.join(user.env.HOME, `project-${id}`);
    fs.mkdirSync(root, { recursive: true });
    return buildWorkspaceFromPreset(id, id, root);
  });
}

// Saves `workspaces`, the first one last used, with `settings` in settings.json besides.
export function saveWorkspaces(user, workspaces, settings = {}) {
  const config = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'workspaces.json'), JSON.stringify(workspaces));
  fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify({
    theme: 'quorlenix-dark', showReportPanel: true, lastWorkspaceId: workspaces[0]?.id, ...settings,
  }));
  return workspaces;
}

// Saves one workspace per preset id in `ids` (presetWorkspaces); answers them.
export const savePresetWorkspaces = async (user, ids, settings = {}) =>
  saveWorkspaces(user, await presetWorkspaces(user, ids), settings);

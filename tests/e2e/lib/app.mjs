// Starting the real application with private folders, and looking at what
// it leaves behind: its processes, its log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { userProcesses } from './processes.mjs';
import { canConnect, freePort, listensOn, sleep, waitFor } from './util.mjs';
import { Session, startDriver } from './webdriver.mjs';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const binary = path.resolve(process.env.BUILDLOFT_BIN || path.join(repoRoot, 'build/buildloft'));
export const artifactsDir = path.join(repoRoot, 'build/test-artifacts');

const tempRoots = [os.tmpdir(), '/tmp', '/var/tmp', '/dev/shm'].map((p) => path.resolve(p));
const insideTemp = (p) => tempRoots.some((t) => p === t || p.startsWith(t + path.sep));

// The runtime root may not lie in a temporary folder, so the homes live in
// the build tree (or, for a checkout inside /tmp, under the user's cache).
function workBase() {
  const inBuild = path.join(repoRoot, 'build/e2e-work');
  const base = insideTemp(inBuild) ? path.join(os.homedir(), '.cache/buildloft-e2e') : inBuild;
  fs.mkdirSync(base, { recursive: true });
  return base;
}

// A fresh user: HOME and every XDG folder of its own. The runtime folder
// (single-instance lock and socket) is short-pathed under /tmp.
export function makeUser(name) {
  const root = fs.mkdtempSync(path.join(workBase(), `${name}-`));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'blrt-'));
  fs.chmodSync(runtime, 0o700);
  const env = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: runtime,
  };
  for (const key of ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME']) {
    fs.mkdirSync(env[key], { recursive: true });
  }
  const logFile = path.join(env.XDG_STATE_HOME, 'quorlenix/buildloft/runtime/logs/buildloft.log');
  // A services file that names no service, for runs that bring none: the
  // program, its web views and its publication browser then reach loopback
  // alone, and a request for any other host fails at once instead of waiting
  // on the machine's resolver.
  const noServices = path.join(root, 'no-services.json');
  fs.writeFileSync(noServices, '{"routes": {}}\n');
  const user = {
    env,
    logFile,
    noServices,
    // What the user's programs looked up and connected to (see launch).
    networkLog: path.join(root, 'network.log'),
    // Removes the user's folders; throws when a program of the user asked
    // for an outside name or address, which no test may need.
    cleanup() {
      const outside = outsideNetwork(user);
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(runtime, { recursive: true, force: true });
      if (outside.length > 0) {
        throw new Error(`the program went outside loopback:\n${outside.map((l) => `${l.program} ${l.what} ${l.detail}`).join('\n')}`);
      }
    },
  };
  return user;
}

// Preloaded into every run: it records the names the program and its
// children look up and the addresses they connect to.
export const networkRecorder = path.join(repoRoot, 'build/tests/libresolver-log.so');
const NETWORK_LINE = /^(.*) (resolve|connect) (.*)$/;
const LOOPBACK_NAMES = new Set(['127.0.0.1', '::1', 'localhost']);
const loopbackAddress = (address) => address.startsWith('127.') || address === '::1' || address.startsWith('::ffff:127.');

// The user's programs' lookups and connections so far: { program, what, detail }.
export function networkActivity(user) {
  let text = '';
  try {
    text = fs.readFileSync(user.networkLog, 'utf8');
  } catch {
    // nothing recorded yet
  }
  return text.split('\n').map((l) => NETWORK_LINE.exec(l)).filter(Boolean)
    .map(([, exe, what, detail]) => ({ program: path.basename(exe), what, detail }));
}

// Those that left loopback: an outside name looked up, a stream to an
// outside address (a UDP connect sends nothing; Chromium's IPv6 probe is one).
export const outsideNetwork = (user) => networkActivity(user).filter((l) => {
  if (l.what === 'resolve') return !LOOPBACK_NAMES.has(l.detail);
  const [kind, address] = l.detail.split(' ');
  return kind === 'tcp' && !loopbackAddress(address);
});

function baseEnv() {
  const env = { ...process.env };
  delete env.QUORLENIX_BUILDLOFT_RUNTIME_ROOT;
  delete env.WEBKIT_INSPECTOR_SERVER;
  return env;
}

// One process of the application, in a process group of its own so that
// its web processes can be ended with it; a run without a services file of
// its own gets one that names none, and every run the network recorder.
// `exited` resolves to { code, signal }.
export function launch(user, { args = [], env = {}, program = binary } = {}) {
  const startedAt = Date.now();
  if (!args.includes('--test-services')) args = [...args, '--test-services', user.noServices];
  const inherited = baseEnv();
  // Missing where only the program was built (bench/run): no_resolver.test.mjs then fails.
  const recorder = fs.existsSync(networkRecorder) ? networkRecorder : null;
  const preload = [recorder, inherited.LD_PRELOAD].filter(Boolean).join(':');
  const proc = spawn(program, args, {
    env: {
      ...inherited, ...user.env, ...(preload ? { LD_PRELOAD: preload } : {}), BUILDLOFT_RESOLVER_LOG: user.networkLog, ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => resolve({ code, signal }));
    proc.on('error', (error) => resolve({ code: null, signal: null, error }));
  });
  return {
    proc,
    pid: proc.pid,
    startedAt,
    exited,
    output: () => output,
    running: () => proc.exitCode === null && proc.signalCode === null,
    // Ends whatever is left of the process group and lets go of its pipes.
    async dispose() {
      try {
        process.kill(-proc.pid, 'SIGKILL');
      } catch {
        // group already gone
      }
      await exited;
      proc.stdout.destroy();
      proc.stderr.destroy();
    },
  };
}

// Waits for `app` to exit, killing it when it does not within `timeout` ms.
export async function exitOf(app, timeout = 20000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, timeout, null); });
  const result = await Promise.race([app.exited, late]);
  clearTimeout(timer);
  if (result) return result;
  app.proc.kill('SIGKILL');
  await app.exited;
  return { code: null, signal: 'timeout' };
}

// Live application processes of this user (its web processes excluded):
// matched by executable and by the user's runtime folder in the environment.
export const instances = (user) => userProcesses(user, { exe: fs.realpathSync(binary) });

const LINE = /^\[SystemTime \{ intervals: (\d+) \}\] (.*)$/;

// The log's lines as { intervals, message }; lines that do not start an
// entry (continuations of a multi-line message) are kept with intervals null.
export function readLog(user) {
  let text;
  try {
    text = fs.readFileSync(user.logFile, 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').filter((l) => l !== '').map((line) => {
    const m = LINE.exec(line);
    return m ? { intervals: BigInt(m[1]), message: m[2] } : { intervals: null, message: line };
  });
}

export const countLog = (user, message) => readLog(user).filter((l) => l.message === message).length;

// Starts the application for WebDriver: a driver aimed at a free port, the
// application with its inspector server on that port, then a session on
// its window `main` once the page has loaded (or at once, with
// `waitForPage: false`); `args` are further start options, `env` further
// variables.
export async function launchAttached(user, {
  timeout = 30000, interval = 25, waitForPage = true, args = [], env = {}, program,
} = {}) {
  // The free port is free only when chosen: another suite's program may
  // take it before this one listens. Then it starts again on another.
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const app = launch(user, {
      args: ['--automation', ...args], env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }, program,
    });
    try {
      const { driver, session } = await attachAt(port, {
        timeout, interval, waitForPage,
        alive: () => {
          if (!app.running()) throw new Error(`application exited before WebDriver attached: ${app.output()}`);
        },
        owner: app.pid,
      });
      return { app, driver, session, port };
    } catch (error) {
      await app.dispose();
      if (!(error instanceof PortTaken) || attempt === 3) throw error;
    }
  }
}

class PortTaken extends Error {}

// A driver and a session on the application whose inspector server listens
// on `port` (started by anyone, with --automation); `alive` throws once the
// application is known to be gone; with `owner`, a listener that is not
// that process's is refused (PortTaken).
export async function attachAt(port, {
  timeout = 30000, interval = 25, waitForPage = true, alive = () => {}, owner = null,
} = {}) {
  const driver = await startDriver({ target: `127.0.0.1:${port}` });
  try {
    let lastError;
    const session = await waitFor(async () => {
      alive();
      if (!(await canConnect(port))) return null;
      if (owner !== null && !listensOn(owner, port)) throw new PortTaken(`port ${port} is another program's`);
      try {
        return await Session.create(driver);
      } catch (error) {
        lastError = error;
        return null;
      }
    }, { timeout, interval, what: () => `a WebDriver session (${lastError?.message ?? 'inspector not listening'})` });
    if (session.capabilities.browserName !== 'Quorlenix Buildloft') {
      throw new Error(`WebDriver attached to ${session.capabilities.browserName}, not the application`);
    }
    // The session may come before the main page has finished loading.
    let seen;
    if (waitForPage) await waitFor(async () => {
      seen = await session.execute('return [location.href, document.readyState];');
      return seen[0].startsWith('buildloft://') && seen[1] === 'complete';
    }, { timeout, interval, what: () => `the main page to load (at ${seen})` });
    return { driver, session };
  } catch (error) {
    await driver.stop();
    throw error;
  }
}

// The "V3 Full Stack" preset's panes as the page builds them, with `settings`
// over the last workspace; answers the configuration folder.
export function saveFullStackWorkspace(user, settings = {}) {
  const project = path.join(user.env.HOME, 'project');
  fs.mkdirSync(project, { recursive: true });
  const configFolder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
  fs.mkdirSync(configFolder, { recursive: true });
  const pane = (id, role, title, startupCommand, isMain, sizeWeight) =>
    ({ id, role, title, cwd: project, startupCommand, isMain, sizeWeight });
  const workspace = {
    id: 'w1', name: 'Full', rootPath: project, preset: 'fullStack',
    layout: {
      direction: 'horizontal',
      panes: [
        pane('agent', 'mainAgent', 'V3 Main Agent', 'quorlenix agent', true, 0.5),
        pane('dev', 'dev', 'Dev Server', 'npm run dev', false, 0.25),
        pane('git', 'git', 'Git / Shell', null, false, 0.25),
      ],
    },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
  };
  fs.writeFileSync(path.join(configFolder, 'workspaces.json'), JSON.stringify([workspace]));
  fs.writeFileSync(path.join(configFolder, 'settings.json'), JSON.stringify({ lastWorkspaceId: 'w1', ...settings }));
  user.env.SHELL = '/bin/sh';
  return configFolder;
}

// Saves one workspace (id "w1", the last one used) whose panes are shells
// with no startup command, in a folder "project" of the user's HOME, and
// makes /bin/sh the user's shell; `settings` go into settings.json besides.
// Answers the project and config folders.
export function saveShellWorkspace(user, { name, panes, settings = {} }) {
  const project = path.join(user.env.HOME, 'project');
  fs.mkdirSync(project, { recursive: true });
  const configFolder = path.join(user.env.XDG_CONFIG_HOME, 'io.quorlenix.buildloft');
  fs.mkdirSync(configFolder, { recursive: true });
  const workspace = {
    id: 'w1', name, rootPath: project, preset: 'custom',
    layout: {
      direction: 'horizontal',
      panes: panes.map(([id, role]) => ({
        id, role, title: id, cwd: '.', startupCommand: null, isMain: false, sizeWeight: 1 / panes.length,
      })),
    },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null }, updatedAt: '1',
  };
  fs.writeFileSync(path.join(configFolder, 'workspaces.json'), JSON.stringify([workspace]));
  fs.writeFileSync(path.join(configFolder, 'settings.json'),
    JSON.stringify({ theme: 'quorlenix-dark', showReportPanel: true, lastWorkspaceId: 'w1', ...settings }));
  user.env.SHELL = '/bin/sh';
  return { project, configFolder };
}

// Chooses a value in a select element as the user's choice would; answers
// the value the select then holds.
export const CHOOSE = `const [select, value] = arguments;
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, value);
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return select.value;`;

// Chooses `value` in the first select `selector` finds, as CHOOSE does.
export async function chooseIn(session, selector, value) {
  const found = await session.findElements(selector);
  assert.ok(found.length > 0, `no ${selector}`);
  return session.execute(CHOOSE, [found[0], value]);
}

// Sets the text field `selector` finds as typing does and lets React see it;
// answers the field's value.
export const SET_FIELD = `const [selector, text] = arguments;
  const field = document.querySelector(selector);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return field.value;`;

// Clicks the enabled button with this text; false while there is none.
export const CLICK_BUTTON = `const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
  if (!button || button.disabled) return false;
  button.click();
  return true;`;

// Opens the workspace of this name from the sidebar; false while it has no row.
export const OPEN_WORKSPACE = `const row = [...document.querySelectorAll('.workspace-sidebar .ws-row-main')]
    .find((b) => b.querySelector('.ws-name')?.textContent === arguments[0]);
  if (!row) return false;
  row.click();
  return true;`;

// Sets the window's size and waits until the page has it.
export async function resizeTo(session, width, height) {
  await session.cmd('POST', '/window/rect', { width, height });
  await waitFor(async () => {
    const size = await session.execute('return [innerWidth, innerHeight];');
    return size[0] === width && size[1] === height;
  }, { what: `a ${width}x${height} window` });
}

// Waits until the element's text is `expected`; a timeout says what it read.
export async function untilText(session, selector, expected, timeout = 30000) {
  let read;
  await waitFor(async () => {
    read = await session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
    return read === expected;
  }, { timeout, what: () => `${selector} to read ${JSON.stringify(expected)}, not ${JSON.stringify(read)}` });
}

// Runs `script` until it answers true, timing every answer of the page;
// answers the slowest.
export async function slowestUntil(session, what, script, args = [], timeout = 60000) {
  let slowest = 0;
  const start = Date.now();
  for (;;) {
    const t0 = performance.now();
    const done = await session.execute(script, args);
    slowest = Math.max(slowest, performance.now() - t0);
    if (done === true) return slowest;
    if (Date.now() - start > timeout) throw new Error(`${what}: not within ${timeout} ms (slowest answer ${slowest.toFixed(0)} ms)`);
    await sleep(20);
  }
}

// The W3C key of an element reference, and the Enter key.
export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const ENTER = '\uE007';

// Empties the field `id` (a WebDriver element id) as a user does: select all,
// then Backspace, so that the page's state follows its input event.
// WebDriver's Element Clear sets the value from script, which React does not
// see: its next render puts the old text back.
export const clearField = (session, id) =>
  session.cmd('POST', `/element/${id}/value`, { text: '\uE009a\uE000\uE003' });

// Types `line` and Enter into the terminal of the pane `paneId`.
export async function typeIntoPane(session, paneId, line) {
  const found = await session.findElements(`[data-testid="pane-${paneId}"] textarea`);
  assert.equal(found.length, 1, `pane ${paneId} has no terminal input`);
  await session.cmd('POST', `/element/${found[0][ELEMENT]}/value`, { text: line + ENTER });
}

// Calls a command through the page bridge of a WebDriver session; the answer
// comes back tagged ({resolved} or {rejected: text}) so that a rejection's
// text can be compared exactly. `args` null calls without arguments.
const INVOKE = `
const [command, args, done] = arguments;
const call = args === null ? window.__BUILDLOFT__.invoke(command) : window.__BUILDLOFT__.invoke(command, args);
call.then(
  (value) => done({ resolved: value }),
  (error) => done({ rejected: typeof error === 'string' ? error : 'non-text rejection: ' + String(error) }));
`;

export const invokeThroughPage = (session, command, args = {}) => session.executeAsync(INVOKE, [command, args]);

// Waits (at most `timeout` ms) until the page's idle preload of the agents
// view has loaded its module, so that every run opens the view the same way;
// answers whether it did.
const AGENTS_PRELOADED = `const [timeout, done] = arguments;
  const end = performance.now() + timeout;
  const look = () => {
    const link = document.querySelector('link[rel="modulepreload"][href*="/AgentsView-"]');
    if (link) import(link.href).then(() => done(true), () => done(false));
    else if (performance.now() > end) done(false);
    else setTimeout(look, 10);
  };
  look();`;

export const agentsViewPreloaded = (session, timeout = 10000) => session.executeAsync(AGENTS_PRELOADED, [timeout]);

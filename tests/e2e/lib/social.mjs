// What the social console's end-to-end tests share: finding a web view by
// its address, the Chromium processes a test user's application started,
// and the application started for the console.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { invokeThroughPage, launchAttached } from './app.mjs';
import { until } from './util.mjs';

export const CONSOLE = 'buildloft://localhost/social/index.html';

export const handles = (session) => session.cmd('GET', '/window/handles');
export const switchTo = (session, handle) => session.cmd('POST', '/window', { handle });

// Puts the session on the web view showing `url`; answers its handle.
export async function focusView(session, url) {
  return until(`a browsing context on ${url}`, async () => {
    for (const handle of await handles(session)) {
      // A context that left the session (a closed window) is skipped.
      if (!(await switchTo(session, handle).then(() => true, () => false))) continue;
      const href = await session.execute('return location.href;').catch(() => '');
      if (href === url) return handle;
    }
    return null;
  }, 20000);
}

// The browser program's folder: the browser itself, its helpers (one
// executable, told apart by --type) and the crash handler.
const CHROMIUM_FOLDER = '/usr/lib/chromium/';

// The fields of /proc/<pid>/stat after the command name, which may hold
// blanks and ")".
function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// Chromium processes started for this user's application, zombies aside:
// by executable and session, since Chromium rewrites its helpers'
// environment. The browser runs in a session of its own, which its helpers
// share; a session is this user's when one of its Chromium processes uses a
// profile under the user's data folder (the browser does, and so do the
// helpers that outlive it).
export function chromiumProcesses(user) {
  const profile = `--user-data-dir=${user.env.XDG_DATA_HOME}/`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readlinkSync(`/proc/${entry}/exe`).startsWith(CHROMIUM_FOLDER)) continue;
      const [state, , , session] = statFields(entry);
      if (state === 'Z') continue;
      // A helper's command line is rewritten as one text, blanks between its arguments.
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      found.push({ pid: Number(entry), session: Number(session), ours: args.includes(profile) });
    } catch {
      // gone while it was read
    }
  }
  const sessions = new Set(found.filter((p) => p.ours).map((p) => p.session));
  return found.filter((p) => sessions.has(p.session)).map((p) => p.pid);
}

// Waits for the user's browser tree to end (an application that was killed
// leaves its browser to notice, and the browser writes its profile until its
// last process is gone); what is still there after `grace` ms is killed.
export async function endBrowserTree(user, grace = 20000) {
  const gone = () => chromiumProcesses(user).length === 0;
  if (await until('the browser tree to end', async () => gone(), grace).then(() => true, () => false)) return;
  for (const pid of chromiumProcesses(user)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  await until('the killed browser tree to end', async () => gone(), 10000);
}

// The application of a console test, started on its --test-services file,
// and the calls the tests make through its current page. `app` and
// `session` are those of the running start.
export function consoleApp(user, servicesFile) {
  const self = {
    app: undefined,
    driver: undefined,
    session: undefined,
    async start() {
      ({ app: self.app, driver: self.driver, session: self.session } =
        await launchAttached(user, { args: ['--test-services', servicesFile] }));
      await self.session.setScriptTimeout(90000);
      return self;
    },
    async stop() {
      await self.app?.dispose();
      await self.driver?.stop();
      self.app = self.driver = self.session = undefined;
    },
    async host(action, data = {}) {
      const outcome = await invokeThroughPage(self.session, 'social_host', { action, data });
      assert.ok('resolved' in outcome, `${action}: ${JSON.stringify(outcome)}`);
      return outcome.resolved;
    },
    textOf: (id) => self.session.execute('return document.getElementById(arguments[0])?.textContent ?? null;', [id]),
    press: (id) => self.session.execute('document.getElementById(arguments[0]).click();', [id]),
    // The labels of the windows the "Account window" list offers.
    windowLabels: () =>
      self.session.execute('return [...document.getElementById("account-window").options].map((o) => o.textContent);'),
  };
  return self;
}

// Headless Chromium driven over --remote-debugging-pipe, started with the
// application's browser flags and its test configuration (host mapping to the
// loopback fakes, the fake CA's key pinned). Flat DevTools sessions per tab, and
// the console's way of running an injected function text in a tab's isolated
// world. Plain node: used by the end-to-end tests and by Vitest page tests.
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = '/usr/lib/chromium/chromium';
export const WORLD_NAME = 'quorlenix-packaged-social';
const CALL_LIMIT_MS = 30000;

// The base64 SHA-256 of a PEM certificate's public key, as
// --ignore-certificate-errors-spki-list takes it.
export function spkiHash(pemFile) {
  const der = new X509Certificate(fs.readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

// Below 512 MiB of /dev/shm, Chromium is told to keep its shared memory elsewhere.
function devShmIsSmall() {
  try {
    const { blocks, bsize } = fs.statfsSync('/dev/shm');
    return blocks * bsize < 512 * 1024 * 1024;
  } catch {
    return true;
  }
}

// The flags the application gives Chromium, then those of its test builds.
/** @param {{ userDataDir: string, routes?: Record<string, number>, ca?: string | null }} options */
export function chromiumFlags({ userDataDir, routes = {}, ca = null }) {
  const flags = [
    '--remote-debugging-pipe',
    `--user-data-dir=${userDataDir}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--no-startup-window',
    '--disable-backgrounding-occluded-windows',
    '--disable-renderer-backgrounding',
    '--password-store=basic',
    '--headless',
  ];
  if (devShmIsSmall()) flags.push('--disable-dev-shm-usage');
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  const rules = Object.entries(routes).map(([host, port]) => `MAP ${host} 127.0.0.1:${port}`);
  rules.push('MAP * ~NOTFOUND');
  flags.push(`--host-resolver-rules=${rules.join(', ')}`);
  if (ca) flags.push(`--ignore-certificate-errors-spki-list=${spkiHash(ca)}`);
  return flags;
}

class Session {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.world = null;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  // Resolves with the params of the next `method` event of this tab.
  once(method, predicate = () => true) {
    return this.browser.once(method, predicate, this.sessionId);
  }

  async navigate(url) {
    const loaded = this.once('Page.loadEventFired');
    const answer = await this.send('Page.navigate', { url });
    if (answer.errorText) throw new Error(`${url}: ${answer.errorText}`);
    await loaded;
  }

  // Reloads the page and waits for its load event.
  async reload() {
    const loaded = this.once('Page.loadEventFired');
    await this.send('Page.reload');
    await loaded;
  }

  // Runs a function given as text with JSON arguments in the main frame's
  // isolated world (kept while the frame's loader id holds), awaiting its
  // promise and answering the value; a thrown error rejects with its text.
  async executeScript(functionText, args = []) {
    const { frameTree } = await this.send('Page.getFrameTree');
    const frame = frameTree.frame;
    if (this.world === null || this.world.loaderId !== frame.loaderId) {
      const { executionContextId } = await this.send('Page.createIsolatedWorld', {
        frameId: frame.id,
        worldName: WORLD_NAME,
        grantUniveralAccess: false,
      });
      this.world = { loaderId: frame.loaderId, executionContextId };
    }
    const answer = await this.send('Runtime.callFunctionOn', {
      functionDeclaration: `function () { return (${functionText})(...${JSON.stringify(args)}); }`,
      executionContextId: this.world.executionContextId,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (answer.exceptionDetails) {
      const details = answer.exceptionDetails;
      throw new Error(details.exception?.description || details.text || 'The page action failed.');
    }
    return answer.result.value;
  }

  // Runs an expression in the page's main world (for fixtures and checks).
  async evaluate(expression) {
    const answer = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (answer.exceptionDetails) throw new Error(answer.exceptionDetails.exception?.description || answer.exceptionDetails.text);
    return answer.result.value;
  }

  async close() {
    await this.browser.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
  }
}

export class PipeBrowser {
  constructor(child, userDataDir, ownsDir) {
    this.child = child;
    this.userDataDir = userDataDir;
    this.ownsDir = ownsDir;
    this.nextId = 1;
    this.pending = new Map();
    this.waiters = new Set();
    this.buffer = Buffer.alloc(0);
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    child.once('error', (error) => {
      for (const { reject } of this.pending.values()) reject(error);
      this.pending.clear();
    });
    this.stderr = '';
    child.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    child.stdio[4].on('data', (chunk) => this.receive(chunk));
    child.once('exit', () => {
      for (const { reject } of this.pending.values()) reject(new Error(`Chromium exited: ${this.stderr}`));
      this.pending.clear();
    });
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let end;
    while ((end = this.buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(this.buffer.subarray(0, end).toString('utf8'));
      this.buffer = this.buffer.subarray(end + 1);
      if (message.id !== undefined) {
        const call = this.pending.get(message.id);
        if (!call) continue;
        this.pending.delete(message.id);
        clearTimeout(call.timer);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const waiter of [...this.waiters]) {
          if (waiter.method === message.method && waiter.sessionId === message.sessionId && waiter.predicate(message.params)) {
            this.waiters.delete(waiter);
            waiter.resolve(message.params);
          }
        }
      }
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${CALL_LIMIT_MS} ms`));
      }, CALL_LIMIT_MS);
      this.pending.set(id, { method, resolve, reject, timer });
      this.child.stdio[3].write(Buffer.concat([Buffer.from(JSON.stringify(message)), Buffer.from([0])]));
    });
  }

  once(method, predicate = () => true, sessionId = undefined) {
    return new Promise((resolve) => this.waiters.add({ method, predicate, sessionId, resolve }));
  }

  // Opens a tab on `url` with its own flat session, loaded.
  async open(url) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const tab = new Session(this, sessionId, targetId);
    await tab.send('Page.enable');
    await tab.send('Runtime.enable');
    if (url) await tab.navigate(url);
    return tab;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      await this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.ownsDir) fs.rmSync(this.userDataDir, { recursive: true, force: true });
  }
}

// Starts headless Chromium on the pipe. `routes` (host → loopback port) and
// `ca` (PEM file) are the fakes' test configuration.
/** @param {{ routes?: Record<string, number>, ca?: string | null, userDataDir?: string | null }} [options] */
export async function launchChromium({ routes = {}, ca = null, userDataDir = null } = {}) {
  const ownsDir = userDataDir === null;
  const dir = userDataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'buildloft-chromium-'));
  fs.chmodSync(dir, 0o700);
  const child = spawn(CHROMIUM, chromiumFlags({ userDataDir: dir, routes, ca }), {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
  });
  const browser = new PipeBrowser(child, dir, ownsDir);
  await browser.send('Browser.getVersion');
  return browser;
}

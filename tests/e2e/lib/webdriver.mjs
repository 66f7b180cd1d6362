// A small W3C WebDriver client for WebKitWebDriver: just the endpoints the
// tests and benchmarks use, over fetch.
import { spawn } from 'node:child_process';
import { freePort, listensOn, waitFor } from './util.mjs';

export class WebDriverError extends Error {
  constructor(error, message, status) {
    super(`${error}: ${message}`);
    this.error = error;
    this.status = status;
  }
}

// A request unanswered after `timeout` ms fails naming itself, so a hang shows
// as the call that hung rather than as the test file's time-out.
async function request(base, method, path, body, timeout = 60000) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
  } catch (error) {
    if (error.name !== 'TimeoutError') throw error;
    throw new WebDriverError('no answer', `${method} ${path} gave no answer within ${timeout} ms`, 0);
  }
  const text = await response.text();
  let payload;
  try {
    payload = JSON.parse(text);
  } catch {
    throw new WebDriverError('invalid response', `${response.status} ${text.slice(0, 200)}`, response.status);
  }
  const value = payload?.value;
  if (!response.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(value?.error ?? 'unknown error', value?.message ?? text, response.status);
  }
  return value;
}

// Starts /usr/bin/WebKitWebDriver on a free loopback port. With `target`
// ("host:port" of a program's WEBKIT_INSPECTOR_SERVER) its sessions attach to
// that program; without, they start a browser of their own. The port is free
// only when chosen: when a neighbour's program took it first, the driver
// starts again on another, so that no request reaches someone else's driver.
// `port` is the first port to try (its tests give a taken one).
export async function startDriver({
  target, binary = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver', port: first = null,
} = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const port = attempt === 1 && first !== null ? first : await freePort();
    const args = [`--port=${port}`, '--host=127.0.0.1'];
    if (target) args.push(`--target=${target}`);
    const proc = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    const stop = async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    };
    const base = `http://127.0.0.1:${port}`;
    const ours = await waitFor(async () => {
      if (proc.exitCode !== null) return 'exited';
      try {
        if ((await request(base, 'GET', '/status'))?.ready === undefined) return false;
      } catch {
        return false;
      }
      return listensOn(proc.pid, port) ? 'ours' : 'taken';
    }, { timeout: 15000, what: 'WebKitWebDriver to listen' }).catch(async (error) => {
      await stop();
      throw error;
    });
    if (ours === 'ours') return { base, output: () => output, stop };
    await stop();
    // A driver that could not listen exits; one whose port answers for
    // another process is not this one's.
    if (attempt === 3) throw new Error(`WebKitWebDriver could not have a port of its own (${ours}): ${output}`);
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(driver, capabilities = {}) {
    const value = await request(driver.base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(driver.base, value.sessionId, value.capabilities);
  }

  // Scripts may run for the session's script time-out (WebDriver's default:
  // 30 s); their requests are given that and a margin.
  cmd(method, path, body) {
    const timeout = path.startsWith('/execute/') ? (this.scriptTimeout ?? 30000) + 30000 : 60000;
    return request(this.base, method, `/session/${this.id}${path}`, body, timeout);
  }

  title() { return this.cmd('GET', '/title'); }
  url() { return this.cmd('GET', '/url'); }
  async setScriptTimeout(ms) {
    await this.cmd('POST', '/timeouts', { script: ms });
    this.scriptTimeout = ms;
  }

  findElements(css) {
    return this.cmd('POST', '/elements', { using: 'css selector', value: css });
  }

  // Runs `body` as the body of a function whose last argument is the callback.
  executeAsync(body, args = []) {
    return this.cmd('POST', '/execute/async', { script: body, args });
  }

  execute(body, args = []) {
    return this.cmd('POST', '/execute/sync', { script: body, args });
  }

  closeWindow() { return this.cmd('DELETE', '/window'); }
}

import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export { sleep };

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Polls `check` until it returns a truthy value; throws after `timeout` ms.
export async function waitFor(check, { timeout = 20000, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(interval);
  }
}

// `waitFor` in the tests' shorter form: a name first, polled every 100 ms.
export function until(what, check, timeout = 15000) {
  return waitFor(check, { timeout, interval: 100, what });
}

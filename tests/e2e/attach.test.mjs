// Attaching WebDriver beside other suites: a port chosen free may be taken
// by another program before the application or the driver listens on it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { attachAt } from './lib/app.mjs';
import { listensOn } from './lib/util.mjs';
import { startDriver } from './lib/webdriver.mjs';

describe('attaching to an inspector port', () => {
  let server;
  let stranger;
  const held = [];

  before(async () => {
    // A listener that takes connections and never answers, as a busy
    // inspector of another program would.
    server = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    stranger = spawn('sleep', ['600'], { stdio: 'ignore' });
  });
  after(() => {
    for (const socket of held) socket.destroy();
    server?.close();
    stranger?.kill('SIGKILL');
  });

  test('a listener that is not the program\'s is refused at once', async () => {
    await assert.rejects(attachAt(server.address().port, { owner: stranger.pid, timeout: 20000 }),
      /port \d+ is another program's/);
  });

  test('a driver whose port answers for another process starts again on another', async () => {
    // Another suite's driver, as far as its status tells.
    const neighbour = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ value: { ready: true, message: 'a neighbour' } }));
    });
    await new Promise((resolve) => neighbour.listen(0, '127.0.0.1', resolve));
    const taken = neighbour.address().port;
    try {
      const driver = await startDriver({ port: taken });
      try {
        const port = Number(new URL(driver.base).port);
        assert.notEqual(port, taken);
        assert.equal(listensOn(process.pid, port), false);
      } finally {
        await driver.stop();
      }
    } finally {
      neighbour.close();
    }
  });
});

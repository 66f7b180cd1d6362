// Attaching WebDriver beside other suites: a port chosen free may be taken
// by another program before the application listens on it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { attachAt } from './lib/app.mjs';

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
});

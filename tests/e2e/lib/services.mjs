// The outside services of a test, served by tests/support's fake-services
// from a scenario, and the --test-services file that routes the application
// to them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { repoRoot } from './app.mjs';

export const fakeServicesBinary = path.resolve(
  process.env.BUILDLOFT_FAKE_SERVICES || path.join(repoRoot, 'build/tests/fake-services'));

// Starts the fakes of `scenario` ({routes: [...]}, see fake_services.cpp) in
// `dir`. Answers { services: {ca, routes}, stop() }.
export async function startFakeServices(dir, scenario) {
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, JSON.stringify(scenario));
  const proc = spawn(fakeServicesBinary, [file], {
    env: { ...process.env, BUILDLOFT_TEST_SCRATCH: dir },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const services = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    proc.on('exit', (code) => reject(new Error(`fake-services exited (${code}): ${errors}`)));
  });
  const port = Object.values(services.routes)[0];
  const host = Object.keys(services.routes)[0];
  // One of the fake's own requests; answers its parsed JSON.
  const ask = (method, askPath) => new Promise((resolve, reject) => {
    const request = https.request({
      method, host: '127.0.0.1', port, path: askPath, ca: fs.readFileSync(services.ca),
      servername: host, headers: { host },
    }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    request.on('error', reject);
    request.end();
  });
  return {
    services,
    // What the fakes were asked so far: [{method, host, path, query}].
    journal: () => ask('GET', '/fake-services/journal'),
    // Lets the held answers go.
    release: () => ask('POST', '/fake-services/release'),
    async stop() {
      proc.stdin.end();
      await exited;
    },
  };
}

// Writes the application's --test-services file: the fakes' routes and CA
// and any test keys given in `extra`. Answers its path.
export function writeTestServices(dir, services, extra = {}) {
  const file = path.join(dir, 'test-services.json');
  fs.writeFileSync(file, JSON.stringify({ ...services, ...extra }));
  return file;
}

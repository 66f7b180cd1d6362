// HTTPS fakes in the test process (node:https): a certificate authority made
// per run with the openssl command, scripted answers per method and path,
// gates a script waits on until the test opens them, and a journal. Answers
// the same {ca, routes} as fake-services, for the --test-services file.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

function makeCertificates(dir, hosts) {
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
    '-subj', '/CN=Buildloft e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'),
    '-subj', `/CN=${hosts[0]}`);
  fs.writeFileSync(f('server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${[...hosts.map((h) => `DNS:${h}`), 'IP:127.0.0.1'].join(',')}`,
  ].join('\n'));
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext'));
  // The authority goes along, so a client that pins its key finds it in the chain.
  const chain = Buffer.concat([fs.readFileSync(f('server.pem')), fs.readFileSync(f('ca.pem'))]);
  return { ca: f('ca.pem'), key: fs.readFileSync(f('server.key')), cert: chain };
}

// A point in a script that waits until the test opens it.
export function gate() {
  let open;
  let reach;
  const opened = new Promise((resolve) => { open = resolve; });
  const reached = new Promise((resolve) => { reach = resolve; });
  return {
    open: () => open(),
    reached,
    async pass() {
      reach();
      await opened;
    },
  };
}

// Starts one server for `hosts` in `dir`. A script is
// async (request, response) => void, with request.body read whole.
export async function startHttpsFake(dir, hosts) {
  fs.mkdirSync(dir, { recursive: true });
  const { ca, key, cert } = makeCertificates(dir, hosts);
  const scripts = new Map();
  const journal = [];
  const sockets = new Set();
  const server = https.createServer({ key, cert }, (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const request = { method: req.method, path: req.url.split('?')[0], headers: req.headers, body };
      journal.push(request);
      const script = scripts.get(`${req.method} ${request.path}`);
      if (!script) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('no scripted answer');
        return;
      }
      try {
        await script(request, res);
      } catch {
        res.destroy();
      }
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    services: { ca, routes: Object.fromEntries(hosts.map((h) => [h, port])) },
    journal,
    on(method, pathName, script) { scripts.set(`${method} ${pathName}`, script); },
    json(method, pathName, value, status = 200) {
      scripts.set(`${method} ${pathName}`, async (_req, res) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      });
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

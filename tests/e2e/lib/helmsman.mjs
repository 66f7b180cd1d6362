// A fake Helmsman on an HTTPS fake (https_fake.mjs) for the social console:
// the sign-in redirect, the social-connections page with its CSRF token, the
// pairing call and the device API, each call kept with what it was sent.
export const HELMSMAN = 'helmsman.quorlenix.io';
export const PAIRING_PAGE = `https://${HELMSMAN}/social-connections`;
const DEVICE = '/api/vantorell/device/';

const answer = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(JSON.stringify(value));
};

const bodyOf = (request) => {
  try {
    return JSON.parse(request.body);
  } catch {
    return request.body;
  }
};

// Serves Helmsman on `fake` (which must hold HELMSMAN among its hosts). The
// pairing answers { device_id: deviceId, token }, "account" { account_id:
// accountId }; a device call without that token as its bearer gets a 401.
// `calls` lists the pairing and device calls: { path, body, headers }.
export function serveHelmsman(fake, { csrf, deviceId, token, accountId }) {
  const calls = [];
  const handouts = [];
  // Set by revoke(): the device calls it matches answer 401 until the next pairing.
  let revoked = null;
  const onHelmsman = (method, path, script) => fake.on(method, path, async (request, res) => {
    if (request.headers.host !== HELMSMAN) return answer(res, 404, { error: 'not this host' });
    calls.push({ path: request.path, body: bodyOf(request), headers: request.headers });
    return script(request, res);
  });
  const device = (path, script) => onHelmsman('POST', DEVICE + path, async (request, res) => {
    if (revoked?.(bodyOf(request), path) || request.headers.authorization !== `Bearer ${token}`) return answer(res, 401, { error: 'Unauthorized' });
    return script(request, res);
  });

  // Signed in already: the sign-in page goes on to social connections.
  fake.on('GET', '/login', async (request, res) => {
    if (request.headers.host !== HELMSMAN) return answer(res, 404, { error: 'not this host' });
    res.writeHead(302, { location: '/social-connections', 'cache-control': 'no-store' });
    res.end();
  });
  fake.on('GET', '/social-connections', async (request, res) => {
    if (request.headers.host !== HELMSMAN) return answer(res, 404, { error: 'not this host' });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8">
      <meta name="companion-csrf" content="${csrf}"><title>Social connections</title></head>
      <body><h1>Social connections</h1></body></html>`);
  });
  onHelmsman('POST', '/api/vantorell/pair', async (request, res) => {
    if (request.headers['x-csrf-token'] !== csrf) return answer(res, 403, { error: 'Sign in to Helmsman first.' });
    revoked = null;
    return answer(res, 200, { device_id: deviceId, token });
  });

  device('poll', async (request, res) => {
    const body = bodyOf(request);
    const at = handouts.findIndex((h) => h.when(body));
    if (at < 0) return answer(res, 200, {});
    const [handout] = handouts.splice(at, 1);
    return answer(res, 200, handout.answer);
  });
  device('account', async (_request, res) => answer(res, 200, { account_id: accountId }));

  return {
    calls,
    // Ends the pairing on the service's side: device calls for which
    // `when(body, path)` holds answer 401 (by default every one).
    revoke(when = () => true) {
      revoked = when;
    },
    // The device calls to `path` (below the device API) so far.
    asked: (path) => calls.filter((c) => c.path === DEVICE + path),
    // The next poll whose body passes `when` answers `value`; the drafts and
    // cleanups in it get their result and acknowledgement paths.
    handOut(value, when = () => true) {
      if (value.job) device(`jobs/${encodeURIComponent(value.job.id)}/result`, async (_r, res) => answer(res, 200, {}));
      for (const c of value.cleanup ?? []) {
        device(`cleanups/${encodeURIComponent(c.id)}/ack`, async (_r, res) => answer(res, 200, {}));
      }
      handouts.push({ answer: value, when });
    },
    // The next poll whose body passes `when` hands out the publication `job`;
    // its media download answers `media` (bytes) to the job's claim token, and
    // each progress report is answered by `progress(body)` (an answer value, or
    // a promise of one to hold the answer back).
    handOutPublication(job, { media, progress, when = () => true }) {
      const base = `publications/${encodeURIComponent(job.id)}`;
      device(`${base}/progress`, async (request, res) => answer(res, 200, await progress(bodyOf(request))));
      for (const item of job.payload.media ?? []) {
        const address = `${DEVICE}${base}/media/${encodeURIComponent(item.asset_id)}`;
        fake.on('GET', address, async (request, res) => {
          if (request.headers.host !== HELMSMAN) return answer(res, 404, { error: 'not this host' });
          calls.push({ path: request.path, body: null, headers: request.headers });
          if (request.headers['x-job-token'] !== job.claim_token) return answer(res, 403, { error: 'Forbidden' });
          res.writeHead(200, { 'content-type': item.mime, 'cache-control': 'no-store' });
          return res.end(Buffer.from(media));
        });
      }
      handouts.push({ answer: { publication: job }, when });
    },
  };
}

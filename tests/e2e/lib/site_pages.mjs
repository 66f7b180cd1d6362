// Fixture pages of the social sites and of Helmsman on loopback HTTPS under
// their real host names: one server for every approved host, pages set per
// address, other answers scripted per method and path.
import { startHttpsFake } from './https_fake.mjs';

export const SITE_HOSTS = [
  'instagram.com', 'www.instagram.com',
  'facebook.com', 'www.facebook.com', 'web.facebook.com', 'm.facebook.com',
  'x.com',
  'www.youtube.com', 'studio.youtube.com',
  'tiktok.com', 'www.tiktok.com',
];
export const HELMSMAN_HOST = 'helmsman.quorlenix.io';

// Starts the server in `dir`. `page(url, html)` serves `html` at that https
// address (host and path; the query is ignored); `on(method, path, script)`
// answers that path on every host as https_fake.mjs does; `journal` holds
// every request; `services` is {ca, routes}.
export async function startSitePages(dir) {
  const fake = await startHttpsFake(dir, [...SITE_HOSTS, HELMSMAN_HOST]);
  const pages = new Map();
  const serve = async (request, response) => {
    const html = pages.get(`${request.headers.host}${request.path}`);
    if (html === undefined) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('no page');
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    response.end(html);
  };
  return {
    services: fake.services,
    journal: fake.journal,
    page(url, html) {
      const address = new URL(url);
      pages.set(`${address.host}${address.pathname}`, html);
      fake.on('GET', address.pathname, serve);
    },
    on: (method, pathName, script) => fake.on(method, pathName, script),
    stop: () => fake.stop(),
  };
}

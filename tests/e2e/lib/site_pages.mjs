// Fixture pages of the social sites on loopback HTTPS under their real host
// names: one server for every approved host, pages set per address.
import { startHttpsFake } from './https_fake.mjs';

export const SITE_HOSTS = [
  'instagram.com', 'www.instagram.com',
  'facebook.com', 'www.facebook.com', 'web.facebook.com', 'm.facebook.com',
  'x.com',
  'www.youtube.com', 'studio.youtube.com',
  'tiktok.com', 'www.tiktok.com',
];

// Starts the server in `dir`. `page(url, html)` serves `html` at that https
// address (host and path; the query is ignored); `services` is {ca, routes}.
export async function startSitePages(dir) {
  const fake = await startHttpsFake(dir, SITE_HOSTS);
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
    stop: () => fake.stop(),
  };
}

// The social sites and the Helmsman service the worker talks to: one table,
// kept equal to the backend's approved hosts (src/native_social/services.hpp).

// The Helmsman service: an https origin, no path, no trailing "/".
export const BASE = "https://helmsman.quorlenix.io";

// Every approved social host and the platform it belongs to.
export const HOSTS = Object.freeze({
  "instagram.com": "instagram",
  "www.instagram.com": "instagram",
  "facebook.com": "facebook",
  "www.facebook.com": "facebook",
  "web.facebook.com": "facebook",
  "m.facebook.com": "facebook",
  "x.com": "twitter",
  "www.youtube.com": "youtube",
  "studio.youtube.com": "youtube",
  "tiktok.com": "tiktok",
  "www.tiktok.com": "tiktok",
});

// The page "Open platform" opens.
export const HOMES = Object.freeze({
  instagram: "https://www.instagram.com/",
  facebook: "https://www.facebook.com/",
  twitter: "https://x.com/home",
  youtube: "https://www.youtube.com/",
  tiktok: "https://www.tiktok.com/",
});

// Where a publication starts.
export const PUBLISH_URLS = Object.freeze({
  instagram: "https://www.instagram.com/",
  facebook: "https://www.facebook.com/",
  twitter: "https://x.com/home",
  tiktok: "https://www.tiktok.com/tiktokstudio/upload",
  youtube: "https://studio.youtube.com/",
});

// The platforms offered to the service, in the order it is told them.
export const PUBLISH_ORIGINS = Object.freeze(["instagram", "facebook", "twitter", "tiktok", "youtube"]);

// The platform of a host, or null for any other host.
export function platformOfHost(host) {
  return Object.hasOwn(HOSTS, host) ? HOSTS[host] : null;
}

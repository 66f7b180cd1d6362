// The social sites and the Helmsman service the worker talks to.
export const BASE = "https://helmsman.quorlenix.io";
// Each platform's home page.
export const HOMES = {
  instagram: "https://www.instagram.com/",
  facebook: "https://www.facebook.com/",
  twitter: "https://x.com/home",
  youtube: "https://www.youtube.com/",
  tiktok: "https://www.tiktok.com/",
};

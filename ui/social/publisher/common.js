// What the runner's steps share: the stored record, page-step results,
// origins, markers, the expected account and the media bytes' encodings.
import { inspect } from "../identify.js";
import { PUBLISH_URLS } from "../sites.js";
import { isRecord } from "../worker/api.js";

export const MAX_MEDIA_BYTES = 52_428_800;
const MARKER = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const BINARY_SLICE = 8192;

export function storeRecord(active) {
  return chrome.storage.local.set({ activePublication: active });
}

export function isMarker(value) {
  return typeof value === "string" && MARKER.test(value);
}

export function platformOf(active) {
  return isRecord(active.job.payload) ? active.job.payload.platform : undefined;
}

// The platform's publishing origin ("www" host, or X's bare domain).
export function publishOrigin(platform) {
  return new URL(PUBLISH_URLS[platform]).origin;
}

export function originOfUrl(url) {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

export async function tabOrigin(active) {
  const tab = await chrome.tabs.get(active.tabId);
  return originOfUrl(tab.url);
}

export function identityOf(result) {
  return isRecord(result) && typeof result.identity === "string" && result.identity !== "" ? result.identity : null;
}

// The identity the tab shows now, or null.
export async function visibleIdentity(active) {
  return identityOf(await inspect(active.tabId, platformOf(active)));
}

// A page-step result, or the failure it carries.
export function checked(result) {
  if (isRecord(result) && typeof result.publicationError === "string") throw new Error(result.publicationError);
  return result;
}

export function fail(text) {
  throw new Error(text);
}

export function toBase64(bytes) {
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  let binary = "";
  for (let at = 0; at < bytes.length; at += BINARY_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + BINARY_SLICE));
  }
  return btoa(binary);
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

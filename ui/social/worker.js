// The publishing worker: the heartbeat and poll of the Helmsman device API,
// pairing with the service and connecting the signed-in social accounts.
// It reaches storage, windows and the network only through the console's
// `chrome` and `fetch`.
import { clearTimer, now, setTimer, sleep } from "./clock.js";
import { accountMenu, inspect } from "./identify.js";
import PAIRING_FUNCTION from "./inject/pairing.js?raw";
import { runPublication, startPublication } from "./publisher.js";
import { BASE, PUBLISH_ORIGINS, platformOfHost } from "./sites.js";
import { api, errorText, isRecord } from "./worker/api.js";
import { acceptDraft, applyDraftCleanup } from "./worker/drafts.js";
import {
  ALREADY_PAIRED,
  IDENTITY_HELP,
  LOGIN_SCREEN,
  NOT_A_SITE,
  NO_PAIRING_TAB,
  PAIRED,
  PAIRING_FAILED,
  SIGN_IN_AGAIN,
  STATUS_PAUSED,
  STATUS_RUNNING,
  UNAVAILABLE,
  accountConnected,
} from "./worker/texts.js";

export { api } from "./worker/api.js";
export { applyDraftCleanup } from "./worker/drafts.js";

export const HEARTBEAT = "heartbeat";
export const FOLLOW_UP_MS = 3500;
export const PAIRING_PAGE = `${BASE}/social-connections`;
const CLIENT = "buildloft";
const STATUS_LIMIT = 300;
const IDENTIFY_ATTEMPTS = 12;
const IDENTIFY_PAUSE_MS = 750;
const LOGIN_CODE = "LOGIN_OR_VERIFICATION_SCREEN";
const MENU_PLATFORMS = new Set(["youtube", "tiktok"]);

let polling = false;
// The running poll's promise, for a caller that must see its outcome.
let running = Promise.resolve();
let listening = false;
let followUp = null;
let polled = () => {};
// The worker's state as this process last made it, stored or not.
let latest = null;

// `listener` runs after every poll, whatever it did, once its outcome is
// stored (or could not be), with the worker's state it made.
export function onPolled(listener) {
  polled = listener;
}

// The worker's state this process made last; null before its first poll.
export function latestWorkerStatus() {
  return latest;
}

// Keeps the worker's state for the line at once, then stores it.
function setStatus(status, message) {
  latest = { at: now(), status, message };
  return chrome.storage.local.set({ workerStatus: latest });
}

function adapterVersion() {
  return chrome.runtime.getManifest().version;
}

function onAlarm(alarm) {
  if (alarm && alarm.name === HEARTBEAT) void poll();
}

// Starts the heartbeat: a poll every 30 seconds.
export async function init() {
  if (!listening) {
    listening = true;
    chrome.alarms.onAlarm.addListener(onAlarm);
  }
  await chrome.alarms.create(HEARTBEAT, { periodInMinutes: 0.5 });
}

function pollSoon() {
  if (followUp !== null) clearTimer(followUp);
  followUp = setTimer(() => {
    followUp = null;
    void poll();
  }, FOLLOW_UP_MS);
}

// `enabled`: the run/pause choice, as the run button stored it.
async function cycle(enabled) {
  if (await runPublication()) {
    pollSoon();
    return;
  }
  const answer = await api("poll", {
    claim_jobs: enabled,
    protocol: 2,
    cleanup_protocol: 1,
    version: adapterVersion(),
    platforms: [...PUBLISH_ORIGINS],
  });
  // A handed-out publication first: a state that cannot be stored must not
  // drop it (it is then reported not done with the reason).
  if (answer.publication) await startPublication(answer.publication);
  await setStatus("connected", enabled ? STATUS_RUNNING : STATUS_PAUSED);
  const cleanup = answer.cleanup;
  if (cleanup && !(Array.isArray(cleanup) && cleanup.length === 0)) {
    await applyDraftCleanup(cleanup);
  }
  if (answer.publication) {
    pollSoon();
    return;
  }
  if (!answer.job) return;
  await acceptDraft(answer.job);
}

// One worker cycle; a call while one runs returns at once. Failures are kept
// as the worker's status, never thrown.
export function poll() {
  if (polling) return Promise.resolve();
  polling = true;
  running = pollOnce();
  return running;
}

// Resolves once no poll runs.
export function idle() {
  return running;
}

async function pollOnce() {
  try {
    const { pairing, scheduleEnabled } = await chrome.storage.local.get(["pairing", "scheduleEnabled"]);
    if (!pairing) return;
    try {
      await cycle(scheduleEnabled === true);
    } catch (failure) {
      const message = errorText(failure).slice(0, STATUS_LIMIT);
      try {
        await setStatus("needs_attention", message);
      } catch {
        // Shown all the same; the next heartbeat stores its own.
      }
    }
  } catch {
    // Storage unreadable: nothing to report it in; the next heartbeat tries again.
  } finally {
    polling = false;
    try {
      polled(latest);
    } catch {
      // The listener's own failure is no poll's.
    }
  }
}

function parseAddress(url) {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

function isPairingPage(url) {
  const address = parseAddress(url);
  return address !== null && address.origin === BASE && address.pathname === "/social-connections";
}

// The tab showing exactly the pairing page, if any.
export async function pairingTab() {
  const tabs = await chrome.tabs.query({});
  return tabs.find((tab) => tab.url === PAIRING_PAGE) ?? null;
}

// A tab id as the backend reads it: a select's value arrives as decimal text.
function tabIdOf(value) {
  return typeof value === "string" && /^[0-9]+$/.test(value) ? Number(value) : value;
}

async function runInTab(tabId, func, args) {
  const frames = await chrome.scripting.executeScript({ target: { tabId }, func, args, world: "ISOLATED" });
  return Array.isArray(frames) && frames.length > 0 ? frames[0].result : undefined;
}

// Pairs this application with the Helmsman account signed in on the tab
// (by default the open pairing page).
export async function pair(tabId) {
  if (tabId === undefined || tabId === null) {
    const tab = await pairingTab();
    if (tab === null) throw new Error(NO_PAIRING_TAB);
    tabId = tab.id;
  }
  const tab = await chrome.tabs.get(tabIdOf(tabId));
  if (!isPairingPage(tab.url)) {
    await chrome.tabs.create({ url: PAIRING_PAGE, active: true });
    throw new Error(SIGN_IN_AGAIN);
  }
  const { pairing } = await chrome.storage.local.get("pairing");
  if (pairing) throw new Error(ALREADY_PAIRED);
  const answer = await runInTab(tab.id, PAIRING_FUNCTION, [CLIENT]);
  if (!isRecord(answer) || typeof answer.token !== "string" || answer.token === "") {
    const error = isRecord(answer) ? answer.error : undefined;
    throw new Error(typeof error === "string" && error !== "" ? error : PAIRING_FAILED);
  }
  await chrome.storage.local.set({
    pairing: { device_id: answer.device_id, token: answer.token },
    bindings: {},
    inbox: [],
  });
  await init();
  await poll();
  return { message: PAIRED };
}

function identityOf(result) {
  return isRecord(result) && typeof result.identity === "string" && result.identity !== "" ? result.identity : null;
}

function codeOf(result) {
  return isRecord(result) && isRecord(result.diagnostic) ? result.diagnostic.code : undefined;
}

function platformOfTab(url) {
  const address = parseAddress(url);
  return address !== null && address.protocol === "https:" ? platformOfHost(address.hostname) : null;
}

// Binds the social account signed in on the tab to this application.
export async function connect(tabId) {
  const tab = await chrome.tabs.get(tabIdOf(tabId));
  const platform = platformOfTab(tab.url);
  if (platform === null) throw new Error(NOT_A_SITE);
  const usesMenu = MENU_PLATFORMS.has(platform);

  let result = null;
  let menuTried = false;
  let menuOpened = false;
  for (let attempt = 0; attempt < IDENTIFY_ATTEMPTS; attempt += 1) {
    if (attempt > 0) await sleep(IDENTIFY_PAUSE_MS);
    result = await inspect(tab.id, platform);
    if (identityOf(result) !== null || codeOf(result) === LOGIN_CODE) break;
    if (usesMenu && !menuTried) {
      menuTried = true;
      const opened = await accountMenu(tab.id, platform, "open");
      menuOpened = isRecord(opened) && opened.opened === true;
    }
  }

  const found = isRecord(result) && isRecord(result.diagnostic) ? result.diagnostic : { code: "NO_RESULT" };
  const diagnostic = { version: adapterVersion(), platform, ...found };
  if (usesMenu) {
    try {
      diagnostic.account_menu = await accountMenu(tab.id, platform, "diagnostics");
    } catch {
      diagnostic.account_menu = null;
    }
  }
  await chrome.storage.local.set({ lastDiagnostic: diagnostic });

  const identity = identityOf(result);
  if (identity === null) {
    const code = typeof diagnostic.code === "string" ? diagnostic.code : "NO_RESULT";
    const help = code === LOGIN_CODE ? LOGIN_SCREEN : IDENTITY_HELP[platform];
    throw new Error(`${help} [${code}]`);
  }
  if (menuOpened) await accountMenu(tab.id, platform, "close");

  const answer = await api("account", result);
  const accountId = answer.account_id;
  if (typeof accountId !== "string" || accountId === "") throw new Error(UNAVAILABLE);

  const stored = (await chrome.storage.local.get({ bindings: {} })).bindings;
  // Keys come from stored JSON and the service: no prototype to write through.
  const bindings = Object.create(null);
  for (const [key, binding] of Object.entries(isRecord(stored) ? stored : {})) {
    const sameAccount = isRecord(binding) && binding.account_id === accountId;
    const sameIdentity = key === platform && isRecord(binding) && binding.identity === identity;
    if (!sameAccount && !sameIdentity) bindings[key] = binding;
  }
  const displayName = typeof result.display_name === "string" ? result.display_name : "";
  bindings[accountId] = { platform, tabId: tab.id, account_id: accountId, identity, display_name: displayName };
  await chrome.storage.local.set({ bindings });
  await poll();
  return { message: accountConnected(displayName, identity) };
}

// The publication runner: one approved job at a time, advanced one step per
// poll through its phases, its record stored after every step and every step
// reported to Helmsman. Once the publish control may have been pressed,
// nothing is retried.
import { now } from "./clock.js";
import { accountMenu, inspect } from "./identify.js";
import { cleanupNativeUpload, nativeCaptionInsert, nativeMediaUpload, nativeNextClick } from "./native-upload.js";
import { pageAction, viewportSize } from "./pageSteps.js";
import {
  MAX_MEDIA_BYTES,
  checked,
  fail,
  identityOf,
  platformOf,
  storeRecord,
  toBase64,
} from "./publisher/common.js";
import * as T from "./publisher/texts.js";
import { BASE, PUBLISH_URLS } from "./sites.js";
import { api, errorText, isRecord, refusedForGood } from "./worker/api.js";

export const RUN_LIMIT_MS = 12 * 60_000;
export const PHASE_LIMIT_MS = 4 * 60_000;
export const OPENING_IDENTITY_MS = 25_000;
export const READY_IDENTITY_MS = 20_000;
export const ZERO_VIEWPORT_MS = 15_000;
export const DIAGNOSTIC_EVERY_MS = 20_000;
export const RECEIPT_DIAGNOSTIC_EVERY_MS = 45_000;
export const CHUNK_BYTES = 262_144;
const MESSAGE_LIMIT = 340;
const HISTORY_LIMIT = 50;
// The phase of a finished publication whose final report is still owed.
export const REPORTING = "reporting";
// The device state's limit, the room a record's progress members may still
// take after its start, and the most a history entry keeps.
export const STATE_LIMIT = 4_194_304;
const RECORD_ROOM = 65_536;
const HISTORY_ENTRY_BYTES = 65_536;
const encoder = new TextEncoder();
const LOGIN_CODE = "LOGIN_OR_VERIFICATION_SCREEN";
const MENU_PLATFORMS = new Set(["youtube", "tiktok"]);
const CONFIRMED_MEDIA = new Set(["instagram", "facebook", "tiktok"]);
const TIMED_PHASES = new Set(["opening", "composer", "mediaConfirm", "prepare", "ready", "receipt"]);
// Phases in which the publish control may have been pressed: a record found
// in one of them by a new page (after a restart) is never resumed.
const AT_SUBMISSION = new Set(["uncertain", "nativeTransfer", "receipt"]);

// The job this page itself has advanced; any other stored record was left by
// an earlier run of the page.
let ownJob = null;

function version() {
  return chrome.runtime.getManifest().version;
}

const cut = (text) => text.slice(0, MESSAGE_LIMIT);

// The job's device paths take its id, and the asset's, as they are: an
// escaped one ("%") is refused by the backend's proxy.
function jobPath(active) {
  return `publications/${active.job.id}`;
}

// Reports a step; answers the job as the service now sees it.
export async function publicationProgress(active, status, message, further = {}) {
  const answer = await api(`${jobPath(active)}/progress`, {
    claim_token: active.job.claim_token,
    payload_sha256: active.job.payload_sha256,
    identity: active.job.payload.identity,
    status,
    message,
    ...further,
  });
  return isRecord(answer.job) ? answer.job : {};
}

// Runs a page step in the publication window and answers its result.
export async function publicationCall(active, action, extra = null) {
  const result = checked(await pageAction(active.tabId, action, active.job, extra));
  if (!isRecord(result)) fail(T.NO_RESULT);
  if (action === "prepare" && typeof result.nativeCaption === "string") {
    await nativeCaptionInsert(active, result.nativeCaption);
  }
  if (action === "prepare" && typeof result.nativeNext === "string") {
    await nativeNextClick(active, result.nativeNext);
  }
  return result;
}

// Ends the publication: the outcome is kept in the record (phase
// "reporting") before it is reported, so an answer that does not arrive
// leaves it to be reported again by the next poll, never turned into
// another outcome.
export async function finishPublication(active, status, message, further = {}) {
  active.phase = REPORTING;
  active.phaseStarted = now();
  active.final = { status, message, further };
  try {
    await storeRecord(active);
  } catch {
    // Reported all the same; without the record a failed report leaves
    // the stored phase to run again.
  }
  await reportFinal(active);
}

// Sends the kept outcome; once it went through (or the service refused it
// for good) the job heads the history and the record goes.
async function reportFinal(active) {
  const { status, message, further } = active.final;
  let job = {};
  try {
    job = await publicationProgress(active, status, message, isRecord(further) ? further : {});
  } catch (failure) {
    if (!refusedForGood(failure)) throw failure;
  }
  if (Object.keys(job).length === 0) job = { ...active.job, status };
  // The history line says why a job was not done.
  if (typeof job.message !== "string") job = { ...job, message };
  if (isRecord(further) && typeof further.post_url === "string" && typeof job.post_url !== "string") {
    job = { ...job, post_url: further.post_url };
  }
  const { publicationHistory } = await chrome.storage.local.get({ publicationHistory: [] });
  const older = Array.isArray(publicationHistory) ? publicationHistory : [];
  const history = [
    historyEntry(job, active.tabId),
    ...older.filter((entry) => !(isRecord(entry) && entry.id === job.id)),
  ].slice(0, HISTORY_LIMIT);
  await chrome.storage.local.set({ publicationHistory: history });
  if (status === "published" || status === "preview_ready") await cleanupNativeUpload(active);
  await chrome.storage.local.remove("activePublication");
  if (ownJob === active.job.id) ownJob = null;
}

const jsonBytes = (value) => encoder.encode(JSON.stringify(value) ?? "").length;

// The members of a job that its reports and its history line need.
function compactJob(job) {
  const payload = isRecord(job.payload) ? job.payload : {};
  const short = (value, limit) => (typeof value === "string" && value.length <= limit ? value : undefined);
  return {
    id: job.id,
    claim_token: short(job.claim_token, 256),
    payload_sha256: short(job.payload_sha256, 128),
    status: short(job.status, 64),
    payload: {
      platform: short(payload.platform, 64),
      identity: short(payload.identity, 300),
      preview_only: payload.preview_only === true,
    },
  };
}

// A history entry kept small enough that fifty of them always fit the
// device state: an oversized job keeps only what its line shows.
function historyEntry(job, tabId) {
  const entry = { ...job, tabId };
  if (jsonBytes(entry) <= HISTORY_ENTRY_BYTES) return entry;
  const short = { ...compactJob(job), tabId };
  if (typeof job.message === "string") short.message = cut(job.message);
  if (typeof job.post_url === "string" && job.post_url.length <= 2048) short.post_url = job.post_url;
  if (jsonBytes(job.result ?? null) <= 4096) short.result = job.result ?? null;
  return short;
}

// Why a handed-out job cannot run here, found before any window opens: an
// unknown platform, media above the limit, or a record the device state
// cannot hold. Null when it can run.
async function refusalOf(record, url) {
  if (url === null) return T.NEEDS_ATTENTION;
  const media = record.job.payload.media;
  if (Array.isArray(media) && media.length > 0) {
    const size = isRecord(media[0]) ? media[0].size : undefined;
    if (!Number.isInteger(size) || size < 1 || size > MAX_MEDIA_BYTES) return T.INVALID_MEDIA_SIZE;
  }
  const stored = await chrome.storage.local.get();
  const rest = isRecord(stored) ? { ...stored, activePublication: undefined } : {};
  if (jsonBytes(rest) + jsonBytes(record) + RECORD_ROOM > STATE_LIMIT) return T.TOO_LARGE;
  return null;
}

export async function startPublication(job) {
  if (!isRecord(job) || !isRecord(job.payload)) fail(T.NEEDS_ATTENTION);
  const platform = job.payload.platform;
  const url = typeof platform === "string" && Object.hasOwn(PUBLISH_URLS, platform) ? PUBLISH_URLS[platform] : null;
  const at = now();
  const record = { job, tabId: null, phase: "opening", started: at, phaseStarted: at, identityAttempts: 0 };
  const refusal = await refusalOf(record, url);
  if (refusal !== null) {
    await finishPublication({ ...record, job: compactJob(job) }, "needs_attention", refusal);
    return;
  }
  const tab = await chrome.tabs.create({ url, active: true });
  record.tabId = tab.id;
  try {
    await storeRecord(record);
  } catch (failure) {
    // A window nothing would ever run in, and a job reported not done as a
    // refused one is (its small record may still be kept for the report);
    // the failure stays the poll's.
    await chrome.tabs.remove(tab.id).catch(() => {});
    const refused = { ...record, tabId: null, job: compactJob(job) };
    await finishPublication(refused, "needs_attention", cut(errorText(failure))).catch(() => {});
    throw failure;
  }
  ownJob = job.id;
}

// False when the window cannot take a step yet.
async function ensurePublicationWindow(active) {
  const window = await chrome.windows.get(active.tabId);
  active.windowState = { state: window.state, width: window.width, height: window.height };
  if (window.state === "minimized") {
    await chrome.windows.update(active.tabId, { state: "normal" });
    await chrome.tabs.update(active.tabId, { active: true });
    active.windowRestoreCount = (active.windowRestoreCount ?? 0) + 1;
  }
  const size = await viewportSize(active.tabId);
  if (isRecord(size) && size.width > 0 && size.height > 0) {
    delete active.zeroViewportSince;
    return true;
  }
  active.zeroViewportSince ??= now();
  if (now() - active.zeroViewportSince > ZERO_VIEWPORT_MS) fail(T.NO_VIEWPORT);
  return false;
}

function pageMessage(result, otherwise) {
  return typeof result.message === "string" && result.message !== "" ? result.message : otherwise;
}

// A page diagnostic for the report when the last one is older than `every`.
async function dueDiagnostic(active, member, phase, every) {
  const last = active[member];
  if (typeof last === "number" && now() - last < every) return {};
  active[member] = now();
  const page = await pageAction(active.tabId, "diagnostics", active.job, null);
  return { diagnostic: { version: version(), phase, page } };
}

// Compares the tab's account with the job's; answers true on a match, false
// while it is worth waiting, and fails otherwise.
async function expectedAccount(active, since, waitMs, mismatchText) {
  const platform = platformOf(active);
  const result = await inspect(active.tabId, platform);
  const identity = identityOf(result);
  const expected = active.job.payload.identity;
  if (identity === expected) return true;
  const code = isRecord(result) && isRecord(result.diagnostic) ? result.diagnostic.code : undefined;
  active.identityAttempts = (active.identityAttempts ?? 0) + 1;
  if (identity === null && code !== LOGIN_CODE && now() - since < waitMs) {
    const opened = active.phase === "opening" ? "accountMenuOpened" : "finalAccountMenuOpened";
    if (MENU_PLATFORMS.has(platform) && active[opened] === undefined) {
      const menu = await accountMenu(active.tabId, platform, "open");
      active[opened] = isRecord(menu) && menu.opened === true;
    }
    return false;
  }
  fail(mismatchText(identity, expected));
}

async function closeMenu(active, member) {
  if (active[member] === true) await accountMenu(active.tabId, platformOf(active), "close");
  active[member] = false;
}

async function downloadMedia(active) {
  const media = active.job.payload.media[0];
  if (!Number.isInteger(media.size) || media.size < 1 || media.size > MAX_MEDIA_BYTES) fail(T.INVALID_MEDIA_SIZE);
  const address = `${BASE}/api/vantorell/device/${jobPath(active)}/media/${media.asset_id}`;
  const response = await fetch(address, { method: "GET", headers: { "X-Job-Token": active.job.claim_token } });
  if (response.status < 200 || response.status > 299) fail(T.MEDIA_GONE);
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (bytes.length !== media.size || bytes.length > MAX_MEDIA_BYTES) fail(T.INVALID_MEDIA_SIZE);
  return bytes;
}

const STEPS = {
  async opening(active) {
    active.identityWaitStarted ??= now();
    const matched = await expectedAccount(active, active.identityWaitStarted, OPENING_IDENTITY_MS, (visible, expected) =>
      visible === null ? T.ACCOUNT_UNVERIFIED : T.wrongAccount(visible, expected),
    );
    if (!matched) return "opening";
    await closeMenu(active, "accountMenuOpened");
    await publicationCall(active, "start");
    await publicationProgress(active, "preparing", T.OPENING_COMPOSER);
    return "composer";
  },

  async composer(active) {
    const result = await publicationCall(active, "composer");
    const ready = result.ready === true;
    await publicationProgress(active, "preparing", ready ? T.COMPOSER_OPENED : pageMessage(result, T.OPENING_COMPOSER));
    if (!ready) return "composer";
    return Array.isArray(active.job.payload.media) && active.job.payload.media.length > 0 ? "media" : "prepare";
  },

  async media(active) {
    const begun = await publicationCall(active, "mediaBegin");
    if (begun.ready !== true) return null;
    await publicationProgress(active, "uploading", T.UPLOADING);
    const bytes = await downloadMedia(active);
    if (typeof begun.nativeTarget === "string") {
      active.phase = "nativeTransfer";
      await storeRecord(active);
      await publicationCall(active, "nativeBegin", { marker: begun.nativeTarget });
      await nativeMediaUpload(active, bytes, begun.nativeTarget);
      await publicationCall(active, "nativeComplete");
    } else {
      for (let at = 0; at < bytes.length; at += CHUNK_BYTES) {
        await publicationCall(active, "mediaChunk", toBase64(bytes.subarray(at, at + CHUNK_BYTES)));
      }
      await publicationCall(active, "mediaEnd");
    }
    const page = await pageAction(active.tabId, "diagnostics", active.job, null);
    await publicationProgress(active, "preparing", T.HANDED_OVER, {
      diagnostic: { version: version(), phase: "media", page },
    });
    return CONFIRMED_MEDIA.has(platformOf(active)) ? "mediaConfirm" : "prepare";
  },

  async mediaConfirm(active) {
    const result = await publicationCall(active, "mediaStatus");
    const accepted = result.accepted === true;
    const diagnostic = await dueDiagnostic(active, "mediaDiagnosticAt", "mediaConfirm", DIAGNOSTIC_EVERY_MS);
    const message = accepted ? T.PREVIEW_READY_TEXT : pageMessage(result, T.CHECKING_VIDEO);
    await publicationProgress(active, "preparing", message, diagnostic);
    return accepted ? "prepare" : "mediaConfirm";
  },

  async prepare(active) {
    const result = await publicationCall(active, "prepare");
    const diagnostic = await dueDiagnostic(active, "prepareDiagnosticAt", "prepare", DIAGNOSTIC_EVERY_MS);
    await publicationProgress(active, "preparing", pageMessage(result, T.PREPARING), diagnostic);
    if (result.ready !== true) return "prepare";
    await publicationProgress(active, "ready", T.PREPARED);
    return "ready";
  },

  async ready(active) {
    const matched = await expectedAccount(active, active.phaseStarted, READY_IDENTITY_MS, () => T.ACCOUNT_CHANGED);
    if (!matched) return "ready";
    await closeMenu(active, "finalAccountMenuOpened");
    // Stored before anything is reported or pressed: a restart from here on
    // never presses again.
    active.phase = "uncertain";
    await storeRecord(active);
    const answered = await publicationProgress(active, "publishing", T.SUBMITTING);
    if (answered.status === "preview_ready") {
      await finishPublication(active, "preview_ready", T.PREVIEW_ONLY, { result: answered.result ?? null });
      return "finished";
    }
    if (answered.permit === undefined || answered.permit === null || answered.permit === false) {
      fail(T.ALREADY_SUBMITTED);
    }
    await publicationCall(active, "submit", { permit: true });
    return "receipt";
  },

  async receipt(active) {
    const result = await publicationCall(active, "receipt");
    if ((typeof result.post_url === "string" && result.post_url !== "") || result.published === true) {
      await finishPublication(active, "published", T.CONFIRMED, receiptMembers(result));
      return "finished";
    }
    const diagnostic = await dueDiagnostic(active, "receiptDiagnosticAt", "receipt", RECEIPT_DIAGNOSTIC_EVERY_MS);
    const answered = await publicationProgress(active, "publishing", pageMessage(result, T.WAITING_FOR_LINK), diagnostic);
    if (answered.status === "published") {
      await finishPublication(active, "published", T.CONFIRMED, { result: answered.result ?? null });
      return "finished";
    }
    return "receipt";
  },
};

function receiptMembers(result) {
  const members = { result };
  if (typeof result.post_url === "string") members.post_url = result.post_url;
  return members;
}

// The page's view of the failure: its diagnostic, the account's and the
// window's. Failures while collecting are left out.
async function collectDiagnostic(active, message) {
  const platform = platformOf(active);
  let page = {};
  try {
    const found = await pageAction(active.tabId, "diagnostics", active.job, null);
    if (isRecord(found) && typeof found.publicationError !== "string") page = found;
  } catch {
    // No page diagnostic.
  }
  try {
    const identified = await inspect(active.tabId, platform);
    if (isRecord(identified)) page.account = identified.diagnostic ?? null;
  } catch {
    // No account diagnostic.
  }
  if (MENU_PLATFORMS.has(platform)) {
    try {
      page.accountMenu = await accountMenu(active.tabId, platform, "diagnostics");
    } catch {
      // No account menu diagnostic.
    }
  }
  if (active.phase === "composer" && Array.isArray(page.controls)) {
    message = cut(message + T.CONTROLS + page.controls.join(", "));
  }
  page.window = { ...(active.windowState ?? {}), restores: active.windowRestoreCount ?? 0 };
  return { page, message };
}

async function failPublication(active, failure) {
  const text = failure === undefined || failure === null ? "" : errorText(failure);
  const { page, message } = await collectDiagnostic(active, cut(text === "" ? T.NEEDS_ATTENTION : text));
  const platform = isRecord(active.job.payload) ? active.job.payload.platform : undefined;
  try {
    await chrome.storage.local.set({
      lastDiagnostic: {
        version: version(),
        platform,
        phase: active.phase,
        code: T.DIAGNOSTIC_CODE,
        message,
        pageDiagnostic: page,
      },
    });
  } catch {
    // The report below still carries it.
  }
  // A report that does not go through keeps the record (phase
  // "reporting"): the next poll sends it again.
  await finishPublication(active, "needs_attention", message, {
    diagnostic: { version: version(), phase: active.phase, page },
  });
}

// True while a publication continues (the worker polls again soon). A
// final report that did not go through fails the call and keeps the record,
// so no other job starts before it is reported.
export async function runPublication() {
  const { activePublication: active } = await chrome.storage.local.get("activePublication");
  if (!isRecord(active) || !isRecord(active.job)) return false;
  if (active.phase === REPORTING && isRecord(active.final)) {
    await reportFinal(active);
    return false;
  }
  try {
    const resumed = ownJob !== active.job.id;
    if (AT_SUBMISSION.has(active.phase) && (resumed || active.phase !== "receipt")) fail(T.INTERRUPTED);
    if (!Object.hasOwn(STEPS, active.phase)) fail(T.INTERRUPTED);
    ownJob = active.job.id;
    await chrome.tabs.get(active.tabId);
    if (now() - active.started > RUN_LIMIT_MS) fail(T.TOO_LONG);
    if (!(await ensurePublicationWindow(active))) {
      await storeRecord(active);
      return true;
    }
    const phase = active.phase;
    const next = await STEPS[phase](active);
    if (next === "finished") return false;
    if (next === null) return true;
    if (next !== phase || active.phase !== phase) active.phaseStarted = now();
    active.phase = next;
    if (TIMED_PHASES.has(next) && now() - active.phaseStarted > PHASE_LIMIT_MS) fail(T.STEP_NEEDS_ATTENTION);
    await storeRecord(active);
    return true;
  } catch (failure) {
    // The outcome is kept already: only its report failed.
    if (active.phase === REPORTING) throw failure;
    await failPublication(active, failure);
    return false;
  }
}

// Drafts the service hands the worker, and the service's cleanups of them.
import { now } from "../clock.js";
import { PUBLISH_ORIGINS } from "../sites.js";
import { api, isRecord } from "./api.js";
import { INVALID_CLEANUP, INVALID_DRAFT, INVALID_SELECTION } from "./texts.js";

export const MAX_CONTENT = 5000;
export const MAX_INBOX = 100;
const MAX_CLEANUPS = 10;
const MAX_SELECTION = 100;
const MAX_ID = 100;
const RETRACTABLE = new Set(["needs_attention", "failed", "cancelled"]);

function list(value) {
  return Array.isArray(value) ? value : [];
}

// Keeps the draft at the front of the inbox and tells the service it is ready.
export async function acceptDraft(job) {
  if (!isRecord(job) || !PUBLISH_ORIGINS.includes(job.platform)) throw new Error(INVALID_DRAFT);
  if (typeof job.content !== "string" || job.content.length > MAX_CONTENT) throw new Error(INVALID_DRAFT);
  const inbox = list((await chrome.storage.local.get({ inbox: [] })).inbox);
  const next = inbox.some((entry) => isRecord(entry) && entry.id === job.id)
    ? inbox
    : [{ ...job, received_at: now() }, ...inbox];
  await chrome.storage.local.set({ inbox: next.slice(0, MAX_INBOX) });
  await api(`jobs/${encodeURIComponent(job.id)}/result`, { status: "ready_for_review" });
}

function isSelection(value) {
  return (
    Array.isArray(value) &&
    value.length <= MAX_SELECTION &&
    value.every((id) => typeof id === "string" && id.length <= MAX_ID)
  );
}

// A history entry the service may take back: a preview that never went out.
function retractable(entry) {
  return (
    isRecord(entry) &&
    isRecord(entry.payload) &&
    entry.payload.preview_only === true &&
    RETRACTABLE.has(entry.status) &&
    !entry.post_url
  );
}

export async function applyDraftCleanup(cleanups) {
  if (!Array.isArray(cleanups) || cleanups.length > MAX_CLEANUPS) throw new Error(INVALID_CLEANUP);
  for (const cleanup of cleanups) {
    if (
      !isRecord(cleanup) ||
      typeof cleanup.id !== "string" ||
      !isSelection(cleanup.inbox_ids) ||
      !isSelection(cleanup.publication_ids)
    ) {
      throw new Error(INVALID_SELECTION);
    }
  }
  for (const cleanup of cleanups) {
    const stored = await chrome.storage.local.get({ inbox: [], publicationHistory: [], activePublication: null });
    const inbox = list(stored.inbox);
    const history = list(stored.publicationHistory);
    const activeId = isRecord(stored.activePublication) && isRecord(stored.activePublication.job)
      ? stored.activePublication.job.id
      : undefined;
    const drafts = new Set(cleanup.inbox_ids);
    const publications = new Set(cleanup.publication_ids);
    if (activeId !== undefined && publications.has(activeId)) continue;
    const listed = history.filter((entry) => isRecord(entry) && publications.has(entry.id));
    if (!listed.every(retractable)) continue;
    await chrome.storage.local.set({
      inbox: inbox.filter((entry) => !(isRecord(entry) && drafts.has(entry.id))),
      publicationHistory: history.filter((entry) => !(isRecord(entry) && publications.has(entry.id))),
    });
    await api(`cleanups/${encodeURIComponent(cleanup.id)}/ack`, {});
  }
}

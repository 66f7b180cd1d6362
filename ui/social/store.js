// The console page's state, drawn by view.js.
import { createStore } from "zustand/vanilla";

export const HISTORY_SHOWN = 8;

export function createConsoleStore() {
  return createStore(() => ({
    // The backend's `info` answer, read once at start.
    info: null,
    // The run/pause choice.
    enabled: false,
    pairing: null,
    bindings: {},
    activePublication: null,
    publicationHistory: [],
    // The publication windows and the one chosen in the account-window list.
    tabs: [],
    selectedTab: null,
    // The status line and when what it says happened.
    status: { text: "", alert: false, at: 0 },
    // The worker's state the line last took into account.
    worker: null,
  }));
}

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// The status line after the worker's stored state was read: the worker's
// message when its state changed later than the line's last message. A
// state counts from when it changed: each poll stamps it anew.
export function followWorker(previous, workerStatus) {
  if (!isRecord(workerStatus)) return {};
  const { at, status, message } = workerStatus;
  if (typeof message !== "string" || message === "" || typeof at !== "number") return {};
  const seen = `${status}\n${message}`;
  if (seen === previous.worker) return {};
  if (!(at > previous.status.at)) return { worker: seen };
  return { worker: seen, status: { text: message, alert: status === "needs_attention", at } };
}

// The newer of two worker states (the stored one on a tie).
export function newerWorkerStatus(stored, latest) {
  if (!isRecord(latest) || typeof latest.at !== "number") return stored;
  if (!isRecord(stored) || typeof stored.at !== "number") return latest;
  return latest.at > stored.at ? latest : stored;
}

// The line's message unless it already shows something newer.
export function shown(previous, status) {
  return status.at >= previous.status.at ? { status } : {};
}

// The state a refresh read: the stored keys and the open windows, keeping
// the chosen window while it is still open; `latest`, the worker's state this
// process made, counts when it is newer than the stored one.
export function refreshed(previous, stored, tabs, latest = null) {
  const list = Array.isArray(tabs) ? tabs : [];
  const chosen = list.some((tab) => String(tab.id) === previous.selectedTab) ? previous.selectedTab : null;
  return {
    pairing: stored.pairing ?? null,
    bindings: stored.bindings && typeof stored.bindings === "object" ? stored.bindings : {},
    activePublication: stored.activePublication ?? null,
    publicationHistory: Array.isArray(stored.publicationHistory) ? stored.publicationHistory : [],
    enabled: stored.scheduleEnabled === true,
    tabs: list,
    selectedTab: chosen ?? (list.length > 0 ? String(list[0].id) : null),
    ...followWorker(previous, newerWorkerStatus(stored.workerStatus, latest)),
  };
}

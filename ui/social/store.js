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
    status: { text: "", alert: false },
  }));
}

// The state a refresh read: the stored keys and the open windows, keeping
// the chosen window while it is still open.
export function refreshed(previous, stored, tabs) {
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
  };
}

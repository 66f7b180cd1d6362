// The main page's single shared store: every value that more than one view
// reads, and the actions that change it together with the backend. Each slice
// file holds one part of it; this one puts them together.
import { createStore, useStore } from "zustand";
import type { WorkspaceDefinition } from "../api/types";
import { createAuthSlice, forgetAuthChecks, initialAuthData, pollAuth } from "./authSlice";
import { createDashboardSlice, initialDashboardData } from "./dashboardSlice";
import { newPage } from "./page";
import { resetRunReceipts } from "./receipts";
import type { BriefMarkers } from "../agent/shellLine";
import { createSessionsSlice, initialSessionsData, sendBrief } from "./sessionsSlice";
import { createSettingsSlice, forgetSettingsSaves, initialSettingsData } from "./settingsSlice";
import { createStartupSlice, forgetBootstrap, initialStartupData } from "./startupSlice";
import { selectActiveWorkspace, type AppData, type AppState } from "./state";
import { createUpdatesSlice, initialUpdatesData } from "./updatesSlice";
import { createWorkspacesSlice, forgetWorkspaceSaves, initialWorkspacesData } from "./workspacesSlice";

export { AUTH_CHECK_FAILED, AUTH_POLL_INTERVAL_MS, DEFAULT_AUTH } from "./authSlice";
export { interruptRunReceipt, queueRunReceipt, trackRunReceipt } from "./receipts";
export {
  ACTIVE_PROJECT_CHANGED,
  MAIN_AGENT_NOT_READY,
  MAX_PROMPT_HISTORY,
  MAX_V4_BRIEF_CHARS,
  requireV4Runtime,
  V4_NOT_CONFIGURED,
  V4_PRESET,
} from "./sessionsSlice";
export {
  DEFAULT_CODING_SERVICE_URL,
  DEFAULT_LUMENRAIL_URL,
  DEFAULT_MODELS_SERVICE_URL,
  DEFAULT_SETTINGS,
  DEFAULT_TEMPLATE_URL,
  saveFailureText,
} from "./settingsSlice";
export {
  normalizeToolsTab,
  selectActiveWorkspace,
  TOOLS_TABS,
  type ActiveSession,
  type AppActions,
  type AppData,
  type AppState,
  type PendingV4Task,
  type SettingsSection,
  type ToolsTab,
} from "./state";

function initialData(): AppData {
  return {
    ...initialStartupData(),
    ...initialAuthData(),
    ...initialWorkspacesData(),
    ...initialSessionsData(),
    ...initialSettingsData(),
    ...initialDashboardData(),
    ...initialUpdatesData(),
  };
}

export const appStore = createStore<AppState>()((...store) => ({
  ...createStartupSlice(...store),
  ...createAuthSlice(...store),
  ...createWorkspacesSlice(...store),
  ...createSessionsSlice(...store),
  ...createSettingsSlice(...store),
  ...createDashboardSlice(...store),
  ...createUpdatesSlice(...store),
}));

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

export function useActiveWorkspace(): WorkspaceDefinition | null {
  return useStore(appStore, selectActiveWorkspace);
}

// The sign-in poll of this page (see pollAuth).
export function startAuthPolling(): void {
  pollAuth(appStore.getState);
}

// The one way a view hands a brief to the running main agent (see sendBrief).
export function sendBriefToMainAgent(text: string, workspaceId: string | null | undefined, markers?: BriefMarkers): Promise<void> {
  return sendBrief(appStore.getState, text, workspaceId, markers);
}

// Back to the state of a freshly loaded page (tests).
export function resetAppStore(): void {
  newPage();
  forgetWorkspaceSaves();
  forgetSettingsSaves();
  forgetBootstrap();
  forgetAuthChecks();
  resetRunReceipts();
  appStore.setState(initialData());
}

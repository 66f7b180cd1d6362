// The main page store's state: the data and actions of each slice, the whole
// they make up, and the selectors over it. A slice file implements one pair.
import type { StateCreator } from "zustand";
import type {
  AppSettings,
  BuildloftUpdateInfo,
  LoadNotice,
  UpdateFailure,
  UpdateRoute,
  QuorlenixAuthStatus,
  QuorlenixSettings,
  WorkspaceDefinition,
} from "../api/types";
import type { AgentRun } from "../agent/agentRun";
import type { DeckEvent } from "../agent/markers";
import type { SubAgent } from "../agent/subAgents";
import type { V4RuntimeEvent } from "../agent/v4Events";
import type { PresetOptions } from "./presets";

export const TOOLS_TABS = ["social", "report", "community", "health", "creative", "lumenrail", "templates", "qel"] as const;
export type ToolsTab = (typeof TOOLS_TABS)[number];

export function normalizeToolsTab(tab: unknown): ToolsTab {
  return (TOOLS_TABS as readonly unknown[]).includes(tab) ? (tab as ToolsTab) : "report";
}

export type SettingsSection = "account" | "providers" | "agents" | "updates" | "advanced";

export interface ActiveSession {
  paneId: string;
  ptyId: string;
  role: string;
  title: string;
  isMain: boolean;
  active: boolean;
}

export interface PendingV4Task {
  workspaceId: string;
  root: string;
  prompt: string;
}

// Start-up: the first load of saved state.
export interface StartupData {
  loading: boolean;
  bootstrapped: boolean;
  // The stored files the start-up could not use, until each is dismissed.
  loadNotices: LoadNotice[];
}

export interface StartupActions {
  bootstrap(): Promise<void>;
  dismissLoadNotice(file: string): void;
}

// The command-line tool and its sign-in.
export interface AuthData {
  quorlenixCliPath: string | null;
  auth: QuorlenixAuthStatus;
  authChecking: boolean;
}

export interface AuthActions {
  refreshCli(): Promise<string | null>;
  refreshAuth(verify?: boolean, queue?: boolean): Promise<void>;
  startLogin(): Promise<string>;
  getAuthToken(): Promise<string | null>;
}

// Saved workspaces and the active one.
export interface WorkspacesData {
  workspaces: WorkspaceDefinition[];
  activeWorkspaceId: string | null;
}

export interface WorkspacesActions {
  selectWorkspace(id: string): Promise<void>;
  deleteWorkspace(id: string): Promise<void>;
  addWorkspace(name: string, rootPath: string, presetId: string, options?: PresetOptions): Promise<WorkspaceDefinition>;
  setWorkspaceRootPath(path: string): Promise<boolean>;
  saveActiveWorkspaceSettings(fields: Partial<QuorlenixSettings>): Promise<void>;
}

// The active workspace's terminal sessions and its main agent's run.
export interface SessionsData {
  pendingV4Task: PendingV4Task | null;
  activeSessions: ActiveSession[];
  agentRun: AgentRun;
  terminalEpoch: number;
  mainAgentPtyId: string | null;
  promptHistory: string[];
  v4SubAgents: SubAgent[];
  // The composer's status line of each workspace, by workspace id.
  promptStatus: Record<string, string>;
  // The composer's unsent text of each workspace, by workspace id.
  promptDrafts: Record<string, string>;
}

export interface SessionsActions {
  // Throws its text when the brief cannot be handed to the V4 pane.
  startV4Task(brief: string): void;
  takeV4Task(): PendingV4Task | null;
  setActiveSessions(sessions: ActiveSession[]): void;
  updateSessionActivity(ptyId: string, active: boolean): void;
  handleDeckEvent(event: DeckEvent): void;
  setMainAgentPtyId(id: string | null): void;
  pushPromptHistory(brief: string): void;
  setPromptStatus(workspaceId: string, status: string): void;
  setPromptDraft(workspaceId: string, text: string): void;
  handleV4RuntimeEvent(event: V4RuntimeEvent): void;
}

// The page's settings and the settings dialog.
export interface SettingsData {
  settings: AppSettings;
  settingsOpen: boolean;
  settingsSection: SettingsSection;
  // The last save of the user's settings or workspace that failed, as shown;
  // null once a save succeeds or it is dismissed.
  saveFailure: string | null;
}

export interface SettingsActions {
  setSettingsOpen(open: boolean, section?: SettingsSection): void;
  // A failed save is told in saveFailure and the settings go back to what the file holds.
  updateSettings(fields: Partial<AppSettings>): Promise<void>;
  // Sends the whole settings; on failure as updateSettings.
  saveSettings(settings: AppSettings): Promise<void>;
  // Shows a failed save's error text in saveFailure.
  reportSaveFailure(error: string): void;
  dismissSaveFailure(): void;
}

// The dashboard's tools panel.
export interface DashboardData {
  toolsTab: ToolsTab;
  serviceResult: unknown;
}

export interface DashboardActions {
  setToolsTab(tab: ToolsTab): Promise<void>;
  setServiceResult(result: unknown): void;
}

// The application's version and its update.
export interface UpdatesData {
  appVersion: string | null;
  updateInfo: BuildloftUpdateInfo | null;
  updateChecking: boolean;
  // Whether the last update check failed (its text is updateMessage).
  updateCheckFailed: boolean;
  updateBusy: boolean;
  updateMessage: string | null;
  // The update that failed before a start, shown until it is dismissed.
  updateFailure: UpdateFailure | null;
  // How this copy is updated; null until the backend said.
  updateRoute: UpdateRoute | null;
}

export interface UpdatesActions {
  checkAppUpdate(): Promise<void>;
  installAppUpdate(): Promise<void>;
  loadUpdateFailure(): Promise<void>;
  dismissUpdateFailure(): Promise<void>;
  // The route, then the check when this build can verify an update.
  startUpdates(): Promise<void>;
}

export interface AppData
  extends StartupData,
    AuthData,
    WorkspacesData,
    SessionsData,
    SettingsData,
    DashboardData,
    UpdatesData {}

export interface AppActions
  extends StartupActions,
    AuthActions,
    WorkspacesActions,
    SessionsActions,
    SettingsActions,
    DashboardActions,
    UpdatesActions {}

export type AppState = AppData & AppActions;

// A slice's creator: it gets the whole store's set and get, and answers its
// own data and actions.
export type SliceCreator<Slice> = StateCreator<AppState, [], [], Slice>;

export function selectActiveWorkspace(state: AppData): WorkspaceDefinition | null {
  return state.workspaces.find((w) => w.id === state.activeWorkspaceId) ?? null;
}

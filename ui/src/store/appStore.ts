// The main page's single shared store: every value that more than one view
// reads, and the actions that change it together with the backend.
import { createStore, useStore } from "zustand";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { emitShowAgent } from "../api/events";
import type {
  AppSettings,
  BuildloftUpdateInfo,
  QuorlenixAuthStatus,
  QuorlenixSettings,
  WorkspaceDefinition,
} from "../api/types";
import { initialAgentRun, reduceAgentRun, type AgentRun } from "../agent/agentRun";
import type { DeckEvent } from "../agent/markers";
import { frameBrief } from "../agent/shellLine";
import { applyV4RuntimeEvent, type SubAgent } from "../agent/subAgents";
import type { V4RuntimeEvent } from "../agent/v4Events";
import { buildWorkspaceFromPreset, type PresetOptions } from "./presets";
import { interruptRunReceipt, resetRunReceipts, trackRunReceipt } from "./receipts";

export const DEFAULT_CODING_SERVICE_URL = "https://devstudio.quorlenix.io";
export const DEFAULT_MODELS_SERVICE_URL = "https://api.quorlenix.io";
export const DEFAULT_LUMENRAIL_URL = "https://lumenrail.quorlenix.io";
export const DEFAULT_TEMPLATE_URL = DEFAULT_CODING_SERVICE_URL + "/api/template-service";

export const DEFAULT_SETTINGS: Readonly<AppSettings> = Object.freeze({
  theme: "quorlenix-dark",
  showReportPanel: true,
  lumenrailUrl: DEFAULT_LUMENRAIL_URL,
  templateUrl: DEFAULT_TEMPLATE_URL,
  comfortPromptEnabled: true,
  qelAutoRoute: true,
  toolsTab: "report",
});

export const DEFAULT_AUTH: Readonly<QuorlenixAuthStatus> = Object.freeze({
  cliInstalled: false,
  hasToken: false,
  authenticated: false,
  isAdmin: false,
  isMasterAdmin: false,
  apiUrl: DEFAULT_CODING_SERVICE_URL,
  modelsApiUrl: DEFAULT_MODELS_SERVICE_URL,
  message: "Checking login…",
});

export const AUTH_CHECK_FAILED = "Could not check the Devstudio session. Retry in Settings.";
export const AUTH_POLL_INTERVAL_MS = 45_000;
export const MAX_PROMPT_HISTORY = 12;
export const MAX_V4_BRIEF_CHARS = 12_000;
export const V4_PRESET = "v4Operating";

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

export interface AppData {
  pendingV4Task: PendingV4Task | null;
  workspaces: WorkspaceDefinition[];
  activeWorkspaceId: string | null;
  activeSessions: ActiveSession[];
  agentRun: AgentRun;
  settings: AppSettings;
  quorlenixCliPath: string | null;
  settingsOpen: boolean;
  settingsSection: SettingsSection;
  loading: boolean;
  bootstrapped: boolean;
  terminalEpoch: number;
  auth: QuorlenixAuthStatus;
  authChecking: boolean;
  mainAgentPtyId: string | null;
  promptHistory: string[];
  toolsTab: ToolsTab;
  serviceResult: unknown;
  v4SubAgents: SubAgent[];
  appVersion: string | null;
  updateInfo: BuildloftUpdateInfo | null;
  updateChecking: boolean;
  updateBusy: boolean;
  updateMessage: string | null;
}

export interface AppActions {
  // Throws its text when the brief cannot be handed to the V4 pane.
  startV4Task(brief: string): void;
  takeV4Task(): PendingV4Task | null;
  bootstrap(): Promise<void>;
  refreshCli(): Promise<string | null>;
  refreshAuth(verify?: boolean, queue?: boolean): Promise<void>;
  startLogin(): Promise<string>;
  getAuthToken(): Promise<string | null>;
  selectWorkspace(id: string): Promise<void>;
  deleteWorkspace(id: string): Promise<void>;
  addWorkspace(name: string, rootPath: string, presetId: string, options?: PresetOptions): Promise<WorkspaceDefinition>;
  setWorkspaceRootPath(path: string): Promise<boolean>;
  saveActiveWorkspaceSettings(fields: Partial<QuorlenixSettings>): Promise<void>;
  setActiveSessions(sessions: ActiveSession[]): void;
  updateSessionActivity(ptyId: string, active: boolean): void;
  handleDeckEvent(event: DeckEvent): void;
  setSettingsOpen(open: boolean, section?: SettingsSection): void;
  updateSettings(fields: Partial<AppSettings>): Promise<void>;
  setMainAgentPtyId(id: string | null): void;
  pushPromptHistory(brief: string): void;
  setToolsTab(tab: ToolsTab): Promise<void>;
  setServiceResult(result: unknown): void;
  checkAppUpdate(): Promise<void>;
  installAppUpdate(): Promise<void>;
  handleV4RuntimeEvent(event: V4RuntimeEvent): void;
}

export type AppState = AppData & AppActions;

function initialData(): AppData {
  return {
    pendingV4Task: null,
    workspaces: [],
    activeWorkspaceId: null,
    activeSessions: [],
    agentRun: initialAgentRun(),
    settings: { ...DEFAULT_SETTINGS },
    quorlenixCliPath: null,
    settingsOpen: false,
    settingsSection: "account",
    loading: true,
    bootstrapped: false,
    terminalEpoch: 0,
    auth: { ...DEFAULT_AUTH },
    authChecking: false,
    mainAgentPtyId: null,
    promptHistory: [],
    toolsTab: "report",
    serviceResult: null,
    v4SubAgents: [],
    appVersion: null,
    updateInfo: null,
    updateChecking: false,
    updateBusy: false,
    updateMessage: null,
  };
}

// Page-wide flags and in-flight work; none survives a reload.
let bootstrapRun: Promise<void> | null = null;
let authCheck: Promise<void> | null = null;
let authPollTimer: ReturnType<typeof setInterval> | null = null;

// Stale answers: every call that stores an answer takes a ticket; only the
// newest ticket of its kind may store. A reset of the page invalidates all.
let generation = 0;
const tickets = new Map<string, number>();
let nextTicket = 0;

function takeTicket(kind: string): () => boolean {
  const mine = ++nextTicket;
  const gen = generation;
  tickets.set(kind, mine);
  return () => gen === generation && tickets.get(kind) === mine;
}

function samePage(): () => boolean {
  const gen = generation;
  return () => gen === generation;
}

const ignore = () => undefined;

// Saves of one workspace go one at a time, each built from the record the
// previous one stored, so a second change made before the first answers
// keeps the first. A workspace being deleted takes no more saves.
const workspaceSaves = new Map<string, Promise<unknown>>();
const deletingWorkspaces = new Set<string>();

function saveWorkspaceInTurn(
  id: string,
  change: (latest: WorkspaceDefinition) => WorkspaceDefinition,
): Promise<WorkspaceDefinition | null> {
  if (deletingWorkspaces.has(id)) return Promise.resolve(null);
  const current = samePage();
  const previous = workspaceSaves.get(id) ?? Promise.resolve();
  const turn = previous.then(ignore, ignore).then(async () => {
    const latest = appStore.getState().workspaces.find((w) => w.id === id);
    if (!current() || !latest) return null;
    const saved = await commands.workspaceSave(change(latest));
    if (!current()) return null;
    appStore.setState((state) => ({ workspaces: state.workspaces.map((w) => (w.id === saved.id ? saved : w)) }));
    return saved;
  });
  workspaceSaves.set(id, turn);
  const forget = () => {
    if (workspaceSaves.get(id) === turn) workspaceSaves.delete(id);
  };
  turn.then(forget, forget);
  return turn;
}

const nothing = (v: unknown) => v === undefined || v === null;

// A copy without keys whose value is absent, so that the backend stores null.
function withoutAbsent(settings: AppSettings): AppSettings {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(settings)) if (value !== undefined) out[key] = value;
  return out as unknown as AppSettings;
}

function nowText(): string {
  return String(Date.now());
}

export function selectActiveWorkspace(state: AppData): WorkspaceDefinition | null {
  return state.workspaces.find((w) => w.id === state.activeWorkspaceId) ?? null;
}

// What a change of the active workspace resets.
function freshTerminals(state: AppData) {
  return {
    activeSessions: [] as ActiveSession[],
    mainAgentPtyId: null,
    v4SubAgents: [] as SubAgent[],
    terminalEpoch: state.terminalEpoch + 1,
  };
}

export const appStore = createStore<AppState>()((set, get) => ({
  ...initialData(),

  startV4Task(brief) {
    const state = get();
    const workspace = selectActiveWorkspace(state);
    if (!workspace || workspace.preset !== V4_PRESET) throw "Select a V4 project first.";
    if (state.mainAgentPtyId !== null || state.pendingV4Task !== null) {
      throw "Wait for the current V4 task to finish, or stop it first.";
    }
    if (brief.trim() === "" || [...brief].length > MAX_V4_BRIEF_CHARS) throw "Use a V4 brief of 1–12,000 characters.";
    set({
      pendingV4Task: { workspaceId: workspace.id, root: workspace.rootPath, prompt: brief },
      terminalEpoch: state.terminalEpoch + 1,
    });
  },

  takeV4Task() {
    const task = get().pendingV4Task;
    if (task) set({ pendingV4Task: null });
    return task;
  },

  bootstrap() {
    if (bootstrapRun) return bootstrapRun;
    if (get().bootstrapped) return Promise.resolve();
    const current = samePage();
    // A refreshCli answered meanwhile is newer than this start-up read.
    const cliMine = takeTicket("cli");
    set({ loading: true });
    bootstrapRun = (async () => {
      const [workspaces, cliPath, loaded, version] = await Promise.allSettled([
        commands.workspaceList(),
        commands.detectQuorlenixCli(false),
        commands.settingsGet(),
        commands.appVersion(),
      ]);
      if (!current()) return;
      if (workspaces.status === "rejected" || cliPath.status === "rejected") {
        set({ loading: false, bootstrapped: true });
        return;
      }
      const saved =
        loaded.status === "fulfilled" && typeof loaded.value === "object" && loaded.value !== null
          ? loaded.value
          : null;
      const settings: AppSettings = saved
        ? { ...DEFAULT_SETTINGS, ...saved, comfortPromptEnabled: saved.comfortPromptEnabled ?? true }
        : { ...DEFAULT_SETTINGS };
      const list = Array.isArray(workspaces.value) ? workspaces.value : [];
      const remembered = settings.lastWorkspaceId ? list.find((w) => w.id === settings.lastWorkspaceId) : undefined;
      set({
        workspaces: list,
        activeWorkspaceId: (remembered ?? list[0])?.id ?? null,
        ...(cliMine() ? { quorlenixCliPath: cliPath.value ?? null } : {}),
        settings,
        toolsTab: normalizeToolsTab(settings.toolsTab),
        appVersion: version.status === "fulfilled" ? version.value : null,
        loading: false,
        bootstrapped: true,
      });
      await get().refreshAuth(true);
      if (current()) void get().checkAppUpdate();
    })();
    return bootstrapRun;
  },

  async refreshCli() {
    const mine = takeTicket("cli");
    const found = (await commands.detectQuorlenixCli(true)) ?? null;
    if (mine()) {
      const state = get();
      if (found !== state.quorlenixCliPath) set({ quorlenixCliPath: found, terminalEpoch: state.terminalEpoch + 1 });
    }
    return found;
  },

  refreshAuth(verify = true, queue = false) {
    if (authCheck) {
      if (!queue) return authCheck;
      return authCheck.then(() => get().refreshAuth(verify, false));
    }
    const current = samePage();
    const state = get();
    const override = state.settings.quorlenixCliPath;
    const cliPath = typeof override === "string" && override.trim() !== "" ? override : state.quorlenixCliPath;
    set({ authChecking: true });
    const check = (async () => {
      let auth: QuorlenixAuthStatus;
      try {
        auth = await commands.quorlenixAuthStatus(verify, cliPath);
      } catch {
        auth = { ...DEFAULT_AUTH, message: AUTH_CHECK_FAILED };
      }
      if (!current()) return;
      set({ auth, authChecking: false });
    })().finally(() => {
      if (authCheck === check) authCheck = null;
    });
    authCheck = check;
    return check;
  },

  async startLogin() {
    set({ settingsOpen: true, settingsSection: "account" });
    return "Sign in to Devstudio in Settings. Your Portal account remains connected separately.";
  },

  async getAuthToken() {
    try {
      return (await commands.quorlenixAuthToken()) ?? null;
    } catch {
      return null;
    }
  },

  async selectWorkspace(id) {
    interruptRunReceipt("The active project changed. Check its files before resuming.");
    const state = get();
    const settings = { ...state.settings, lastWorkspaceId: id };
    set({
      activeWorkspaceId: id,
      pendingV4Task: null,
      agentRun: initialAgentRun(),
      ...freshTerminals(state),
      settings,
    });
    await commands.settingsSave(withoutAbsent(settings)).then(ignore, ignore);
  },

  async deleteWorkspace(id) {
    deletingWorkspaces.add(id);
    try {
      await (workspaceSaves.get(id) ?? Promise.resolve()).then(ignore, ignore);
      await commands.workspaceDelete(id);
    } finally {
      deletingWorkspaces.delete(id);
    }
    // Taken after the call: a workspace added or selected meanwhile stays.
    const state = get();
    const remaining = state.workspaces.filter((w) => w.id !== id);
    const wasActive = state.activeWorkspaceId === id;
    const activeId = wasActive ? (remaining[0]?.id ?? null) : state.activeWorkspaceId;
    const settings: AppSettings = { ...state.settings };
    if (activeId === null) delete settings.lastWorkspaceId;
    else settings.lastWorkspaceId = activeId;
    set({
      workspaces: remaining,
      activeWorkspaceId: activeId,
      settings,
      ...(wasActive ? { agentRun: initialAgentRun(), ...freshTerminals(state) } : {}),
    });
    await commands.settingsSave(withoutAbsent(settings)).then(ignore, ignore);
  },

  async addWorkspace(name, rootPath, presetId, options = {}) {
    const built = buildWorkspaceFromPreset(presetId, name, rootPath, options);
    const current = samePage();
    const saved = await commands.workspaceSave(built);
    if (!current()) return saved;
    set((state) => ({
      workspaces: [...state.workspaces.filter((w) => w.id !== saved.id), saved],
      activeWorkspaceId: saved.id,
      activeSessions: [],
      agentRun: initialAgentRun(),
      mainAgentPtyId: null,
      v4SubAgents: [],
    }));
    await get().selectWorkspace(saved.id);
    return saved;
  },

  async setWorkspaceRootPath(path) {
    const active = selectActiveWorkspace(get());
    if (!active) return false;
    const root = path.trim();
    const saved = await saveWorkspaceInTurn(active.id, (latest) => ({
      ...latest,
      rootPath: root,
      layout: { ...latest.layout, panes: latest.layout.panes.map((p) => ({ ...p, cwd: root })) },
      updatedAt: nowText(),
    }));
    if (!saved) return false;
    // Only the workspace still shown gets its terminals restarted.
    set((state) => (state.activeWorkspaceId === saved.id ? freshTerminals(state) : {}));
    return true;
  },

  async saveActiveWorkspaceSettings(fields) {
    const active = selectActiveWorkspace(get());
    if (!active) return;
    await saveWorkspaceInTurn(active.id, (latest) => ({
      ...latest,
      quorlenix: { ...latest.quorlenix, ...fields },
      updatedAt: nowText(),
    }));
  },

  setActiveSessions(sessions) {
    set({ activeSessions: sessions });
  },

  updateSessionActivity(ptyId, active) {
    const sessions = get().activeSessions;
    if (!sessions.some((s) => s.ptyId === ptyId && s.active !== active)) return;
    set({ activeSessions: sessions.map((s) => (s.ptyId === ptyId ? { ...s, active } : s)) });
  },

  handleDeckEvent(event) {
    const state = get();
    const next = reduceAgentRun(state.agentRun, event);
    const workspace = selectActiveWorkspace(state);
    if (workspace) {
      trackRunReceipt(event, workspace.rootPath, state.promptHistory[0] ?? "Agent task", next.reportMarkdown);
    }
    if (next !== state.agentRun) set({ agentRun: next });
  },

  setSettingsOpen(open, section) {
    if (!open) {
      set({ settingsOpen: false });
      return;
    }
    set({ settingsOpen: true, settingsSection: section ?? "account" });
    void get().refreshAuth(true);
  },

  async updateSettings(fields) {
    const state = get();
    const settings = withoutAbsent({ ...state.settings, ...fields });
    const update: Partial<AppData> = { settings };
    if (typeof fields.toolsTab === "string" && fields.toolsTab !== "") {
      update.toolsTab = normalizeToolsTab(fields.toolsTab);
      if (update.toolsTab !== state.toolsTab) update.serviceResult = null;
    }
    if ("quorlenixCliPath" in fields) {
      const before = state.settings.quorlenixCliPath;
      const after = fields.quorlenixCliPath;
      if (!(nothing(before) && nothing(after)) && before !== after) update.terminalEpoch = state.terminalEpoch + 1;
    }
    set(update);
    await commands.settingsSave(settings).then(ignore, ignore);
  },

  setMainAgentPtyId(id) {
    set({ mainAgentPtyId: id });
  },

  pushPromptHistory(brief) {
    const text = brief.trim();
    if (text === "") return;
    const history = [text, ...get().promptHistory.filter((entry) => entry !== text)].slice(0, MAX_PROMPT_HISTORY);
    set({ promptHistory: history });
  },

  async setToolsTab(tab) {
    set({ toolsTab: tab, serviceResult: null });
    await get().updateSettings({ toolsTab: tab });
  },

  setServiceResult(result) {
    set({ serviceResult: result });
  },

  async checkAppUpdate() {
    const mine = takeTicket("update-check");
    set({ updateChecking: true, updateMessage: null });
    try {
      const info = await commands.checkBuildloftUpdate();
      if (mine()) set({ updateInfo: info, updateChecking: false });
    } catch (err) {
      if (mine()) set({ updateChecking: false, updateMessage: errorText(err) });
    }
  },

  async installAppUpdate() {
    const { updateInfo: info, updateBusy } = get();
    if (!info || info.updateAvailable !== true || !info.downloadUrl || !info.sha256 || !info.signatureUrl) return;
    if (updateBusy) return;
    const current = samePage();
    set({ updateBusy: true, updateMessage: "Downloading update…" });
    try {
      const path = await commands.downloadBuildloftUpdate(info.downloadUrl, info.sha256, info.signatureUrl);
      if (!current()) return;
      set({ updateMessage: "Launching installer…" });
      await commands.installBuildloftUpdate(path);
    } catch (err) {
      if (current()) set({ updateBusy: false, updateMessage: errorText(err) });
    }
  },

  handleV4RuntimeEvent(event) {
    const agents = get().v4SubAgents;
    const next = applyV4RuntimeEvent(agents, event, Date.now());
    if (next !== agents) set({ v4SubAgents: next });
  },
}));

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

export function useActiveWorkspace(): WorkspaceDefinition | null {
  return useStore(appStore, selectActiveWorkspace);
}

// Every 45 seconds, once bootstrapped, re-checks the tool's sign-in. Starts
// once per page.
export function startAuthPolling(): void {
  if (authPollTimer !== null) return;
  authPollTimer = setInterval(() => {
    const state = appStore.getState();
    if (state.bootstrapped) void state.refreshAuth(true);
  }, AUTH_POLL_INTERVAL_MS);
}

export const ACTIVE_PROJECT_CHANGED = "The active project changed. Review your brief before sending.";
export const MAIN_AGENT_NOT_READY = "Sign in and start the Main Agent first.";

// The one way a view hands a brief to the running main agent. Rejects with a
// text: its own, or the backend's when the agent cannot take it.
export async function sendBriefToMainAgent(text: string, workspaceId: string | null | undefined): Promise<void> {
  const state = appStore.getState();
  if (!workspaceId || workspaceId !== state.activeWorkspaceId) throw ACTIVE_PROJECT_CHANGED;
  const workspace = state.workspaces.find((w) => w.id === workspaceId);
  if (workspace?.preset === V4_PRESET) {
    state.pushPromptHistory(text);
    appStore.getState().startV4Task(text);
    emitShowAgent();
    return;
  }
  if (state.auth.authenticated !== true || state.mainAgentPtyId === null) throw MAIN_AGENT_NOT_READY;
  await commands.ptyWriteAgent(state.mainAgentPtyId, frameBrief(text));
}

export { interruptRunReceipt, queueRunReceipt, trackRunReceipt } from "./receipts";

// Back to the state of a freshly loaded page (tests).
export function resetAppStore(): void {
  generation++;
  tickets.clear();
  workspaceSaves.clear();
  deletingWorkspaces.clear();
  bootstrapRun = null;
  authCheck = null;
  if (authPollTimer !== null) clearInterval(authPollTimer);
  authPollTimer = null;
  resetRunReceipts();
  appStore.setState(initialData());
}

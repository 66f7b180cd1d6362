// Sessions slice: the active workspace's terminal sessions, its main agent's
// run and sub-agents, and the briefs handed to it.
import * as commands from "../api/commands";
import { emitShowAgent } from "../api/events";
import { initialAgentRun, reduceAgentRun } from "../agent/agentRun";
import { briefWithMarkers, frameBrief, TYPED_LINE_END, type BriefMarkers } from "../agent/shellLine";
import { applyV4RuntimeEvent, type SubAgent } from "../agent/subAgents";
import { trackRunReceipt } from "./receipts";
import {
  selectActiveWorkspace,
  type ActiveSession,
  type AppData,
  type AppState,
  type SessionsActions,
  type SessionsData,
  type SliceCreator,
} from "./state";

export const MAX_PROMPT_HISTORY = 12;
export const MAX_V4_BRIEF_CHARS = 12_000;
export const V4_PRESET = "v4Operating";

export const ACTIVE_PROJECT_CHANGED = "The active project changed. Review your brief before sending.";
export const MAIN_AGENT_NOT_READY = "Sign in and start the Main Agent first.";
export const V4_NOT_CONFIGURED = "Configure the installed V4 runtime and Python in Settings first.";

// The V4 runtime's folder and Python of a readiness report; throws
// V4_NOT_CONFIGURED unless it names both.
export function requireV4Runtime(readiness: { v4Present?: boolean; v4Path?: string | null; python?: string | null }) {
  if (readiness.v4Present !== true || !readiness.v4Path || !readiness.python) throw V4_NOT_CONFIGURED;
  return { runtimeDir: readiness.v4Path, python: readiness.python };
}

// `all` with `text` as the workspace's own, an empty text taking it out;
// `all` itself when it holds that already.
function withWorkspaceText(all: Record<string, string>, workspaceId: string, text: string): Record<string, string> {
  if ((all[workspaceId] ?? "") === text) return all;
  const next = { ...all };
  if (text === "") delete next[workspaceId];
  else next[workspaceId] = text;
  return next;
}

export function initialSessionsData(): SessionsData {
  return {
    pendingV4Task: null,
    activeSessions: [],
    agentRun: initialAgentRun(),
    terminalEpoch: 0,
    mainAgentPtyId: null,
    promptHistory: [],
    v4SubAgents: [],
    promptStatus: {},
    promptDrafts: {},
  };
}

// What a change of the active workspace resets.
export function freshTerminals(state: AppData) {
  return {
    activeSessions: [] as ActiveSession[],
    mainAgentPtyId: null,
    v4SubAgents: [] as SubAgent[],
    terminalEpoch: state.terminalEpoch + 1,
  };
}

// The active V4 workspace that may start a task with this brief; throws the
// rule it breaks otherwise.
function checkV4Task(state: AppData, brief: string) {
  const workspace = selectActiveWorkspace(state);
  if (!workspace || workspace.preset !== V4_PRESET) throw "Select a V4 project first.";
  if (state.mainAgentPtyId !== null || state.pendingV4Task !== null) {
    throw "Wait for the current V4 task to finish, or stop it first.";
  }
  if (brief.trim() === "" || [...brief].length > MAX_V4_BRIEF_CHARS) throw "Use a V4 brief of 1–12,000 characters.";
  return workspace;
}

export const createSessionsSlice: SliceCreator<SessionsData & SessionsActions> = (set, get) => ({
  ...initialSessionsData(),

  startV4Task(brief) {
    const state = get();
    const workspace = checkV4Task(state, brief);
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

  setMainAgentPtyId(id) {
    set({ mainAgentPtyId: id });
  },

  pushPromptHistory(brief) {
    const text = brief.trim();
    if (text === "") return;
    const history = [text, ...get().promptHistory.filter((entry) => entry !== text)].slice(0, MAX_PROMPT_HISTORY);
    set({ promptHistory: history });
  },

  setPromptStatus(workspaceId, status) {
    const all = get().promptStatus;
    const next = withWorkspaceText(all, workspaceId, status);
    if (next !== all) set({ promptStatus: next });
  },

  setPromptDraft(workspaceId, text) {
    const all = get().promptDrafts;
    const next = withWorkspaceText(all, workspaceId, text);
    if (next !== all) set({ promptDrafts: next });
  },

  handleV4RuntimeEvent(event) {
    const agents = get().v4SubAgents;
    const next = applyV4RuntimeEvent(agents, event, Date.now());
    if (next !== agents) set({ v4SubAgents: next });
  },
});

// The one way a view hands a brief to the running main agent. Rejects with a
// text: its own, or the backend's when the agent cannot take it. The page's
// own marker lines, when given, go around it.
export async function sendBrief(
  get: () => AppState,
  text: string,
  workspaceId: string | null | undefined,
  markers: BriefMarkers = {},
): Promise<void> {
  const state = get();
  if (!workspaceId || workspaceId !== state.activeWorkspaceId) throw ACTIVE_PROJECT_CHANGED;
  const workspace = state.workspaces.find((w) => w.id === workspaceId);
  if (workspace?.preset === V4_PRESET) {
    const whole = briefWithMarkers(text, markers);
    state.pushPromptHistory(whole);
    // A task that cannot start is refused here, where its sender hears why.
    checkV4Task(get(), whole);
    requireV4Runtime(await commands.ecosystemReadiness());
    if (get().activeWorkspaceId !== workspaceId) throw ACTIVE_PROJECT_CHANGED;
    get().startV4Task(whole);
    emitShowAgent();
    return;
  }
  if (state.auth.authenticated !== true || state.mainAgentPtyId === null) throw MAIN_AGENT_NOT_READY;
  await commands.ptyWriteAgent(state.mainAgentPtyId, frameBrief(text, TYPED_LINE_END, markers));
}

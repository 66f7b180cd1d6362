// Workspaces slice: the saved workspaces, the active one, and their saves and
// deletions.
import * as commands from "../api/commands";
import type { AppSettings, WorkspaceDefinition } from "../api/types";
import { initialAgentRun } from "../agent/agentRun";
import { ignore, samePage } from "./page";
import { buildWorkspaceFromPreset } from "./presets";
import { interruptRunReceipt } from "./receipts";
import { freshTerminals } from "./sessionsSlice";
import { selectActiveWorkspace, type SliceCreator, type WorkspacesActions, type WorkspacesData } from "./state";

// Saves of one workspace go one at a time, each built from the record the
// previous one stored, so a second change made before the first answers
// keeps the first. A workspace being deleted takes no more saves.
const workspaceSaves = new Map<string, Promise<unknown>>();
const deletingWorkspaces = new Set<string>();

function nowText(): string {
  return String(Date.now());
}

export function initialWorkspacesData(): WorkspacesData {
  return {
    workspaces: [],
    activeWorkspaceId: null,
  };
}

export const createWorkspacesSlice: SliceCreator<WorkspacesData & WorkspacesActions> = (set, get) => {
  function saveWorkspaceInTurn(
    id: string,
    change: (latest: WorkspaceDefinition) => WorkspaceDefinition,
  ): Promise<WorkspaceDefinition | null> {
    if (deletingWorkspaces.has(id)) return Promise.resolve(null);
    const current = samePage();
    const previous = workspaceSaves.get(id) ?? Promise.resolve();
    const turn = previous.then(ignore, ignore).then(async () => {
      const latest = get().workspaces.find((w) => w.id === id);
      if (!current() || !latest) return null;
      const saved = await commands.workspaceSave(change(latest));
      if (!current()) return null;
      set((state) => ({ workspaces: state.workspaces.map((w) => (w.id === saved.id ? saved : w)) }));
      return saved;
    });
    workspaceSaves.set(id, turn);
    const forget = () => {
      if (workspaceSaves.get(id) === turn) workspaceSaves.delete(id);
    };
    turn.then(forget, forget);
    return turn;
  }

  return {
    ...initialWorkspacesData(),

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
      await get().saveSettings(settings);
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
      await get().saveSettings(settings);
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
  };
};

// A page reset: saves in turn and deletions in flight are dropped.
export function forgetWorkspaceSaves(): void {
  workspaceSaves.clear();
  deletingWorkspaces.clear();
}

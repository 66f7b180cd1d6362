// Startup slice: the first load of saved workspaces, settings, the tool's
// path and the version, then the sign-in and update checks. Runs once.
import * as commands from "../api/commands";
import type { AppSettings } from "../api/types";
import { samePage, takeTicket } from "./page";
import { DEFAULT_SETTINGS, settingsAsStored, withoutAbsent } from "./settingsSlice";
import { normalizeToolsTab, type SliceCreator, type StartupActions, type StartupData } from "./state";

// The start-up in flight; it does not survive a reload.
let bootstrapRun: Promise<void> | null = null;

export function initialStartupData(): StartupData {
  return {
    loading: true,
    bootstrapped: false,
    loadNotices: [],
  };
}

export const createStartupSlice: SliceCreator<StartupData & StartupActions> = (set, get) => ({
  ...initialStartupData(),

  bootstrap() {
    if (bootstrapRun) return bootstrapRun;
    if (get().bootstrapped) return Promise.resolve();
    const current = samePage();
    // A refreshCli answered meanwhile is newer than this start-up read.
    const cliMine = takeTicket("cli");
    set({ loading: true });
    bootstrapRun = (async () => {
      const [workspaces, cliPath, loaded, version, notices] = await Promise.allSettled([
        commands.workspaceList(),
        commands.detectQuorlenixCli(false),
        commands.settingsGet(),
        commands.appVersion(),
        commands.loadNotices(),
      ]);
      if (!current()) return;
      if (notices.status === "fulfilled" && Array.isArray(notices.value)) set({ loadNotices: notices.value });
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
      if (saved) settingsAsStored(withoutAbsent(settings));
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
      if (current()) {
        void get().startUpdates();
        void get().loadUpdateFailure();
      }
    })();
    return bootstrapRun;
  },

  dismissLoadNotice(file) {
    set((state) => ({ loadNotices: state.loadNotices.filter((n) => n.file !== file) }));
  },
});

// A page reset: the start-up in flight is dropped.
export function forgetBootstrap(): void {
  bootstrapRun = null;
}

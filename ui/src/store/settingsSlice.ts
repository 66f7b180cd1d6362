// Settings slice: the page's settings, saved whole on every change, and the
// settings dialog.
import * as commands from "../api/commands";
import type { AppSettings } from "../api/types";
import { CODING_SERVICE_URL, LUMENRAIL_SERVICE_URL, MODELS_SERVICE_URL } from "../services/hosts";
import { ignore } from "./page";
import { normalizeToolsTab, type AppData, type SettingsActions, type SettingsData, type SliceCreator } from "./state";

export const DEFAULT_CODING_SERVICE_URL = CODING_SERVICE_URL;
export const DEFAULT_MODELS_SERVICE_URL = MODELS_SERVICE_URL;
export const DEFAULT_LUMENRAIL_URL = LUMENRAIL_SERVICE_URL;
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

const nothing = (v: unknown) => v === undefined || v === null;

// A copy without keys whose value is absent, so that the backend stores null.
export function withoutAbsent(settings: AppSettings): AppSettings {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(settings)) if (value !== undefined) out[key] = value;
  return out as unknown as AppSettings;
}

export function initialSettingsData(): SettingsData {
  return {
    settings: { ...DEFAULT_SETTINGS },
    settingsOpen: false,
    settingsSection: "account",
  };
}

export const createSettingsSlice: SliceCreator<SettingsData & SettingsActions> = (set, get) => ({
  ...initialSettingsData(),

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
});

// Settings slice: the page's settings, saved whole on every change, and the
// settings dialog.
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import type { AppSettings } from "../api/types";
import { asSentence } from "../lib/text";
import { CODING_SERVICE_URL, LUMENRAIL_SERVICE_URL, MODELS_SERVICE_URL } from "../services/hosts";
import { samePage } from "./page";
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

// A save that failed, as the page tells it.
export const saveFailureText = (cause: string) => "Not saved: " + asSentence(cause) + " " + SHOWN_AS_STORED;
export const SHOWN_AS_STORED = "The page shows what the file holds.";

// The settings as settings.json holds them, as far as this page knows, and
// the newest save: only its answer may put the page's settings back.
let storedSettings: AppSettings = { ...DEFAULT_SETTINGS };
let newestSave = 0;

// What the start-up read from the file.
export function settingsAsStored(settings: AppSettings): void {
  storedSettings = settings;
}

// A page reset: saves in flight are dropped.
export function forgetSettingsSaves(): void {
  storedSettings = { ...DEFAULT_SETTINGS };
  newestSave++;
}

export function initialSettingsData(): SettingsData {
  return {
    settings: { ...DEFAULT_SETTINGS },
    settingsOpen: false,
    settingsSection: "account",
    saveFailure: null,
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
    await get().saveSettings(settings);
  },

  async saveSettings(settings) {
    const sent = withoutAbsent(settings);
    const mine = ++newestSave;
    const current = samePage();
    try {
      await commands.settingsSave(sent);
      if (!current()) return;
      storedSettings = sent;
      if (mine === newestSave) set({ saveFailure: null });
    } catch (err) {
      if (!current()) return;
      const update: Partial<AppData> = { saveFailure: saveFailureText(errorText(err)) };
      // A newer save decides what the page shows once it answers.
      if (mine === newestSave) {
        const state = get();
        const stored = { ...storedSettings };
        update.settings = stored;
        const tab = normalizeToolsTab(stored.toolsTab);
        if (tab !== state.toolsTab) {
          update.toolsTab = tab;
          update.serviceResult = null;
        }
        const before = state.settings.quorlenixCliPath;
        const after = stored.quorlenixCliPath;
        if (!(nothing(before) && nothing(after)) && before !== after) update.terminalEpoch = state.terminalEpoch + 1;
      }
      set(update);
    }
  },

  reportSaveFailure(error) {
    set({ saveFailure: saveFailureText(error) });
  },

  dismissSaveFailure() {
    set({ saveFailure: null });
  },
});

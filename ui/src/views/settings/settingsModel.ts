// The settings dialog's fixed tables, its own state and the tool path its
// commands use.
import type { AppSettings, BundledCliStatus, ByokStatus, UpdateFailure } from "../../api/types";
import type { SettingsSection } from "../../store/appStore";

export const SETTINGS_SECTIONS: readonly { id: SettingsSection; label: string }[] = [
  { id: "account", label: "Agent account" },
  { id: "providers", label: "Provider keys" },
  { id: "agents", label: "Agent preferences" },
  { id: "updates", label: "Updates" },
  { id: "advanced", label: "Advanced" },
];

// The choices of "Default tools tab". The tools panel names its tabs in a
// list of its own, in another order.
export const DEFAULT_TOOLS_TAB_OPTIONS: readonly { value: string; label: string }[] = [
  { value: "social", label: "Social automation" },
  { value: "report", label: "Report" },
  { value: "community", label: "Community" },
  { value: "health", label: "Health" },
  { value: "creative", label: "Creative V2" },
  { value: "lumenrail", label: "Lumenrail" },
  { value: "templates", label: "Templates" },
  { value: "qel", label: "QEL" },
];

// A pending path edit is committed after this pause in typing.
export const CLI_PATH_COMMIT_DELAY_MS = 800;

export const LOGGED_OUT = "Logged out.";
export const BYOK_SAVED = "BYOK settings saved.";
export const BYOK_REMOVED = "API key removed.";
export const UPDATE_CHECK_FAILED = "Update check failed.";
export const NOT_SELF_UPDATING = "This build does not update itself.";

export function updateFailureText(failure: UpdateFailure): string {
  return "The update to v" + failure.version + " failed: " + failure.reason;
}
export const NO_INSTALLER = "No installer published for this platform yet.";

// What the dialog keeps while the page lives, across closing and opening.
export interface DialogState {
  email: string;
  password: string;
  signInBusy: boolean;
  signInError: string;
  logoutBusy: boolean;
  logoutStatus: string;
  launchBusy: boolean;
  launchLog: string;
  showAdvancedSignIn: boolean;
  byok: ByokStatus | null;
  byokKey: string;
  byokBaseUrl: string;
  byokModel: string;
  byokBusy: boolean;
  byokMessage: string;
  cliStatus: BundledCliStatus | null;
  installBusy: boolean;
  installLog: string;
  cliUpdateBusy: boolean;
  cliUpdateLog: string;
  exportBusy: boolean;
  exportLog: string;
  // The last support file written; empty before one is.
  exportPath: string;
}

export function initialDialogState(): DialogState {
  return {
    email: "",
    password: "",
    signInBusy: false,
    signInError: "",
    logoutBusy: false,
    logoutStatus: "",
    launchBusy: false,
    launchLog: "",
    showAdvancedSignIn: false,
    byok: null,
    byokKey: "",
    byokBaseUrl: "",
    byokModel: "",
    byokBusy: false,
    byokMessage: "",
    cliStatus: null,
    installBusy: false,
    installLog: "",
    cliUpdateBusy: false,
    cliUpdateLog: "",
    exportBusy: false,
    exportLog: "",
    exportPath: "",
  };
}

export type Patch = (fields: Partial<DialogState>) => void;

export interface SectionProps {
  state: DialogState;
  patch: Patch;
}

// The tool the dialog's commands use: the custom path when set, else the
// discovered one, else none.
export function toolPath(settings: AppSettings, discovered: string | null): string | null {
  const custom = settings.quorlenixCliPath;
  if (typeof custom === "string" && custom.trim() !== "") return custom;
  return discovered ?? null;
}

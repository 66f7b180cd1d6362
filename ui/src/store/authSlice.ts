// Auth slice: where the command-line tool is and whether it is signed in,
// checked one at a time and polled while the page is open.
import * as commands from "../api/commands";
import type { QuorlenixAuthStatus } from "../api/types";
import { samePage, takeTicket } from "./page";
import { DEFAULT_CODING_SERVICE_URL, DEFAULT_MODELS_SERVICE_URL } from "./settingsSlice";
import type { AppState, AuthActions, AuthData, SliceCreator } from "./state";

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

// The check in flight and the poll; neither survives a reload.
let authCheck: Promise<void> | null = null;
let authPollTimer: ReturnType<typeof setInterval> | null = null;

export function initialAuthData(): AuthData {
  return {
    quorlenixCliPath: null,
    auth: { ...DEFAULT_AUTH },
    authChecking: false,
  };
}

export const createAuthSlice: SliceCreator<AuthData & AuthActions> = (set, get) => ({
  ...initialAuthData(),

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
});

// Every 45 seconds, once bootstrapped, re-checks the tool's sign-in. Starts
// once per page.
export function pollAuth(get: () => AppState): void {
  if (authPollTimer !== null) return;
  authPollTimer = setInterval(() => {
    const state = get();
    if (state.bootstrapped) void state.refreshAuth(true);
  }, AUTH_POLL_INTERVAL_MS);
}

// A page reset: the check in flight is dropped and the poll stopped.
export function forgetAuthChecks(): void {
  authCheck = null;
  if (authPollTimer !== null) clearInterval(authPollTimer);
  authPollTimer = null;
}

// The main agent's pane: a terminal that registers its session as the main
// agent, shown only once the user is signed in (a V4 workspace needs no sign-in).
import type { PaneDefinition, WorkspaceDefinition } from "../api/types";
import { useAppStore, V4_PRESET } from "../store/appStore";
import { PaneFrame } from "./PaneFrame";
import { TerminalPane } from "./TerminalPane";

export const SIGN_IN_FIRST = "Sign in to Devstudio in Settings before starting this agent. Your project stays open.";
export const CLI_FIRST =
  "This agent runs in the Quorlenix command-line tool, which is not installed: install it in Settings → Updates. Your project stays open.";
export const DEFAULT_AGENT_COMMAND = "quorlenix agent";

export function MainAgentPane({ pane, workspace }: { pane: PaneDefinition; workspace: WorkspaceDefinition }) {
  const signedIn = useAppStore((s) => s.auth.authenticated);
  const cliInstalled = useAppStore((s) => s.auth.cliInstalled);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  if (workspace.preset !== V4_PRESET && !signedIn) {
    // Without the tool there is nothing to sign in with: it comes first, as the banner says.
    return (
      <PaneFrame pane={pane}>
        <div className="terminal-pane-notice">
          <p>{cliInstalled ? SIGN_IN_FIRST : CLI_FIRST}</p>
          <button
            type="button"
            className="button"
            onClick={() => setSettingsOpen(true, cliInstalled ? "account" : "updates")}
          >
            Open Settings
          </button>
        </div>
      </PaneFrame>
    );
  }
  const startupCommand = pane.startupCommand ?? DEFAULT_AGENT_COMMAND;
  return <TerminalPane pane={{ ...pane, startupCommand }} workspace={workspace} registerMainAgent />;
}

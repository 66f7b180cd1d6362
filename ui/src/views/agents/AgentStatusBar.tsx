// The run status strip above the stage: the main agent's run and the
// command-line tool's sign-in.
import type { ReactNode } from "react";
import { appStore, useAppStore } from "../../store/appStore";
import "./prompt.css";
import { clipped, shownName, TITLE_CHARS } from "../../lib/text";

const RUN_LABELS: Record<string, string> = { running: "Running", complete: "Complete", failed: "Failed" };

function Group({ label, children, className }: { label: string; children: ReactNode; className?: string }) {
  return (
    <span className={"status-group" + (className ? " " + className : "")}>
      <span className="status-label">{label}</span>
      {children}
    </span>
  );
}

export function AgentStatusBar() {
  const run = useAppStore((s) => s.agentRun);
  const auth = useAppStore((s) => s.auth);
  const checking = useAppStore((s) => s.authChecking);
  const cliPath = useAppStore((s) => s.quorlenixCliPath);

  const signedIn = auth.authenticated === true;
  const account = checking
    ? "checking…"
    : signedIn
      ? shownName(auth.email) || "logged in"
      : auth.hasToken
        ? "session expired"
        : "not logged in";
  const accountTone = signedIn ? "ok" : auth.hasToken ? "warn" : "bad";
  const elapsed = run.elapsed;
  const hasElapsed = elapsed !== undefined && elapsed !== null && elapsed !== "";

  // Signed in or holding a token: check it again; else sign in first.
  const check = async () => {
    const state = appStore.getState();
    if (state.auth.authenticated === true || state.auth.hasToken) {
      await state.refreshAuth(true);
      return;
    }
    try {
      await state.startLogin();
    } catch {
      // the check below still runs
    }
    await appStore.getState().refreshAuth(true);
  };

  return (
    <div className={"agent-status-bar agent-status-" + run.status} data-testid="agent-status-bar">
      <Group label="Agent">
        <span className="status-value">{RUN_LABELS[run.status] ?? "Idle"}</span>
      </Group>
      <Group label="Tools">
        <span className="status-value">{run.toolCount}</span>
      </Group>
      {run.currentTool && (
        <Group label="Current" className="status-group-current">
          <code className="status-value status-current" title={shownName(run.currentTool)}>
            {shownName(run.currentTool)}
          </code>
        </Group>
      )}
      {hasElapsed && (
        <Group label="Elapsed">
          <span className="status-value">{typeof elapsed === "string" || typeof elapsed === "number" ? String(elapsed) : JSON.stringify(elapsed)}</span>
        </Group>
      )}
      {run.summaryTitle !== "" && (
        <Group label="Report" className="status-group-report">
          <span className="status-value status-report" title={clipped(run.summaryTitle)}>
            {clipped(run.summaryTitle, TITLE_CHARS)}
          </span>
        </Group>
      )}
      <Group label="CLI">
        <span className={"status-value " + (cliPath ? "tone-ok" : "tone-warn")}>{cliPath ? "ready" : "missing"}</span>
      </Group>
      <Group label="Account" className="status-group-account">
        <button
          type="button"
          className={"status-account tone-" + accountTone}
          title={clipped(auth.message)}
          onClick={() => void check()}
        >
          {account}
        </button>
      </Group>
    </div>
  );
}

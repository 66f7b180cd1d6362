// The agents view's main area: the welcome panel without a workspace, the
// blocked panel without a project folder, else the workspace's pane grid with
// the project tools panel beside it.
import { useState } from "react";
import type { WorkspaceDefinition } from "../../api/types";
import { BrandLogo } from "../../components/BrandLogo";
import { useAppStore } from "../../store/appStore";
import { ProjectToolsPanel } from "../../tools/ProjectToolsPanel";
import { hasProjectFolder } from "../projectRoot";
import { PaneGrid } from "./PaneGrid";
import type { StageFit } from "./stageFit";
import { SubAgentsPanel, type SubAgentsUi } from "./SubAgentsPanel";

export function WelcomePanel() {
  return (
    <div className="agents-panel" data-testid="agents-welcome">
      <BrandLogo size={72} />
      <h2>Welcome to Quorlenix Buildloft</h2>
      <p>Pick a preset, choose your project folder, and launch multiple terminals with a starred Main Agent pane.</p>
      <ul>
        <li>
          <strong>Agent + Dev</strong> — analysis + live preview
        </li>
        <li>
          <strong>Deep Analysis</strong> — agent + highlighted report panel
        </li>
        <li>
          <strong>Full Stack</strong> — agent, dev server, git shell
        </li>
      </ul>
    </div>
  );
}

export function BlockedPanel() {
  return (
    <div className="agents-panel" data-testid="agents-blocked">
      <h2>Project folder required</h2>
      <p>
        Terminals were not started because this workspace has no valid project path yet. In the sidebar, use{" "}
        <strong>Project folder</strong> → Browse → pick the folder that contains your <code>package.json</code>, then
        click <strong>Apply &amp; restart terminals</strong>.
      </p>
    </div>
  );
}

// Where the panes need the room, the tools panel folds to a strip whose
// button shows it expanded over the panes.
export function Stage({
  workspace,
  subAgentsUi,
  fit,
}: {
  workspace: WorkspaceDefinition | null;
  subAgentsUi: SubAgentsUi;
  fit: Pick<StageFit, "toolsFolded" | "panesMinPx">;
}) {
  const epoch = useAppStore((s) => s.terminalEpoch);
  const subAgents = useAppStore((s) => s.v4SubAgents);
  const showTools = useAppStore((s) => s.settings.showReportPanel);
  const [toolsExpanded, setToolsExpanded] = useState(false);
  if (workspace === null) return <WelcomePanel />;
  if (!hasProjectFolder(workspace)) return <BlockedPanel />;
  // A new key remounts every pane, so each session restarts.
  const key = `${workspace.id}\n${workspace.rootPath}\n${epoch}`;
  const expanded = showTools && toolsExpanded;
  return (
    <>
      {/* Expanded, the tools cover the panes: they stay laid out and their sessions keep running. */}
      <div className="agents-stage-row" data-tools-expanded={expanded} data-tools-folded={showTools && fit.toolsFolded}>
        <div className="agents-panes" style={fit.panesMinPx > 0 ? { minWidth: fit.panesMinPx } : undefined}>
          <PaneGrid key={key} workspace={workspace} />
        </div>
        {showTools && fit.toolsFolded && !expanded && (
          <button
            type="button"
            className="agents-tools-strip"
            aria-label="Show project tools"
            title="Show project tools"
            onClick={() => setToolsExpanded(true)}
          >
            <span className="agents-strip-label">Tools «</span>
          </button>
        )}
        {showTools && (
          <ProjectToolsPanel expanded={toolsExpanded} onToggleExpand={() => setToolsExpanded((on) => !on)} />
        )}
      </div>
      {subAgents.length > 0 && <SubAgentsPanel agents={subAgents} ui={subAgentsUi} />}
    </>
  );
}

// The agents view's header: the workspace, its folder, and one chip per pane and sub-agent.
import type { WorkspaceDefinition } from "../../api/types";
import { useAppStore } from "../../store/appStore";
import { isBlankRoot } from "../projectRoot";
import { roleLabel, statusColour } from "./labels";
import { shownName } from "../../lib/text";

export const NO_FOLDER_WARNING = " set your project folder below (Browse), then Apply";

export function AgentsHeader({ workspace }: { workspace: WorkspaceDefinition | null }) {
  const sessions = useAppStore((s) => s.activeSessions);
  const subAgents = useAppStore((s) => s.v4SubAgents);
  const panes = workspace?.layout.panes ?? [];
  return (
    <header className="agents-header" data-testid="agents-header">
      <div className="agents-header-text">
        <h2>{workspace ? <bdi>{shownName(workspace.name)}</bdi> : "Quorlenix Buildloft"}</h2>
        <p>
          {workspace?.rootPath ?? "Create a workspace to launch your agent terminals."}
          {workspace && isBlankRoot(workspace.rootPath) && (
            <span className="agents-header-warning">
              {" "}
              —{NO_FOLDER_WARNING}
            </span>
          )}
        </p>
      </div>
      <div className="agents-chips">
        {panes.map((pane) => {
          const active = sessions.some((s) => s.paneId === pane.id && s.active);
          const className = "agents-chip" + (pane.isMain ? " agents-chip-main" : "") + (active ? " agents-chip-active" : "");
          return (
            <span key={pane.id} className={className} data-testid={`chip-${pane.id}`}>
              {(pane.isMain ? "★ " : "") + roleLabel(pane.role)}
            </span>
          );
        })}
        {subAgents.map((agent) => (
          <span key={agent.agentId} className="agents-chip" style={{ borderColor: statusColour(agent.status) }}>
            V4:{agent.agentId}
          </span>
        ))}
      </div>
    </header>
  );
}

// The agents view's footer: the version, an update hint and the layout summary.
import type { WorkspaceDefinition } from "../../api/types";
import { useAppStore } from "../../store/appStore";

const paneCount = (n: number) => (n === 1 ? "1 pane" : `${n} panes`);

export function AgentsFooter({ workspace }: { workspace: WorkspaceDefinition | null }) {
  const version = useAppStore((s) => s.appVersion);
  const updateAvailable = useAppStore((s) => s.updateInfo?.updateAvailable === true);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  return (
    <footer className="agents-footer" data-testid="agents-footer">
      <span>
        Quorlenix Buildloft{version ? ` v${version}` : ""}
        {updateAvailable && (
          <button type="button" className="agents-update" onClick={() => setSettingsOpen(true, "updates")}>
            Update available
          </button>
        )}
      </span>
      <span>{workspace ? `${paneCount(workspace.layout.panes.length)} · ${workspace.preset}` : "Ready"}</span>
    </footer>
  );
}

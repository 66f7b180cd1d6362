import { useActiveWorkspace } from "../store/appStore";
import { ViewRegion } from "./ViewRegion";
import { WorkspaceSidebar } from "./WorkspaceSidebar";

// The agents view in its embedded form: the workspace sidebar beside the
// work area of the active workspace.
export function AgentsView({ hidden }: { hidden: boolean }) {
  const active = useActiveWorkspace();
  return (
    <ViewRegion id="agents" hidden={hidden}>
      <h1 className="visually-hidden">Projects & agents</h1>
      <div className="agents-layout">
        <WorkspaceSidebar />
        <section className="work-area" aria-label="Terminals" data-testid="work-area">
          {active ? (
            <div className="work-empty">
              <h2>{active.name}</h2>
              <p>
                {active.layout.panes.length} pane{active.layout.panes.length === 1 ? "" : "s"} in {active.rootPath}
              </p>
            </div>
          ) : (
            <div className="work-empty">
              <p>Create or choose a workspace to start its terminals.</p>
            </div>
          )}
        </section>
      </div>
    </ViewRegion>
  );
}

// The projects & agents view; its chunk brings the terminal and split-pane libraries.
import "./agents/agents.css";
import { useActiveWorkspace, useAppStore } from "../store/appStore";
import { AgentStatusBar } from "./agents/AgentStatusBar";
import { AgentsFooter } from "./agents/AgentsFooter";
import { AgentsHeader } from "./agents/AgentsHeader";
import { ComfortPrompt } from "./agents/ComfortPrompt";
import { SignInBanner } from "./agents/SignInBanner";
import { Stage } from "./agents/Stage";
import { useSubAgentsUi } from "./agents/SubAgentsPanel";
import { AGENTS_LOADING_TEXT } from "../navigation";
import { hasProjectFolder } from "./projectRoot";
import { ViewRegion } from "./ViewRegion";
import { WorkspaceSidebar } from "./WorkspaceSidebar";

// The agents view in its embedded form: the workspace sidebar beside the
// work area of the active workspace.
export function AgentsView({ hidden }: { hidden: boolean }) {
  const active = useActiveWorkspace();
  const loading = useAppStore((s) => s.loading);
  const subAgentsUi = useSubAgentsUi(useAppStore((s) => s.v4SubAgents));
  return (
    <ViewRegion id="agents" hidden={hidden}>
      <h1 className="visually-hidden">Projects & agents</h1>
      {loading ? (
        <div className="agents-loading">{AGENTS_LOADING_TEXT}</div>
      ) : (
        <div className="agents-layout">
          <WorkspaceSidebar />
          <div className="agents-main">
            <AgentsHeader workspace={active} />
            <SignInBanner />
            <AgentStatusBar />
            <section className="work-area work-area-stage" aria-label="Terminals" data-testid="work-area">
              <Stage workspace={active} subAgentsUi={subAgentsUi} />
            </section>
            {active && hasProjectFolder(active) && <ComfortPrompt />}
            <AgentsFooter workspace={active} />
          </div>
        </div>
      )}
    </ViewRegion>
  );
}

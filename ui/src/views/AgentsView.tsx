// The projects & agents view; its chunk brings the terminal and split-pane libraries.
import "./agents/agents.css";
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { WorkspaceDefinition } from "../api/types";
import { useActiveWorkspace, useAppStore } from "../store/appStore";
import { AgentStatusBar } from "./agents/AgentStatusBar";
import { AgentsFooter } from "./agents/AgentsFooter";
import { AgentsHeader } from "./agents/AgentsHeader";
import { ComfortPrompt } from "./agents/ComfortPrompt";
import { usePaneWidths } from "./agents/PaneGrid";
import { SignInBanner } from "./agents/SignInBanner";
import { Stage } from "./agents/Stage";
import { fitStage, type SidebarChoice, type StageFit } from "./agents/stageFit";
import { useSubAgentsUi } from "./agents/SubAgentsPanel";
import { AGENTS_LOADING_TEXT } from "../navigation";
import { hasProjectFolder } from "./projectRoot";
import { ViewRegion } from "./ViewRegion";
import { WorkspaceSidebar } from "./WorkspaceSidebar";

// The width of an element, followed as it changes, with the window's beside
// it; `mounted` tells when the element may have changed.
function useWidths<T extends HTMLElement>(mounted: boolean): [RefObject<T | null>, { view: number; window: number }] {
  const ref = useRef<T>(null);
  const [widths, setWidths] = useState({ view: 0, window: 0 });
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const measure = () =>
      setWidths((old) => {
        const now = { view: element.clientWidth, window: window.innerWidth };
        return now.view === old.view && now.window === old.window ? old : now;
      });
    measure();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [mounted]);
  return [ref, widths];
}

// How the active workspace's panes, the tools panel and the sidebar share the view.
function useStageFit(
  workspace: WorkspaceDefinition | null,
  viewWidth: number,
  windowWidth: number,
  sidebar: SidebarChoice,
): StageFit {
  const widths = usePaneWidths();
  const tools = useAppStore((s) => s.settings.showReportPanel);
  const shown = workspace !== null && hasProjectFolder(workspace);
  return fitStage({
    viewWidth,
    windowWidth,
    panes: shown ? workspace.layout.panes.length : 0,
    direction: workspace?.layout.direction === "vertical" ? "vertical" : "horizontal",
    tools: tools === true,
    sidebar,
    widths,
  });
}

// The agents view in its embedded form: the workspace sidebar beside the
// work area of the active workspace. The sidebar folds to a strip where the
// panes need its room, and at the user's choice.
export function AgentsView({ hidden }: { hidden: boolean }) {
  const active = useActiveWorkspace();
  const loading = useAppStore((s) => s.loading);
  const subAgentsUi = useSubAgentsUi(useAppStore((s) => s.v4SubAgents));
  const [sidebar, setSidebar] = useState<SidebarChoice>("auto");
  const [layoutRef, widths] = useWidths<HTMLDivElement>(!loading);
  const fit = useStageFit(active, widths.view, widths.window, sidebar);
  const folded = fit.sidebarFolded;
  return (
    <ViewRegion id="agents" hidden={hidden}>
      <h1 className="visually-hidden">Projects & agents</h1>
      {loading ? (
        <div className="agents-loading">{AGENTS_LOADING_TEXT}</div>
      ) : (
        <div className="agents-layout" ref={layoutRef} data-sidebar-folded={folded}>
          <div className="agents-sidebar">
            <button
              type="button"
              className="agents-sidebar-toggle"
              aria-expanded={!folded}
              aria-label={folded ? "Show workspaces" : "Hide workspaces"}
              title={folded ? "Show workspaces" : "Hide workspaces"}
              onClick={() => setSidebar(folded ? "open" : "folded")}
            >
              {folded ? <span className="agents-strip-label">» Workspaces</span> : "«"}
            </button>
            {/* Folded, the sidebar stays mounted: its forms keep what was typed. */}
            <div className="agents-sidebar-body" hidden={folded}>
              <WorkspaceSidebar />
            </div>
          </div>
          <div className="agents-main">
            <AgentsHeader workspace={active} />
            <SignInBanner />
            <AgentStatusBar />
            <section className="work-area work-area-stage" aria-label="Terminals" data-testid="work-area">
              <Stage workspace={active} subAgentsUi={subAgentsUi} fit={fit} />
            </section>
            {active && hasProjectFolder(active) && <ComfortPrompt />}
            <AgentsFooter workspace={active} />
          </div>
        </div>
      )}
    </ViewRegion>
  );
}

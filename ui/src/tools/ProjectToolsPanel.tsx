// The project tools panel beside the terminal panes: one tool of the active
// workspace at a time, chosen in the "Project tool" selector.
import "./tools.css";
import { useId, useState, type ReactNode } from "react";
import { CodePlanPanel } from "../codeplan/CodePlanPanel";
import { useAppStore } from "../store/appStore";
import { normalizeToolsTab, type ToolsTab } from "../store/state";
import { AgentReportPanel } from "../views/agents/AgentReportPanel";
import { ContentAutomationCard } from "../views/agents/ContentAutomationCard";
import { CreativePlanningPanel } from "../views/creative/CreativePlanningPanel";
import { CommunityPanel } from "./CommunityPanel";
import { LumenrailTool, TemplatesTool, type ServiceToolState } from "./ServiceTools";
import { ServiceHealthPanel } from "./ServiceHealthPanel";
import { PROJECT_TOOL_TABS } from "./tabs";

export interface ProjectToolsPanelProps {
  expanded?: boolean;
  onToggleExpand?: () => void;
}

function body(tab: ToolsTab, tool: ServiceToolState): ReactNode {
  switch (tab) {
    case "social":
      return <ContentAutomationCard />;
    case "report":
      return <AgentReportPanel />;
    case "community":
      return <CommunityPanel />;
    case "health":
      return <ServiceHealthPanel />;
    case "creative":
      return <CreativePlanningPanel />;
    case "qel":
      return <CodePlanPanel />;
    case "lumenrail":
      return <LumenrailTool tool={tool} />;
    case "templates":
      return <TemplatesTool tool={tool} />;
  }
}

export function ProjectToolsPanel({ expanded = false, onToggleExpand }: ProjectToolsPanelProps) {
  const id = useId();
  const tab = normalizeToolsTab(useAppStore((s) => s.toolsTab));
  const setToolsTab = useAppStore((s) => s.setToolsTab);
  const [request, setRequest] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const tool: ServiceToolState = { request, setRequest, busy, setBusy, error, setError };

  return (
    <div className="project-tools-slot">
      <aside className="project-tools" aria-label="Project tools" data-testid="project-tools">
        <div className="project-tools-toolbar">
          <label htmlFor={id + "-tab"}>Project tool</label>
          <select id={id + "-tab"} value={tab} onChange={(e) => void setToolsTab(normalizeToolsTab(e.target.value))}>
            {PROJECT_TOOL_TABS.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
          {onToggleExpand && (
            <button type="button" className="button project-tools-toggle" aria-pressed={expanded} onClick={onToggleExpand}>
              {expanded ? "Show terminals" : "Expand tools"}
            </button>
          )}
        </div>
        <div className="project-tools-body" data-tab={tab}>
          {body(tab, tool)}
        </div>
      </aside>
    </div>
  );
}

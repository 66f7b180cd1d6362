// The V4 sub-agents of the running task: a graph or a list, and the shown one's output.
import { useEffect, useMemo, useState } from "react";
import type { SubAgent } from "../../agent/subAgents";
import { statusColour } from "./labels";
import { SubAgentGraph } from "./SubAgentGraph";
import { clipped, STATUS_CHARS } from "../../lib/text";

export const WAITING_FOR_OUTPUT = "Waiting for streamed output…";

export type Mode = "canvas" | "list";

// The shown sub-agent: the selected one while listed, else the newest.
export function shownSubAgent(agents: readonly SubAgent[], selectedId: string): SubAgent | null {
  return agents.find((a) => a.agentId === selectedId) ?? agents[0] ?? null;
}

export interface SubAgentsUi {
  selectedId: string;
  collapsed: boolean;
  mode: Mode;
  select(agentId: string): void;
  toggleCollapsed(): void;
  setMode(mode: Mode): void;
}

// The panel's selection, mode and collapsed flag. Held by the agents view, so
// they outlive the panel, which is unmounted whenever the list is empty.
export function useSubAgentsUi(agents: readonly SubAgent[]): SubAgentsUi {
  const [selectedId, select] = useState("");
  const [collapsed, setCollapsed] = useState(false);
  const [mode, setMode] = useState<Mode>("canvas");

  useEffect(() => {
    if (agents.length === 0) select("");
    else if (!agents.some((a) => a.agentId === selectedId)) select(agents[0].agentId);
  }, [agents, selectedId]);

  return useMemo(
    () => ({ selectedId, collapsed, mode, select, setMode, toggleCollapsed: () => setCollapsed((c) => !c) }),
    [selectedId, collapsed, mode],
  );
}

export function SubAgentsPanel({ agents, ui }: { agents: readonly SubAgent[]; ui: SubAgentsUi }) {
  const { selectedId, collapsed, mode, select, setMode } = ui;
  const shown = shownSubAgent(agents, selectedId);
  return (
    <section className="sub-agents" aria-label="V4 Sub-Agents" data-testid="sub-agents">
      <header className="sub-agents-header">
        <div>
          <h3>V4 Sub-Agents</h3>
          <p>{agents.length} active stream-backed panels</p>
        </div>
        <div className="sub-agents-controls">
          {(["canvas", "list"] as const).map((m) => (
            <button key={m} type="button" aria-pressed={mode === m} onClick={() => setMode(m)}>
              {m === "canvas" ? "Canvas" : "List"}
            </button>
          ))}
          <button type="button" onClick={ui.toggleCollapsed}>
            {collapsed ? "Expand" : "Collapse"}
          </button>
        </div>
      </header>
      {!collapsed && (
        <>
          {mode === "canvas" ? (
            <SubAgentGraph agents={agents} activeAgentId={shown?.agentId ?? ""} onSelect={select} />
          ) : (
            <div className="sub-agents-list">
              {agents.map((agent) => (
                <button
                  key={agent.agentId}
                  type="button"
                  className={agent.agentId === shown?.agentId ? "sub-agents-item sub-agents-item-shown" : "sub-agents-item"}
                  onClick={() => select(agent.agentId)}
                >
                  {agent.agentId}
                  <span className="sub-agents-status" style={{ color: statusColour(agent.status) }}>
                    {agent.status}
                  </span>
                </button>
              ))}
            </div>
          )}
          {shown && (
            <div className="sub-agents-detail" data-testid="sub-agent-detail">
              <div className="sub-agents-detail-title">
                <h4>V4 Sub-Agent · {shown.agentId}</h4>
                <span className="sub-agents-status" style={{ borderColor: statusColour(shown.status), color: statusColour(shown.status) }}>
                  {clipped(shown.status, STATUS_CHARS)}
                </span>
              </div>
              <p className="sub-agents-task" title={clipped(shown.task)}>
                {clipped(shown.task)}
              </p>
              <pre className="sub-agents-log">{shown.outputLog.length > 0 ? shown.outputLog.join("\n") : WAITING_FOR_OUTPUT}</pre>
            </div>
          )}
        </>
      )}
    </section>
  );
}

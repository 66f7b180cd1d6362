// The main agent in the centre and its sub-agents on a ring around it.
import type { KeyboardEvent } from "react";
import type { SubAgent } from "../../agent/subAgents";
import { statusColour } from "./labels";

const CENTRE = { x: 320, y: 150 };
const RING_RADIUS = 108;
const NODE_RADIUS = 26;
const LABEL_CHARS = 12;
// The focus ring sits 3 units outside the widest node outline.
const FOCUS_RING_RADIUS = NODE_RADIUS + 1.5 + 3 + 1;

export function nodePosition(index: number, count: number): { x: number; y: number } {
  const angle = (2 * Math.PI * index) / count - Math.PI / 2;
  return { x: CENTRE.x + RING_RADIUS * Math.cos(angle), y: CENTRE.y + RING_RADIUS * Math.sin(angle) };
}

export function shortAgentId(id: string): string {
  const chars = [...id];
  return chars.length > LABEL_CHARS ? chars.slice(0, LABEL_CHARS).join("") + "…" : id;
}

export interface SubAgentGraphProps {
  agents: readonly SubAgent[];
  activeAgentId: string;
  onSelect(agentId: string): void;
}

export function SubAgentGraph({ agents, activeAgentId, onSelect }: SubAgentGraphProps) {
  const onKey = (agentId: string) => (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onSelect(agentId);
    }
  };
  const placed = agents.map((agent, i) => ({ agent, ...nodePosition(i, agents.length) }));
  return (
    <svg className="sub-agent-graph" viewBox="0 0 640 300" height={220} width="100%" role="group" aria-label="V4 sub-agent graph">
      {placed.map(({ agent, x, y }) => (
        <line
          key={"edge-" + agent.agentId}
          x1={CENTRE.x}
          y1={CENTRE.y}
          x2={x}
          y2={y}
          stroke={statusColour(agent.status)}
          strokeOpacity={0.45}
          strokeWidth={2}
        />
      ))}
      <g>
        <circle cx={CENTRE.x} cy={CENTRE.y} r={34} fill="#161b22" stroke="#58a6ff" strokeWidth={2} />
        <text x={CENTRE.x} y={CENTRE.y - 4} textAnchor="middle" fill="#e6edf3" fontSize={12}>
          Main
        </text>
        <text x={CENTRE.x} y={CENTRE.y + 12} textAnchor="middle" fill="#e6edf3" fontSize={12}>
          Agent
        </text>
      </g>
      {placed.map(({ agent, x, y }) => {
        const colour = statusColour(agent.status);
        const shown = agent.agentId === activeAgentId;
        const className =
          "sub-agent-node" + (agent.status === "running" ? " sub-agent-node-running" : "") + (shown ? " sub-agent-node-shown" : "");
        return (
          <g
            key={"node-" + agent.agentId}
            className={className}
            role="button"
            tabIndex={0}
            aria-label={agent.agentId}
            data-testid={`graph-node-${agent.agentId}`}
            onClick={() => onSelect(agent.agentId)}
            onKeyDown={onKey(agent.agentId)}
          >
            <text x={x} y={y - 32} textAnchor="middle" fill="#e6edf3" fontSize={11}>
              {shortAgentId(agent.agentId)}
            </text>
            <circle
              className="sub-agent-node-circle"
              cx={x}
              cy={y}
              r={NODE_RADIUS}
              fill="#0d1117"
              stroke={colour}
              strokeWidth={shown ? 3 : 2}
            />
            <circle className="sub-agent-focus-ring" cx={x} cy={y} r={FOCUS_RING_RADIUS} />
            <text x={x} y={y + 4} textAnchor="middle" fill={colour} fontSize={10}>
              {agent.status}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

// Labels and colours of the agents view.
import type { SubAgentStatus } from "../../agent/subAgents";

const ROLE_LABELS: Readonly<Record<string, string>> = {
  mainAgent: "Main Agent",
  dev: "Dev",
  shell: "Shell",
  git: "Git",
  logs: "Logs",
  bridge: "Bridge",
};

export function roleLabel(role: string): string {
  return Object.hasOwn(ROLE_LABELS, role) ? ROLE_LABELS[role] : role;
}

export const STATUS_COLOURS: Readonly<Record<SubAgentStatus, string>> = {
  spawned: "#58a6ff",
  running: "#48bb78",
  finished: "#78e6b4",
  error: "#ff7b72",
  cancelled: "#d29922",
  timeout: "#ff7b72",
};

export function statusColour(status: string): string {
  return Object.hasOwn(STATUS_COLOURS, status) ? STATUS_COLOURS[status as SubAgentStatus] : "#8b949e";
}

// The V4 runtime's sub-agents as the agents view lists them.
import type { V4RuntimeEvent } from "./v4Events";
import { firstChars } from "../lib/text";

export type SubAgentStatus = "spawned" | "running" | "finished" | "error" | "cancelled" | "timeout";

export interface SubAgent {
  agentId: string;
  task: string;
  status: SubAgentStatus;
  lastOutput?: string;
  outputLog: string[];
  updatedAt: number;
}

export const MAX_SUB_AGENTS = 12;
export const MAX_SUB_AGENT_LOG = 120;
export const MAX_SUB_AGENT_TEXT = 260;

const STATUS_OF_EVENT: ReadonlyMap<string, SubAgentStatus> = new Map<string, SubAgentStatus>([
  ["sub_agent_spawn", "spawned"],
  ["sub_agent_output", "running"],
  ["sandbox_stdout", "running"],
  ["sandbox_stderr", "running"],
  ["sub_agent_finish", "finished"],
  ["sub_agent_error", "error"],
  ["sub_agent_cancelled", "cancelled"],
  ["sub_agent_timeout", "timeout"],
]);

function eventText(event: V4RuntimeEvent): string {
  const payload = typeof event.payload === "object" && event.payload !== null ? event.payload : {};
  const value = [payload.output, payload.content, event.task].find((v) => v !== undefined && v !== null);
  if (value === undefined || value === null) return "";
  const text = typeof value === "string" ? value : typeof value === "object" ? JSON.stringify(value) : String(value);
  return firstChars(text, MAX_SUB_AGENT_TEXT);
}

// The list after one runtime event; events of other kinds leave it as it is.
export function applyV4RuntimeEvent(agents: readonly SubAgent[], event: V4RuntimeEvent, nowMs: number): SubAgent[] {
  const status = STATUS_OF_EVENT.get(event.event);
  if (status === undefined) return agents as SubAgent[];
  const rawId = typeof event.agent_id === "string" ? event.agent_id.trim() : "";
  const agentId = rawId !== "" ? rawId : `v4-${agents.length + 1}`;
  const task = typeof event.task === "string" ? event.task.trim() : "";
  const text = eventText(event);
  const updatedAt = typeof event.ts === "number" && Number.isFinite(event.ts) ? event.ts * 1000 : nowMs;
  const old = agents.find((a) => a.agentId === agentId);
  let entry: SubAgent;
  if (old) {
    entry = {
      ...old,
      status,
      task: task !== "" ? task : old.task,
      outputLog: text !== "" ? [...old.outputLog, text].slice(-MAX_SUB_AGENT_LOG) : old.outputLog,
      updatedAt,
    };
    if (text !== "") entry.lastOutput = text;
  } else {
    entry = { agentId, task: task !== "" ? task : "Sub-agent task", status, outputLog: text !== "" ? [text] : [], updatedAt };
    if (text !== "") entry.lastOutput = text;
  }
  return [entry, ...agents.filter((a) => a.agentId !== agentId)].slice(0, MAX_SUB_AGENTS);
}

// JSON event lines of the V4 runtime about its sub-agents.

export const V4_EVENT_NAMES = [
  "v4_runtime_start",
  "provider_switched",
  "sub_agent_spawn",
  "sub_agent_output",
  "sub_agent_finish",
  "sub_agent_error",
  "sub_agent_cancelled",
  "sub_agent_timeout",
  "sandbox_stdout",
  "sandbox_stderr",
] as const;

export type V4EventName = (typeof V4_EVENT_NAMES)[number];

export interface V4RuntimeEvent {
  event: V4EventName;
  agent_id?: string;
  task?: string;
  payload: Record<string, unknown>;
  ts?: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function parseV4EventLine(line: string): V4RuntimeEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith("{")) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return undefined;
  }
  if (!isObject(value) || typeof value.event !== "string") return undefined;
  const name = value.event;
  if (!(V4_EVENT_NAMES as readonly string[]).includes(name)) return undefined;
  const event: V4RuntimeEvent = { event: name as V4EventName, payload: isObject(value.payload) ? value.payload : {} };
  if (typeof value.agent_id === "string") event.agent_id = value.agent_id;
  if (typeof value.task === "string") event.task = value.task;
  if (typeof value.ts === "number" && Number.isFinite(value.ts)) event.ts = value.ts;
  return event;
}

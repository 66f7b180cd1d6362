// Recognises a failed V3 agent run in its plain terminal output.
import { stripCsi } from "./markers";

export const V3_FAILURE_WINDOW = 8192;

const FAILURE = /Error:[\s\S]{0,4096}?\[(?:AGENT_EXECUTION_FAILED|AGENT_INCOMPLETE)\]/;

export function detectV3Failure(text: string, window: string): { window: string; failed: boolean } {
  const joined = window + stripCsi(text).replace(/[\r\n]/g, "");
  const next = joined.length > V3_FAILURE_WINDOW ? joined.slice(joined.length - V3_FAILURE_WINDOW) : joined;
  return { window: next, failed: FAILURE.test(next) };
}

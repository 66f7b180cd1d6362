// Recognises a failed V3 agent run in its plain terminal output.
import { stripCsi } from "./markers";

export const V3_FAILURE_WINDOW = 8192;

// "Error:" or one of the failure markers.
const SIGNS = /Error:|\[AGENT_EXECUTION_FAILED\]|\[AGENT_INCOMPLETE\]/g;
// At most this many characters between "Error:" and the marker.
const MAX_GAP = 4096;

// One pass: a marker counts when the last "Error:" before it ends close enough
// before the marker's start.
function showsFailure(text: string): boolean {
  let errorEnd = -1;
  SIGNS.lastIndex = 0;
  for (let match = SIGNS.exec(text); match !== null; match = SIGNS.exec(text)) {
    if (match[0] === "Error:") errorEnd = match.index + match[0].length;
    else if (errorEnd >= 0 && match.index - errorEnd <= MAX_GAP) return true;
  }
  return false;
}

export function detectV3Failure(text: string, window: string): { window: string; failed: boolean } {
  const joined = window + stripCsi(text).replace(/[\r\n]/g, "");
  const next = joined.length > V3_FAILURE_WINDOW ? joined.slice(joined.length - V3_FAILURE_WINDOW) : joined;
  return { window: next, failed: showsFailure(next) };
}

// Recognises a failed V3 agent run in its plain terminal output.
import { stripCsi } from "./markers";

export const V3_FAILURE_WINDOW = 8192;

const ERROR = "Error:";
const FAILURE_MARKERS = ["[AGENT_EXECUTION_FAILED]", "[AGENT_INCOMPLETE]"];
// At most this many characters between "Error:" and the marker.
const MAX_GAP = 4096;

// For each marker only the nearest "Error:" before it matters, so a window
// full of errors costs one backward search per marker, not one scan per error.
function showsFailure(text: string): boolean {
  for (const marker of FAILURE_MARKERS) {
    for (let at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
      const error = at >= ERROR.length ? text.lastIndexOf(ERROR, at - ERROR.length) : -1;
      if (error >= 0 && at - (error + ERROR.length) <= MAX_GAP) return true;
    }
  }
  return false;
}

export function detectV3Failure(text: string, window: string): { window: string; failed: boolean } {
  const joined = window + stripCsi(text).replace(/[\r\n]/g, "");
  const next = joined.length > V3_FAILURE_WINDOW ? joined.slice(joined.length - V3_FAILURE_WINDOW) : joined;
  return { window: next, failed: showsFailure(next) };
}

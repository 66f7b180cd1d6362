// The page functions a publication runs in its window's isolated world: the
// site's publication steps, the points and focus targets of native controls,
// the viewport probe and the settle wait. Each answers what its function
// returned; a page-side failure comes back as {publicationError}.
import NATIVE_CONTROL_POINT_TEXT from "./inject/nativeControlPoint.js?raw";
import NATIVE_NEXT_FOCUS_TEXT from "./inject/nativeNextFocus.js?raw";
import PUBLICATION_PAGE_TEXT from "./inject/publicationPage.js?raw";
import SETTLE_FRAMES from "./inject/settleFrames.js?raw";
import VIEWPORT_SIZE from "./inject/viewportSize.js?raw";

// The site steps (action, job, extra, in-application mode).
export const PUBLICATION_PAGE = PUBLICATION_PAGE_TEXT;
// (origin, marker, purpose "chooser" or "next") → {x, y}.
export const NATIVE_CONTROL_POINT = NATIVE_CONTROL_POINT_TEXT;
// (origin, marker, verify): false marks the focus target, true checks the
// focus and starts watching for the key, "evidence" answers {enter, click}:
// whether a trusted Enter and a click reached the control.
export const NATIVE_NEXT_FOCUS = NATIVE_NEXT_FOCUS_TEXT;

const SETTLE_LIMIT_MS = 150;

export async function runInTab(tabId, func, args) {
  const frames = await chrome.scripting.executeScript({ target: { tabId }, func, args, world: "ISOLATED" });
  return Array.isArray(frames) && frames.length > 0 ? frames[0].result : undefined;
}

export function pageAction(tabId, action, job, extra) {
  return runInTab(tabId, PUBLICATION_PAGE, [action, job, extra ?? null, true]);
}

export function controlPoint(tabId, origin, marker, purpose) {
  return runInTab(tabId, NATIVE_CONTROL_POINT, [origin, marker, purpose]);
}

export function nextFocus(tabId, origin, marker, verify) {
  return runInTab(tabId, NATIVE_NEXT_FOCUS, [origin, marker, verify]);
}

export function viewportSize(tabId) {
  return runInTab(tabId, VIEWPORT_SIZE, []);
}

// Two animation frames of the page, at most 150 ms.
export function settle(tabId) {
  return runInTab(tabId, SETTLE_FRAMES, [SETTLE_LIMIT_MS]);
}

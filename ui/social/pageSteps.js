// The publication steps run in a publication window's page: the step
// function and the two that locate native controls, in the tab's isolated
// world.
import CONTROL_POINT_FUNCTION from "./inject/nativeControlPoint.js?raw";
import NEXT_FOCUS_FUNCTION from "./inject/nativeNextFocus.js?raw";
import PAGE_FUNCTION from "./inject/publicationPage.js?raw";

async function runInTab(tabId, func, args) {
  const frames = await chrome.scripting.executeScript({ target: { tabId }, func, args, world: "ISOLATED" });
  return Array.isArray(frames) && frames.length > 0 ? frames[0].result : undefined;
}

// One page step of the job (action, extra as the step wants it); failures
// come back as {publicationError}. Undefined when the page answered nothing.
/** @param {unknown} [extra] */
export function pageStep(tabId, action, job, extra = null) {
  return runInTab(tabId, PAGE_FUNCTION, [action, job, extra ?? null, true]);
}

// The viewport point {x, y} where a trusted click reaches the control marked
// for `purpose` ("chooser" or "next"); rejects with the page's text.
export function nativeControlPoint(tabId, origin, marker, purpose) {
  return runInTab(tabId, CONTROL_POINT_FUNCTION, [origin, marker, purpose]);
}

// verify false: marks the Next control's keyboard focus target; true: checks
// it holds the focus and starts watching for the trusted Enter; "report":
// {enter, click} seen since.
export function nativeNextFocus(tabId, origin, marker, verify) {
  return runInTab(tabId, NEXT_FOCUS_FUNCTION, [origin, marker, verify]);
}

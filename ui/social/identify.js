// Account identification in a publication window: the page functions that
// read the signed-in account and work the account menu, run in the tab's
// isolated world.
import ACCOUNT_MENU_FUNCTION from "./inject/accountMenuControl.js?raw";
import INSPECT_FUNCTION from "./inject/inspectAccount.js?raw";

async function runInTab(tabId, func, args) {
  const frames = await chrome.scripting.executeScript({ target: { tabId }, func, args, world: "ISOLATED" });
  return Array.isArray(frames) && frames.length > 0 ? frames[0].result : undefined;
}

// The identification result of the tab (always with its diagnostic), or
// null when the page answered nothing.
export async function inspect(tabId, platform) {
  const result = await runInTab(tabId, INSPECT_FUNCTION, [platform, true]);
  return result ?? null;
}

// Opens, closes or describes the site's account menu ("open", "close",
// "diagnostics"); null when the page answered nothing.
export async function accountMenu(tabId, platform, action) {
  const result = await runInTab(tabId, ACCOUNT_MENU_FUNCTION, [platform, action]);
  return result ?? null;
}

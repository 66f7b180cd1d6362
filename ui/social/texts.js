// The console page's own texts, as the user reads them.
export const START = "Open Helmsman, sign in and pair this app. Then connect each social account.";
export const NEEDS_CHROMIUM =
  "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.";
export const WORKING = "Working…";
export const DONE = "Done.";
export const PAIRED = "Paired with Helmsman";
export const NOT_PAIRED = "Not paired";
export const RUN = "Run approved schedule";
export const PAUSE = "Pause new jobs";
export const ENABLED =
  "Approved schedule enabled. You may close this console. Keep Buildloft and your computer running; the setting resumes when Buildloft restarts.";
export const PAUSED = "New jobs paused. An active submission will finish reconciliation.";
export const PAIRING_ENDED = "Pairing expired or disconnected. Open Helmsman to pair again.";
export const OPEN_HELMSMAN_FIRST = "Open Helmsman here and sign in on Social connections first.";
export const PUBLICATION = "Publication";
export const VIEW_RECEIPT = "View receipt";
export const REPORT_PENDING = ", report pending";

// What the extension emulation fails with.
export const CANCELLED = "Helmsman request was cancelled.";
export const UNSUPPORTED_WORLD = "Unsupported page execution world.";
export const PAGE_ACTION_FAILED = "The page action failed.";

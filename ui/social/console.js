// The social console's start: what the backend says about this build, then
// the line that tells the user what to do.
import { invoke } from "../src/bridge";

const NEEDS_CHROMIUM =
  "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.";
const START = "Open Helmsman, sign in and pair this app. Then connect each social account.";

export function host(action, data = {}) {
  return invoke("social_host", { action, data });
}

function show(text, alert = false) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.setAttribute("role", alert ? "alert" : "status");
}

async function start() {
  const info = await host("info");
  await host("storage_get");
  document.getElementById("product").textContent = `${info.product} ${info.version}`;
  show(info.supported ? START : NEEDS_CHROMIUM);
}

// A refused first call (another window, another origin) leaves the page as its markup is.
start().catch(() => {});

// Draws the console's state into the page's fixed markup.
import { HISTORY_SHOWN } from "./store.js";
import { NOT_PAIRED, PAIRED, PAUSE, PUBLICATION, REPORT_PENDING, RUN, VIEW_RECEIPT } from "./texts.js";
import { REPORTING } from "./publisher.js";

const byId = (id) => document.getElementById(id);

function isHttps(address) {
  try {
    return new URL(String(address)).protocol === "https:";
  } catch {
    return false;
  }
}

// A window's label: its address's host and path.
export function tabLabel(tab) {
  try {
    const url = new URL(String(tab.url));
    return url.host + url.pathname;
  } catch {
    return String(tab.url ?? "");
  }
}

// Rebuilt only when the windows change, so an open list stays open.
function drawTabs(select, tabs, selected) {
  const options = tabs.map((tab) => [String(tab.id), tabLabel(tab)]);
  const key = JSON.stringify(options);
  if (select.dataset.options !== key) {
    select.dataset.options = key;
    select.replaceChildren(
      ...options.map(([value, label]) => {
        const option = document.createElement("option");
        option.value = value;
        option.textContent = label;
        return option;
      }),
    );
  }
  if (selected !== null && select.value !== selected) select.value = selected;
}

function drawAccounts(list, bindings) {
  list.replaceChildren(
    ...Object.values(bindings).map((binding) => {
      const item = document.createElement("li");
      const name = binding?.display_name || binding?.identity;
      item.textContent = `${binding?.platform}: ${name} (${binding?.identity})`;
      return item;
    }),
  );
}

// Outcomes of a job that did not go out: their line says why.
const UNDONE = new Set(["needs_attention", "failed", "cancelled"]);

function jobLine(payload, status, postUrl, reason, openReceipt) {
  const item = document.createElement("li");
  item.textContent = `${payload?.platform || PUBLICATION} · ${status}`;
  if (typeof reason === "string" && reason !== "") {
    const why = document.createElement("span");
    why.className = "reason";
    why.textContent = reason;
    item.append(": ", why);
  }
  if (isHttps(postUrl)) {
    const link = document.createElement("a");
    link.href = postUrl;
    link.textContent = VIEW_RECEIPT;
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openReceipt(postUrl);
    });
    item.append(" ", link);
  }
  return item;
}

function drawJobs(list, active, history, openReceipt) {
  const lines = [];
  if (active) {
    // A finished job whose report is owed shows its outcome.
    const final = active.phase === REPORTING && active.final ? active.final : null;
    const status = final ? `${final.status}${REPORT_PENDING}` : active.phase;
    const reason = UNDONE.has(final?.status) ? final.message : null;
    lines.push(jobLine(active.job?.payload, status, final?.further?.post_url, reason, openReceipt));
  }
  for (const entry of history.slice(0, HISTORY_SHOWN)) {
    const reason = UNDONE.has(entry?.status) ? entry.message : null;
    lines.push(jobLine(entry?.payload, entry?.status, entry?.post_url, reason, openReceipt));
  }
  list.replaceChildren(...lines);
}

export function drawStatus(status) {
  const line = byId("status");
  line.textContent = status.text;
  line.setAttribute("role", status.alert ? "alert" : "status");
  line.classList.toggle("alert", status.alert);
}

// Draws everything but the status line; `openReceipt` opens a receipt link.
export function draw(state, openReceipt) {
  if (state.info) byId("product").textContent = `${state.info.product} ${state.info.version}`;
  byId("pair-state").textContent = state.pairing ? PAIRED : NOT_PAIRED;
  drawTabs(byId("account-window"), state.tabs, state.selectedTab);
  drawAccounts(byId("accounts"), state.bindings);
  drawJobs(byId("jobs"), state.activePublication, state.publicationHistory, openReceipt);
  const run = byId("run");
  run.disabled = !(state.info?.supported === true && state.pairing);
  run.textContent = state.enabled ? PAUSE : RUN;
}

// The publication browser's start failure, at the top where it is seen;
// other failures leave it, a success hides it.
const BROWSER_START_FAILED = "Chromium did not start: ";
export function drawBrowserProblem(text) {
  const line = byId("browser-problem");
  if (text === null) {
    line.textContent = "";
    line.hidden = true;
  } else if (text.startsWith(BROWSER_START_FAILED)) {
    line.textContent = text;
    line.hidden = false;
  }
}

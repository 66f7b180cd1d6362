// The social console: the extension emulation the worker runs on, the page's
// buttons and the view of pairing, accounts and publications.
import { host } from "./host.js";
import { emulation } from "./extension.js";
import { now, setRepeating } from "./clock.js";
import { createConsoleStore, followWorker, newerWorkerStatus, refreshed, shown } from "./store.js";
import { draw, drawBrowserProblem, drawStatus } from "./view.js";
import {
  DONE,
  ENABLED,
  NEEDS_CHROMIUM,
  OPEN_HELMSMAN_FIRST,
  PAIRING_ENDED,
  PAUSED,
  START,
  WORKING,
} from "./texts.js";
import { BASE, HOMES } from "./sites.js";
import * as worker from "./worker.js";

export const REFRESH_MS = 3000;

const chrome = emulation.chrome;
const store = createConsoleStore();

// A message happens when it is shown; the worker's state changing later
// takes the line (store.js).
const show = (text, alert = false, at = now()) => store.setState((state) => shown(state, { text, alert, at }));
const errorText = (error) => (error instanceof Error ? error.message : String(error));

async function refresh() {
  const stored = await chrome.storage.local.get([
    "pairing",
    "bindings",
    "activePublication",
    "publicationHistory",
    "scheduleEnabled",
    "workerStatus",
  ]);
  const tabs = await chrome.tabs.query({});
  store.setState((state) => refreshed(state, stored, tabs, worker.latestWorkerStatus()));
}

// Every button: what it did, or why it failed, then a fresh view.
async function action(operation) {
  show(WORKING);
  try {
    const result = await operation();
    show(result?.message || DONE);
    drawBrowserProblem(null);
  } catch (error) {
    show(errorText(error), true);
    drawBrowserProblem(errorText(error));
  }
  await refresh().catch(() => {});
}

const openTab = (url) => chrome.tabs.create({ url, active: true });
const findTab = async (matches) => (await chrome.tabs.query({})).find((tab) => matches(String(tab.url)));

async function openHelmsman() {
  const open = await findTab((url) => url.startsWith(BASE + "/"));
  if (open) return chrome.tabs.update(open.id, { active: true });
  const path = store.getState().pairing ? "/social-connections" : "/login?next=%2Fsocial-connections";
  return openTab(BASE + path);
}

async function pair() {
  const page = await findTab((url) => url === BASE + "/social-connections");
  if (!page) throw new Error(OPEN_HELMSMAN_FIRST);
  return worker.pair(page.id);
}

async function connect() {
  const chosen = document.getElementById("account-window").value;
  const tab = await chrome.tabs.get(chosen === "" ? null : Number(chosen));
  return worker.connect(tab.id);
}

// The press's message says what the stored state is after it: a poll that
// ended the pairing, or failed, is shown as that failure.
async function run() {
  const before = await chrome.storage.local.get(["scheduleEnabled", "workerStatus"]);
  const statusBefore = newerWorkerStatus(before.workerStatus, worker.latestWorkerStatus());
  const enabled = before.scheduleEnabled !== true;
  await chrome.storage.local.set({ scheduleEnabled: enabled });
  store.setState({ enabled });
  if (!enabled) return { message: PAUSED };
  await worker.init();
  await worker.poll();
  // A heartbeat's poll may have been running: its outcome counts too.
  await worker.idle();
  const after = await chrome.storage.local.get(["pairing", "scheduleEnabled", "workerStatus"]);
  store.setState({ enabled: after.scheduleEnabled === true });
  const status = newerWorkerStatus(after.workerStatus, worker.latestWorkerStatus());
  // A status this press's poll made.
  const failed = status?.status === "needs_attention" && JSON.stringify(status) !== JSON.stringify(statusBefore);
  if (!after.pairing || after.scheduleEnabled !== true || failed) {
    throw new Error(failed && typeof status.message === "string" ? status.message : PAIRING_ENDED);
  }
  return { message: ENABLED };
}

function wire() {
  const on = (id, operation) => document.getElementById(id).addEventListener("click", () => action(operation));
  on("open-helmsman", openHelmsman);
  on("pair", pair);
  on("plan", () => openTab(BASE + "/agentic-autopilot"));
  on("board", () => openTab(BASE + "/content-board"));
  on("open-platform", () => openTab(HOMES[document.getElementById("platform").value]));
  on("connect", connect);
  on("refresh", () => refresh());
  on("run", run);
  document.getElementById("account-window").addEventListener("change", (event) => {
    store.setState({ selectedTab: event.target.value });
  });
}

async function start() {
  const info = await host("info");
  const stored = await chrome.storage.local.get();
  emulation.setInfo(info);
  store.setState({ info, enabled: stored?.scheduleEnabled === true });

  const openReceipt = (url) => action(() => openTab(url));
  store.subscribe((state, previous) => {
    if (state.status !== previous.status) drawStatus(state.status);
    draw(state, openReceipt);
  });
  draw(store.getState(), openReceipt);
  wire();

  // The worker's polls change what the view shows (a 401 ends the pairing).
  // The line follows the poll's state at once, stored or not.
  worker.onPolled((status) => {
    store.setState((state) => followWorker(state, status));
    refresh().catch(() => {});
  });
  await refresh().catch(() => {});
  // The start's text stands for the moment before its poll, whose state
  // (even one already stored before this page) is news to it.
  const began = now();
  let startText = NEEDS_CHROMIUM;
  if (info.supported === true) {
    startText = START;
    try {
      await worker.init();
      await worker.poll();
    } catch (error) {
      show(errorText(error), true);
      drawBrowserProblem(errorText(error));
      startText = null;
    }
  }
  if (startText !== null) {
    show(startText, false, began);
    store.setState({ worker: null });
  }
  setRepeating(() => refresh().catch(() => {}), REFRESH_MS);
}

// A refused first call (another window, device state needing recovery)
// leaves the page as its markup is: nothing wired, nothing polled.
export const started = start().then(
  () => true,
  () => false,
);

// The console page on the fake backend: its start, view and buttons.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeHost, NEEDS_CHROMIUM, type FakeHost, type FakeHostOptions } from "./fakeHost";

const worker = vi.hoisted(() => ({
  init: vi.fn(async () => {}),
  poll: vi.fn(async () => {}),
  pair: vi.fn(async (_tabId: number) => ({ message: "Paired." })),
  connect: vi.fn(async (_tabId: number) => ({ message: "Account connected" })),
  onPolled: vi.fn((_listener: () => void) => {}),
  idle: vi.fn(async () => {}),
  latestWorkerStatus: vi.fn((): { at: number; status: string; message: string } | null => null),
}));
// What the worker's module found when it was evaluated.
const atWorkerLoad = vi.hoisted(() => ({ realFetch: globalThis.fetch, seen: [] as string[] }));
vi.mock("../../social/worker.js", () => {
  const g = globalThis as { chrome?: { storage?: unknown } };
  atWorkerLoad.seen.push(`chrome.storage ${typeof g.chrome?.storage}, own fetch ${globalThis.fetch !== atWorkerLoad.realFetch}`);
  return worker;
});

const markup = readFileSync(join(import.meta.dirname, "..", "..", "social", "index.html"), "utf8");
const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

const START = "Open Helmsman, sign in and pair this app. Then connect each social account.";
const ENABLED =
  "Approved schedule enabled. You may close this console. Keep Buildloft and your computer running; the setting resumes when Buildloft restarts.";
const PAUSED = "New jobs paused. An active submission will finish reconciliation.";
const BASE = "https://helmsman.quorlenix.io";
const PAIRED = { pairing: { device_id: "device-1" } };

let fake: FakeHost;
const realFetch = atWorkerLoad.realFetch;

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const text = (id: string) => $(id).textContent;
const lines = (id: string) => [...$(id).querySelectorAll("li")].map((li) => li.textContent);
const status = () => ({ text: text("status"), role: $("status").getAttribute("role") });
// Lets every pending answer of the fake and its reactions run.
async function settle() {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

async function open(options: FakeHostOptions = {}, before?: (fake: FakeHost) => Promise<void>) {
  fake = createFakeHost(options);
  await before?.(fake);
  fake.calls.length = 0;
  window.__BUILDLOFT__ = {
    invoke: vi.fn((command: string, args?: Record<string, unknown>) => {
      if (command !== "social_host") return Promise.reject(`Command ${command} not found`);
      return fake.host(args!.action as string, args!.data);
    }),
    listen: vi.fn(),
    convertFileSrc: (p: string) => p,
  } as never;
  vi.resetModules();
  const page = await import("../../social/console.js");
  const started = await page.started;
  await settle();
  return started;
}

async function press(id: string) {
  $<HTMLButtonElement>(id).click();
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = body;
  for (const fn of Object.values(worker)) fn.mockClear();
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  delete window.__BUILDLOFT__;
  delete (globalThis as { chrome?: unknown }).chrome;
  globalThis.fetch = realFetch;
});

describe("the console's start", () => {
  it("shows the product, the pairing and what to do first, then runs the worker once", async () => {
    expect(await open()).toBe(true);
    expect(text("product")).toBe("Quorlenix Buildloft 2.2.2");
    expect(text("pair-state")).toBe("Not paired");
    expect(status()).toEqual({ text: START, role: "status" });
    expect($<HTMLButtonElement>("run").disabled).toBe(true);
    expect($("run").textContent).toBe("Run approved schedule");
    expect(fake.actions()).toEqual(["info", "storage_get", "storage_get", "tabs_list"]);
    expect(worker.init).toHaveBeenCalledTimes(1);
    expect(worker.poll).toHaveBeenCalledTimes(1);
    expect(atWorkerLoad.seen.at(-1)).toBe("chrome.storage object, own fetch true");
    expect(globalThis.fetch).not.toBe(realFetch);
  });

  it.each([
    ["info", { failing: { info: "Only the packaged social console can use the local publisher." } }],
    ["the first storage_get", { storageFault: "Local publication state needs recovery; automatic publishing is paused." }],
  ])("stops with nothing wired when %s fails", async (_name, options) => {
    expect(await open(options)).toBe(false);
    const made = fake.calls.length;
    for (const id of ["open-helmsman", "pair", "plan", "board", "open-platform", "connect", "refresh", "run"]) await press(id);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls).toHaveLength(made);
    expect(text("product")).toBe("");
    expect(text("status")).toBe("");
    expect(worker.init).not.toHaveBeenCalled();
    expect(worker.poll).not.toHaveBeenCalled();
  });

  it("says Chromium is needed, starts no worker and keeps run disabled though paired and enabled", async () => {
    await open({ supported: false, state: { ...PAIRED, scheduleEnabled: true } });
    expect(status()).toEqual({ text: NEEDS_CHROMIUM, role: "status" });
    expect(worker.init).not.toHaveBeenCalled();
    expect(worker.poll).not.toHaveBeenCalled();
    expect($<HTMLButtonElement>("run").disabled).toBe(true);
    expect($("run").textContent).toBe("Pause new jobs");
  });

  it("shows a worker that fails to start as an alert", async () => {
    worker.init.mockRejectedValueOnce("Invalid device state.");
    await open();
    expect(status()).toEqual({ text: "Invalid device state.", role: "alert" });
  });

  it("reads the run choice as set only when it is exactly true", async () => {
    await open({ state: { ...PAIRED, scheduleEnabled: "true" } });
    expect($("run").textContent).toBe("Run approved schedule");
    expect($<HTMLButtonElement>("run").disabled).toBe(false);
  });
});

describe("the view", () => {
  it("lists the accounts with their names or identities", async () => {
    await open({
      state: {
        bindings: {
          a1: { platform: "instagram", identity: "@studio", display_name: "Studio", account_id: "a1" },
          a2: { platform: "twitter", identity: "@shop", display_name: "", account_id: "a2" },
        },
      },
    });
    expect(lines("accounts")).toEqual(["instagram: Studio (@studio)", "twitter: @shop (@shop)"]);
  });

  it("lists the running publication and the 8 newest history entries, with receipt links only for https", async () => {
    const history = [
      { status: "published", payload: { platform: "instagram" }, post_url: "https://www.instagram.com/p/1/" },
      { status: "published", payload: { platform: "x" }, post_url: "http://x.com/i/2" },
      { status: "failed", payload: {}, post_url: "javascript:alert(1)" },
      { status: "needs_attention", payload: { platform: "tiktok" } },
      ...Array.from({ length: 6 }, (_, i) => ({ status: `s${i}`, payload: { platform: "youtube" } })),
    ];
    await open({ state: { activePublication: { phase: "composer", job: { payload: { platform: "facebook" } } }, publicationHistory: history } });
    expect(lines("jobs")).toEqual([
      "facebook · composer",
      "instagram · published View receipt",
      "x · published",
      "Publication · failed",
      "tiktok · needs_attention",
      "youtube · s0",
      "youtube · s1",
      "youtube · s2",
      "youtube · s3",
    ]);
    const links = $("jobs").querySelectorAll("a");
    expect(links).toHaveLength(1);
    fake.calls.length = 0;
    links[0].click();
    await settle();
    expect(fake.calls[0]).toEqual({ action: "tabs_create", data: { url: "https://www.instagram.com/p/1/", active: true } });
    expect(fake.tabs.size).toBe(1);
    expect(status()).toEqual({ text: "Done.", role: "status" });
  });

  it("shows a finished job whose report is owed with its outcome and receipt", async () => {
    const final = { status: "published", message: "Publication confirmed.", further: { post_url: "https://x.com/a/status/1" } };
    await open({ state: { activePublication: { phase: "reporting", final, job: { payload: { platform: "twitter" } } } } });
    expect(lines("jobs")).toEqual(["twitter · published, report pending View receipt"]);
  });

  it("keeps the chosen window while it is open and drops it once it closes", async () => {
    const ids: number[] = [];
    await open({}, async (f) => {
      for (const url of ["https://www.instagram.com/", "https://x.com/home?tab=1", "https://www.tiktok.com/@me"])
        ids.push(((await f.host("tabs_create", { url })) as { id: number }).id);
    });
    const select = $<HTMLSelectElement>("account-window");
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      [String(ids[0]), "www.instagram.com/"],
      [String(ids[1]), "x.com/home"],
      [String(ids[2]), "www.tiktok.com/@me"],
    ]);
    select.value = String(ids[1]);
    select.dispatchEvent(new Event("change"));
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(select.value).toBe(String(ids[1]));

    fake.close(ids[1]);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect([...select.options].map((o) => o.value)).toEqual([String(ids[0]), String(ids[2])]);
    expect(select.value).toBe(String(ids[0]));
  });

  it("refreshes every 3 s and ignores a failing refresh", async () => {
    await open();
    fake.calls.length = 0;
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.actions()).toEqual(["storage_get", "tabs_list"]);
    await fake.host("storage_set", PAIRED);
    await vi.advanceTimersByTimeAsync(3000);
    expect(text("pair-state")).toBe("Paired with Helmsman");
    expect(status().text).toBe(START);
  });
});

describe("the buttons", () => {
  it("run, pressed twice, stores the choice on then off with both messages", async () => {
    await open({ state: PAIRED });
    worker.init.mockClear();
    worker.poll.mockClear();
    await press("run");
    expect(fake.device).toMatchObject({ scheduleEnabled: true });
    expect(status()).toEqual({ text: ENABLED, role: "status" });
    expect($("run").textContent).toBe("Pause new jobs");
    expect(worker.init).toHaveBeenCalledTimes(1);
    expect(worker.poll).toHaveBeenCalledTimes(1);
    await press("run");
    expect(fake.device).toMatchObject({ scheduleEnabled: false });
    expect(status()).toEqual({ text: PAUSED, role: "status" });
    expect($("run").textContent).toBe("Run approved schedule");
    expect(worker.poll).toHaveBeenCalledTimes(1);
    const sets = fake.calls.filter((c) => c.action === "storage_set").map((c) => c.data);
    expect(sets).toEqual([{ scheduleEnabled: true }, { scheduleEnabled: false }]);
  });

  it("run keeps the choice when it cannot be stored", async () => {
    await open({ state: PAIRED, failing: { storage_set: "Publication history exceeded the local state limit." } });
    await press("run");
    expect(status()).toEqual({ text: "Publication history exceeded the local state limit.", role: "alert" });
    expect($("run").textContent).toBe("Run approved schedule");
    expect(worker.poll).toHaveBeenCalledTimes(1);
  });

  it("pair needs the social-connections page and runs the worker's pairing on it", async () => {
    await open({}, async (f) => {
      await f.host("tabs_create", { url: `${BASE}/social-connections?x=1` });
    });
    await press("pair");
    expect(status()).toEqual({ text: "Open Helmsman here and sign in on Social connections first.", role: "alert" });
    expect(worker.pair).not.toHaveBeenCalled();
    const page = (await fake.host("tabs_create", { url: `${BASE}/social-connections` })) as { id: number };
    await press("pair");
    expect(worker.pair).toHaveBeenCalledWith(page.id);
    expect(status()).toEqual({ text: "Paired.", role: "status" });
  });

  it("open-helmsman brings an open Helmsman window forward, else opens the sign-in or connections page", async () => {
    await open();
    await press("open-helmsman");
    expect(fake.calls.find((c) => c.action === "tabs_create")?.data).toEqual({
      url: `${BASE}/login?next=%2Fsocial-connections`,
      active: true,
    });
    const [tab] = [...fake.tabs.values()];
    fake.calls.length = 0;
    await press("open-helmsman");
    expect(fake.calls[1]).toEqual({ action: "tabs_update", data: { active: true, tabId: tab.id } });

    await fake.host("storage_set", PAIRED);
    fake.close(tab.id);
    await press("refresh");
    fake.calls.length = 0;
    await press("open-helmsman");
    expect(fake.calls[1]).toEqual({ action: "tabs_create", data: { url: `${BASE}/social-connections`, active: true } });
  });

  it.each([
    ["plan", `${BASE}/agentic-autopilot`],
    ["board", `${BASE}/content-board`],
  ])("%s opens its Helmsman page", async (id, url) => {
    await open();
    await press(id);
    expect(fake.calls.find((c) => c.action === "tabs_create")?.data).toEqual({ url, active: true });
  });

  it("open-platform opens the chosen platform's home", async () => {
    await open();
    $<HTMLSelectElement>("platform").value = "twitter";
    await press("open-platform");
    expect(fake.calls.find((c) => c.action === "tabs_create")?.data).toEqual({ url: "https://x.com/home", active: true });
    expect(lines("accounts")).toEqual([]);
    expect([...$<HTMLSelectElement>("account-window").options].map((o) => o.textContent)).toEqual(["x.com/home"]);
  });

  it("connect reads the chosen window and runs the worker's connection on it, or shows why not", async () => {
    let id = 0;
    await open({}, async (f) => {
      id = ((await f.host("tabs_create", { url: "https://www.youtube.com/" })) as { id: number }).id;
    });
    await press("connect");
    expect(worker.connect).toHaveBeenCalledWith(id);
    expect(status()).toEqual({ text: "Account connected", role: "status" });
    fake.close(id);
    await press("connect");
    expect(status()).toEqual({ text: "The publication window was closed.", role: "alert" });
    expect(worker.connect).toHaveBeenCalledTimes(1);
  });

  it("shows why the publication browser did not start at the top, until an action succeeds", async () => {
    const reason =
      "Chromium did not start: it does not run as root without its sandbox. Start Buildloft as your own user, not as root or through sudo.";
    await open({ failing: { tabs_create: reason } });
    const top = $("browser-problem");
    expect(top.hidden).toBe(true);
    await press("open-platform");
    expect(top.hidden).toBe(false);
    expect(top.textContent).toBe(reason);
    expect(top.getAttribute("role")).toBe("alert");
    // Above every section, right under the introduction.
    expect(top.compareDocumentPosition(document.querySelector("section")!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(status()).toEqual({ text: reason, role: "alert" });
    // Other failures stay in the status line only.
    await press("pair");
    expect(top.textContent).toBe(reason);
    await press("refresh");
    expect(top.hidden).toBe(true);
  });

  it("shows Working… while an action runs and Done. after one without a message", async () => {
    await open();
    let finish!: () => void;
    worker.connect.mockImplementationOnce(() => new Promise((resolve) => (finish = () => resolve(undefined as never))));
    await fake.host("tabs_create", { url: "https://www.tiktok.com/" });
    await press("refresh");
    await press("connect");
    expect(status()).toEqual({ text: "Working…", role: "status" });
    finish();
    await settle();
    expect(status()).toEqual({ text: "Done.", role: "status" });
  });
});

describe("the run button follows the stored state when a 401 ends the pairing", () => {
  const EXPIRED = "Pairing expired or disconnected. Open Helmsman to pair again.";
  // What the worker's api does on a 401, with the status a failed poll keeps.
  const endPairing = async () => {
    await fake.host("storage_set", {
      scheduleEnabled: false,
      workerStatus: { at: Date.now(), status: "needs_attention", message: EXPIRED },
    });
    await fake.host("storage_remove", ["pairing", "bindings", "inbox"]);
  };
  // The worker's own polls (its heartbeat) tell the page through onPolled,
  // a moment after the last message.
  const heartbeat = async () => {
    await vi.advanceTimersByTimeAsync(1000);
    await endPairing();
    worker.onPolled.mock.calls.at(-1)![0]();
    await settle();
  };
  const run = () => ({ label: text("run"), disabled: $<HTMLButtonElement>("run").disabled });

  it.each([
    ["before a press", async () => {
      await fake.host("storage_set", { scheduleEnabled: true });
      await press("refresh");
      expect(run()).toEqual({ label: "Pause new jobs", disabled: false });
      await heartbeat();
    }, { text: EXPIRED, role: "alert" }],
    ["by the press's own poll", async () => {
      worker.poll.mockImplementationOnce(endPairing);
      await press("run");
    }, { text: EXPIRED, role: "alert" }],
    ["after a press", async () => {
      await press("run");
      expect(status()).toEqual({ text: ENABLED, role: "status" });
      expect(run()).toEqual({ label: "Pause new jobs", disabled: false });
      await heartbeat();
    }, { text: EXPIRED, role: "alert" }],
  ])("%s", async (_name, end, shown) => {
    await open({ state: PAIRED });
    await end();
    expect(run()).toEqual({ label: "Run approved schedule", disabled: true });
    expect(status()).toEqual(shown);
    expect(fake.device).toMatchObject({ scheduleEnabled: false });

    // Paired again: the first press runs the schedule.
    await fake.host("storage_set", PAIRED);
    await press("refresh");
    expect(run()).toEqual({ label: "Run approved schedule", disabled: false });
    await press("run");
    expect(status()).toEqual({ text: ENABLED, role: "status" });
    expect(run()).toEqual({ label: "Pause new jobs", disabled: false });
    expect(fake.device).toMatchObject({ scheduleEnabled: true });
  });

  it("a poll that fails while the pairing holds shows its failure, the schedule left on", async () => {
    await open({ state: PAIRED });
    worker.poll.mockImplementationOnce(async () => {
      await fake.host("storage_set", {
        workerStatus: { at: Date.now(), status: "needs_attention", message: "Helmsman is temporarily unavailable." },
      });
    });
    await press("run");
    expect(status()).toEqual({ text: "Helmsman is temporarily unavailable.", role: "alert" });
    expect(run()).toEqual({ label: "Pause new jobs", disabled: false });
  });
});

describe("the status line shows the newer of the last message and the worker's state", () => {
  const stamped = (status: string, message: string) => ({ workerStatus: { at: Date.now(), status, message } });
  // A heartbeat's poll a moment later, which stored its state.
  const heartbeat = async (state: string, message: string) => {
    await vi.advanceTimersByTimeAsync(1000);
    await fake.host("storage_set", stamped(state, message));
    worker.onPolled.mock.calls.at(-1)![0]();
    await settle();
  };

  it.each([
    ["a failure", "needs_attention", "Report store unavailable.", "alert"],
    ["a recovery", "connected", "Checking approved schedule", "status"],
  ])("%s a heartbeat stored after the last message takes the line", async (_name, state, message, role) => {
    await open({ state: PAIRED });
    await press("refresh");
    expect(status()).toEqual({ text: "Done.", role: "status" });
    await heartbeat(state, message);
    expect(status()).toEqual({ text: message, role });
  });

  it("a press after the worker's state takes the line back; the same state stamped again by later polls leaves it", async () => {
    await open({ state: PAIRED });
    await heartbeat("needs_attention", "Report store unavailable.");
    expect(status()).toEqual({ text: "Report store unavailable.", role: "alert" });
    await vi.advanceTimersByTimeAsync(1000);
    await press("refresh");
    expect(status()).toEqual({ text: "Done.", role: "status" });
    // Every poll stamps its state anew: the state did not change.
    await heartbeat("needs_attention", "Report store unavailable.");
    await vi.advanceTimersByTimeAsync(3000);
    expect(status()).toEqual({ text: "Done.", role: "status" });
    // Another state is news again, read by the 3-second refresh too.
    await vi.advanceTimersByTimeAsync(1000);
    await fake.host("storage_set", stamped("needs_attention", "Helmsman is temporarily unavailable."));
    await vi.advanceTimersByTimeAsync(3000);
    expect(status()).toEqual({ text: "Helmsman is temporarily unavailable.", role: "alert" });
  });

  // The state folder full: the poll's state reaches the line without storage,
  // from the poll's listener, from the 3-second refresh, and as a press's outcome.
  it.each([
    ["the poll's listener", "listener"],
    ["the 3-second refresh", "refresh"],
  ])("a state the worker could not store takes the line through %s", async (_name, way) => {
    await open({ state: { ...PAIRED, ...stamped("connected", ENABLED) } });
    await press("refresh");
    expect(status()).toEqual({ text: "Done.", role: "status" });
    await vi.advanceTimersByTimeAsync(1000);
    const unstored = { at: Date.now(), status: "needs_attention", message: "No space left on device (os error 28)" };
    worker.latestWorkerStatus.mockReturnValue(unstored);
    if (way === "listener") {
      (worker.onPolled.mock.calls.at(-1)![0] as (status: unknown) => void)(unstored);
      await settle();
    } else {
      await vi.advanceTimersByTimeAsync(3000);
    }
    expect(status()).toEqual({ text: unstored.message, role: "alert" });
    expect(await fake.host("storage_get", ["workerStatus"])).toMatchObject({ workerStatus: { status: "connected" } });
    worker.latestWorkerStatus.mockReturnValue(null);
  });

  it("a message and a worker's state of the same moment: the message holds", async () => {
    await open({ state: PAIRED });
    await press("refresh");
    await fake.host("storage_set", stamped("needs_attention", "Report store unavailable."));
    await vi.advanceTimersByTimeAsync(3000);
    expect(status()).toEqual({ text: "Done.", role: "status" });
  });

  it.each([
    ["a new state", {}],
    ["the state stored before the page, stamped again", stamped("needs_attention", "Report store unavailable.")],
  ])("the start's own poll failing shows its failure in place of the start text (%s)", async (_name, before) => {
    worker.poll.mockImplementationOnce(async () => {
      await vi.advanceTimersByTimeAsync(10);
      await fake.host("storage_set", stamped("needs_attention", "Report store unavailable."));
    });
    await open({ state: { ...PAIRED, ...before } });
    await vi.advanceTimersByTimeAsync(3000);
    expect(status()).toEqual({ text: "Report store unavailable.", role: "alert" });
  });

  it("a state stored before the page started leaves the start text", async () => {
    await open({ state: { workerStatus: { at: Date.now() - 60_000, status: "needs_attention", message: "Report store unavailable." } } });
    await vi.advanceTimersByTimeAsync(3000);
    expect(status()).toEqual({ text: START, role: "status" });
  });

  it("a job not done says why, in the history and while its report is owed", async () => {
    const history = [
      { status: "needs_attention", payload: { platform: "tiktok" }, message: "Invalid media size." },
      { status: "failed", payload: { platform: "x" }, message: "The platform refused the post." },
      { status: "published", payload: { platform: "instagram" }, message: "Publication confirmed." },
      { status: "needs_attention", payload: { platform: "youtube" } },
    ];
    const final = { status: "needs_attention", message: "This job is too large to keep on this computer. Nothing was opened or published." };
    await open({ state: { activePublication: { phase: "reporting", final, job: { payload: { platform: "facebook" } } }, publicationHistory: history } });
    expect(lines("jobs")).toEqual([
      `facebook · needs_attention, report pending: ${final.message}`,
      "tiktok · needs_attention: Invalid media size.",
      "x · failed: The platform refused the post.",
      "instagram · published",
      "youtube · needs_attention",
    ]);
    expect([...$("jobs").querySelectorAll(".reason")].map((r) => r.textContent)).toHaveLength(3);
  });
});

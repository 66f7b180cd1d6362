// The extension interfaces the worker runs on, against the fake backend.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createEmulation } from "../../social/emulation.js";
import viewportSize from "../../social/inject/viewportSize.js?raw";
import { createFakeHost, type FakeHost } from "./fakeHost";

let fake: FakeHost;
let emulation: ReturnType<typeof createEmulation>;
// The emulation is plain JavaScript called with extension-style arguments.
type Chrome = any;

function start(options: Parameters<typeof createFakeHost>[0] = {}) {
  fake = createFakeHost(options);
  emulation = createEmulation(fake.host);
  emulation.setInfo({ supported: true, adapterVersion: "0.2.25", platform: "linux" });
  return emulation.chrome as Chrome;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  emulation?.stop();
  vi.useRealTimers();
});

describe("storage.local", () => {
  const state = { inbox: [{ id: "d1" }], pairing: { device_id: "dev" }, bindings: null, scheduleEnabled: true };

  it.each([
    ["no keys: everything", undefined, state],
    ["a text", "inbox", { inbox: state.inbox }],
    ["a key not stored", "workerStatus", {}],
    ["an array", ["pairing", "workerStatus", "bindings"], { pairing: state.pairing, bindings: null }],
    [
      "defaults for absent and null values, stored values kept",
      { inbox: [], bindings: {}, activePublication: null, scheduleEnabled: false },
      { inbox: state.inbox, bindings: {}, activePublication: null, scheduleEnabled: true },
    ],
  ])("get with %s", async (_name, keys, expected) => {
    const chrome = start({ state });
    expect(await chrome.storage.local.get(keys)).toEqual(expected);
    expect(fake.calls).toEqual([{ action: "storage_get", data: {} }]);
  });

  it("sets values and removes one key as a list", async () => {
    const chrome = start({ state });
    await chrome.storage.local.set({ scheduleEnabled: false });
    await chrome.storage.local.remove("inbox");
    expect(fake.calls).toEqual([
      { action: "storage_set", data: { scheduleEnabled: false } },
      { action: "storage_remove", data: ["inbox"] },
    ]);
    expect(fake.device).toEqual({ pairing: { device_id: "dev" }, bindings: null, scheduleEnabled: false });
  });

  it("passes the backend's refusal on unchanged", async () => {
    const chrome = start();
    await expect(chrome.storage.local.set({ tabId: 3 })).rejects.toBe("Unsupported state key.");
  });
});

describe("alarms", () => {
  it("keeps one 30 s timer whatever period and however often it is created", async () => {
    const chrome = start();
    const fired: string[] = [];
    chrome.alarms.onAlarm.addListener((alarm: { name: string }) => fired.push(alarm.name));
    await chrome.alarms.create("first", { periodInMinutes: 0.1 });
    await vi.advanceTimersByTimeAsync(10_000);
    await chrome.alarms.create("heartbeat", { periodInMinutes: 5 });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fired).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fired).toEqual(["heartbeat"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toEqual(["heartbeat", "heartbeat", "heartbeat"]);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("takes a test build's period from the build's facts", async () => {
    const chrome = start();
    emulation.setInfo({ supported: true, adapterVersion: "0.2.25", platform: "linux", alarmPeriodMs: 5000 });
    const fired: string[] = [];
    chrome.alarms.onAlarm.addListener((alarm: { name: string }) => fired.push(alarm.name));
    await chrome.alarms.create("heartbeat", { periodInMinutes: 0.5 });
    await vi.advanceTimersByTimeAsync(4_999);
    expect(fired).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fired).toEqual(["heartbeat"]);
  });
});

describe("debugger events", () => {
  it("polls every 200 ms only while a listener is registered", async () => {
    const chrome = start();
    const tab = await chrome.tabs.create({ url: "https://www.instagram.com/" });
    await chrome.debugger.attach({ tabId: tab.id }, "1.3");
    await chrome.debugger.sendCommand({ tabId: tab.id }, "Page.enable");
    await chrome.debugger.sendCommand({ tabId: tab.id }, "Page.setInterceptFileChooserDialog", { enabled: true });
    fake.calls.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.actions()).toEqual([]);

    const seen: unknown[] = [];
    const listener = (...args: unknown[]) => seen.push(args);
    chrome.debugger.onEvent.addListener(listener);
    fake.raise(tab.id, { backendNodeId: 5, mode: "selectSingle" });
    await vi.advanceTimersByTimeAsync(200);
    expect(seen).toEqual([[{ tabId: tab.id }, "Page.fileChooserOpened", { backendNodeId: 5, mode: "selectSingle" }]]);
    await vi.advanceTimersByTimeAsync(800);
    expect(fake.actions()).toEqual(["events", "events", "events", "events", "events"]);

    chrome.debugger.onEvent.removeListener(listener);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.actions()).toHaveLength(5);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps polling after a failed poll", async () => {
    const chrome = start({ failing: { events: "poisoned lock: another task failed inside" } });
    chrome.debugger.onEvent.addListener(() => {});
    await vi.advanceTimersByTimeAsync(600);
    expect(fake.actions()).toEqual(["events", "events", "events"]);
  });

  it("keeps one poll going when the listeners change while a poll waits for its answer", async () => {
    fake = createFakeHost();
    let hold: (() => void) | null = null;
    emulation = createEmulation(async (action: string, data: unknown) => {
      if (action === "events" && fake.calls.length === 0) await new Promise<void>((resolve) => (hold = resolve));
      return fake.host(action, data);
    });
    const chrome = emulation.chrome as Chrome;
    const first = () => {};
    chrome.debugger.onEvent.addListener(first);
    await vi.advanceTimersByTimeAsync(200);
    expect(hold).not.toBeNull();
    chrome.debugger.onEvent.removeListener(first);
    chrome.debugger.onEvent.addListener(() => {});
    hold!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.actions()).toEqual(["events", "events", "events", "events", "events", "events"]);
    emulation.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("tabs, windows, debugger and downloads", () => {
  it("sends each call as its action", async () => {
    const chrome = start();
    const tab = await chrome.tabs.create({ url: "https://x.com/home", active: false });
    await chrome.tabs.get(tab.id);
    await chrome.tabs.update(tab.id, { active: true });
    await chrome.tabs.query({ url: "https://x.com/*" });
    await chrome.windows.get(tab.id);
    await chrome.windows.update(tab.id, { state: "normal", focused: false });
    await chrome.debugger.attach({ tabId: tab.id }, "1.3");
    await chrome.debugger.detach({ tabId: tab.id });
    await chrome.debugger.sendCommand({ tabId: tab.id }, "Page.enable");
    await chrome.downloads.search({ id: 3 });
    expect(await chrome.tabs.remove(tab.id)).toBeUndefined();
    expect(fake.calls).toEqual([
      { action: "tabs_create", data: { url: "https://x.com/home", active: false } },
      { action: "tabs_get", data: { tabId: tab.id } },
      { action: "tabs_update", data: { active: true, tabId: tab.id } },
      { action: "tabs_list", data: {} },
      { action: "window_get", data: { tabId: tab.id } },
      { action: "window_update", data: { state: "normal", focused: false, tabId: tab.id } },
      { action: "debugger_attach", data: { tabId: tab.id } },
      { action: "cdp", data: { tabId: tab.id, method: "Page.enable", params: {} } },
      { action: "download_search", data: { id: 3 } },
      { action: "tabs_remove", data: { tabId: tab.id } },
    ]);
  });

  it("answers the runtime facts and permission from info", async () => {
    const chrome = start();
    expect(chrome.runtime.id).toBe("quorlenix-native-social");
    expect(chrome.runtime.getManifest()).toEqual({ version: "0.2.25" });
    expect(await chrome.runtime.getPlatformInfo()).toEqual({ os: "linux" });
    emulation.setInfo({ supported: false, adapterVersion: "0.2.25", platform: "windows" });
    expect(await chrome.runtime.getPlatformInfo()).toEqual({ os: "win" });
    expect(await chrome.permissions.contains({ origins: ["https://x.com/*"] })).toBe(false);
    expect(fake.calls).toEqual([]);
  });
});

describe("fetch", () => {
  const JOBS = "https://helmsman.quorlenix.io/api/vantorell/device/jobs";

  it("fails an already aborted request without calling the backend", async () => {
    start({ token: "t" });
    const abort = new AbortController();
    abort.abort();
    await expect(emulation.fetch(JOBS, { signal: abort.signal })).rejects.toThrow("Helmsman request was cancelled.");
    expect(fake.calls).toEqual([]);
  });

  it("sends the job token as the claim and no other header", async () => {
    const seen: unknown[] = [];
    start({
      token: "t",
      device: (request) => {
        seen.push(request);
        return { status: 201, contentType: "application/json; charset=utf-8", body: '{"ok":true}' };
      },
    });
    const answer = await emulation.fetch(JOBS, {
      method: "POST",
      body: '{"a":1}',
      headers: { "Content-Type": "application/json", Authorization: "Bearer page", "X-Job-Token": "claim-1" },
      credentials: "include",
      redirect: "follow",
    });
    expect(fake.calls).toEqual([{ action: "http", data: { url: JOBS, method: "POST", body: '{"a":1}', claim: "claim-1" } }]);
    expect(seen).toEqual([{ url: JOBS, method: "POST", body: '{"a":1}', claim: "claim-1" }]);
    expect(answer.status).toBe(201);
    expect(answer.ok).toBe(true);
    expect(answer.headers.get("Content-Type")).toBe("application/json; charset=utf-8");
    expect(await answer.json()).toEqual({ ok: true });
  });

  it("defaults to GET without a claim and answers the bytes and an error status as they came", async () => {
    const media = Uint8Array.from([0, 255, 1, 128, 10]);
    start({ token: "t", device: () => ({ status: 404, body: media }) });
    const answer = await emulation.fetch(new URL(JOBS), { headers: new Headers({ "x-job-token": "c" }) });
    expect(fake.calls[0].data).toEqual({ url: JOBS, method: "GET", claim: "c" });
    expect(answer.status).toBe(404);
    expect(answer.headers.get("content-type")).toBe("application/octet-stream");
    expect(new Uint8Array(await answer.arrayBuffer())).toEqual(media);
    await emulation.fetch(JOBS);
    expect(fake.calls[1].data).toEqual({ url: JOBS, method: "GET", claim: null });
  });

  it("answers a 204 without a body", async () => {
    start({ token: "t", device: () => ({ status: 204 }) });
    expect((await emulation.fetch(JOBS)).status).toBe(204);
  });

  it("passes the backend's text on", async () => {
    start();
    await expect(emulation.fetch(JOBS)).rejects.toBe("Pair this application with Helmsman first.");
  });
});

describe("scripting.executeScript", () => {
  async function withTab(options: Parameters<typeof createFakeHost>[0] = {}) {
    const chrome = start(options);
    const tab = await chrome.tabs.create({ url: "https://www.instagram.com/" });
    fake.calls.length = 0;
    return { chrome, tab };
  }
  const methods = () => fake.calls.map((c) => (c.data as { method: string }).method);

  it("runs the function with its arguments in one isolated world while the loader id holds", async () => {
    const { chrome, tab } = await withTab();
    const add = (a: number, b: { c: string }) => `${a}:${b.c}:${typeof window}`;
    expect(await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: add, args: [2, { c: "x" }] })).toEqual([
      { frameId: 0, result: "2:x:object" },
    ]);
    await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: () => 1 });
    expect(methods()).toEqual(["Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.callFunctionOn", "Page.getFrameTree", "Runtime.callFunctionOn"]);
    expect(fake.calls[1].data).toEqual({
      tabId: tab.id,
      method: "Page.createIsolatedWorld",
      params: { frameId: `frame-${tab.id}`, worldName: "quorlenix-packaged-social", grantUniveralAccess: false },
    });
    const call = fake.calls[2].data as { params: Record<string, unknown> };
    expect(call.params).toEqual({
      functionDeclaration: `function () { return (${add.toString()})(...[2,{"c":"x"}]); }`,
      executionContextId: 1,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    expect((fake.calls[4].data as { params: { executionContextId: number } }).params.executionContextId).toBe(1);

    fake.navigate(tab.id, "https://www.instagram.com/accounts/");
    expect(await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: "function () { return location.protocol; }" })).toEqual([
      { frameId: 0, result: "http:" },
    ]);
    expect(methods().slice(5)).toEqual(["Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.callFunctionOn"]);
    expect((fake.calls[7].data as { params: { executionContextId: number } }).params.executionContextId).toBe(2);
  });

  it("runs a page function given as its text: the viewport probe", async () => {
    const { chrome, tab } = await withTab();
    expect(await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: viewportSize })).toEqual([
      { frameId: 0, result: { width: window.innerWidth, height: window.innerHeight } },
    ]);
    expect(window.innerWidth).toBeGreaterThan(0);
  });

  it("awaits a promise the function returns", async () => {
    const { chrome, tab } = await withTab();
    const slow = () => new Promise((resolve) => resolve({ ready: true }));
    expect(await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: slow })).toEqual([{ frameId: 0, result: { ready: true } }]);
  });

  it.each([
    ["the exception's description", { text: "Uncaught", exception: { description: "Error: no composer" } }, "Error: no composer"],
    ["the details' text", { text: "Uncaught SyntaxError" }, "Uncaught SyntaxError"],
    ["the fixed text", {}, "The page action failed."],
  ])("fails with %s", async (_name, exceptionDetails, text) => {
    const { chrome, tab } = await withTab({
      cdp: (_tab, method) => (method === "Runtime.callFunctionOn" ? { result: {}, exceptionDetails } : undefined),
    });
    await expect(chrome.scripting.executeScript({ target: { tabId: tab.id }, func: () => 1 })).rejects.toThrow(text);
  });

  it("refuses the main world without calling the backend", async () => {
    const { chrome, tab } = await withTab();
    await expect(chrome.scripting.executeScript({ target: { tabId: tab.id }, func: () => 1, world: "MAIN" })).rejects.toThrow(
      "Unsupported page execution world.",
    );
    expect(fake.calls).toEqual([]);
    await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: () => 1, world: "ISOLATED" });
    expect(fake.calls).toHaveLength(3);
  });

  it("passes the backend's text on for a closed window", async () => {
    const { chrome, tab } = await withTab();
    fake.close(tab.id);
    await expect(chrome.scripting.executeScript({ target: { tabId: tab.id }, func: () => 1 })).rejects.toBe(
      "The publication window was closed.",
    );
  });
});

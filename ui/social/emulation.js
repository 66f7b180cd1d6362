// The browser-extension interfaces the worker is written against (`chrome`
// and `fetch`), each call mapped onto one social_host action.
import { clearRepeating, clearTimer, setRepeating, setTimer } from "./clock.js";
import { CANCELLED, PAGE_ACTION_FAILED, UNSUPPORTED_WORLD } from "./texts.js";

export const RUNTIME_ID = "quorlenix-native-social";
export const WORLD_NAME = "quorlenix-packaged-social";
export const ALARM_PERIOD_MS = 30_000;
export const EVENT_POLL_MS = 200;

// A set of listeners with the extension API's three methods.
function listenerSet(changed = () => {}) {
  const listeners = new Set();
  return {
    listeners,
    addListener(fn) {
      listeners.add(fn);
      changed();
    },
    removeListener(fn) {
      listeners.delete(fn);
      changed();
    },
    hasListener: (fn) => listeners.has(fn),
    hasListeners: () => listeners.size > 0,
  };
}

const isMissing = (value) => value === undefined || value === null;

// The stored keys a storage get asked for: none, a key, a list of keys, or
// keys with defaults that stand in for absent and null values.
export function pickStored(stored, keys) {
  if (isMissing(keys)) return stored;
  const record = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  const out = {};
  const has = (key) => Object.prototype.hasOwnProperty.call(record, key) && record[key] !== undefined;
  if (typeof keys === "string" || Array.isArray(keys)) {
    for (const key of typeof keys === "string" ? [keys] : keys) if (has(key)) out[key] = record[key];
    return out;
  }
  for (const [key, fallback] of Object.entries(keys)) out[key] = has(key) && record[key] !== null ? record[key] : fallback;
  return out;
}

// The X-Job-Token header of any form fetch takes, or null.
function jobToken(headers) {
  if (!headers) return null;
  const value = new Headers(headers).get("X-Job-Token");
  return value === null ? null : value;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

// The answer's body comes as bytes: the bridge carries them apart from its text.
function response(answer) {
  const status = Number(answer.status);
  const headers = { "Content-Type": answer.contentType };
  const body = NULL_BODY_STATUS.has(status) || !ArrayBuffer.isView(answer.body) ? null : answer.body;
  return new Response(body, { status, headers });
}

// The text a page function runs as: its source called with its arguments
// spread from their JSON text.
export function callText(func, args = []) {
  const source = typeof func === "function" ? func.toString() : String(func);
  return `function () { return (${source})(...${JSON.stringify(args ?? [])}); }`;
}

// `host` (action, data) answers the action's result or rejects with its text.
export function createEmulation(host) {
  let info = { supported: false, adapterVersion: "", platform: "" };
  let alarm = null;
  let eventTimer = null;
  // tab id -> { loaderId, contextId }
  const worlds = new Map();

  const onAlarm = listenerSet();
  const onEvent = listenerSet(() => (onEvent.hasListeners() ? startEventPoll() : stopEventPoll()));

  function startEventPoll() {
    if (eventTimer === null) eventTimer = setTimer(pollEvents, EVENT_POLL_MS);
  }
  function stopEventPoll() {
    if (eventTimer !== null) clearTimer(eventTimer);
    eventTimer = null;
  }
  async function pollEvents() {
    // This poll's timer has fired: a listener added while it waits starts
    // the next one, and no second chain is started below.
    eventTimer = null;
    try {
      const events = await host("events");
      for (const event of Array.isArray(events) ? events : [])
        for (const listener of [...onEvent.listeners]) listener({ tabId: event.tabId }, event.method, event.params);
    } catch {
      // tried again at the next tick
    }
    if (onEvent.hasListeners()) startEventPoll();
  }

  async function isolatedWorld(tabId) {
    const tree = await host("cdp", { tabId, method: "Page.getFrameTree", params: {} });
    const frame = tree?.frameTree?.frame ?? {};
    const held = worlds.get(tabId);
    if (held && held.loaderId === frame.loaderId) return held.contextId;
    const made = await host("cdp", {
      tabId,
      method: "Page.createIsolatedWorld",
      params: { frameId: frame.id, worldName: WORLD_NAME, grantUniveralAccess: false },
    });
    worlds.set(tabId, { loaderId: frame.loaderId, contextId: made.executionContextId });
    return made.executionContextId;
  }

  async function executeScript({ target, func, args = [], world } = {}) {
    if (world !== undefined && world !== "ISOLATED") throw new Error(UNSUPPORTED_WORLD);
    const tabId = target?.tabId;
    const executionContextId = await isolatedWorld(tabId);
    const answer = await host("cdp", {
      tabId,
      method: "Runtime.callFunctionOn",
      params: {
        functionDeclaration: callText(func, args),
        executionContextId,
        awaitPromise: true,
        returnByValue: true,
        userGesture: true,
      },
    });
    const details = answer?.exceptionDetails;
    if (details) throw new Error(details.exception?.description || details.text || PAGE_ACTION_FAILED);
    return [{ frameId: 0, result: answer?.result?.value }];
  }

  const nothing = async () => undefined;
  const withTab = (data, tabId) => ({ ...(data ?? {}), tabId });

  const chrome = {
    storage: {
      local: {
        get: async (keys) => pickStored(await host("storage_get"), keys),
        set: async (values) => {
          await host("storage_set", values);
        },
        remove: async (keys) => {
          await host("storage_remove", Array.isArray(keys) ? keys : [keys]);
        },
        setAccessLevel: nothing,
      },
    },
    runtime: {
      id: RUNTIME_ID,
      getManifest: () => ({ version: info.adapterVersion }),
      getPlatformInfo: async () => ({
        os: info.platform === "windows" ? "win" : info.platform === "macos" ? "mac" : "linux",
      }),
      getURL: (path) => new URL(path, location.href).href,
      onInstalled: listenerSet(),
      onStartup: listenerSet(),
      onMessage: listenerSet(),
    },
    alarms: {
      create: async (name) => {
        if (alarm !== null) clearRepeating(alarm);
        // A test build may give a shorter period with the build's facts.
        const period = Number.isInteger(info?.alarmPeriodMs) && info.alarmPeriodMs > 0 ? info.alarmPeriodMs : ALARM_PERIOD_MS;
        alarm = setRepeating(() => {
          for (const listener of [...onAlarm.listeners]) listener({ name });
        }, period);
      },
      onAlarm,
    },
    permissions: { contains: async () => info.supported === true },
    tabs: {
      create: (data) => host("tabs_create", data ?? {}),
      get: (tabId) => host("tabs_get", { tabId }),
      update: (tabId, data) => host("tabs_update", withTab(data, tabId)),
      remove: async (tabId) => {
        await host("tabs_remove", { tabId });
      },
      query: () => host("tabs_list"),
    },
    windows: {
      get: (tabId) => host("window_get", { tabId }),
      update: (tabId, data) => host("window_update", withTab(data, tabId)),
    },
    scripting: { executeScript },
    debugger: {
      attach: async (target) => {
        await host("debugger_attach", { tabId: target?.tabId });
      },
      detach: nothing,
      sendCommand: (target, method, params = {}) => host("cdp", { tabId: target?.tabId, method, params }),
      onEvent,
    },
    downloads: {
      download: (data) => host("download", data),
      search: (data) => host("download_search", data),
      removeFile: async (id) => {
        await host("download_remove", { id });
      },
    },
    action: { setBadgeText: nothing, setBadgeBackgroundColor: nothing },
  };

  async function fetch(address, options = {}) {
    if (options.signal?.aborted) throw new Error(CANCELLED);
    const answer = await host("http", {
      url: String(address),
      method: options.method ?? "GET",
      body: options.body,
      claim: jobToken(options.headers),
    });
    return response(answer);
  }

  return {
    chrome,
    fetch,
    setInfo(value) {
      info = value;
    },
    // Stops the alarm and the event poll (tests, a page that goes away).
    stop() {
      if (alarm !== null) clearRepeating(alarm);
      alarm = null;
      onEvent.listeners.clear();
      stopEventPoll();
    },
  };
}

// Makes the emulation the page's `chrome` and `fetch`.
export function install(emulation) {
  globalThis.chrome = emulation.chrome;
  globalThis.fetch = emulation.fetch;
}

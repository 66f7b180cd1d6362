// In-memory stand-ins for what the worker reaches through the console: the
// extension interfaces (`chrome`) over a fake of the backend's social_host
// actions (device state with the vault's pairing token, publication tabs,
// alarms) and `fetch` onto a fake Helmsman device API. Texts are the native ones.
import { vi } from "vitest";
import { BASE, HOSTS } from "../../social/sites.js";

export const DEVICE_API = `${BASE}/api/vantorell/device/`;
const STATE_KEYS = [
  "pairing",
  "bindings",
  "inbox",
  "publicationHistory",
  "activePublication",
  "lastDiagnostic",
  "scheduleEnabled",
  "workerStatus",
];

type Json = unknown;
export type DeviceAnswer = { status?: number; json?: Json; text?: string };
export type DeviceRoute = (body: Record<string, unknown>, path: string) => DeviceAnswer | Promise<DeviceAnswer>;
export type PageScript = (func: string, args: unknown[]) => unknown;
export type FakeTab = { id: number; url: string; page?: PageScript };

const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

function approved(url: string): boolean {
  try {
    const address = new URL(url);
    return (
      address.protocol === "https:" &&
      address.port === "" &&
      address.username === "" &&
      address.password === "" &&
      (Object.hasOwn(HOSTS, address.hostname) || address.origin === BASE)
    );
  } catch {
    return false;
  }
}

export class FakeConsole {
  // The device state file's content and the vault entry of the pairing token.
  state: Record<string, Json> = {};
  vaultToken: string | null = null;
  tabs: FakeTab[] = [];
  // Every social_host action the worker caused, in order.
  actions: string[] = [];
  // Requests that reached the device API: path and parsed body.
  requests: Array<{ path: string; body: Record<string, unknown> }> = [];
  alarms: Array<{ name: string; timer: ReturnType<typeof setInterval> }> = [];
  private alarmListeners: Array<(alarm: { name: string }) => void> = [];
  private routes: Array<[RegExp, DeviceRoute]> = [];
  private nextTab = 1000;

  // Answers device paths matching `pattern` (the latest registered wins).
  route(pattern: RegExp, handler: DeviceRoute) {
    this.routes.unshift([pattern, handler]);
  }

  paired(extra: Record<string, Json> = {}) {
    this.state = { pairing: { device_id: "device-1" }, bindings: {}, inbox: [], ...extra };
    this.vaultToken = "token-1";
  }

  openTab(url: string, page?: PageScript): FakeTab {
    const tab = { id: (this.nextTab += 1), url, page };
    this.tabs.push(tab);
    return tab;
  }

  paths(): string[] {
    return this.requests.map((r) => r.path);
  }

  private setState(values: Record<string, Json>) {
    if (values === null || typeof values !== "object" || Array.isArray(values)) throw "Invalid state update.";
    if (Object.keys(values).some((key) => !STATE_KEYS.includes(key))) throw "Unsupported state key.";
    const next = { ...this.state };
    for (const [key, value] of Object.entries(clone(values))) {
      if (key === "pairing" && value && typeof value === "object" && "token" in value) {
        const { token, ...rest } = value as Record<string, Json>;
        this.vaultToken = typeof token === "string" ? token : null;
        next.pairing = rest;
      } else {
        next[key] = value;
      }
    }
    this.state = next;
  }

  private tab(tabId: unknown): FakeTab {
    const tab = this.tabs.find((t) => t.id === tabId);
    if (!tab) throw "The owned publication window is no longer available.";
    return tab;
  }

  private async device(url: string, init: RequestInit = {}): Promise<Response> {
    this.actions.push("http");
    if (!url.startsWith(DEVICE_API)) throw "Only the paired Helmsman device API is allowed.";
    if (this.vaultToken === null) throw "Pair this application with Helmsman first.";
    const path = url.slice(DEVICE_API.length);
    const body = JSON.parse(typeof init.body === "string" ? init.body : "{}");
    this.requests.push({ path, body });
    const route = this.routes.find(([pattern]) => pattern.test(path));
    const answer = route ? await route[1](body, path) : {};
    const status = answer.status ?? 200;
    const text = answer.text ?? (answer.json === undefined ? "{}" : JSON.stringify(answer.json));
    return new Response(status === 204 ? null : text, { status, headers: { "Content-Type": "application/json" } });
  }

  fetch = vi.fn((url: string, init?: RequestInit) => this.device(String(url), init));

  chrome = {
    runtime: { id: "quorlenix-native-social", getManifest: () => ({ version: "0.2.25" }) },
    storage: {
      local: {
        get: async (keys?: unknown) => {
          this.actions.push("storage_get");
          const all = clone(this.state);
          if (keys === undefined || keys === null) return all;
          const pick = (names: string[], defaults: Record<string, Json> = {}) => {
            const out: Record<string, Json> = {};
            for (const name of names) {
              const value = all[name];
              if (value !== undefined && value !== null) out[name] = value;
              else if (name in defaults) out[name] = clone(defaults[name]);
            }
            return out;
          };
          if (typeof keys === "string") return pick([keys]);
          if (Array.isArray(keys)) return pick(keys);
          return pick(Object.keys(keys as object), keys as Record<string, Json>);
        },
        set: async (values: Record<string, Json>) => {
          this.actions.push("storage_set");
          this.setState(values);
        },
        remove: async (keys: string | string[]) => {
          this.actions.push("storage_remove");
          for (const key of Array.isArray(keys) ? keys : [keys]) {
            if (!STATE_KEYS.includes(key)) throw "Unsupported state key.";
            delete this.state[key];
            if (key === "pairing") this.vaultToken = null;
          }
        },
      },
    },
    alarms: {
      create: async (name: string) => {
        for (const alarm of this.alarms) clearInterval(alarm.timer);
        const timer = setInterval(() => {
          for (const listener of [...this.alarmListeners]) listener({ name });
        }, 30_000);
        this.alarms = [{ name, timer }];
      },
      onAlarm: {
        addListener: (listener: (alarm: { name: string }) => void) => this.alarmListeners.push(listener),
        removeListener: (listener: (alarm: { name: string }) => void) => {
          this.alarmListeners = this.alarmListeners.filter((l) => l !== listener);
        },
      },
    },
    tabs: {
      create: async (data: { url?: unknown; active?: unknown }) => {
        this.actions.push("tabs_create");
        if (typeof data.url !== "string") throw "Missing destination.";
        if (!approved(data.url)) throw "This is not an approved social or Helmsman destination.";
        const tab = this.openTab(data.url);
        return { id: tab.id, windowId: tab.id, url: tab.url, active: data.active !== false, status: "complete" };
      },
      get: async (tabId: number) => {
        this.actions.push("tabs_get");
        const tab = this.tab(tabId);
        return { id: tab.id, windowId: tab.id, url: tab.url, active: true, status: "complete" };
      },
      query: async () => {
        this.actions.push("tabs_list");
        return this.tabs.map((t) => ({ id: t.id, windowId: t.id, url: t.url, active: false, status: "complete" }));
      },
    },
    scripting: {
      executeScript: async (injection: { target: { tabId: number }; func: unknown; args?: unknown[]; world?: string }) => {
        if (injection.world !== undefined && injection.world !== "ISOLATED") throw "Unsupported page execution world.";
        this.actions.push("cdp");
        const tab = this.tab(injection.target.tabId);
        const result = tab.page ? await tab.page(String(injection.func), injection.args ?? []) : undefined;
        return [{ frameId: 0, result: clone(result) }];
      },
    },
  };

  install() {
    vi.stubGlobal("chrome", this.chrome);
    vi.stubGlobal("fetch", this.fetch);
  }

  dispose() {
    for (const alarm of this.alarms) clearInterval(alarm.timer);
    vi.unstubAllGlobals();
  }
}

// A promise with its resolve handle, to hold a device answer back.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

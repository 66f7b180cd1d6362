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
export type DeviceAnswer = { status?: number; json?: Json; text?: string; bytes?: Uint8Array };
export type DeviceRoute = (body: Record<string, unknown>, path: string) => DeviceAnswer | Promise<DeviceAnswer>;
export type PageScript = (func: string, args: unknown[]) => unknown;
export type FakeTab = { id: number; url: string; page?: PageScript };
export type FakeWindow = { state: string; width: number; height: number };
export type CdpCall = { tabId: number; method: string; params: Record<string, unknown> };
export type UploadRecord = {
  id: number;
  filename: string;
  fileSize: number;
  exists: boolean;
  state: string;
  danger: string;
  byExtensionId: string;
};
export const UPLOAD_ROOT = "/home/user/.local/share/io.quorlenix.buildloft/";
const UPLOAD_NAME = /^Quorlenix Social\/Temporary Uploads\/[0-9a-fA-F-]{36}\.(mp4|png|jpg)$/;
const DATA_PREFIXES = ["data:video/mp4;base64", "data:image/png;base64", "data:image/jpeg;base64"];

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
  // Publication windows by tab id (a tab without one is a normal window).
  windows = new Map<number, FakeWindow>();
  // The page of tabs that tabs.create opens.
  newTabPage?: PageScript;
  // DevTools calls (after debugger attach) and their answers.
  cdpCalls: CdpCall[] = [];
  cdp: (call: CdpCall) => unknown = () => ({});
  attached = new Set<number>();
  private eventListeners: Array<(source: { tabId: number }, method: string, params: unknown) => void> = [];
  // Temporary uploads; `uploadView` lets a test show a record as the browser would mid-download.
  uploads = new Map<number, UploadRecord & { bytes: Uint8Array }>();
  uploadView: (record: UploadRecord) => UploadRecord | null = (record) => record;
  // X-Job-Token of each device request, in order ("" when absent).
  claims: string[] = [];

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
    this.claims.push(String(new Headers(init.headers).get("X-Job-Token") ?? ""));
    const body = JSON.parse(typeof init.body === "string" ? init.body : "{}");
    this.requests.push({ path, body });
    const route = this.routes.find(([pattern]) => pattern.test(path));
    const answer = route ? await route[1](body, path) : {};
    const status = answer.status ?? 200;
    if (answer.bytes !== undefined) {
      return new Response(answer.bytes as unknown as BodyInit, { status, headers: { "Content-Type": "application/octet-stream" } });
    }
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
        const tab = this.openTab(data.url, this.newTabPage);
        this.windows.set(tab.id, { state: "normal", width: 1280, height: 900 });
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
      update: async (tabId: number, data: { url?: unknown; active?: unknown }) => {
        this.actions.push("tabs_update");
        const tab = this.tab(tabId);
        if (typeof data.url === "string") tab.url = data.url;
        return { id: tab.id, windowId: tab.id, url: tab.url, active: data.active === true, status: "complete" };
      },
    },
    windows: {
      get: async (tabId: number) => {
        this.actions.push("window_get");
        this.tab(tabId);
        return { id: tabId, ...(this.windows.get(tabId) ?? { state: "normal", width: 1280, height: 900 }) };
      },
      update: async (tabId: number, data: Partial<FakeWindow>) => {
        this.actions.push("window_update");
        this.tab(tabId);
        const next = { ...(this.windows.get(tabId) ?? { state: "normal", width: 1280, height: 900 }), ...data };
        this.windows.set(tabId, next);
        return { id: tabId, ...next };
      },
    },
    debugger: {
      attach: async (target: { tabId: number }) => {
        this.actions.push("debugger_attach");
        this.tab(target.tabId);
        this.attached.add(target.tabId);
      },
      detach: async () => {},
      sendCommand: async (target: { tabId: number }, method: string, params?: Record<string, unknown>) => {
        this.actions.push(`cdp ${method}`);
        this.tab(target.tabId);
        const call = { tabId: target.tabId, method, params: clone(params ?? {}) };
        this.cdpCalls.push(call);
        if (method === "DOM.setFileInputFiles") {
          const files = call.params.files;
          const owned = [...this.uploads.values()].some((u) => u.exists && Array.isArray(files) && u.filename === files[0]);
          if (!Array.isArray(files) || files.length !== 1 || !owned) {
            throw "Only this executor's verified temporary upload may be selected.";
          }
        }
        return clone(await this.cdp(call));
      },
      onEvent: {
        addListener: (listener: (source: { tabId: number }, method: string, params: unknown) => void) =>
          this.eventListeners.push(listener),
        removeListener: (listener: (source: { tabId: number }, method: string, params: unknown) => void) => {
          this.eventListeners = this.eventListeners.filter((l) => l !== listener);
        },
      },
    },
    downloads: {
      download: async (data: { url?: unknown; filename?: unknown }) => {
        this.actions.push("download");
        if (typeof data.filename !== "string") throw "Missing upload name.";
        if (!UPLOAD_NAME.test(data.filename)) throw "Invalid temporary upload name.";
        if (typeof data.url !== "string") throw "Missing approved bytes.";
        const comma = data.url.indexOf(",");
        if (comma < 0) throw "Invalid media bytes.";
        if (!DATA_PREFIXES.includes(data.url.slice(0, comma))) throw "Unsupported upload size or type.";
        const bytes = Uint8Array.from(Buffer.from(data.url.slice(comma + 1), "base64"));
        const id = (this.nextTab += 1);
        this.uploads.set(id, {
          id,
          filename: UPLOAD_ROOT + data.filename,
          fileSize: bytes.length,
          exists: true,
          state: "complete",
          danger: "safe",
          byExtensionId: "quorlenix-native-social",
          bytes,
        });
        return id;
      },
      search: async (query: { id: number }) => {
        this.actions.push("download_search");
        const upload = this.uploads.get(query.id);
        if (!upload) return [];
        const { bytes: _bytes, ...record } = upload;
        const shown = this.uploadView(clone(record));
        return shown === null ? [] : [shown];
      },
      removeFile: async (id: number) => {
        this.actions.push("download_remove");
        const upload = this.uploads.get(id);
        if (!upload) throw "Unknown temporary upload.";
        upload.exists = false;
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

  // A DevTools event of a tab, as the 200 ms event poll hands it on.
  emit(tabId: number, method: string, params: unknown) {
    for (const listener of [...this.eventListeners]) listener({ tabId }, method, clone(params));
  }

  listening(): number {
    return this.eventListeners.length;
  }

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

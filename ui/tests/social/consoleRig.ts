// The console's runtime for worker and runner tests: the page's own extension
// emulation (`chrome` and `fetch`) over the fake social_host, a Helmsman
// device API behind its `http` action, and page scripts for the windows.
import { vi } from "vitest";
import { now } from "../../social/clock.js";
import { callText, createEmulation } from "../../social/emulation.js";
import { createFakeHost, DEVICE_API, INFO, type FakeHostOptions, type FakeTab, type PageScript } from "./fakeHost";

export { DEVICE_API, UPLOAD_ROOT } from "./fakeHost";
export type { FakeTab, PageScript } from "./fakeHost";

type Json = unknown;
// What a device route answers: JSON, a text or bytes (200 unless a status is
// given), or null for a service that could not be reached.
export type DeviceAnswer = { status?: number; json?: Json; text?: string; bytes?: Uint8Array; contentType?: string } | null;
export type DeviceRoute = (body: Record<string, unknown>, path: string) => DeviceAnswer | Promise<DeviceAnswer>;
export type DeviceRequest = { path: string; method: string; body: Record<string, unknown>; claim: string | null };
// The DevTools calls of the debugger (script runs are left out).
export type NativeCall = { tabId: number; method: string; params: Record<string, unknown> };
export type NativeAnswer = (call: NativeCall) => Json | undefined;
// Stands between the page and the fake backend: `through` answers as the
// fake does. For answers the backend itself never gives.
export type Tamper = (action: string, data: Json, through: () => Promise<Json>) => Promise<Json>;

// The methods the emulation runs page functions with.
const SCRIPT_METHODS = new Set(["Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.callFunctionOn"]);
const HEAD = "function () { return (";
const TAIL = "); }";
const FUNCTION_NAME = /^(?:async\s+)?function\s+(\w+)/m;

// The page function and arguments a Runtime.callFunctionOn declaration of
// the emulation calls.
export function scriptCall(declaration: string): { name: string; source: string; args: unknown[] } {
  if (declaration.startsWith(HEAD) && declaration.endsWith(TAIL)) {
    const inner = declaration.slice(HEAD.length, -TAIL.length);
    for (let at = inner.indexOf(")(..."); at >= 0; at = inner.indexOf(")(...", at + 1)) {
      let args: unknown;
      try {
        args = JSON.parse(inner.slice(at + 5));
      } catch {
        continue;
      }
      const source = inner.slice(0, at);
      if (Array.isArray(args) && callText(source, args) === declaration) {
        return { name: FUNCTION_NAME.exec(source)?.[1] ?? "", source, args };
      }
    }
  }
  throw new Error(`Not a page function call: ${declaration.slice(0, 80)}`);
}

export function createRig(options: Omit<FakeHostOptions, "device" | "cdp"> = {}) {
  const routes: Array<[RegExp, DeviceRoute]> = [];
  const requests: DeviceRequest[] = [];
  let native: NativeAnswer = () => undefined;
  let tamper: Tamper | undefined;

  // The backend reads the page's clock (Vitest's fake one where a test installs it).
  const fake = createFakeHost({
    now,
    ...options,
    device: async ({ url, method, body, claim }) => {
      const path = url.slice(DEVICE_API.length);
      const parsed = JSON.parse(body ?? "{}");
      requests.push({ path, method, body: parsed, claim });
      const route = routes.find(([pattern]) => pattern.test(path));
      const answer = route ? await route[1](parsed, path) : {};
      if (answer === null) return undefined;
      const status = answer.status ?? 200;
      if (answer.bytes !== undefined) {
        return { status, contentType: answer.contentType ?? "application/octet-stream", body: answer.bytes };
      }
      const text = answer.text ?? (answer.json === undefined ? "{}" : JSON.stringify(answer.json));
      return { status, contentType: answer.contentType ?? "application/json", body: status === 204 ? "" : text };
    },
    cdp: (tab, method, params) => (SCRIPT_METHODS.has(method) ? undefined : native({ tabId: tab.id, method, params })),
  });

  const emulation = createEmulation((action: string, data: Json) =>
    tamper ? tamper(action, data, () => fake.host(action, data)) : fake.host(action, data),
  );
  emulation.setInfo({ ...INFO, supported: options.supported ?? true });
  // The page's fetch, watched for what the worker hands it.
  const fetch = vi.fn(emulation.fetch);
  const chrome = emulation.chrome as any;

  const rig = {
    backend: fake,
    emulation,
    chrome,
    fetch,
    requests,
    // The device state and the vault's pairing token.
    get state(): Record<string, any> {
      return fake.device as Record<string, any>;
    },
    set state(value: Record<string, Json>) {
      fake.device = value;
    },
    get token() {
      return fake.token;
    },
    set native(answer: NativeAnswer) {
      native = answer;
    },
    get native() {
      return native;
    },
    set tamper(value: Tamper | undefined) {
      tamper = value;
    },
    // Answers device paths matching `pattern` (the latest registered wins);
    // an unrouted path answers {}.
    route(pattern: RegExp, handler: DeviceRoute) {
      routes.unshift([pattern, handler]);
    },
    paths: () => requests.map((r) => r.path),
    paired(extra: Record<string, Json> = {}) {
      fake.device = { pairing: { device_id: "device-1" }, bindings: {}, inbox: [], ...extra };
      fake.token = "token-1";
    },
    openTab: (url: string, page?: PageScript) => fake.openTab(url, page),
    set newTabPage(page: PageScript | undefined) {
      fake.newTabPage = page;
    },
    tabs: (): FakeTab[] => [...fake.tabs.values()],
    lastTab: (): FakeTab => [...fake.tabs.values()].at(-1)!,
    // Every social_host action the page called, in order.
    actions: () => fake.actions(),
    nativeCalls: (): NativeCall[] =>
      fake.calls
        .filter((c) => c.action === "cdp")
        .map((c) => c.data as { tabId: number; method: string; params?: Record<string, unknown> })
        .filter((d) => !SCRIPT_METHODS.has(d.method))
        .map((d) => ({ tabId: d.tabId, method: d.method, params: d.params ?? {} })),
    // Whether the page still listens for DevTools events (and so polls them).
    listening: (): boolean => chrome.debugger.onEvent.hasListeners(),
    install() {
      vi.stubGlobal("chrome", chrome);
      vi.stubGlobal("fetch", fetch);
      return rig;
    },
    dispose() {
      emulation.stop();
      vi.unstubAllGlobals();
    },
  };
  return rig;
}

export type Rig = ReturnType<typeof createRig>;

// A promise with its resolve handle, to hold a device answer back.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

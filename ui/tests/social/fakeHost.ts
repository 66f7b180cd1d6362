// An in-memory social_host: the eighteen actions with the backend's texts,
// publication windows that live in a table (each with the page a test scripts
// for it), the files temporary uploads write, the file-chooser events of
// subscribed windows, and a page script runner for Runtime.callFunctionOn.
// hostCases.mjs keeps it honest against the real one.
import { BASE, HOSTS } from "../../social/sites.js";

export const NEEDS_CHROMIUM =
  "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.";
export const DEVICE_API = "https://helmsman.quorlenix.io/api/vantorell/device/";
export const UPLOAD_FOLDER = "Quorlenix Social/Temporary Uploads/";
export const UPLOAD_ROOT = "/fake/local-data/";
export const INFO = {
  adapterVersion: "0.2.25",
  platform: "linux",
  product: "Quorlenix Buildloft",
  supported: true,
  version: "2.2.2",
};

// The backend approves Helmsman and the site table's hosts (sites.test.ts holds them equal).
const APPROVED_HOSTS = [new URL(BASE).hostname, ...Object.keys(HOSTS)];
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
const NATIVE_METHODS = [
  "Page.getFrameTree",
  "Page.createIsolatedWorld",
  "Runtime.callFunctionOn",
  "DOM.getDocument",
  "DOM.querySelectorAll",
  "DOM.setFileInputFiles",
  "DOM.focus",
  "DOM.describeNode",
  "Input.dispatchKeyEvent",
  "Input.insertText",
  "Input.dispatchMouseEvent",
  "Page.enable",
  "Page.setInterceptFileChooserDialog",
];
const STATE_LIMIT = 4_194_304;
const MEDIA_PREFIXES = ["data:video/mp4;base64", "data:image/png;base64", "data:image/jpeg;base64"];
const MAX_MEDIA_BYTES = 52_428_800;
const MAX_PAYLOAD_CHARS = 69_905_074;

const NO_WINDOW = "The owned publication window is no longer available.";
const CLOSED = "The publication window was closed.";

type Json = unknown;
type Record_ = Record<string, Json>;

// Runs a Runtime.callFunctionOn declaration in the tab's page and answers
// what the function returned; a throw is the page's exception.
export type PageScript = (declaration: string, tab: FakeTab) => unknown;

export interface FakeTab {
  id: number;
  url: string;
  active: boolean;
  open: boolean;
  minimized: boolean;
  // Changes with every navigation, as a frame's loader id does.
  loaderId: string;
  // The page's script runner; without one, functions run in this (jsdom) page.
  page?: PageScript;
  // Set by debugger_attach, and by Page.enable and the chooser interception.
  subscribed: boolean;
  pageEvents: boolean;
  intercepting: boolean;
}

export interface DeviceRequest {
  url: string;
  method: string;
  body: string | undefined;
  claim: string | null;
}
export interface DeviceAnswer {
  status: number;
  contentType?: string;
  body?: string | Uint8Array;
}

export interface FakeHostOptions {
  supported?: boolean;
  state?: Json;
  // The pairing token in the vault.
  token?: string | null;
  // Fails every storage action with this text (a device state needing recovery).
  storageFault?: string;
  // Fails the named actions with their texts (before anything else).
  failing?: Record<string, string>;
  // The device API; undefined, or an undefined answer, means unreachable.
  device?: (request: DeviceRequest) => DeviceAnswer | undefined | Promise<DeviceAnswer | undefined>;
  // Answers a DevTools method; undefined falls back to the built-in page.
  cdp?: (tab: FakeTab, method: string, params: Record_) => Json | Promise<Json> | undefined;
  now?: () => number;
}

const isObject = (v: Json): v is Record_ => v !== null && typeof v === "object" && !Array.isArray(v);
const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
// An answer as the bridge hands it over: JSON, but for top-level members
// holding bytes, which come as bytes.
function answered(value: Json): Json {
  if (!isObject(value)) return clone(value);
  const out: Record<string, Json> = {};
  for (const [key, member] of Object.entries(value)) out[key] = ArrayBuffer.isView(member) ? new Uint8Array(member as Uint8Array) : clone(member);
  return out;
}
const member = (data: Json, key: string): Json => (isObject(data) ? data[key] : undefined);
const wholeNumber = (v: Json): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

function isApproved(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return (
    url.protocol === "https:" &&
    url.username === "" &&
    url.password === "" &&
    (url.port === "" || url.port === "443") &&
    APPROVED_HOSTS.includes(url.hostname)
  );
}

function isDevicePath(path: string): boolean {
  if (path.length === 0 || path.length > 220) return false;
  for (const ch of path) {
    const c = ch.codePointAt(0)!;
    if (c <= 0x20 || c > 0x7e || "?#%\\".includes(ch)) return false;
  }
  return !path.split("/").some((s) => s === "." || s === "..");
}

const BASE64_SYMBOL = /[A-Za-z0-9+/]/;
// The strict decoder's verdict: the bytes, or the text it refuses with.
function decodeStrict(text: string): Uint8Array | string {
  const bytes = Buffer.from(text, "base64");
  if (bytes.toString("base64") === text) return bytes;
  let data = text.length;
  while (data > 0 && text[data - 1] === "=") data--;
  for (let i = 0; i < data; i++)
    if (!BASE64_SYMBOL.test(text[i])) return `Invalid symbol ${text.charCodeAt(i)}, offset ${i}.`;
  if (text.length % 4 !== 0 || text.length - data > 2) return "Invalid padding";
  if (data % 4 === 1) return "Invalid input length";
  return `Invalid last symbol ${text.charCodeAt(data - 1)}, offset ${data - 1}.`;
}

function isUploadName(rest: string): boolean {
  if (rest.length !== 40 || /[^\x00-\x7f]/.test(rest)) return false;
  if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(rest.slice(0, 36))) return false;
  return [".mp4", ".png", ".jpg"].includes(rest.slice(36));
}

// Runs a Runtime.callFunctionOn declaration in this (jsdom) page.
function inThisPage(declaration: string): unknown {
  const run = new Function(`return (${declaration});`)() as () => unknown;
  return run();
}

// The protocol's answer to a function call by value: the value, or the
// exception (an error has a description, a thrown value only itself).
async function callFunction(run: () => unknown): Promise<Json> {
  try {
    const value = await run();
    return { result: value === undefined ? { type: "undefined" } : { type: typeof value, value: clone(value) } };
  } catch (error) {
    const exception =
      error instanceof Error
        ? { type: "object", subtype: "error", description: `${error.name}: ${error.message}` }
        : { type: typeof error, value: clone(error) };
    return { exceptionDetails: { exceptionId: 1, text: "Uncaught", exception } };
  }
}

export function createFakeHost(options: FakeHostOptions = {}) {
  const now = options.now ?? (() => Date.now());
  const calls: Array<{ action: string; data: Json }> = [];
  let device: Json = clone(options.state ?? {});
  let token: string | null = options.token ?? null;
  let counter = 0;
  let lastTab = 0;
  let contexts = 0;
  let loaders = 0;
  const tabs = new Map<number, FakeTab>();
  const uploads = new Map<number, Record_>();
  // The bytes of the upload files on disk, by path.
  const files = new Map<string, Uint8Array>();
  const events: Record_[] = [];
  const supported = options.supported ?? true;
  // The page of the windows tabs_create opens.
  let newTabPage: PageScript | undefined;

  const fail = (text: string): never => {
    throw text;
  };

  // The stored value with an old pairing token moved to the vault.
  function stored(): Json {
    if (options.storageFault) fail(options.storageFault);
    const pairing = member(device, "pairing");
    if (isObject(pairing) && typeof pairing.token === "string") {
      token = pairing.token;
      delete pairing.token;
    }
    return device;
  }

  function owned(data: Json): FakeTab {
    const tab = tabs.get(wholeNumber(member(data, "tabId")) ?? 0);
    if (!tab) return fail(NO_WINDOW);
    if (!tab.open) return fail(CLOSED);
    return tab;
  }
  const tabInfo = (tab: FakeTab) => ({ active: tab.active, id: tab.id, status: "complete", url: tab.url, windowId: tab.id });
  const newLoader = () => `loader-${++loaders}`;

  function newTab(url: string, active: boolean, page: PageScript | undefined): FakeTab {
    const id = Math.max(now() + counter++, lastTab + 1);
    lastTab = id;
    if (active) for (const other of tabs.values()) other.active = false;
    const tab: FakeTab = {
      id,
      url,
      active,
      open: true,
      minimized: false,
      loaderId: newLoader(),
      page,
      subscribed: false,
      pageEvents: false,
      intercepting: false,
    };
    tabs.set(id, tab);
    return tab;
  }

  async function builtInPage(tab: FakeTab, method: string, params: Record_): Promise<Json> {
    if (method === "Page.getFrameTree")
      return { frameTree: { frame: { id: `frame-${tab.id}`, loaderId: tab.loaderId, url: tab.url } } };
    if (method === "Page.createIsolatedWorld") return { executionContextId: ++contexts };
    if (method === "Runtime.callFunctionOn") {
      const declaration = String(params.functionDeclaration);
      return callFunction(() => (tab.page ? tab.page(declaration, tab) : inThisPage(declaration)));
    }
    return {};
  }

  const actions: Record<string, (data: Json) => Json | Promise<Json>> = {
    info: () => ({ ...INFO, supported }),
    storage_get: () => clone(stored()),
    storage_set: (data) => {
      const value = stored();
      if (!isObject(value)) return fail("Invalid device state.");
      if (!isObject(data)) return fail("Invalid state update.");
      const next = clone(value);
      let newToken: string | null | undefined;
      for (const [key, v] of Object.entries(data)) {
        if (!STATE_KEYS.includes(key)) return fail("Unsupported state key.");
        const copy = clone(v);
        if (key === "pairing" && isObject(copy) && typeof copy.token === "string") {
          newToken = copy.token;
          delete copy.token;
        }
        next[key] = copy;
      }
      if (Buffer.byteLength(JSON.stringify(next)) > STATE_LIMIT) return fail("Publication history exceeded the local state limit.");
      if (newToken !== undefined) token = newToken;
      device = next;
      return null;
    },
    storage_remove: (data) => {
      const value = stored();
      if (!isObject(value)) return fail("Invalid device state.");
      if (!Array.isArray(data)) return fail("Invalid state selection.");
      const next = clone(value);
      for (const key of data) {
        if (typeof key !== "string") return fail("Invalid state key.");
        if (!STATE_KEYS.includes(key)) return fail("Unsupported state key.");
        delete next[key];
      }
      if (data.includes("pairing")) token = null;
      device = next;
      return null;
    },
    tabs_create: (data) => {
      if (!supported) return fail(NEEDS_CHROMIUM);
      const url = member(data, "url");
      if (typeof url !== "string") return fail("Missing destination.");
      if (!isApproved(url)) return fail("This is not an approved social or Helmsman destination.");
      return tabInfo(newTab(new URL(url).href, member(data, "active") !== false, newTabPage));
    },
    tabs_get: (data) => tabInfo(owned(data)),
    tabs_list: () => [...tabs.values()].filter((t) => t.open).sort((a, b) => a.id - b.id).map(tabInfo),
    tabs_update: (data) => {
      const tab = owned(data);
      const url = member(data, "url");
      if (typeof url === "string") {
        if (!isApproved(url)) return fail("Unapproved destination.");
        tab.url = new URL(url).href;
        tab.loaderId = newLoader();
      }
      if (member(data, "active") === true) {
        for (const other of tabs.values()) other.active = false;
        tab.active = true;
      }
      return tabInfo(tab);
    },
    tabs_remove: (data) => {
      owned(data).open = false;
      return null;
    },
    window_get: (data) => {
      const tab = owned(data);
      return { height: 900, id: tab.id, state: tab.minimized ? "minimized" : "normal", width: 1280 };
    },
    window_update: (data) => {
      const tab = owned(data);
      tab.minimized = false;
      return { id: tab.id };
    },
    debugger_attach: (data) => {
      owned(data).subscribed = true;
      return null;
    },
    cdp: async (data) => {
      const method = member(data, "method");
      if (typeof method !== "string") return fail("Missing native method.");
      if (!NATIVE_METHODS.includes(method)) return fail("Unsupported native action.");
      const params = isObject(data) && "params" in data ? clone(data.params) : {};
      if (method === "DOM.setFileInputFiles") {
        const files = member(params, "files");
        if (!Array.isArray(files)) return fail("Missing owned upload.");
        const mine = [...uploads.values()].some((u) => u.exists === true && u.filename === files[0]);
        if (files.length !== 1 || !mine) return fail("Only this executor's verified temporary upload may be selected.");
      }
      const tab = owned(data);
      if (!isApproved(tab.url)) return fail("The social window changed to an unapproved site.");
      if (method === "Page.enable") tab.pageEvents = true;
      if (method === "Page.setInterceptFileChooserDialog") tab.intercepting = member(params, "enabled") === true;
      const answer = await options.cdp?.(tab, method, (params ?? {}) as Record_);
      return answer !== undefined ? answer : builtInPage(tab, method, (params ?? {}) as Record_);
    },
    events: () => events.splice(0, events.length),
    download: (data) => {
      const filename = member(data, "filename");
      if (typeof filename !== "string") return fail("Missing upload name.");
      if (!filename.startsWith(UPLOAD_FOLDER)) return fail("Invalid upload directory.");
      if (!isUploadName(filename.slice(UPLOAD_FOLDER.length))) return fail("Invalid temporary upload name.");
      const url = member(data, "url");
      if (typeof url !== "string") return fail("Missing approved bytes.");
      const comma = url.indexOf(",");
      if (comma < 0) return fail("Invalid media bytes.");
      const payload = url.slice(comma + 1);
      if (!MEDIA_PREFIXES.includes(url.slice(0, comma)) || payload.length > MAX_PAYLOAD_CHARS)
        return fail("Unsupported upload size or type.");
      const bytes = decodeStrict(payload);
      if (typeof bytes === "string") return fail(bytes);
      if (bytes.length === 0 || bytes.length > MAX_MEDIA_BYTES) return fail("Invalid media size.");
      const path = UPLOAD_ROOT + filename;
      if (files.has(path)) return fail("File exists (os error 17)");
      const id = ++counter;
      files.set(path, Uint8Array.from(bytes));
      uploads.set(id, {
        byExtensionId: "quorlenix-native-social",
        danger: "safe",
        exists: true,
        fileSize: bytes.length,
        filename: path,
        id,
        state: "complete",
      });
      return id;
    },
    download_search: (data) => {
      const id = wholeNumber(member(data, "id"));
      if (id === null) return fail("Invalid upload id.");
      const record = uploads.get(id);
      return record ? [clone(record)] : [];
    },
    download_remove: (data) => {
      const id = wholeNumber(member(data, "id"));
      if (id === null) return fail("Invalid upload id.");
      const record = uploads.get(id);
      if (!record) return fail("Unknown temporary upload.");
      if (record.exists === true) files.delete(String(record.filename));
      record.exists = false;
      return null;
    },
    http: async (data) => {
      const url = member(data, "url");
      if (typeof url !== "string") return fail("Missing Helmsman request.");
      if (!url.startsWith(DEVICE_API)) return fail("Only the paired Helmsman device API is allowed.");
      if (!isDevicePath(url.slice(DEVICE_API.length))) return fail("Invalid device request path.");
      const given = member(data, "method");
      const method = typeof given === "string" ? given : "GET";
      if (method !== "GET" && method !== "POST") return fail("Unsupported device method.");
      stored();
      if (token === null) return fail("Pair this application with Helmsman first.");
      const claim = member(data, "claim");
      if (typeof claim === "string" && (claim.length > 256 || /[\r\n\0]/.test(claim))) return fail("Invalid job claim.");
      const body = member(data, "body");
      const request: DeviceRequest = {
        url,
        method,
        body: method === "POST" ? (typeof body === "string" ? body : "{}") : undefined,
        claim: typeof claim === "string" ? claim : null,
      };
      let answer: DeviceAnswer | undefined;
      try {
        answer = await options.device?.(request);
      } catch {
        answer = undefined;
      }
      if (!answer) return fail("Helmsman could not be reached. Check the connection and retry.");
      const bytes = Buffer.from(answer.body ?? "");
      if (bytes.length > MAX_MEDIA_BYTES) return fail("Helmsman response exceeded the allowed media size.");
      return {
        // As the bridge hands the backend's bytes to the page.
        body: new Uint8Array(bytes),
        contentType: answer.contentType ?? "application/octet-stream",
        status: answer.status,
      };
    },
  };

  async function host(action: string, data: Json = {}): Promise<Json> {
    calls.push({ action, data: clone(data) });
    const fault = options.failing?.[action];
    if (fault !== undefined) throw fault;
    const run = Object.prototype.hasOwnProperty.call(actions, action) ? actions[action] : undefined;
    if (!run) throw "Unsupported local publisher operation.";
    return answered(await run(clone(data)));
  }

  return {
    host,
    calls,
    // The actions called, in order.
    actions: () => calls.map((c) => c.action),
    // The device state file (its live value) and the vault's pairing token.
    get device() {
      return device;
    },
    set device(value: Json) {
      device = clone(value);
    },
    get token() {
      return token;
    },
    set token(value: string | null) {
      token = value;
    },
    tabs,
    uploads,
    files,
    set newTabPage(page: PageScript | undefined) {
      newTabPage = page;
    },
    // A window the console opened earlier, showing `url` now (wherever the
    // user went), without a call of this run.
    openTab(url: string, page?: PageScript): FakeTab {
      return newTab(url, false, page);
    },
    // The page opens a file chooser: an event only for a window subscribed
    // by debugger_attach whose page intercepts its chooser.
    raise(tabId: number, params: Record_) {
      const tab = tabs.get(tabId);
      if (!tab?.subscribed || !tab.pageEvents || !tab.intercepting) return;
      if (events.length < 100) events.push({ tabId, method: "Page.fileChooserOpened", params: clone(params) });
    },
    // What the user does in a publication window.
    close(tabId: number) {
      const tab = tabs.get(tabId);
      if (tab) tab.open = false;
    },
    minimize(tabId: number) {
      const tab = tabs.get(tabId);
      if (tab) tab.minimized = true;
    },
    navigate(tabId: number, url: string) {
      const tab = tabs.get(tabId);
      if (tab) {
        tab.url = url;
        tab.loaderId = newLoader();
      }
    },
  };
}

export type FakeHost = ReturnType<typeof createFakeHost>;

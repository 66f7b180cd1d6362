// social_host cases that answer the same from the in-memory fake and from the
// real backend of a fresh, unpaired user with Chromium installed and no
// publication window open. Run by tests/social/fakeHost.test.ts and by
// tests/e2e/social_console.test.mjs.
const API = "https://helmsman.quorlenix.io/api/vantorell/device/";
const FOLDER = "Quorlenix Social/Temporary Uploads/";
const UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const NO_WINDOW = "The owned publication window is no longer available.";

/** @type {Array<[name: string, action: string, data: unknown, outcome: { resolved?: unknown; rejected?: string }]>} */
export const HOST_CASES = [
  ["an unknown action", "Info", {}, { rejected: "Unsupported local publisher operation." }],
  ["the build's facts", "info", { ignored: true }, { resolved: { adapterVersion: "0.2.25", platform: "linux", product: "Quorlenix Buildloft", supported: true, version: "2.2.2" } }],
  ["an empty device state", "storage_get", {}, { resolved: {} }],
  ["a key outside the state", "storage_set", { scheduleEnabled: false, tabId: 5 }, { rejected: "Unsupported state key." }],
  ["an update that is no object", "storage_set", [], { rejected: "Invalid state update." }],
  ["a selection that is no list", "storage_remove", "pairing", { rejected: "Invalid state selection." }],
  ["a key that is no text", "storage_remove", ["pairing", 3], { rejected: "Invalid state key." }],
  ["removing an unknown key", "storage_remove", ["pairing", "nope"], { rejected: "Unsupported state key." }],
  ["removing keys not stored", "storage_remove", ["pairing", "inbox"], { resolved: null }],
  ["a window without an address", "tabs_create", { active: true }, { rejected: "Missing destination." }],
  ["a plain http address", "tabs_create", { url: "http://x.com/home" }, { rejected: "This is not an approved social or Helmsman destination." }],
  ["an unlisted host form", "tabs_create", { url: "https://www.x.com/home" }, { rejected: "This is not an approved social or Helmsman destination." }],
  ["another port", "tabs_create", { url: "https://x.com:8443/home" }, { rejected: "This is not an approved social or Helmsman destination." }],
  ["an unknown tab", "tabs_get", { tabId: 7 }, { rejected: NO_WINDOW }],
  ["a negative tab id", "tabs_get", { tabId: -1 }, { rejected: NO_WINDOW }],
  ["a tab id as text", "tabs_update", { tabId: "7", active: true }, { rejected: NO_WINDOW }],
  ["no windows", "tabs_list", {}, { resolved: [] }],
  ["closing no tab", "tabs_remove", { tabId: 7 }, { rejected: NO_WINDOW }],
  ["the window of no tab", "window_get", {}, { rejected: NO_WINDOW }],
  ["resizing no tab", "window_update", { tabId: 7, state: "normal" }, { rejected: NO_WINDOW }],
  ["attaching to no tab", "debugger_attach", { tabId: 7 }, { rejected: NO_WINDOW }],
  ["a DevTools call without a method", "cdp", { tabId: 7 }, { rejected: "Missing native method." }],
  ["a method outside the list", "cdp", { tabId: 7, method: "dom.focus" }, { rejected: "Unsupported native action." }],
  ["a file field without files", "cdp", { tabId: 7, method: "DOM.setFileInputFiles", params: {} }, { rejected: "Missing owned upload." }],
  ["two files", "cdp", { tabId: 7, method: "DOM.setFileInputFiles", params: { files: ["/a", "/b"] } }, { rejected: "Only this executor's verified temporary upload may be selected." }],
  ["a file of no upload", "cdp", { tabId: 7, method: "DOM.setFileInputFiles", params: { files: ["/etc/passwd"] } }, { rejected: "Only this executor's verified temporary upload may be selected." }],
  ["a listed method on no tab", "cdp", { tabId: 7, method: "Page.getFrameTree" }, { rejected: NO_WINDOW }],
  ["no events", "events", {}, { resolved: [] }],
  ["an upload without a name", "download", {}, { rejected: "Missing upload name." }],
  ["an upload in another folder", "download", { filename: `Downloads/${UUID}.png` }, { rejected: "Invalid upload directory." }],
  ["a five-letter extension", "download", { filename: `${FOLDER}${UUID}.jpeg` }, { rejected: "Invalid temporary upload name." }],
  ["an extension in capitals", "download", { filename: `${FOLDER}${UUID}.PNG` }, { rejected: "Invalid temporary upload name." }],
  ["an upload without bytes", "download", { filename: `${FOLDER}${UUID}.png` }, { rejected: "Missing approved bytes." }],
  ["bytes without a comma", "download", { filename: `${FOLDER}${UUID}.png`, url: "data:image/png;base64" }, { rejected: "Invalid media bytes." }],
  ["a gif", "download", { filename: `${FOLDER}${UUID}.png`, url: "data:image/gif;base64,AAAA" }, { rejected: "Unsupported upload size or type." }],
  ["no bytes", "download", { filename: `${FOLDER}${UUID}.png`, url: "data:image/png;base64," }, { rejected: "Invalid media size." }],
  ["a symbol outside Base64", "download", { filename: `${FOLDER}${UUID}.png`, url: "data:image/png;base64,AB*D" }, { rejected: "Invalid symbol 42, offset 2." }],
  ["an upload id as text", "download_search", { id: "1" }, { rejected: "Invalid upload id." }],
  ["an unknown upload", "download_search", { id: 4242 }, { resolved: [] }],
  ["removing an unknown upload", "download_remove", { id: 4242 }, { rejected: "Unknown temporary upload." }],
  ["a request without an address", "http", {}, { rejected: "Missing Helmsman request." }],
  ["another Helmsman path", "http", { url: "https://helmsman.quorlenix.io/api/other" }, { rejected: "Only the paired Helmsman device API is allowed." }],
  ["a query", "http", { url: `${API}jobs?all=1` }, { rejected: "Invalid device request path." }],
  ["a parent segment", "http", { url: `${API}jobs/../pair` }, { rejected: "Invalid device request path." }],
  ["an escaped id in the path", "http", { url: `${API}jobs/d%2F1/result`, method: "POST" }, { rejected: "Invalid device request path." }],
  ["the bare prefix", "http", { url: API }, { rejected: "Invalid device request path." }],
  ["a lower-case method", "http", { url: `${API}jobs`, method: "post" }, { rejected: "Unsupported device method." }],
  ["another method", "http", { url: `${API}jobs`, method: "PUT" }, { rejected: "Unsupported device method." }],
  ["a request before pairing", "http", { url: `${API}jobs`, claim: "abc" }, { rejected: "Pair this application with Helmsman first." }],
];

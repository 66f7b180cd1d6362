// Native input in a publication window: the approved media saved as a
// temporary upload and selected in the site's file field (Instagram through
// its intercepted file chooser), the caption typed as trusted keys, and
// Facebook's Next pressed with a trusted Enter.
import { now, setTimer, clearTimer, sleep } from "./clock.js";
import { accountMenu } from "./identify.js";
import { controlPoint, nextFocus, settle } from "./pageSteps.js";
import {
  MAX_MEDIA_BYTES,
  checked,
  fail,
  isMarker,
  platformOf,
  publishOrigin,
  sha256Hex,
  storeRecord,
  tabOrigin,
  toBase64,
  visibleIdentity,
} from "./publisher/common.js";
import {
  CAPTION_DESTINATION_CHANGED,
  CAPTION_EDITOR_CHANGED,
  DOWNLOAD_INTERRUPTED,
  DOWNLOAD_NOT_CLEARED,
  DOWNLOAD_UNAVAILABLE,
  DOWNLOAD_UNFINISHED,
  INTEGRITY_FAILED,
  INVALID_CAPTION,
  INVALID_NATIVE_UPLOAD,
  NEXT_DESTINATION_CHANGED,
  NEXT_NO_ENTER,
  NEXT_TARGET_CHANGED,
  NO_CHOOSER,
  OTHER_CHOOSER,
  UNSUPPORTED_TYPE,
  UPLOAD_ACCOUNT_CHANGED,
  UPLOAD_FIELD_CHANGED,
  UPLOAD_TAB_CHANGED,
} from "./publisher/texts.js";
import { isRecord } from "./worker/api.js";

export const UPLOAD_FOLDER = "Quorlenix Social/Temporary Uploads/";
const UPLOAD_NAME = /^Quorlenix Social\/Temporary Uploads\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.(mp4|png|jpg)$/;
const EXTENSIONS = Object.freeze({ "video/mp4": "mp4", "image/png": "png", "image/jpeg": "jpg" });
const BASE64_BLOCK = 24_576;
export const DOWNLOAD_WAIT_MS = 90_000;
const DOWNLOAD_STEP_MS = 500;
export const CHOOSER_WAIT_MS = 10_000;
const CLEARED = new Set(["safe", "accepted", "deepScannedSafe"]);
const MAX_CAPTION = 5000;
const CHOOSER_EVENT = "Page.fileChooserOpened";
const MENU_PAUSE_MS = 500;

function send(tabId, method, params) {
  return chrome.debugger.sendCommand({ tabId }, method, params);
}

async function attach(tabId) {
  await chrome.debugger.attach({ tabId }, "1.3");
}

// The node ids matching `selector` in the tab's document.
async function query(tabId, selector) {
  const documentNode = await send(tabId, "DOM.getDocument", { depth: 0 });
  const found = await send(tabId, "DOM.querySelectorAll", { nodeId: documentNode.root.nodeId, selector });
  return Array.isArray(found?.nodeIds) ? found.nodeIds : [];
}

async function key(tabId, event) {
  await send(tabId, "Input.dispatchKeyEvent", { type: "keyDown", ...event });
  await send(tabId, "Input.dispatchKeyEvent", { type: "keyUp", ...event, text: undefined });
}

async function keyAndSettle(tabId, event) {
  await key(tabId, event);
  await settle(tabId);
}

function uploadBase64(bytes) {
  const blocks = [];
  for (let at = 0; at < bytes.length; at += BASE64_BLOCK) blocks.push(toBase64(bytes.subarray(at, at + BASE64_BLOCK)));
  return blocks.join("");
}

// The local file of a finished temporary upload.
async function awaitDownload(id, size) {
  const deadline = now() + DOWNLOAD_WAIT_MS;
  for (;;) {
    const found = await chrome.downloads.search({ id });
    const item = Array.isArray(found) ? found[0] : undefined;
    if (!isRecord(item) || item.byExtensionId !== chrome.runtime.id) fail(DOWNLOAD_UNAVAILABLE);
    if (item.state === "interrupted") fail(DOWNLOAD_INTERRUPTED);
    if (item.state === "complete") {
      if (item.fileSize !== size || item.exists !== true || !CLEARED.has(item.danger)) fail(DOWNLOAD_NOT_CLEARED);
      return item.filename;
    }
    if (now() >= deadline) fail(DOWNLOAD_UNFINISHED);
    await sleep(DOWNLOAD_STEP_MS);
  }
}

async function onPublishOrigin(active, text) {
  if ((await tabOrigin(active)) !== publishOrigin(platformOf(active))) fail(text);
}

async function showsIdentity(active, text) {
  if ((await visibleIdentity(active)) !== active.job.payload.identity) fail(text);
}

// Saves the approved bytes as a temporary upload and selects it in the
// marked file field of the composer.
export async function nativeMediaUpload(active, bytes, marker) {
  const platform = platformOf(active);
  const media = active.job.payload.media[0];
  if (
    (platform !== "instagram" && platform !== "facebook") ||
    !isMarker(marker) ||
    bytes.length !== media.size ||
    bytes.length > MAX_MEDIA_BYTES
  ) {
    fail(INVALID_NATIVE_UPLOAD);
  }
  if ((await sha256Hex(bytes)) !== media.sha256) fail(INTEGRITY_FAILED);
  const extension = Object.hasOwn(EXTENSIONS, media.mime) ? EXTENSIONS[media.mime] : null;
  if (extension === null) fail(UNSUPPORTED_TYPE);

  const filename = `${UPLOAD_FOLDER}${crypto.randomUUID()}.${extension}`;
  const url = `data:${media.mime};base64,${uploadBase64(bytes)}`;
  const id = await chrome.downloads.download({ url, filename, saveAs: false, conflictAction: "uniquify" });
  active.nativeDownloadName = filename;
  active.nativeDownloadId = id;
  await storeRecord(active);
  const localFile = await awaitDownload(id, media.size);

  await onPublishOrigin(active, UPLOAD_TAB_CHANGED);
  await showsIdentity(active, UPLOAD_ACCOUNT_CHANGED);
  await attach(active.tabId);
  await onPublishOrigin(active, UPLOAD_TAB_CHANGED);
  const nodes = await query(
    active.tabId,
    `[role="dialog"] input[type="file"][data-quorlenix-native-upload="${marker}"]`,
  );
  if (nodes.length !== 1) fail(UPLOAD_FIELD_CHANGED);
  if (platform === "instagram") {
    await instagramChooserUpload(active, nodes[0], localFile, marker);
  } else {
    await send(active.tabId, "DOM.setFileInputFiles", { files: [localFile], nodeId: nodes[0] });
  }
}

// The next file chooser the tab opens, or null after the wait.
function chooserWatch(tabId) {
  let listener = null;
  let timer = null;
  let settleWith = null;
  const opened = new Promise((resolve) => (settleWith = resolve));
  listener = (source, method, params) => {
    if (source && source.tabId === tabId && method === CHOOSER_EVENT) settleWith(params ?? {});
  };
  chrome.debugger.onEvent.addListener(listener);
  return {
    wait() {
      timer = setTimer(() => settleWith(null), CHOOSER_WAIT_MS);
      return opened;
    },
    stop() {
      if (timer !== null) clearTimer(timer);
      chrome.debugger.onEvent.removeListener(listener);
    },
  };
}

async function trustedClick(tabId, point) {
  const at = { x: point.x, y: point.y };
  await send(tabId, "Input.dispatchMouseEvent", { type: "mouseMoved", ...at });
  await send(tabId, "Input.dispatchMouseEvent", { type: "mousePressed", ...at, button: "left", clickCount: 1 });
  await send(tabId, "Input.dispatchMouseEvent", { type: "mouseReleased", ...at, button: "left", clickCount: 1 });
}

export async function instagramChooserUpload(active, nodeId, localFile, marker) {
  const tabId = active.tabId;
  const described = await send(tabId, "DOM.describeNode", { nodeId });
  const backendNodeId = described?.node?.backendNodeId;
  const watch = chooserWatch(tabId);
  try {
    await send(tabId, "Page.enable", {});
    await send(tabId, "Page.setInterceptFileChooserDialog", { enabled: true });
    const point = checked(await controlPoint(tabId, publishOrigin("instagram"), marker, "chooser"));
    if (!isRecord(point) || typeof point.x !== "number" || typeof point.y !== "number") fail(NO_CHOOSER);
    await trustedClick(tabId, point);
    const chooser = await watch.wait();
    if (chooser === null) fail(NO_CHOOSER);
    if (chooser.backendNodeId !== backendNodeId) fail(OTHER_CHOOSER);
    await send(tabId, "DOM.setFileInputFiles", { files: [localFile], backendNodeId });
  } finally {
    watch.stop();
    try {
      await send(tabId, "Page.setInterceptFileChooserDialog", { enabled: false });
    } catch {
      // The chooser stays intercepted only until the window closes.
    }
  }
}

async function captionDestination(active) {
  const platform = platformOf(active);
  await onPublishOrigin(active, CAPTION_DESTINATION_CHANGED);
  let identity = await visibleIdentity(active);
  if (identity === null && platform === "tiktok") {
    await accountMenu(active.tabId, platform, "open");
    await sleep(MENU_PAUSE_MS);
    identity = await visibleIdentity(active);
    await accountMenu(active.tabId, platform, "close");
  }
  if (identity !== active.job.payload.identity) fail(CAPTION_DESTINATION_CHANGED);
}

// Types the approved caption into the marked editor as trusted input.
export async function nativeCaptionInsert(active, marker) {
  const platform = platformOf(active);
  const caption = active.job.payload.caption;
  if (
    !["facebook", "instagram", "tiktok"].includes(platform) ||
    !isMarker(marker) ||
    typeof caption !== "string" ||
    caption.length > MAX_CAPTION
  ) {
    fail(INVALID_CAPTION);
  }
  await captionDestination(active);
  const tabId = active.tabId;
  await attach(tabId);
  const marked = `[data-quorlenix-native-caption="${marker}"]`;
  const nodes = await query(tabId, platform === "tiktok" ? marked : `[role="dialog"] ${marked}`);
  if (nodes.length !== 1) fail(CAPTION_EDITOR_CHANGED);
  await send(tabId, "DOM.focus", { nodeId: nodes[0] });
  await settle(tabId);
  await keyAndSettle(tabId, { key: "a", code: "KeyA", windowsVirtualKeyCode: 65, modifiers: 2 });
  if (platform === "tiktok") {
    await keyAndSettle(tabId, { key: "Backspace", code: "Backspace", windowsVirtualKeyCode: 8 });
  }
  const lines = caption.replace(/\r\n?/g, "\n").split("\n");
  for (const [index, line] of lines.entries()) {
    if (index > 0) {
      await keyAndSettle(tabId, { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, modifiers: 8, text: "\r" });
    }
    if (line !== "") {
      await send(tabId, "Input.insertText", { text: line });
      await settle(tabId);
    }
  }
}

// Presses Facebook's marked Next control with a trusted Enter.
export async function nativeNextClick(active, marker) {
  const tabId = active.tabId;
  const origin = publishOrigin("facebook");
  await showsIdentity(active, NEXT_DESTINATION_CHANGED);
  await attach(tabId);
  checked(await controlPoint(tabId, origin, marker, "next"));
  checked(await nextFocus(tabId, origin, marker, false));
  const nodes = await query(tabId, "[data-quorlenix-native-keynext]");
  if (nodes.length !== 1) fail(NEXT_TARGET_CHANGED);
  await send(tabId, "DOM.focus", { nodeId: nodes[0] });
  checked(await nextFocus(tabId, origin, marker, true));
  await key(tabId, { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: "\r" });
  const evidence = checked(await nextFocus(tabId, origin, marker, "evidence"));
  if (!isRecord(evidence) || evidence.enter !== true) fail(NEXT_NO_ENTER);
}

// Removes the publication's temporary upload; failures are ignored.
export async function cleanupNativeUpload(active) {
  const id = active.nativeDownloadId;
  const name = active.nativeDownloadName;
  if (!Number.isInteger(id) || typeof name !== "string" || !UPLOAD_NAME.test(name)) return;
  try {
    const found = await chrome.downloads.search({ id });
    const item = Array.isArray(found) ? found[0] : undefined;
    if (
      isRecord(item) &&
      item.byExtensionId === chrome.runtime.id &&
      item.state === "complete" &&
      typeof item.filename === "string" &&
      item.filename.replaceAll("\\", "/").endsWith(`/${name}`)
    ) {
      await chrome.downloads.removeFile(id);
    }
  } catch {
    // The file stays in the upload folder.
  }
}

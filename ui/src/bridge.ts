// The page's side of the shell bridge. The backend injects `window.__BUILDLOFT__`
// into program pages; every call of the page goes through this module.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

export interface BuildloftBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<UnlistenFn>;
  // Without a protocol: the asset:// address. With "media": the address of
  // the loopback media origin, which the web view's players can stream from.
  convertFileSrc(path: string, protocol?: "media"): string;
}

declare global {
  interface Window {
    __BUILDLOFT__?: BuildloftBridge;
  }
}

export const BRIDGE_MISSING = "Buildloft bridge is not available";

function bridge(): BuildloftBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__BUILDLOFT__;
}

// Calls a backend command. Rejects with the backend's error text.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    return b.invoke(command, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

// Registers a handler for a backend event; resolves with the function that removes it.
export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    return b.listen(event, handler as (event: BridgeEvent) => void);
  } catch (err) {
    return Promise.reject(err);
  }
}

// Address under which the page may load a local file the backend allows:
// images from asset://, video and audio (protocol "media") from the media origin.
export function convertFileSrc(path: string, protocol?: "media"): string {
  const b = bridge();
  if (!b) return "asset://localhost/" + encodeURIComponent(path);
  return protocol === undefined ? b.convertFileSrc(path) : b.convertFileSrc(path, protocol);
}

// Opens the folder chooser; resolves with the chosen folder, or null when cancelled.
export async function openFolderDialog(title?: string, defaultPath?: string): Promise<string | null> {
  const options: Record<string, unknown> = { directory: true, multiple: false };
  if (title !== undefined) options.title = title;
  if (defaultPath !== undefined) options.defaultPath = defaultPath;
  const chosen = await invoke<unknown>("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
}

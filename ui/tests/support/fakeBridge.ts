import type { BridgeEvent, BuildloftBridge } from "../../src/bridge";

// Where the fake bridge says the media origin serves files.
export const MEDIA_ORIGIN = "http://127.0.0.1:45111/0123456789abcdef0123456789abcdef";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  listeners: Map<string, ((event: BridgeEvent) => void)[]>;
  emit(event: string, payload: unknown): void;
}

// Installs a stand-in for the shell bridge. A handler's return value becomes
// the answer; a thrown string becomes the rejection text, as with the backend.
export function installFakeBridge(handlers: Record<string, Handler>): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    listeners: new Map(),
    emit(event, payload) {
      for (const handler of fake.listeners.get(event) ?? []) handler({ event, payload });
    },
  };
  const bridge: BuildloftBridge = {
    invoke(command, args = {}) {
      fake.calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      const list = fake.listeners.get(event) ?? [];
      list.push(handler);
      fake.listeners.set(event, list);
      return Promise.resolve(() => {
        fake.listeners.set(
          event,
          (fake.listeners.get(event) ?? []).filter((h) => h !== handler),
        );
      });
    },
    convertFileSrc(path, protocol) {
      const base = protocol === "media" ? MEDIA_ORIGIN + "/" : "asset://localhost/";
      return base + encodeURIComponent(path);
    },
  };
  window.__BUILDLOFT__ = bridge;
  return fake;
}

export function removeBridge(): void {
  delete window.__BUILDLOFT__;
}

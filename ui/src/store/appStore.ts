// The main page's single shared store.
import { createStore, useStore } from "zustand";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";

export interface AppState {
  platform: string | null;
  appVersion: string | null;
  loading: boolean;
  bootstrapped: boolean;
  // Loads what the page needs at start. Runs once per page; resolves with the
  // text of the last failed call, or null when every call succeeded.
  bootstrap(): Promise<string | null>;
}

type Data = Omit<AppState, "bootstrap">;

const initialData: Data = {
  platform: null,
  appVersion: null,
  loading: true,
  bootstrapped: false,
};

let bootstrapRun: Promise<string | null> | null = null;

export const appStore = createStore<AppState>()((set, get) => ({
  ...initialData,

  bootstrap() {
    if (bootstrapRun) return bootstrapRun;
    if (get().bootstrapped) return Promise.resolve(null);
    set({ loading: true });
    bootstrapRun = (async () => {
      const [platform, version] = await Promise.allSettled([commands.platform(), commands.appVersion()]);
      let failure: string | null = null;
      for (const result of [platform, version]) {
        if (result.status === "rejected") failure = errorText(result.reason);
      }
      set({
        platform: platform.status === "fulfilled" ? platform.value : null,
        appVersion: version.status === "fulfilled" ? version.value : null,
        loading: false,
        bootstrapped: true,
      });
      return failure;
    })();
    return bootstrapRun;
  },
}));

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

// Back to the state of a freshly loaded page.
export function resetAppStore(): void {
  bootstrapRun = null;
  appStore.setState(initialData);
}

// Updates slice: the application's version, the update check and the
// download and start of its installer.
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { samePage, takeTicket } from "./page";
import type { SliceCreator, UpdatesActions, UpdatesData } from "./state";

export function initialUpdatesData(): UpdatesData {
  return {
    appVersion: null,
    updateInfo: null,
    updateChecking: false,
    updateCheckFailed: false,
    updateBusy: false,
    updateMessage: null,
    updateFailure: null,
    updateRoute: null,
  };
}

export const createUpdatesSlice: SliceCreator<UpdatesData & UpdatesActions> = (set, get) => ({
  ...initialUpdatesData(),

  async startUpdates() {
    const current = samePage();
    try {
      const route = await commands.buildloftUpdateRoute();
      if (!current()) return;
      set({ updateRoute: route });
    } catch {
      // the check says what fails
    }
    if (current()) await get().checkAppUpdate();
  },

  async checkAppUpdate() {
    // A build without the release key asks no manifest.
    if (get().updateRoute?.releaseKey === false) return;
    const mine = takeTicket("update-check");
    set({ updateChecking: true, updateCheckFailed: false, updateMessage: null });
    try {
      const info = await commands.checkBuildloftUpdate();
      if (mine()) set({ updateInfo: info, updateChecking: false });
    } catch (err) {
      // Only the latest successful check may be installed.
      if (mine()) set({ updateInfo: null, updateChecking: false, updateCheckFailed: true, updateMessage: errorText(err) });
    }
  },

  async installAppUpdate() {
    const { updateInfo: info, updateBusy } = get();
    if (!info || info.updateAvailable !== true || info.selfUpdate === false) return;
    if (!info.downloadUrl || !info.sha256 || !info.signatureUrl) return;
    if (updateBusy) return;
    const current = samePage();
    set({ updateBusy: true, updateMessage: "Downloading update…" });
    try {
      const path = await commands.downloadBuildloftUpdate(info.downloadUrl, info.sha256, info.signatureUrl);
      if (!current()) return;
      set({ updateMessage: "Launching installer…" });
      await commands.installBuildloftUpdate(path);
    } catch (err) {
      if (current()) set({ updateBusy: false, updateMessage: errorText(err) });
    }
  },

  // The backend keeps the failure until it is dismissed.
  async loadUpdateFailure() {
    const current = samePage();
    try {
      const failure = await commands.updateFailure();
      if (failure && current()) set({ updateFailure: failure });
    } catch {
      // nothing to show
    }
  },

  async dismissUpdateFailure() {
    set({ updateFailure: null });
    try {
      await commands.dismissUpdateFailure();
    } catch {
      // shown again at the next start
    }
  },
});

// Dashboard slice: the tools panel's tab and the last service answer it shows.
import type { DashboardActions, DashboardData, SliceCreator } from "./state";

export function initialDashboardData(): DashboardData {
  return {
    toolsTab: "report",
    serviceResult: null,
  };
}

export const createDashboardSlice: SliceCreator<DashboardData & DashboardActions> = (set, get) => ({
  ...initialDashboardData(),

  async setToolsTab(tab) {
    set({ toolsTab: tab, serviceResult: null });
    await get().updateSettings({ toolsTab: tab });
  },

  setServiceResult(result) {
    set({ serviceResult: result });
  },
});

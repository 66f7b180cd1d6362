// Backend records as a signed-out, idle machine answers them.
import type { ActivityReport, SocialWorkerSummary, WorkspaceDefinition } from "../../src/api/types";

export const socialSummary = (fields: Partial<SocialWorkerSummary> = {}): SocialWorkerSummary => ({
  supported: true,
  paired: false,
  enabled: false,
  running: false,
  accounts: [],
  history: [],
  active: null,
  worker: null,
  ...fields,
});

export const activityReport = (fields: Partial<ActivityReport> = {}): ActivityReport => ({
  runs: [],
  media: [],
  social: socialSummary(),
  assistant: { conversations: [] },
  ...fields,
});

// A project workspace with no panes.
export const shopWorkspace: WorkspaceDefinition = {
  id: "ws-1",
  name: "Shop",
  rootPath: "/home/me/shop",
  preset: "agentDev",
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
};

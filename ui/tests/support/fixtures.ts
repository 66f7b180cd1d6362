// Backend records as a signed-out, idle machine answers them.
import type { ActivityReport, SocialWorkerSummary } from "../../src/api/types";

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

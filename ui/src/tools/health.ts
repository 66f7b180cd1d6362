// Reachability checks of the maker's services: one GET each through the
// backend's proxy, without a token, and the results of the page's last run.
import { createStore } from "zustand";
import * as commands from "../api/commands";
import {
  CODING_SERVICE_URL,
  COMMUNITY_SERVICE_URL,
  HELMSMAN_SERVICE_URL,
  LUMENRAIL_SERVICE_URL,
  RELEASE_SERVICE_URL,
} from "../services/hosts";

export interface HealthService {
  id: string;
  name: string;
  url: string;
  authScope: string;
  apiVersion: string;
}

export type HealthState = "healthy" | "protected" | "unhealthy";

export interface HealthResult extends HealthService {
  state: HealthState;
  // Absent when no answer came.
  status?: number;
  latencyMs: number;
}

export interface HealthRun {
  results: HealthResult[];
  // ISO 8601.
  checkedAt: string;
}

export const HEALTH_SERVICES: readonly HealthService[] = Object.freeze([
  {
    id: "devstudio",
    name: "Devstudio account",
    url: CODING_SERVICE_URL + "/api/user/subscription",
    authScope: "devstudio:account",
    apiVersion: "v1",
  },
  {
    id: "helmsman",
    name: "Helmsman Assistant",
    url: HELMSMAN_SERVICE_URL + "/health",
    authScope: "public health",
    apiVersion: "v1",
  },
  { id: "lumenrail", name: "Lumenrail", url: LUMENRAIL_SERVICE_URL + "/health", authScope: "public health", apiVersion: "0.4" },
  {
    id: "templates",
    name: "Template Service",
    url: CODING_SERVICE_URL + "/api/template-service/stats",
    authScope: "devstudio:templates",
    apiVersion: "v1",
  },
  {
    id: "community",
    name: "Community repositories",
    url: COMMUNITY_SERVICE_URL + "/api/repo/my-repos",
    authScope: "community:repo",
    apiVersion: "v1",
  },
  {
    id: "updates",
    name: "Buildloft updates",
    url: RELEASE_SERVICE_URL + "/downloads/buildloft-manifest.json",
    authScope: "public release",
    apiVersion: "manifest-v1",
  },
]);

export const HEALTH_STATE_LABELS: Readonly<Record<HealthState, string>> = Object.freeze({
  healthy: "Server reachable",
  protected: "Access not verified",
  unhealthy: "Connection issue",
});

// One check; never fails.
export async function checkService(service: HealthService): Promise<HealthResult> {
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  try {
    const answer = await commands.quorlenixHttpProxy("GET", service.url, null, null);
    const latencyMs = elapsed();
    const state: HealthState = answer.ok
      ? "healthy"
      : answer.status === 401 || answer.status === 403
        ? "protected"
        : "unhealthy";
    return { ...service, state, status: answer.status, latencyMs };
  } catch {
    return { ...service, state: "unhealthy", latencyMs: elapsed() };
  }
}

// Every service at once.
export function checkAllServices(services: readonly HealthService[] = HEALTH_SERVICES): Promise<HealthResult[]> {
  return Promise.all(services.map(checkService));
}

// The last completed run, for every health panel of the page.
// The page's last run, and whether one runs now.
export const healthStore = createStore<{ lastHealthCheck: HealthRun | null; checking: boolean }>()(() => ({
  lastHealthCheck: null,
  checking: false,
}));

export function setLastHealthCheck(run: HealthRun | null): void {
  healthStore.setState({ lastHealthCheck: run, checking: false });
}

// Checks every service once; a run already going is not started twice.
// Rejects when the checks could not finish.
export async function runHealthCheck(): Promise<void> {
  if (healthStore.getState().checking) return;
  healthStore.setState({ checking: true });
  try {
    const results = await checkAllServices();
    healthStore.setState({ lastHealthCheck: { results, checkedAt: new Date().toISOString() } });
  } finally {
    healthStore.setState({ checking: false });
  }
}

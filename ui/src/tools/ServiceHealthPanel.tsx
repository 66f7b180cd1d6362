// The service reachability checks: one row per service of HEALTH_SERVICES,
// filled by the page's last run.
import "./tools.css";
import { useState } from "react";
import { useStore } from "zustand";
import {
  checkAllServices,
  HEALTH_SERVICES,
  HEALTH_STATE_LABELS,
  healthStore,
  setLastHealthCheck,
  type HealthResult,
  type HealthService,
} from "./health";

export const HEALTH_INTRO =
  "These checks test server reachability. They do not verify your sign-in, subscription, provider keys or a completed task.";
export const HEALTH_RUN_FAILED = "Checks could not finish. Check your connection and try again.";
export const PROTECTED_HINT =
  "This server requires access. Verify the relevant account connection; this check cannot confirm your permissions.";
export const UNHEALTHY_HINT = "Check your network and retry. If it continues, export a support file below.";

// "HTTP 403 · 12 ms", or "Network error · 12 ms" when no answer came.
export function checkDetail(result: HealthResult): string {
  const status = result.status === undefined ? "Network error" : `HTTP ${result.status}`;
  return `${status} · ${result.latencyMs} ms`;
}

function ServiceRow({ service, result }: { service: HealthService; result: HealthResult | undefined }) {
  const state = result?.state;
  return (
    <li className={`health-row health-${state ?? "unchecked"}`} data-testid={`health-${service.id}`}>
      <div className="health-row-head">
        <strong>{service.name}</strong>
        <span className="health-state">{state ? HEALTH_STATE_LABELS[state] : "Not checked yet"}</span>
      </div>
      {state === "protected" && <p className="health-hint">{PROTECTED_HINT}</p>}
      {state === "unhealthy" && <p className="health-hint">{UNHEALTHY_HINT}</p>}
      <details className="health-details">
        <summary>Technical details for {service.name}</summary>
        <code className="health-url">{service.url}</code>
        <div>
          {service.apiVersion} · {service.authScope}
        </div>
        {result && <div className="health-result">{checkDetail(result)}</div>}
      </details>
    </li>
  );
}

export function ServiceHealthPanel() {
  const last = useStore(healthStore, (s) => s.lastHealthCheck);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");

  const run = async () => {
    setRunning(true);
    setError("");
    try {
      const results = await checkAllServices();
      setLastHealthCheck({ results, checkedAt: new Date().toISOString() });
    } catch {
      setError(HEALTH_RUN_FAILED);
    } finally {
      setRunning(false);
    }
  };

  const status = running
    ? "Checking services…"
    : error !== ""
      ? error
      : last
        ? "Last checked: " + new Date(last.checkedAt).toLocaleString()
        : "No checks run in this session.";
  const resultOf = (id: string) => last?.results.find((r) => r.id === id);

  return (
    <section className="service-health" aria-label="Service connections">
      <p className="muted">{HEALTH_INTRO}</p>
      <button type="button" className="button primary" disabled={running} onClick={() => void run()}>
        {running ? "Checking connections…" : "Check service connections"}
      </button>
      <p className="health-status" role="status" aria-atomic="true">
        {status}
      </p>
      <ul className="health-list">
        {HEALTH_SERVICES.map((service) => (
          <ServiceRow key={service.id} service={service} result={resultOf(service.id)} />
        ))}
      </ul>
    </section>
  );
}

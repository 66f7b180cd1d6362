// The service reachability checks: one row per service of HEALTH_SERVICES,
// filled by the page's last run.
import "./tools.css";
import { useState } from "react";
import { useStore } from "zustand";
import {
  HEALTH_SERVICES,
  HEALTH_STATE_LABELS,
  healthStore,
  runHealthCheck,
  type HealthResult,
  type HealthService,
} from "./health";

export const HEALTH_INTRO =
  "These checks test server reachability. They do not verify your sign-in, subscription, provider keys or a completed task.";
export const HEALTH_RUN_FAILED = "Checks could not finish. Check your connection and try again.";
export const PROTECTED_HINT =
  "This server requires access. Verify the relevant account connection; this check cannot confirm your permissions.";
export const NOT_CHECKED = "Not checked yet";
export const ROW_CHECKING = "Checking…";
export const UNHEALTHY_HINT = "Check your network and retry. If it continues, export a support file below.";

// "HTTP 403 · 12 ms", or "Network error · 12 ms" when no answer came.
export function checkDetail(result: HealthResult): string {
  const status = result.status === undefined ? "Network error" : `HTTP ${result.status}`;
  return `${status} · ${result.latencyMs} ms`;
}

function ServiceRow(props: { service: HealthService; result: HealthResult | undefined; checking: boolean }) {
  const { service, result, checking } = props;
  // While a run checks the row, it says so, not what an earlier run found.
  const state = checking ? undefined : result?.state;
  const label = checking ? ROW_CHECKING : state ? HEALTH_STATE_LABELS[state] : NOT_CHECKED;
  return (
    <li className={`health-row health-${checking ? "checking" : (state ?? "unchecked")}`} data-testid={`health-${service.id}`}>
      <div className="health-row-head">
        <strong>{service.name}</strong>
        <span className="health-state">{label}</span>
      </div>
      {state === "protected" && <p className="health-hint">{PROTECTED_HINT}</p>}
      {state === "unhealthy" && <p className="health-hint">{UNHEALTHY_HINT}</p>}
      <details className="health-details">
        <summary>Technical details for {service.name}</summary>
        <code className="health-url">{service.url}</code>
        <div>
          {service.apiVersion} · {service.authScope}
        </div>
        {result && !checking && <div className="health-result">{checkDetail(result)}</div>}
      </details>
    </li>
  );
}

export function ServiceHealthPanel() {
  const last = useStore(healthStore, (s) => s.lastHealthCheck);
  const running = useStore(healthStore, (s) => s.checking);
  const [error, setError] = useState("");

  const run = async () => {
    setError("");
    try {
      await runHealthCheck();
    } catch {
      setError(HEALTH_RUN_FAILED);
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
          <ServiceRow key={service.id} service={service} result={resultOf(service.id)} checking={running} />
        ))}
      </ul>
    </section>
  );
}

// Pieces the dashboard views share: status badge, page heading, action card and empty panel.
import type { ReactNode } from "react";

const DONE = new Set(["complete", "completed", "published", "enabled", "signed_in", "cli_ready", "media_connected"]);
const READY = new Set(["runtime_installed", "provider_keys_saved", "account_signed_in"]);
const ATTENTION = new Set(["needs_attention", "failed", "interrupted"]);
const PROGRESS = new Set(["running", "processing", "submitting"]);

export function badgeTone(value: string): string {
  if (READY.has(value)) return "ready";
  if (DONE.has(value)) return "done";
  if (ATTENTION.has(value)) return "attention";
  if (PROGRESS.has(value)) return "progress";
  return "neutral";
}

export function StatusBadge({ value }: { value: string }) {
  return <span className={`badge badge-${badgeTone(value)}`}>{value.replace(/_/g, " ")}</span>;
}

export function PageHeading({ eyebrow, title, description }: { eyebrow: string; title: ReactNode; description: string }) {
  return (
    <header className="page-heading">
      <p className="eyebrow">{eyebrow}</p>
      <h1>{title}</h1>
      <p className="page-description">{description}</p>
    </header>
  );
}

interface ActionCardProps {
  icon: string;
  title: string;
  text: string;
  label: string;
  action: () => void;
  disabled?: boolean;
}

export function ActionCard({ icon, title, text, label, action, disabled }: ActionCardProps) {
  return (
    <article className="card">
      <span className="card-icon" aria-hidden="true">
        {icon}
      </span>
      <div className="card-body">
        <h2>{title}</h2>
        <p>{text}</p>
        <button type="button" className="button" onClick={action} disabled={disabled}>
          {label} ↗
        </button>
      </div>
    </article>
  );
}

export function EmptyPanel({ title, text, label, action }: { title: string; text: string; label: string; action: () => void }) {
  return (
    <section className="panel empty-panel">
      <h2>{title}</h2>
      <p>{text}</p>
      <button type="button" className="button primary" onClick={action}>
        {label}
      </button>
    </section>
  );
}

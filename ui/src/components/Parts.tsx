// Pieces the dashboard views share: status badge, page heading, action card and empty panel.
import type { ReactNode } from "react";
import { clipped, STATUS_CHARS } from "../lib/text";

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
  return <span className={`badge badge-${badgeTone(value)}`}>{clipped(value, STATUS_CHARS).replace(/_/g, " ")}</span>;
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

// Web addresses in a text (a trailing stop or bracket stays text).
const WEB_ADDRESS = /https?:\/\/[^\s<>"]*[^\s<>".,;:!?)\]]/g;

// A text with its web addresses as links that open in the browser.
export function LinkedText({ text }: { text: string }) {
  const parts: ReactNode[] = [];
  let at = 0;
  for (const match of text.matchAll(WEB_ADDRESS)) {
    const start = match.index ?? 0;
    if (start > at) parts.push(text.slice(at, start));
    parts.push(
      <a key={start} href={match[0]} target="_blank" rel="noreferrer">
        {match[0]}
      </a>,
    );
    at = start + match[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}

// `children` in the room the largest of it and `room` (texts it changes
// between) takes, so that a change among them moves nothing around it.
export function SteadyText({ children, room, className }: { children: ReactNode; room: ReactNode[]; className?: string }) {
  return (
    <span className={"steady-text" + (className ? " " + className : "")}>
      {children}
      {room.map((text, index) => (
        <span key={index} className="steady-text-room" aria-hidden="true">
          {text}
        </span>
      ))}
    </span>
  );
}

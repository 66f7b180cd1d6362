// The settings sheet: opened through the store's setSettingsOpen on one of its
// sections; its content exists only while it is open.
import { useEffect, useRef } from "react";
import { MediaConnectionsPanel } from "../media/MediaConnectionsPanel";
import { appStore, useAppStore, type SettingsSection } from "../store/appStore";

export const SETTINGS_SECTIONS: readonly { id: SettingsSection; label: string }[] = [
  { id: "account", label: "Agent account" },
  { id: "providers", label: "Provider keys" },
  { id: "agents", label: "Agent preferences" },
  { id: "updates", label: "Updates" },
  { id: "advanced", label: "Advanced" },
];

function SectionBody({ section }: { section: SettingsSection }) {
  if (section === "providers") return <MediaConnectionsPanel />;
  return <p className="muted">Nothing to change in this section yet.</p>;
}

export function SettingsSheet() {
  const open = useAppStore((s) => s.settingsOpen);
  const section = useAppStore((s) => s.settingsSection);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    closeButton.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setSettingsOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, setSettingsOpen]);

  if (!open) return null;
  return (
    <div className="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && setSettingsOpen(false)}>
      <div className="sheet" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <header className="sheet-head">
          <h2 id="settings-title">Settings</h2>
          <button
            ref={closeButton}
            type="button"
            className="button sheet-close"
            aria-label="Close settings"
            onClick={() => setSettingsOpen(false)}
          >
            ×
          </button>
        </header>
        <nav className="sheet-nav" aria-label="Settings sections">
          {SETTINGS_SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              className={s.id === section ? "button active" : "button"}
              aria-current={s.id === section ? "true" : undefined}
              onClick={() => appStore.setState({ settingsSection: s.id })}
            >
              {s.label}
            </button>
          ))}
        </nav>
        <div className="sheet-body">
          <SectionBody section={section} />
        </div>
      </div>
    </div>
  );
}

// The main page's modal settings dialog: mounted once by the frame, opened by
// the store's settingsOpen on its settingsSection, five sections, one shown.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import { SaveFailureNotice } from "../StoredFileNotices";
import { appStore, useAppStore, type SettingsSection } from "../../store/appStore";
import { AccountSection } from "./AccountSection";
import { AdvancedSection } from "./AdvancedSection";
import { AgentsSection } from "./AgentsSection";
import { CliPathDraftContext, useCliPathDraftState } from "./cliPathDraft";
import { holdPageScrolling } from "./holdPageScrolling";
import { ProvidersSection } from "./ProvidersSection";
import { initialDialogState, SETTINGS_SECTIONS, type DialogState, type SectionProps } from "./settingsModel";
import { UpdatesSection } from "./UpdatesSection";
import "./settings.css";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], summary, [tabindex]:not([tabindex="-1"])';

function shown(el: HTMLElement): boolean {
  if (el.closest("[hidden]")) return false;
  return typeof el.checkVisibility === "function" ? el.checkVisibility() : true;
}

function SectionBody({ section, ...props }: SectionProps & { section: SettingsSection }) {
  switch (section) {
    case "account":
      return <AccountSection {...props} />;
    case "providers":
      return <ProvidersSection {...props} />;
    case "agents":
      return <AgentsSection />;
    case "updates":
      return <UpdatesSection {...props} />;
    case "advanced":
      return <AdvancedSection {...props} />;
  }
}

export function SettingsDialog() {
  const open = useAppStore((s) => s.settingsOpen);
  const section = useAppStore((s) => s.settingsSection);
  const [state, setState] = useState<DialogState>(initialDialogState);
  const patch = useCallback((fields: Partial<DialogState>) => setState((s) => ({ ...s, ...fields })), []);
  const cliPath = useCliPathDraftState();
  const { commit: commitCliPath } = cliPath;
  const dialog = useRef<HTMLDialogElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const signedIn = useAppStore((s) => s.auth.authenticated === true);
  const wasSignedIn = useRef(signedIn);

  // A sign-in, by whatever way, ends the last log-out's result.
  useEffect(() => {
    if (signedIn && !wasSignedIn.current) patch({ logoutStatus: "" });
    wasSignedIn.current = signedIn;
  }, [signedIn, patch]);

  // Open and close follow the store. Each opening reloads the provider and
  // package status; each closing saves a pending path edit and forgets the
  // password and the provider key.
  useLayoutEffect(() => {
    const el = dialog.current;
    if (!el) return;
    if (open) {
      if (!el.open) el.showModal();
      return holdPageScrolling(el);
    }
    if (el.open) el.close();
  }, [open]);

  useEffect(() => {
    if (open) {
      commands.getByokStatus().then(
        (byok) => patch({ byok, byokBaseUrl: byok.baseUrl, byokModel: byok.model }),
        (err) => patch({ byokMessage: errorText(err) }),
      );
      commands.getBundledCliStatus().then(
        (cliStatus) => patch({ cliStatus }),
        (err) => patch({ installLog: errorText(err) }),
      );
      return;
    }
    void commitCliPath();
    patch({ password: "", byokKey: "" });
  }, [open, patch, commitCliPath]);

  useLayoutEffect(() => {
    body.current?.scrollTo?.({ top: 0 });
  }, [section]);

  const close = () => appStore.getState().setSettingsOpen(false);

  const trapFocus = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(shown);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (!event.shiftKey && (active === last || !dialog.current.contains(active))) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && (active === first || !dialog.current.contains(active))) {
      event.preventDefault();
      last.focus();
    }
  };

  return (
    <dialog
      ref={dialog}
      className="settings-dialog"
      aria-labelledby={titleId}
      onClose={() => {
        if (appStore.getState().settingsOpen) close();
      }}
      onKeyDown={trapFocus}
    >
      {open && (
        <CliPathDraftContext.Provider value={cliPath}>
          <header className="settings-head">
            <h2 id={titleId}>Settings</h2>
            <button type="button" className="button settings-close" aria-label="Close settings" onClick={close}>
              ×
            </button>
          </header>
          <nav className="settings-nav" aria-label="Settings sections">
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
          <div className="settings-body" ref={body} data-section={section}>
            <SaveFailureNotice className="notice notice-warning settings-save-failure" />
            <SectionBody section={section} state={state} patch={patch} />
          </div>
        </CliPathDraftContext.Provider>
      )}
    </dialog>
  );
}

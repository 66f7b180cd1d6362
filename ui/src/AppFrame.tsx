import { useCallback, useEffect, useRef, useState } from "react";
import { onActivityError } from "./api/events";
import { BrandLogo } from "./components/BrandLogo";
import { FOOT_ITEMS, NAV_ITEMS, VIEW_IDS, VIEW_NAMES, type ViewId } from "./navigation";
import { appStore, startAuthPolling, useAppStore } from "./store/appStore";
import { PlaceholderView } from "./views/PlaceholderView";

export function AppFrame() {
  const loading = useAppStore((s) => s.loading);
  const appVersion = useAppStore((s) => s.appVersion);
  const [view, setView] = useState<ViewId>("home");
  const [agentsMounted, setAgentsMounted] = useState(false);
  const [notice, setNotice] = useState("");
  const viewsRef = useRef<HTMLDivElement>(null);
  const shownView = useRef(view);

  useEffect(() => {
    void appStore.getState().bootstrap();
    startAuthPolling();
  }, []);

  // Failed receipt writes and other page-internal errors.
  useEffect(() => onActivityError(setNotice), []);

  const focusMain = useCallback(() => {
    const main = viewsRef.current?.querySelector<HTMLElement>("main:not([hidden])");
    main?.focus();
  }, []);

  // Keyboard focus follows the shown view.
  useEffect(() => {
    if (shownView.current === view) return;
    shownView.current = view;
    focusMain();
  }, [view, focusMain]);

  const navigate = useCallback((id: ViewId) => {
    if (id === "agents") setAgentsMounted(true);
    setView(id);
    setNotice("");
  }, []);

  return (
    <div className="app-frame" data-testid="app-frame">
      <a
        className="skip-link"
        href="#content"
        onClick={(event) => {
          event.preventDefault();
          focusMain();
        }}
      >
        Skip to content
      </a>

      <aside className="rail">
        <div className="brand">
          <BrandLogo size={40} />
          <div className="brand-words">
            <span className="brand-name">QUORLENIX</span>
            <span className="brand-product">Buildloft</span>
          </div>
        </div>
        <p className="rail-label">YOUR LOCAL APPLICATION</p>
        <nav className="rail-nav" aria-label="Application">
          <ul>
            {NAV_ITEMS.map((item) => (
              <li key={item.id}>
                <button
                  type="button"
                  className={item.id === view ? "nav-item active" : "nav-item"}
                  title={item.label}
                  aria-current={item.id === view ? "page" : undefined}
                  data-testid={`nav-${item.id}`}
                  onClick={() => navigate(item.id)}
                >
                  <span className="nav-icon" aria-hidden="true">
                    {item.icon}
                  </span>
                  <span className="nav-label">{item.label}</span>
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="rail-foot">
          <p className="worker-line">
            <span className="worker-dot" aria-hidden="true" />
            Campaign worker paused
          </p>
          {FOOT_ITEMS.map((item) => (
            <button
              key={item.id}
              type="button"
              className={item.id === view ? "rail-foot-button active" : "rail-foot-button"}
              aria-current={item.id === view ? "page" : undefined}
              data-testid={`nav-${item.id}`}
              onClick={() => navigate(item.id)}
            >
              {item.label}
            </button>
          ))}
          <p className="app-version" data-testid="app-version">
            Version {appVersion ?? "—"}
          </p>
        </div>
      </aside>

      <div className="content">
        <header className="topbar">
          <div className="breadcrumb" data-testid="breadcrumb">
            <span className="breadcrumb-root">Your ecosystem</span>
            <span className="breadcrumb-sep" aria-hidden="true">
              /
            </span>
            <span className="breadcrumb-current" data-testid="breadcrumb-current">
              {VIEW_NAMES[view]}
            </span>
          </div>
          <div className="topbar-actions">
            <select className="project-select" aria-label="Active project" defaultValue="">
              <option value="" disabled>
                Select a project
              </option>
            </select>
            <button type="button" className="button" disabled>
              + Project
            </button>
            <button type="button" className="button account-button" onClick={() => navigate("account")}>
              Sign in
            </button>
          </div>
        </header>

        {notice !== "" && (
          <div className="notice" data-testid="notice">
            <span className="notice-text" role="status" aria-live="polite">
              {notice}
            </span>
            <button type="button" className="notice-dismiss" aria-label="Dismiss message" onClick={() => setNotice("")}>
              ×
            </button>
          </div>
        )}

        <div className="views" id="content" ref={viewsRef}>
          {loading ? (
            <p className="loading-screen">Opening your Quorlenix application…</p>
          ) : (
            VIEW_IDS.map((id) => {
              if (id === "agents") {
                return agentsMounted ? <PlaceholderView key={id} id={id} hidden={view !== id} /> : null;
              }
              return id === view ? <PlaceholderView key={id} id={id} hidden={false} /> : null;
            })
          )}
        </div>
      </div>
    </div>
  );
}

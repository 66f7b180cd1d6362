// The main page's frame: rail, notice line and views; the agents and assistant views load on first use.
import {
  type ComponentType,
  lazy,
  type LazyExoticComponent,
  type ReactNode,
  Suspense,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
} from "react";
import { onShowAgent } from "./api/events";
import { BrandLogo } from "./components/BrandLogo";
import { AGENTS_LOADING_TEXT, FOOT_ITEMS, NAV_ITEMS, VIEW_NAMES, type ViewId } from "./navigation";
import { appStore, startAuthPolling, useAppStore } from "./store/appStore";
import { AccountView } from "./views/AccountView";
import { ActivityView } from "./views/ActivityView";
import { AppsView } from "./views/AppsView";
import { CampaignsView } from "./views/CampaignsView";
import { CreativeView } from "./views/CreativeView";
import { HomeView } from "./views/HomeView";
import { PlaceholderView } from "./views/PlaceholderView";
import { SettingsDialog } from "./views/settings/SettingsDialog";
import { LoadNotices, SaveFailureNotice } from "./views/StoredFileNotices";
import { updateFailureText } from "./views/settings/settingsModel";
import type { DashboardViewProps } from "./views/types";
import { useDashboard } from "./views/useDashboard";
import { shownName } from "./lib/text";

// Views that bring libraries of their own load on first use (or once the
// page is idle), not before the page's first paint: the agents view the
// terminal and split-pane libraries, the assistant view the Markdown ones.
// Once loaded a view renders directly: a lazy component would hold its first
// showing behind the fallback for React's reveal throttle.
interface LazyView<P extends object> {
  preload(): Promise<{ default: ComponentType<P> }>;
  loaded(): ComponentType<P> | null;
  Lazy: LazyExoticComponent<ComponentType<P>>;
}

function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  const preload = () =>
    load().then((view) => {
      loaded = view;
      return { default: view };
    });
  return { preload, loaded: () => loaded, Lazy: lazy(preload) };
}

const agentsView = lazyView<{ hidden: boolean }>(() => import("./views/AgentsView").then((m) => m.AgentsView));
const assistantView = lazyView<DashboardViewProps>(() => import("./views/AssistantView").then((m) => m.AssistantView));

function preloadWhenIdle() {
  const load = () => {
    void agentsView.preload().catch(() => undefined);
    void assistantView.preload().catch(() => undefined);
  };
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(load, { timeout: 2000 });
  else window.setTimeout(load, 500);
}

// Runs once its Suspense boundary has shown its content.
function OnReveal({ run }: { run(): void }) {
  useEffect(() => run(), [run]);
  return null;
}

// Where a lazily loaded view shows. Direct or behind Suspense is chosen once:
// switching forms later would remount the view and lose its state (the
// agents view's terminals, the assistant's unsent form). `onMounted` runs
// once a view that had to load has shown.
function LazyViewSlot<P extends object>({
  view,
  props,
  fallback,
  onMounted,
}: {
  view: LazyView<P>;
  props: P;
  fallback: ReactNode;
  onMounted(): void;
}) {
  const [Loaded] = useState(() => view.loaded());
  if (Loaded) return <Loaded {...props} />;
  return (
    <Suspense fallback={fallback}>
      <view.Lazy {...props} />
      <OnReveal run={onMounted} />
    </Suspense>
  );
}

function DashboardView({ id, onMounted, ...props }: DashboardViewProps & { id: ViewId; onMounted(): void }) {
  switch (id) {
    case "home":
      return <HomeView {...props} />;
    case "creative":
      return <CreativeView {...props} />;
    case "campaigns":
      return <CampaignsView {...props} />;
    case "activity":
      return <ActivityView {...props} />;
    case "assistant":
      return <LazyViewSlot view={assistantView} props={props} fallback={null} onMounted={onMounted} />;
    case "ecosystem":
      return <AppsView {...props} />;
    case "account":
      return <AccountView {...props} />;
    default:
      return <PlaceholderView id={id} hidden={false} />;
  }
}

export function AppFrame() {
  const loading = useAppStore((s) => s.loading);
  const appVersion = useAppStore((s) => s.appVersion);
  const workspaces = useAppStore((s) => s.workspaces);
  const activeWorkspaceId = useAppStore((s) => s.activeWorkspaceId);
  const updateAvailable = useAppStore((s) => s.updateInfo?.updateAvailable === true);
  const updateFailure = useAppStore((s) => s.updateFailure);
  const dash = useDashboard();
  const { setNotice, runBusy } = dash;
  const [view, setView] = useState<ViewId>("home");
  const [agentsMounted, setAgentsMounted] = useState(false);
  const viewsRef = useRef<HTMLDivElement>(null);
  const shownView = useRef(view);
  // Set while the shown view's main region does not exist yet (its code is
  // still loading): the focus moves there once it mounts.
  const focusPending = useRef(false);

  // Before the first paint: on a software-rendered display that paint takes
  // tens of milliseconds, and the start-up calls need not wait for it.
  useLayoutEffect(() => {
    void appStore.getState().bootstrap().finally(preloadWhenIdle);
  }, []);
  useEffect(() => {
    startAuthPolling();
  }, []);

  const focusMain = useCallback((): boolean => {
    const main = viewsRef.current?.querySelector<HTMLElement>("main:not([hidden])");
    main?.focus();
    return main != null;
  }, []);

  // Keyboard focus follows the shown view.
  useEffect(() => {
    if (shownView.current === view) return;
    shownView.current = view;
    focusPending.current = !focusMain();
  }, [view, focusMain]);

  const focusLateView = useCallback(() => {
    if (focusPending.current) focusPending.current = !focusMain();
  }, [focusMain]);

  const navigate = useCallback(
    (id: ViewId) => {
      if (id === "agents") setAgentsMounted(true);
      setView(id);
      setNotice("");
    },
    [setNotice],
  );

  useEffect(
    () =>
      onShowAgent(() => {
        setAgentsMounted(true);
        setView("agents");
      }),
    [],
  );

  const social = dash.social;
  const workerLive = social?.enabled === true && social.running === true;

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
                  {item.id === "activity" && dash.inProgress > 0 && (
                    <span className="nav-count" data-testid="activity-count">
                      {dash.inProgress}
                    </span>
                  )}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="rail-foot">
          <p className="worker-line">
            <span className={workerLive ? "worker-dot live" : "worker-dot"} aria-hidden="true" />
            {workerLive ? "Campaign worker enabled" : "Campaign worker paused"}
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
              {item.id === "account" && updateAvailable && <span className="update-dot" aria-hidden="true" />}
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
            <select
              className="project-select"
              aria-label="Active project"
              value={activeWorkspaceId ?? ""}
              onChange={(e) => {
                const id = e.target.value;
                if (id !== "") void runBusy(() => appStore.getState().selectWorkspace(id));
              }}
            >
              <option value="" disabled>
                Select a project
              </option>
              {workspaces.map((w) => (
                <option key={w.id} value={w.id}>
                  {shownName(w.name)}
                </option>
              ))}
            </select>
            <button type="button" className="button" disabled={dash.busy} onClick={() => void runBusy(dash.quickAddProject)}>
              + Project
            </button>
            <button type="button" className="button account-button" onClick={() => navigate("account")}>
              {dash.signedIn && dash.shownEmail !== "" ? dash.shownEmail : "Sign in"}
            </button>
          </div>
        </header>

        {/* The live region stays in place; only its text changes, so each message is announced. */}
        <div className={dash.notice === "" ? "notice notice-empty" : "notice"} data-testid="notice">
          <span className="notice-text" role="status" aria-live="polite">
            {dash.notice}
          </span>
          {dash.notice !== "" && (
            <button type="button" className="notice-dismiss" aria-label="Dismiss message" onClick={() => setNotice("")}>
              ×
            </button>
          )}
        </div>

        {/* The update that failed before a start stays until it is dismissed. */}
        {updateFailure && (
          <div className="notice notice-warning" role="alert" data-testid="update-failure-notice">
            <span className="notice-text">{updateFailureText(updateFailure)}</span>
            <button
              type="button"
              className="notice-dismiss"
              aria-label="Dismiss the update failure"
              onClick={() => void appStore.getState().dismissUpdateFailure()}
            >
              ×
            </button>
          </div>
        )}

        <LoadNotices />
        <SaveFailureNotice />

        <div className="views" id="content" ref={viewsRef}>
          {loading ? (
            <p className="loading-screen">Opening your Quorlenix application…</p>
          ) : (
            <>
              {view !== "agents" && (
                <DashboardView key={view} id={view} dash={dash} navigate={navigate} onMounted={focusLateView} />
              )}
              {agentsMounted && (
                <LazyViewSlot
                  view={agentsView}
                  props={{ hidden: view !== "agents" }}
                  fallback={view !== "agents" ? null : <p className="loading-screen">{AGENTS_LOADING_TEXT}</p>}
                  onMounted={focusLateView}
                />
              )}
            </>
          )}
        </div>
      </div>
      <SettingsDialog />
    </div>
  );
}

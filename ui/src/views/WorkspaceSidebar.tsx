// The workspace sidebar: saved workspaces, a new one from a preset, project files and sign-in state.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../api/errorText";
import { pickFolder } from "../api/events";
import { presetById, V4_PROVIDERS, WORKSPACE_PRESETS, type V4Provider } from "../store/presets";
import { appStore, useActiveWorkspace, useAppStore } from "../store/appStore";
import { ProjectFilesList } from "./agents/ProjectFilesList";
import { isUsableRoot } from "./projectRoot";
import { folderName } from "./useDashboard";
import { clipped, SHOWN_CHARS, shownName } from "../lib/text";

export const DEFAULT_NEW_NAME = "My Project";
export const BAD_NEW_ROOT =
  "Browse to your game/project folder (must exist and contain your code — not the Buildloft install folder).";
export const BAD_REPOINT_ROOT = "Choose an existing project folder (not the Buildloft install folder): ";

const V4_PROVIDER_LABELS: Record<V4Provider, string> = {
  cloud: "Quorlenix Cloud (Gateway + Session Wallet Token)",
  v3_local: "Quorlenix V4 Local Models (private infrastructure network only)",
  byok: "Bring Your Own Key (Custom Provider)",
};

export function examplePath(userAgent: string): string {
  if (userAgent.includes("Windows")) return "C:\\Projects\\my-game";
  if (userAgent.includes("Mac")) return "/Users/you/Projects/my-game";
  return "/home/you/Projects/my-game";
}

const quoted = (name: string) => `“${shownName(name)}”`;

export function deleteQuestion(name: string): string {
  return `Delete workspace ${quoted(name)} from Buildloft?\n\nProject files will not be deleted.`;
}

// Runs an action one at a time: a call while one runs is ignored. The flag
// is for the button that starts it.
function useOneAtATime(): [boolean, (action: () => Promise<void>) => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(async (action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run];
}

export function WorkspaceSidebar() {
  const workspaces = useAppStore((s) => s.workspaces);
  const activeId = useAppStore((s) => s.activeWorkspaceId);
  const auth = useAppStore((s) => s.auth);
  const cliPath = useAppStore((s) => s.quorlenixCliPath);
  const active = useActiveWorkspace();
  const [newName, setNewName] = useState(DEFAULT_NEW_NAME);
  const [newRoot, setNewRoot] = useState("");
  const [newPreset, setNewPreset] = useState<string>("agentDev");
  const [v4Provider, setV4Provider] = useState<V4Provider>("cloud");
  const [error, setError] = useState("");
  const [projectFolder, setProjectFolder] = useState(active?.rootPath ?? "");
  // One create and one re-point at a time.
  const [creating, createOnce] = useOneAtATime();
  const [applying, applyOnce] = useOneAtATime();
  const placeholder = examplePath(typeof navigator === "undefined" ? "" : navigator.userAgent);

  useEffect(() => {
    setProjectFolder(active?.rootPath ?? "");
  }, [active?.id, active?.rootPath]);

  const store = () => appStore.getState();

  const browseNewRoot = async () => {
    try {
      const chosen = await pickFolder(newRoot !== "" ? newRoot : undefined);
      if (!chosen) return;
      setNewRoot(chosen);
      setNewName((name) => (name === DEFAULT_NEW_NAME ? (folderName(chosen) ?? DEFAULT_NEW_NAME) : name));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const create = () =>
    createOnce(async () => {
      try {
        const root = newRoot.trim();
        if (!(await isUsableRoot(root))) {
          setError(BAD_NEW_ROOT);
          return;
        }
        setError("");
        const name = newName.trim() !== "" ? newName.trim() : "Workspace";
        await store().addWorkspace(name, root, newPreset, newPreset === "v4Operating" ? { v4Provider } : undefined);
        setNewRoot("");
      } catch (err) {
        setError(errorText(err));
      }
    });

  const remove = async (id: string, name: string) => {
    if (!window.confirm(deleteQuestion(name))) return;
    try {
      await store().deleteWorkspace(id);
    } catch (err) {
      window.alert(errorText(err));
    }
  };

  const browseProjectFolder = async () => {
    const start = projectFolder !== "" ? projectFolder : newRoot !== "" ? newRoot : undefined;
    try {
      const chosen = await pickFolder(start);
      if (chosen) setProjectFolder(chosen);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const repoint = () =>
    applyOnce(async () => {
      // The path was typed for this workspace: when another one became active
      // during the check, nothing is applied.
      const target = store().activeWorkspaceId;
      try {
        const path = projectFolder.trim();
        const usable = await isUsableRoot(path);
        if (store().activeWorkspaceId !== target) return;
        if (!usable) {
          setError(BAD_REPOINT_ROOT + (path === "" ? "(empty)" : path));
          return;
        }
        setError("");
        await store().setWorkspaceRootPath(path);
      } catch (err) {
        setError(errorText(err));
      }
    });

  const accountClick = async () => {
    if (auth.authenticated || auth.hasToken) {
      await store().refreshAuth(true);
      return;
    }
    await store()
      .startLogin()
      .catch(() => undefined);
    await store().refreshAuth(true);
  };

  const preset = presetById(newPreset);

  return (
    <aside className="workspace-sidebar" aria-label="Workspaces">
      <section className="ws-section">
        <h2 className="ws-title">Workspaces</h2>
        {workspaces.length === 0 ? (
          <p className="ws-muted">No workspaces yet. Create one below.</p>
        ) : (
          <ul className="ws-list">
            {workspaces.map((w) => (
              <li key={w.id} className={w.id === activeId ? "ws-row active" : "ws-row"} aria-current={w.id === activeId ? "true" : undefined}>
                <button type="button" className="ws-row-main" onClick={() => void store().selectWorkspace(w.id)}>
                  <bdi className="ws-name">{shownName(w.name)}</bdi>
                  <bdi className="ws-root">{shownName(w.rootPath, SHOWN_CHARS)}</bdi>
                  <span className="ws-preset">{w.preset}</span>
                </button>
                <button
                  type="button"
                  className="ws-delete"
                  title={`Delete workspace ${quoted(w.name)}`}
                  aria-label={`Delete workspace ${shownName(w.name)}`}
                  onClick={() => void remove(w.id, w.name)}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>

      {active && (
        <section className="ws-section ws-folder">
          <h2 className="ws-title">Project folder</h2>
          <p className="ws-hint">
            All terminals run in this directory (<code>npm run dev</code>, <code>quorlenix agent</code>).
          </p>
          <label className="ws-field">
            <span>
              Path for <bdi>{quoted(active.name)}</bdi>
            </span>
            <span className="ws-path-row">
              <input
                aria-label={`Path for ${quoted(active.name)}`}
                value={projectFolder}
                placeholder={placeholder}
                onChange={(e) => setProjectFolder(e.target.value)}
              />
              <button type="button" className="ws-button" onClick={() => void browseProjectFolder()}>
                Browse
              </button>
            </span>
          </label>
          <button type="button" className="ws-button" disabled={applying} onClick={() => void repoint()}>
            Apply & restart terminals
          </button>
        </section>
      )}

      <section className="ws-section">
        <h2 className="ws-title">New workspace</h2>
        <label className="ws-field">
          <span>Preset</span>
          <select aria-label="Preset" value={newPreset} onChange={(e) => setNewPreset(e.target.value)}>
            {WORKSPACE_PRESETS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <p className="ws-muted">{preset.description}</p>
        {newPreset === "v4Operating" && (
          <>
            <label className="ws-field">
              <span>V4 Provider</span>
              <select aria-label="V4 Provider" value={v4Provider} onChange={(e) => setV4Provider(e.target.value as V4Provider)}>
                {V4_PROVIDERS.map((p) => (
                  <option key={p} value={p}>
                    {V4_PROVIDER_LABELS[p]}
                  </option>
                ))}
              </select>
            </label>
            {v4Provider === "byok" && (
              <div className="ws-muted">
                <p>Uses the API key configured in Settings → Provider keys. Configure it there before launching.</p>
                <button type="button" className="button" onClick={() => store().setSettingsOpen(true, "providers")}>
                  Open Settings
                </button>
              </div>
            )}
            {v4Provider === "v3_local" && (
              <p className="ws-muted">
                Private-network mode connects to Quorlenix infrastructure addresses that are not reachable from normal
                external machines. Use Cloud unless this workstation is on the Quorlenix private network.
              </p>
            )}
          </>
        )}
        <label className="ws-field">
          <span>Name</span>
          <input aria-label="Name" value={newName} onChange={(e) => setNewName(e.target.value)} />
        </label>
        <label className="ws-field">
          <span>Root path</span>
          <span className="ws-path-row">
            <input aria-label="Root path" value={newRoot} placeholder={placeholder} onChange={(e) => setNewRoot(e.target.value)} />
            <button type="button" className="ws-button" onClick={() => void browseNewRoot()}>
              Browse
            </button>
          </span>
        </label>
        {error !== "" && (
          <p className="ws-error" role="alert">
            {error}
          </p>
        )}
        <button type="button" className="ws-button primary" disabled={creating} onClick={() => void create()}>
          Create workspace
        </button>
      </section>

      <ProjectFilesList />

      <footer className="ws-footer">
        <div className="ws-foot-row">
          <span>Account</span>
          <button
            type="button"
            className={auth.authenticated ? "ws-pill good" : "ws-pill warn"}
            title={clipped(auth.message)}
            onClick={() => void accountClick()}
          >
            {auth.authenticated ? shownName(auth.email) || "logged in" : "login"}
          </button>
        </div>
        <div className="ws-foot-row">
          <span>CLI</span>
          <span className={cliPath ? "ws-pill good" : "ws-pill warn"}>{cliPath ? "detected" : "not found"}</span>
        </div>
        {active && (
          <div className="ws-foot-row">
            <span>Main</span>
            <span className="ws-root">{active.rootPath}</span>
          </div>
        )}
      </footer>
    </aside>
  );
}

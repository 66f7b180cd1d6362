// The settings dialog's "updates" section: the application's own update and
// the command-line tool's path, install, repair and update.
import { useId } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import type { BundledCliStatus } from "../../api/types";
import { appStore, useAppStore } from "../../store/appStore";
import { stripSgr } from "../../tools/sgr";
import { useCliPathDraft } from "./cliPathDraft";
import {
  NO_INSTALLER,
  NOT_SELF_UPDATING,
  toolPath,
  UPDATE_CHECK_FAILED,
  updateFailureText,
  type SectionProps,
} from "./settingsModel";
import { LogBlock, StatusBox } from "./SettingsParts";

function installLabel(status: BundledCliStatus): string {
  const verb = !status.installed ? "Install" : !status.current ? "Upgrade / repair" : "Repair";
  return verb + " verified CLI " + status.version;
}

function detectedLine(status: BundledCliStatus): string {
  return (
    "Detected CLI " +
    (status.installedVersion ? " v" + status.installedVersion : "version unknown") +
    (status.installedPath ? " — " + status.installedPath : "") +
    (status.current ? " (verified current)" : " (verified bundle is v" + status.version + ")")
  );
}

function AppUpdates() {
  const id = useId();
  const appVersion = useAppStore((s) => s.appVersion);
  const info = useAppStore((s) => s.updateInfo);
  const checking = useAppStore((s) => s.updateChecking);
  const checkFailed = useAppStore((s) => s.updateCheckFailed);
  const busy = useAppStore((s) => s.updateBusy);
  const message = useAppStore((s) => s.updateMessage);
  const failure = useAppStore((s) => s.updateFailure);
  const route = useAppStore((s) => s.updateRoute);
  const unsigned = route?.releaseKey === false;
  const available = info?.updateAvailable === true;
  const managed = available && (info.selfUpdate === false || route?.selfUpdate === false);
  const installable = available && !managed && !!info.downloadUrl && !!info.sha256 && !!info.signatureUrl;
  const { checkAppUpdate, installAppUpdate } = appStore.getState();

  const line = unsigned
    ? NOT_SELF_UPDATING
    : checking
      ? "Checking for updates…"
      : checkFailed
        ? UPDATE_CHECK_FAILED
        : available
          ? "Update available: v" + info.latestVersion
          : info
            ? "Buildloft is up to date."
            : "Not checked yet.";

  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id}>Buildloft updates</h3>
      <StatusBox good={!available && !checkFailed && !unsigned}>
        <strong>{"Buildloft" + (appVersion ? " v" + appVersion : "")}</strong>
        <span data-testid="app-update-line">{line}</span>
      </StatusBox>
      <div className="settings-actions">
        {!unsigned && (
          <button type="button" className="button" disabled={checking || busy} onClick={() => void checkAppUpdate()}>
            {checking ? "Checking…" : "Check for updates"}
          </button>
        )}
        {installable && (
          <button type="button" className="button primary" disabled={busy} onClick={() => void installAppUpdate()}>
            {busy ? "Installing…" : "Download & install v" + info.latestVersion}
          </button>
        )}
      </div>
      {failure && (
        <p className="settings-warning" data-testid="app-update-failure">
          {updateFailureText(failure)}
        </p>
      )}
      {route && route.note !== "" && (
        <p className="settings-hint" data-testid="app-update-route">
          {route.note}
        </p>
      )}
      {available && !managed && !installable && <p className="settings-warning">{NO_INSTALLER}</p>}
      {available && info.notes !== "" && <p className="settings-hint">{info.notes}</p>}
      {installable && (
        <p className="settings-hint">
          Installing will close Buildloft and launch the official installer to complete the update.
        </p>
      )}
      <LogBlock text={message ?? ""} label="Update log" />
    </section>
  );
}

function RuntimeUpdates({ state, patch }: SectionProps) {
  const id = useId();
  const custom = useAppStore((s) => s.settings.quorlenixCliPath);
  const discovered = useAppStore((s) => s.quorlenixCliPath);
  const cliPath = useCliPathDraft();
  const status = state.cliStatus;
  const customSet = typeof custom === "string" && custom !== "";

  const autoDetect = async () => {
    cliPath.drop();
    const store = appStore.getState();
    await store.updateSettings({ quorlenixCliPath: undefined });
    await store.refreshCli().catch(() => null);
  };

  const reloadStatus = () =>
    commands.getBundledCliStatus().then(
      (cliStatus) => patch({ cliStatus }),
      (err) => patch({ installLog: errorText(err) }),
    );

  const install = async () => {
    patch({ installBusy: true });
    try {
      const out = await commands.installBundledCli();
      cliPath.drop();
      const store = appStore.getState();
      await store.updateSettings({ quorlenixCliPath: undefined });
      const found = await store.refreshCli().catch(() => null);
      await appStore.getState().refreshAuth(true, true);
      patch({
        installLog: stripSgr(out) + "\nActive CLI: " + (found ?? "not detected") + ". Terminal panes were restarted.",
      });
      await reloadStatus();
    } catch (err) {
      patch({ installLog: stripSgr(errorText(err)) });
    } finally {
      patch({ installBusy: false });
    }
  };

  const runUpdate = async () => {
    patch({ cliUpdateBusy: true });
    try {
      await cliPath.commit();
      const s = appStore.getState();
      const out = await commands.runQuorlenixUpdate(toolPath(s.settings, s.quorlenixCliPath));
      cliPath.drop();
      await appStore.getState().updateSettings({ quorlenixCliPath: undefined });
      const found = await appStore.getState().refreshCli().catch(() => null);
      await reloadStatus();
      await appStore.getState().refreshAuth(true, true);
      patch({ cliUpdateLog: stripSgr(out) + "\nBuildloft active CLI: " + (found ?? "not detected") + "." });
    } catch (err) {
      patch({ cliUpdateLog: stripSgr(errorText(err)) });
    } finally {
      patch({ cliUpdateBusy: false });
    }
  };

  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id}>Agent runtime updates</h3>
      <p className="settings-hint">
        Buildloft and its coding runtime update separately. Repair the runtime here if it is missing or outdated.
      </p>
      <div className="settings-field">
        <label htmlFor={id + "-path"}>Quorlenix CLI path (optional)</label>
        <div className="settings-inline">
          <input
            id={id + "-path"}
            type="text"
            spellCheck={false}
            autoComplete="off"
            value={cliPath.value}
            placeholder={discovered ? "Auto-detected: " + discovered : "Auto-detect from PATH"}
            onChange={(e) => cliPath.change(e.target.value)}
            onBlur={() => void cliPath.commit()}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void cliPath.commit();
              }
            }}
          />
          <button type="button" className="button" onClick={() => void autoDetect()}>
            Auto-detect
          </button>
        </div>
      </div>
      {customSet ? (
        <p className="settings-line">Using custom CLI path.</p>
      ) : discovered ? (
        <p className="settings-line">CLI detected automatically.</p>
      ) : (
        <p className="settings-warning">CLI not found on PATH.</p>
      )}
      {status?.installed && (
        <p className={status.current ? "settings-line good" : "settings-line warn"}>{detectedLine(status)}</p>
      )}
      {status?.available && (
        <div className="settings-actions">
          <button type="button" className="button primary" disabled={state.installBusy} onClick={() => void install()}>
            {state.installBusy ? "Installing verified CLI…" : installLabel(status)}
          </button>
        </div>
      )}
      <LogBlock text={state.installLog} label="Install log" />
      <div className="settings-actions">
        <button type="button" className="button" disabled={state.cliUpdateBusy} onClick={() => void runUpdate()}>
          {state.cliUpdateBusy ? "Updating…" : "Run quorlenix update"}
        </button>
      </div>
      <p className="settings-hint">
        <code>quorlenix update</code> updates the CLI only — no login required. Buildloft re-detects the highest working
        CLI and restarts its terminal panes.
      </p>
      <LogBlock text={state.cliUpdateLog} label="CLI update log" />
    </section>
  );
}

export function UpdatesSection(props: SectionProps) {
  return (
    <>
      <AppUpdates />
      <RuntimeUpdates {...props} />
    </>
  );
}

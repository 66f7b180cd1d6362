// The settings view: the Quorlenix account and credits, and cards that open the settings dialog.
import { useEffect, useState } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { accountText } from "../api/types";
import { ActionCard, LinkedText, PageHeading } from "../components/Parts";
import { CLI_INSTALL_PAGE } from "../services/hosts";
import { useAppStore } from "../store/appStore";
import { creditsText, walletBalanceLine, walletTransactions, type DashboardViewProps } from "./types";
import { ViewRegion } from "./ViewRegion";
import { clipped, shownName, STATUS_CHARS } from "../lib/text";

export const INSTALL_IN_UPDATES = "Install the coding runtime in Updates.";
export const INSTALL_FROM_PAGE = "Install the Quorlenix CLI from " + CLI_INSTALL_PAGE + ", then check again in Updates.";

export function AccountView({ dash, navigate }: DashboardViewProps) {
  const auth = useAppStore((s) => s.auth);
  const appVersion = useAppStore((s) => s.appVersion);
  const updateInfo = useAppStore((s) => s.updateInfo);
  const openSettings = useAppStore((s) => s.setSettingsOpen);
  const { account, wallet, readiness, social } = dash;
  const connections = dash.mediaConnections.length;

  const updatesText =
    updateInfo?.updateAvailable === true
      ? `Buildloft ${updateInfo.latestVersion ?? ""} is available.`
      : `Installed Buildloft ${appVersion ?? "—"}. Check for app and agent runtime updates.`;
  const agentLine = auth.authenticated ? `${shownName(auth.email)} (${clipped(auth.plan, STATUS_CHARS) || "Connected"})` : "Not connected";
  // Without the tool, whether this build carries its packaged archive says
  // where it comes from: Updates installs that one, else the install page.
  const missingCli = readiness !== null && !readiness.cliVersion;
  const [packaged, setPackaged] = useState<boolean | null>(null);
  useEffect(() => {
    if (!missingCli) return;
    let current = true;
    commands.getBundledCliStatus().then(
      (status) => current && setPackaged(status.available),
      () => current && setPackaged(false),
    );
    return () => {
      current = false;
    };
  }, [missingCli]);
  const runtimeText =
    readiness === null
      ? "Checking runtime…"
      : readiness.cliVersion
        ? `Runtime installed: ${readiness.cliVersion}. Agent account access is checked separately.`
        : packaged === null
          ? "Checking runtime…"
          : packaged
            ? INSTALL_IN_UPDATES
            : INSTALL_FROM_PAGE;
  const mediaText =
    connections > 0
      ? `${connections} saved connection${connections === 1 ? "" : "s"}. Model access depends on your provider account.`
      : "Add a provider key to generate media with your own account.";
  const publishingText =
    social === null
      ? "Checking availability…"
      : !social.supported
        ? "Use Helmsman with Vantorell on this device."
        : social.enabled && social.running
          ? "Worker enabled. Review connected channels in Campaigns."
          : "Worker paused. Manage local publishing in Campaigns when you are ready.";
  const transactions = walletTransactions(wallet);

  return (
    <ViewRegion id="account">
      <PageHeading
        eyebrow="MAKE BUILDLOFT YOURS"
        title="Settings"
        description="Manage your accounts, provider keys and updates. Connect only what your next task needs."
      />
      <div className="cards">
        <ActionCard
          icon="↗"
          title="Provider keys"
          text="Connect your own accounts for text, images, video and audio."
          label="Manage provider keys"
          action={() => openSettings(true, "providers")}
        />
        <ActionCard icon="↓" title="Updates" text={updatesText} label="Check app & runtime updates" action={() => openSettings(true, "updates")} />
        <ActionCard
          icon="⌘"
          title="Agent preferences"
          text="Choose workspace tools, prompt behaviour and agent approval settings."
          label="Configure agents"
          action={() => openSettings(true, "agents")}
        />
      </div>

      <section className="panel">
        <h2>Quorlenix account</h2>
        <p className="strong">{dash.shownEmail !== "" ? dash.shownEmail : "Not signed in"}</p>
        <p>Your Portal account connects the ecosystem. Each service checks its own subscription and permissions.</p>
        <p className="muted">
          Portal plan: {accountText(account.plan) || "Not connected"} · Devstudio agent: {agentLine}
        </p>
        <div className="button-row">
          <button type="button" className="button primary" onClick={() => void dash.runBusy(() => commands.ecosystemSignIn())}>
            {account.authenticated ? "Reconnect Portal account" : "Sign in to Quorlenix"}
          </button>
          <button type="button" className="button" onClick={() => void dash.runBusy(dash.refreshAccount)}>
            Verify session
          </button>
          {account.authenticated && (
            <button type="button" className="button" onClick={() => void dash.runBusy(dash.disconnectAccount)}>
              Disconnect Portal account
            </button>
          )}
          <button type="button" className="button" onClick={() => openSettings(true, "account")}>
            Configure Devstudio agent access
          </button>
        </div>
      </section>

      <section className="panel">
        <h2>Quorlenix Credits</h2>
        <p className="metric-value">{creditsText(dash)}</p>
        <p className="muted">
          {wallet
            ? walletBalanceLine(wallet)
            : "Sign in and refresh to read your monetary wallet."}
        </p>
        {dash.walletError !== "" && (
          <p className="error-text" role="alert">
            {dash.walletError}
          </p>
        )}
        <div className="button-row">
          <button type="button" className="button" onClick={() => void dash.runBusy(dash.refreshWallet)}>
            Refresh wallet
          </button>
          <button type="button" className="button" onClick={() => void dash.runBusy(() => commands.ecosystemOpen("billing"))}>
            Manage credits
          </button>
        </div>
      </section>

      <section className="panel">
        <h2>Choose how your work is funded</h2>
        <div className="columns">
          <div>
            <h3>Quorlenix cloud</h3>
            <p>Your service entitlement and Quorlenix Credits apply. Review the service's quote before starting paid work.</p>
          </div>
          <div>
            <h3>Your provider account</h3>
            <p>Media BYOK uses the selected provider's pricing and balance. Its charges are separate from Quorlenix Credits.</p>
          </div>
          <div>
            <h3>Local execution</h3>
            <p>Uses your computer and installed tools. Local agents may still call a cloud model depending on your selected provider.</p>
          </div>
        </div>
      </section>

      <section className="panel">
        <div className="panel-head">
          <h2>Connections for your work</h2>
          <button type="button" className="button" disabled={dash.busy} onClick={() => void dash.runBusy(dash.refreshConnections)}>
            Refresh connections
          </button>
        </div>
        <dl className="facts">
          <dt>Coding agents</dt>
          <dd>
            <LinkedText text={runtimeText} />
          </dd>
          <dt>Media providers</dt>
          <dd>{mediaText}</dd>
          <dt>Local publishing</dt>
          <dd>{publishingText}</dd>
        </dl>
        <div className="button-row">
          <button type="button" className="button" onClick={() => openSettings(true, "providers")}>
            Connect a media provider
          </button>
          <button type="button" className="button" onClick={() => navigate("campaigns")}>
            Manage publishing
          </button>
          <button type="button" className="button" onClick={() => openSettings(true, "advanced")}>
            Advanced settings & diagnostics
          </button>
        </div>
      </section>

      {wallet && wallet.historyAvailable !== false && (
        <section className="panel">
          <h2>Recent monetary transactions</h2>
          {transactions.length === 0 ? (
            <p className="muted">No monetary transactions returned for this account.</p>
          ) : (
            <ul className="rows">
              {transactions.map((t, i) => (
                <li key={i}>
                  <span>{t.description}</span>
                  <span className="muted">{t.createdAt}</span>
                  {t.amount !== undefined && (
                    <span>
                      {t.amount > 0 ? "+" : ""}
                      {t.amount} credits
                    </span>
                  )}
                </li>
              ))}
            </ul>
          )}
        </section>
      )}

      <button
        type="button"
        className="button quit-button"
        // The program asks, as the window's close does, when terminals run programs.
        onClick={() => void commands.ecosystemQuit().catch((err) => dash.setNotice(errorText(err)))}
      >
        Quit Buildloft
      </button>
    </ViewRegion>
  );
}

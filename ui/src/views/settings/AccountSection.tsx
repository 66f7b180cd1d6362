// The settings dialog's "account" section: the command-line tool's sign-in.
import { useId, type FormEvent } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import { appStore, useAppStore } from "../../store/appStore";
import { useCliPathDraft } from "./cliPathDraft";
import { LOGGED_OUT, toolPath, type SectionProps } from "./settingsModel";
import { LogBlock, StatusBox } from "./SettingsParts";
import { clipped, shownName, STATUS_CHARS } from "../../lib/text";

export function AccountSection({ state, patch }: SectionProps) {
  const auth = useAppStore((s) => s.auth);
  const checking = useAppStore((s) => s.authChecking);
  const cliPath = useCliPathDraft();
  const id = useId();
  const signedIn = auth.authenticated === true;

  // The path the commands use, with a pending edit of it saved first.
  const currentTool = async () => {
    await cliPath.commit();
    const s = appStore.getState();
    return toolPath(s.settings, s.quorlenixCliPath);
  };

  const signIn = async (event: FormEvent) => {
    event.preventDefault();
    if (state.signInBusy) return;
    patch({ signInBusy: true, signInError: "" });
    try {
      await commands.quorlenixLogin(state.email, state.password, await currentTool());
      patch({ password: "" });
      await appStore.getState().refreshAuth(true, true);
    } catch (err) {
      patch({ signInError: errorText(err) });
    } finally {
      patch({ signInBusy: false });
    }
  };

  const logOut = async () => {
    patch({ logoutBusy: true });
    try {
      const out = (await commands.quorlenixLogout(await currentTool())).trim();
      patch({ logoutStatus: out === "" ? LOGGED_OUT : out });
      await appStore.getState().refreshAuth(true, true);
    } catch (err) {
      patch({ logoutStatus: errorText(err) });
    } finally {
      patch({ logoutBusy: false });
    }
  };

  const openConsole = async () => {
    patch({ launchBusy: true });
    try {
      patch({ launchLog: await commands.launchQuorlenixLogin(await currentTool()) });
    } catch (err) {
      patch({ launchLog: errorText(err) });
    } finally {
      patch({ launchBusy: false });
    }
  };

  const refresh = async () => {
    await cliPath.commit();
    await appStore.getState().refreshAuth(true);
  };

  const firstLine = checking
    ? "Checking session…"
    : signedIn
      ? "Logged in" + (auth.email ? " as " + shownName(auth.email) : "")
      : "Not logged in";
  const secondLine = checking
    ? "Verifying your session with the Quorlenix server…"
    : signedIn
      ? (auth.plan ? "Plan: " + clipped(auth.plan, STATUS_CHARS) + ". " : "") + "Buildloft can use Lumenrail and account services."
      : clipped(auth.message);

  // The log-out result stays in view after the form replaces the button; a
  // new sign-in clears it (SettingsDialog).
  const logoutLine = (
    <p className="settings-line" role="status">
      {state.logoutStatus}
    </p>
  );

  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id}>Devstudio agent account</h3>
      <p className="settings-hint">
        This connection authorises coding agents. Your ecosystem account, credits and subscriptions are available on
        the main Settings page. Media provider keys have their own section.
      </p>
      <StatusBox good={signedIn}>
        <strong data-testid="auth-line">{firstLine}</strong>
        <span data-testid="auth-detail">{secondLine}</span>
      </StatusBox>

      {signedIn ? (
        <div className="settings-actions">
          <button type="button" className="button danger" disabled={state.logoutBusy} onClick={() => void logOut()}>
            {state.logoutBusy ? "Logging out…" : "Log out"}
          </button>
          {logoutLine}
        </div>
      ) : (
        <>
          {state.logoutStatus !== "" && logoutLine}
          <form className="settings-form" onSubmit={(e) => void signIn(e)}>
            <div className="settings-field">
              <label htmlFor={id + "-email"}>Email</label>
              <input
                id={id + "-email"}
                type="email"
                required
                autoComplete="username"
                value={state.email}
                onChange={(e) => patch({ email: e.target.value })}
              />
            </div>
            <div className="settings-field">
              <label htmlFor={id + "-password"}>Password</label>
              <input
                id={id + "-password"}
                type="password"
                required
                autoComplete="current-password"
                value={state.password}
                onChange={(e) => patch({ password: e.target.value })}
              />
            </div>
            <div className="settings-actions">
              <button type="submit" className="button primary" disabled={state.signInBusy}>
                {state.signInBusy ? "Signing in…" : "Sign in"}
              </button>
            </div>
            {state.signInError !== "" && (
              <p className="settings-alert" role="alert">
                {state.signInError}
              </p>
            )}
          </form>
        </>
      )}

      <div className="settings-actions">
        <button type="button" className="button" disabled={checking} onClick={() => void refresh()}>
          {checking ? "Checking…" : "Refresh login status"}
        </button>
      </div>

      {!signedIn && (
        <div className="settings-advanced-sign-in">
          <button
            type="button"
            className="settings-link"
            aria-expanded={state.showAdvancedSignIn}
            onClick={() => patch({ showAdvancedSignIn: !state.showAdvancedSignIn })}
          >
            {state.showAdvancedSignIn ? "Hide advanced sign-in options" : "Trouble signing in? Advanced options"}
          </button>
          {state.showAdvancedSignIn && (
            <div className="settings-actions">
              <button type="button" className="button" disabled={state.launchBusy} onClick={() => void openConsole()}>
                {state.launchBusy ? "Opening terminal…" : "Open terminal to sign in"}
              </button>
            </div>
          )}
          <LogBlock text={state.launchLog} label="Sign-in terminal log" />
        </div>
      )}
    </section>
  );
}

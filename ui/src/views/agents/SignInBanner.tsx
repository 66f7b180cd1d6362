// The sign-in banner above the stage while the command-line tool is not signed in.
import { useState } from "react";
import { errorText } from "../../api/errorText";
import { appStore, useActiveWorkspace, useAppStore, V4_PRESET } from "../../store/appStore";
import "./prompt.css";

export const CHECKING_SESSION = "Checking session…";

export function SignInBanner() {
  const workspace = useActiveWorkspace();
  const auth = useAppStore((s) => s.auth);
  const checking = useAppStore((s) => s.authChecking);
  const [loginText, setLoginText] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);

  if (auth.authenticated === true || workspace?.preset === V4_PRESET) return null;

  // Blue: installed, never signed in; red: a sign-in that expired; amber: no tool.
  const tone = !auth.cliInstalled ? "warn" : auth.hasToken ? "bad" : "info";
  const message = loginText ?? (checking ? CHECKING_SESSION : auth.message);

  const login = async () => {
    setOpening(true);
    try {
      setLoginText(await appStore.getState().startLogin());
    } catch (err) {
      setLoginText(errorText(err));
    } finally {
      setOpening(false);
    }
  };

  return (
    <div className={"sign-in-banner tone-" + tone} role="alert" data-testid="sign-in-banner" data-tone={tone}>
      <div className="sign-in-banner-text">
        <strong>Sign in required</strong>
        <span>{message}</span>
      </div>
      <div className="sign-in-banner-actions">
        <button type="button" className="button" disabled={opening} onClick={() => void login()}>
          {opening ? "Opening login…" : "Login"}
        </button>
        <button type="button" className="button" onClick={() => void appStore.getState().refreshAuth(true)}>
          Refresh status
        </button>
      </div>
    </div>
  );
}

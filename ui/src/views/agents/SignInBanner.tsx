// The sign-in banner above the stage while the command-line tool is not signed in.
import { useState } from "react";
import type { QuorlenixAuthStatus } from "../../api/types";
import { errorText } from "../../api/errorText";
import { LinkedText, SteadyText } from "../../components/Parts";
import { clipped } from "../../lib/text";
import { appStore, useActiveWorkspace, useAppStore, V4_PRESET } from "../../store/appStore";
import "./prompt.css";

export const CHECKING_SESSION = "Checking session…";
export const SIGN_IN_REQUIRED = "Sign in required";
export const CLI_REQUIRED = "Command-line tool required";

export function SignInBanner() {
  const workspace = useActiveWorkspace();
  const auth = useAppStore((s) => s.auth);
  const checking = useAppStore((s) => s.authChecking);
  // The last "Login" answer, shown until the store's status changes.
  const [login, setLogin] = useState<{ text: string; auth: QuorlenixAuthStatus } | null>(null);
  const [opening, setOpening] = useState(false);

  if (auth.authenticated === true || workspace?.preset === V4_PRESET) return null;

  // Blue: installed, never signed in; red: a sign-in that expired; amber: no tool.
  const tone = !auth.cliInstalled ? "warn" : auth.hasToken ? "bad" : "info";
  const message = checking ? CHECKING_SESSION : login && login.auth === auth ? login.text : clipped(auth.message);

  const startLogin = async () => {
    setOpening(true);
    const answer = (text: string) => setLogin({ text, auth: appStore.getState().auth });
    try {
      answer(await appStore.getState().startLogin());
    } catch (err) {
      answer(errorText(err));
    } finally {
      setOpening(false);
    }
  };

  return (
    <div className={"sign-in-banner tone-" + tone} role="alert" data-testid="sign-in-banner" data-tone={tone}>
      <div className="sign-in-banner-text">
        <strong>{auth.cliInstalled ? SIGN_IN_REQUIRED : CLI_REQUIRED}</strong>
        {/* A check's text takes the room of the status it refreshes: the stage below stays put. */}
        <SteadyText room={[CHECKING_SESSION, clipped(auth.message)].filter((text) => text !== message)}>
          <span data-testid="sign-in-message">
            <LinkedText text={message} />
          </span>
        </SteadyText>
      </div>
      <div className="sign-in-banner-actions">
        <button type="button" className="button" disabled={opening} onClick={() => void startLogin()}>
          {opening ? "Opening login…" : "Login"}
        </button>
        <button type="button" className="button" onClick={() => void appStore.getState().refreshAuth(true)}>
          Refresh status
        </button>
      </div>
    </div>
  );
}

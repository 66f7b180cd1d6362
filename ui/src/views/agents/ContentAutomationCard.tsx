// The content-automation card: the way into the social automation console.
import { useState } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import "./prompt.css";

export function ContentAutomationCard() {
  const [error, setError] = useState("");
  const open = async () => {
    setError("");
    try {
      await commands.openSocialConsole();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <section className="content-automation" aria-labelledby="content-automation-title">
      <h3 id="content-automation-title">Content automation</h3>
      <p>
        Build your content calendar, create platform captions and branded media, then run the approved schedule
        through your connected accounts.
      </p>
      <button type="button" className="button primary" onClick={() => void open()}>
        Open social automation
      </button>
      <p className="muted">
        Sign in to Helmsman and connect the intended profile or channel in the local console. Helmsman applies your
        subscription and approval settings. Keep Buildloft and your computer online while scheduled jobs run.
      </p>
      {error !== "" && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

// The user's media provider connections: added with a key that goes to the
// credential vault and never comes back to the page, and removed again.
import { useEffect, useId, useState } from "react";
import * as commands from "../api/commands";
import type { MediaProfile, MediaProvider } from "../api/types";
import { connectionText, failureText } from "./mediaRequest";
import { useBusyAction } from "./useBusyAction";

export const DEFAULT_IMAGES_API_BASE_URL = "https://api.openai.com/v1";

export const PROVIDER_CHOICES: readonly { value: MediaProvider; label: string }[] = [
  { value: "openrouter", label: "OpenRouter — images and video" },
  { value: "openai-compatible", label: "OpenAI / compatible Images API" },
  { value: "fal", label: "fal — image, video and audio models" },
  { value: "replicate", label: "Replicate — image, video and audio models" },
];

export const SAVED_NOTICE = "Connection saved. Choose its model in Create → Your media providers.";
export const REMOVED_NOTICE = "Connection and stored key removed. Existing provider jobs are not cancelled.";

export function MediaConnectionsPanel() {
  const id = useId();
  const [connections, setConnections] = useState<MediaProfile[]>([]);
  const [connectionLabel, setConnectionLabel] = useState("");
  const [providerChoice, setProviderChoice] = useState<MediaProvider>("openrouter");
  const [apiBaseUrl, setApiBaseUrl] = useState(DEFAULT_IMAGES_API_BASE_URL);
  const [apiKeyInput, setApiKeyInput] = useState("");
  const [notice, setNotice] = useState("");

  useEffect(() => {
    commands.mediaProfiles().then(setConnections, (err) => setNotice(failureText(err)));
  }, []);

  const { busy, run } = useBusyAction(setNotice);

  // The base address goes with every provider; the backend uses it only for
  // the OpenAI-compatible adapter.
  const add = () =>
    run(async () => {
      await commands.mediaConnect(connectionLabel, providerChoice, apiBaseUrl, apiKeyInput);
      setApiKeyInput("");
      setConnectionLabel("");
      setConnections(await commands.mediaProfiles());
      setNotice(SAVED_NOTICE);
    });

  const remove = (profileId: string) =>
    run(async () => {
      await commands.mediaDisconnect(profileId);
      setConnections(await commands.mediaProfiles());
      setNotice(REMOVED_NOTICE);
    });

  return (
    <section className="media-connections" aria-labelledby={id + "-title"}>
      <h3 id={id + "-title"}>Media providers — your accounts and keys</h3>
      <p className="muted">
        Connect the providers you use. Keys stay in your operating system's credential vault. Generations use your
        provider account and its pricing. Provider and model availability depend on that account.
      </p>
      <ul className="media-connection-list">
        {connections.map((c) => (
          <li key={c.id}>
            <div>
              <span>{connectionText(c)}</span>
              <small className="media-connection-url">{c.baseUrl}</small>
            </div>
            <button type="button" className="button" disabled={busy} onClick={() => void remove(c.id)}>
              Remove connection
            </button>
          </li>
        ))}
      </ul>
      <div className="media-fields">
        <label>
          Connection name
          <input
            type="text"
            maxLength={100}
            placeholder="My studio account"
            value={connectionLabel}
            onChange={(e) => setConnectionLabel(e.target.value)}
          />
        </label>
        <label>
          Provider
          <select value={providerChoice} onChange={(e) => setProviderChoice(e.target.value as MediaProvider)}>
            {PROVIDER_CHOICES.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        {providerChoice === "openai-compatible" && (
          <label>
            HTTPS API base URL
            <input
              type="url"
              placeholder={DEFAULT_IMAGES_API_BASE_URL}
              value={apiBaseUrl}
              onChange={(e) => setApiBaseUrl(e.target.value)}
            />
          </label>
        )}
        <label>
          Provider API key
          <input
            type="password"
            autoComplete="new-password"
            spellCheck={false}
            value={apiKeyInput}
            onChange={(e) => setApiKeyInput(e.target.value)}
          />
        </label>
      </div>
      <div className="button-row">
        <button
          type="button"
          className="button primary"
          disabled={busy || connectionLabel.trim() === "" || apiKeyInput.trim() === ""}
          onClick={() => void add()}
        >
          {busy ? "Saving…" : "Add media connection"}
        </button>
      </div>
      <p className="media-notice" role="status" aria-live="polite">
        {notice}
      </p>
    </section>
  );
}

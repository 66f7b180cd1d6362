// The settings dialog's "providers" section: the text-model provider key and
// the media provider connections.
import { useId } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import { MediaConnectionsPanel } from "../../media/MediaConnectionsPanel";
import { BYOK_REMOVED, BYOK_SAVED, type SectionProps } from "./settingsModel";

export function ProvidersSection({ state, patch }: SectionProps) {
  const id = useId();
  const hasKey = state.byok?.hasApiKey === true;

  const save = async (clearApiKey: boolean) => {
    patch({ byokBusy: true });
    try {
      const byok = await commands.setByokConfig({
        apiKey: clearApiKey ? null : state.byokKey,
        baseUrl: state.byokBaseUrl,
        model: state.byokModel,
        clearApiKey,
      });
      patch({ byok, byokKey: "", byokMessage: clearApiKey ? BYOK_REMOVED : BYOK_SAVED });
    } catch (err) {
      patch({ byokMessage: "Failed to save: " + errorText(err) });
    } finally {
      patch({ byokBusy: false });
    }
  };

  return (
    <>
      <section className="settings-section" aria-labelledby={id}>
        <h3 id={id}>Text model provider (BYOK)</h3>
        <p className="settings-hint">
          Choose an OpenAI-compatible text provider for the V4 BYOK agent. Keys are stored in your operating system's
          credential vault. Only provider URL and model are saved in the shared config. Restart the Main Agent after
          saving. Media providers are configured separately below.
        </p>
        <div className="settings-field">
          <label htmlFor={id + "-key"}>
            {"API Key "}
            {hasKey ? "(currently set — leave blank to keep it)" : "(not set)"}
          </label>
          <input
            id={id + "-key"}
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={hasKey ? "Leave blank to keep the stored key" : "sk-…"}
            value={state.byokKey}
            onChange={(e) => patch({ byokKey: e.target.value })}
          />
        </div>
        <div className="settings-field">
          <label htmlFor={id + "-base"}>Base URL</label>
          <input
            id={id + "-base"}
            type="text"
            autoComplete="off"
            spellCheck={false}
            placeholder="https://api.openai.com/v1"
            value={state.byokBaseUrl}
            onChange={(e) => patch({ byokBaseUrl: e.target.value })}
          />
        </div>
        <div className="settings-field">
          <label htmlFor={id + "-model"}>Model</label>
          <input
            id={id + "-model"}
            type="text"
            autoComplete="off"
            spellCheck={false}
            placeholder="gpt-4o-mini"
            value={state.byokModel}
            onChange={(e) => patch({ byokModel: e.target.value })}
          />
        </div>
        <div className="settings-actions">
          <button type="button" className="button primary" disabled={state.byokBusy} onClick={() => void save(false)}>
            {state.byokBusy ? "Saving…" : "Save BYOK settings"}
          </button>
          {hasKey && (
            <button type="button" className="button danger" disabled={state.byokBusy} onClick={() => void save(true)}>
              Remove stored key
            </button>
          )}
        </div>
        <p className="settings-line" role="status" data-testid="byok-message">
          {state.byokMessage}
        </p>
      </section>
      <MediaConnectionsPanel />
    </>
  );
}

// The settings dialog's "advanced" section: service checks and addresses,
// the support file and the V4 runtime on this computer.
import { useId } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import { appStore, DEFAULT_LUMENRAIL_URL, DEFAULT_TEMPLATE_URL, useAppStore } from "../../store/appStore";
import { ServiceHealthPanel } from "../../tools/ServiceHealthPanel";
import type { SectionProps } from "./settingsModel";
import { LogBlock, TextField } from "./SettingsParts";

// Where a support file lies, and why when that is the hidden configuration folder.
export function supportFileWhere(path: string): string {
  const folder = path.slice(0, Math.max(path.lastIndexOf("/"), 1));
  const hidden = folder.split("/").some((part) => part.startsWith("."));
  return hidden
    ? `It is in the folder ${folder}, a hidden folder: no Downloads folder was found.`
    : `It is in the folder ${folder}.`;
}

export function AdvancedSection({ state, patch }: SectionProps) {
  const id = useId();
  const lumenrailUrl = useAppStore((s) => s.settings.lumenrailUrl ?? "");
  const templateUrl = useAppStore((s) => s.settings.templateUrl ?? "");
  const v4RuntimePath = useAppStore((s) => s.settings.v4RuntimePath ?? "");
  const v4GatewayUrl = useAppStore((s) => s.settings.v4GatewayUrl ?? "");
  const v4PythonPath = useAppStore((s) => s.settings.v4PythonPath ?? "");
  const { updateSettings } = appStore.getState();

  const exportFile = async () => {
    patch({ exportBusy: true });
    try {
      const path = await commands.exportDiagnostics();
      patch({ exportLog: "Support file created: " + path + "\n" + supportFileWhere(path), exportPath: path });
    } catch (err) {
      patch({ exportLog: errorText(err), exportPath: "" });
    } finally {
      patch({ exportBusy: false });
    }
  };

  const openFolder = async () => {
    try {
      await commands.openDiagnosticsFolder();
    } catch (err) {
      patch({ exportLog: "Support file created: " + state.exportPath + "\n" + errorText(err) });
    }
  };

  return (
    <>
      <section className="settings-section" aria-labelledby={id + "-health"}>
        <h3 id={id + "-health"}>Service connectivity</h3>
        <ServiceHealthPanel />
      </section>
      <section className="settings-section" aria-labelledby={id + "-services"}>
        <h3 id={id + "-services"}>Service configuration</h3>
        <TextField
          label="Lumenrail URL"
          value={lumenrailUrl}
          placeholder={DEFAULT_LUMENRAIL_URL}
          onChange={(text) => void updateSettings({ lumenrailUrl: text })}
        />
        <TextField
          label="Template Service URL"
          value={templateUrl}
          placeholder={DEFAULT_TEMPLATE_URL}
          onChange={(text) => void updateSettings({ templateUrl: text })}
        />
        <p className="settings-hint">
          Lumenrail requires a valid Quorlenix login. Template matching works without auth on the public service.
        </p>
      </section>
      <section className="settings-section" aria-labelledby={id + "-support"}>
        <h3 id={id + "-support"}>Diagnostics &amp; support</h3>
        <p className="settings-hint">
          Export a structured support file with a correlation ID, app/platform metadata, non-secret settings, and the
          latest diagnostic log. Authentication tokens, passwords, and BYOK keys are never included.
        </p>
        <div className="settings-actions">
          <button type="button" className="button" disabled={state.exportBusy} onClick={() => void exportFile()}>
            {state.exportBusy ? "Exporting…" : "Export support file"}
          </button>
          {state.exportPath !== "" && (
            <button type="button" className="button" onClick={() => void openFolder()}>
              Open folder
            </button>
          )}
        </div>
        <LogBlock text={state.exportLog} label="Support file log" />
      </section>
      <section className="settings-section" aria-labelledby={id + "-v4"}>
        <h3 id={id + "-v4"}>V4 runtime on this computer</h3>
        <p className="settings-hint">
          Choose your installed V4 runtime and Python environment. These paths apply when you restart a V4 agent.
        </p>
        <TextField
          label="V4 runtime folder"
          value={v4RuntimePath}
          placeholder="Folder containing main_agent.py"
          onChange={(text) => void updateSettings({ v4RuntimePath: text })}
        />
        <TextField
          label="V4 gateway URL"
          value={v4GatewayUrl}
          placeholder="https://gateway.example.com or http://127.0.0.1:8101"
          onChange={(text) => void updateSettings({ v4GatewayUrl: text })}
        />
        <TextField
          label="Python executable"
          value={v4PythonPath}
          placeholder="Python from your V4 environment"
          onChange={(text) => void updateSettings({ v4PythonPath: text })}
        />
      </section>
    </>
  );
}

// The settings dialog's "agents" section: the agent workspace preferences and
// the active workspace's command-line tool settings.
import { useId } from "react";
import { errorText } from "../../api/errorText";
import type { QuorlenixSettings } from "../../api/types";
import { appStore, useActiveWorkspace, useAppStore, V4_PRESET } from "../../store/appStore";
import { normalizeToolsTab } from "../../store/state";
import { DEFAULT_TOOLS_TAB_OPTIONS } from "./settingsModel";
import { Switch } from "./SettingsParts";
import { shownName } from "../../lib/text";

export function AgentsSection() {
  const settings = useAppStore((s) => s.settings);
  const workspace = useActiveWorkspace();
  const id = useId();
  const { updateSettings } = appStore.getState();
  // A workspace save that fails is told in the dialog, where the change was made.
  const saveActiveWorkspaceSettings = (fields: Partial<QuorlenixSettings>) =>
    appStore
      .getState()
      .saveActiveWorkspaceSettings(fields)
      .catch((err: unknown) => appStore.getState().reportSaveFailure(errorText(err)));

  return (
    <>
      <section className="settings-section" aria-labelledby={id}>
        <h3 id={id}>Agent workspace preferences</h3>
        <Switch
          label="Show tools panel (Report · Creative · Lumenrail · Templates)"
          checked={settings.showReportPanel}
          onChange={(on) => void updateSettings({ showReportPanel: on })}
        />
        <Switch
          label="Comfort prompt bar (Main Agent)"
          checked={settings.comfortPromptEnabled ?? true}
          onChange={(on) => void updateSettings({ comfortPromptEnabled: on })}
        />
        <Switch
          label="QEL auto-route (Main Agent comfort prompt)"
          checked={settings.qelAutoRoute ?? true}
          onChange={(on) => void updateSettings({ qelAutoRoute: on })}
        />
        <label className="settings-row">
          <span>Default tools tab</span>
          <select value={normalizeToolsTab(settings.toolsTab)} onChange={(e) => void updateSettings({ toolsTab: e.target.value })}>
            {DEFAULT_TOOLS_TAB_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      </section>
      {workspace && (
        <section className="settings-section" aria-labelledby={id + "-ws"}>
          <h3 id={id + "-ws"}>
            Active workspace — <bdi>{shownName(workspace.name)}</bdi>
          </h3>
          <Switch
            label="Debug mode"
            checked={workspace.quorlenix.debugMode}
            onChange={(on) => void saveActiveWorkspaceSettings({ debugMode: on })}
          />
          <p className="settings-hint">
            Session history is managed by the agent runtime. V3 tool auto-approval applies on the next agent restart;
            Creative generation and publication retain their own approval controls.
          </p>
          <Switch
            label="Auto-approve tools"
            checked={workspace.quorlenix.autoApprove}
            disabled={workspace.preset === V4_PRESET}
            onChange={(on) => void saveActiveWorkspaceSettings({ autoApprove: on })}
          />
        </section>
      )}
    </>
  );
}

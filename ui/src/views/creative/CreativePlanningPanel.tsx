// Creative planning: production plans asked of the main agent, below the
// media request form.
import { useId, useState } from "react";
import { errorText } from "../../api/errorText";
import { MediaRequestForm } from "../../media/MediaRequestForm";
import { appStore, sendBriefToMainAgent, useActiveWorkspace, useAppStore, V4_PRESET } from "../../store/appStore";
import {
  ASPECT_RATIOS,
  creativeRequestParts,
  CREATIVE_WORKFLOWS,
  DEFAULT_ASPECT_RATIO,
  DEFAULT_DURATION_SECONDS,
  DEFAULT_WORKFLOW,
  MIN_CREATIVE_BRIEF_CHARS,
  readDuration,
} from "./creativeRequest";
import "./creative.css";

export const PLAN_REQUEST_SENT =
  "Plan request sent to the Main Agent with the native Creative V2 route and approval gates.";
export const LOG_IN_FOR_CREATIVE = "Log in to route Creative V2 workflows.";
export const START_MAIN_AGENT_FIRST = "Start or restart the Main Agent terminal first.";

export function CreativePlanningPanel() {
  const workspace = useActiveWorkspace();
  const authenticated = useAppStore((s) => s.auth.authenticated === true);
  const mainAgentPtyId = useAppStore((s) => s.mainAgentPtyId);
  const fieldId = useId();

  const [workflow, setWorkflow] = useState(DEFAULT_WORKFLOW);
  const [planTitle, setPlanTitle] = useState("");
  const [creativeBrief, setCreativeBrief] = useState("");
  const [durationSeconds, setDurationSeconds] = useState(DEFAULT_DURATION_SECONDS);
  const [aspectRatio, setAspectRatio] = useState(DEFAULT_ASPECT_RATIO);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  const isV4 = workspace?.preset === V4_PRESET;
  const longEnough = [...creativeBrief.trim()].length >= MIN_CREATIVE_BRIEF_CHARS;
  const canSend = longEnough && (isV4 ? mainAgentPtyId === null : authenticated && mainAgentPtyId !== null);

  const plan = async () => {
    if (!canSend || busy) return;
    setBusy(true);
    setResult(null);
    try {
      const request = creativeRequestParts({
        workflow,
        title: planTitle,
        brief: creativeBrief,
        durationSeconds,
        aspectRatio,
        workspaceRoot: workspace?.rootPath,
      });
      await sendBriefToMainAgent(request.text, workspace?.id, request.markers);
      appStore.getState().pushPromptHistory("[Creative V2/" + workflow + "] " + creativeBrief.trim());
      setResult(PLAN_REQUEST_SENT);
    } catch (err) {
      setResult(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const notice = isV4 ? null : !authenticated ? LOG_IN_FOR_CREATIVE : mainAgentPtyId === null ? START_MAIN_AGENT_FIRST : null;

  return (
    <div className="creative-planning">
      <MediaRequestForm />
      <section className="panel creative-plan" aria-labelledby={fieldId + "-title"}>
        <h2 id={fieldId + "-title"}>Creative V2 planning</h2>
        <p className="muted">
          Plan video, storyboard, commercial, avatar, music-video, and audio workflows through the native V2 Creative
          Agent. Rendering, billing, publishing, and identity processing remain blocked until a later explicit approval.
        </p>
        <div className="creative-fields">
          <label>
            Workflow
            <select value={workflow} onChange={(e) => setWorkflow(e.target.value)}>
              {CREATIVE_WORKFLOWS.map((w) => (
                <option key={w.id} value={w.id}>
                  {w.label}
                </option>
              ))}
            </select>
          </label>
          <label>
            Title (optional)
            <input
              type="text"
              value={planTitle}
              placeholder="Campaign or project title"
              onChange={(e) => setPlanTitle(e.target.value)}
            />
          </label>
          <textarea
            rows={6}
            aria-label="Creative brief"
            value={creativeBrief}
            placeholder="Creative brief, audience, style, must-have scenes, references, and delivery goal…"
            onChange={(e) => setCreativeBrief(e.target.value)}
          />
          <div className="creative-row">
            <label>
              Duration (seconds)
              <input
                type="number"
                min={5}
                max={600}
                value={durationSeconds}
                onChange={(e) => setDurationSeconds(readDuration(e.target.value))}
              />
            </label>
            <label>
              Aspect ratio
              <select value={aspectRatio} onChange={(e) => setAspectRatio(e.target.value)}>
                {ASPECT_RATIOS.map((r) => (
                  <option key={r.value} value={r.value}>
                    {r.label}
                  </option>
                ))}
              </select>
            </label>
          </div>
        </div>
        {notice && <p className="creative-notice">{notice}</p>}
        <div className="button-row">
          <button type="button" className="button primary" disabled={!canSend || busy} onClick={() => void plan()}>
            {busy ? "Routing…" : "Plan with Creative V2"}
          </button>
        </div>
        {result !== null && (
          <p
            className={result.startsWith("Plan request") ? "creative-result creative-result-ok" : "creative-result error-text"}
            role={result.startsWith("Plan request") ? "status" : "alert"}
          >
            {result}
          </p>
        )}
      </section>
    </div>
  );
}

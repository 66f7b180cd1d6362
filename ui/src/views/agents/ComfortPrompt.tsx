// The comfort prompt below the stage: a brief for the main agent, optionally
// with a read-only code plan in front of it, and the recent briefs.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import {
  appStore,
  DEFAULT_LUMENRAIL_URL,
  DEFAULT_TEMPLATE_URL,
  interruptRunReceipt,
  sendBriefToMainAgent,
  useActiveWorkspace,
  useAppStore,
  V4_PRESET,
  selectActiveWorkspace,
} from "../../store/appStore";
import { codePlanMarker, prepareCodePlan, shouldAttachCodePlan } from "../../codeplan/planning";
import { asSentence } from "../../lib/text";
import "./prompt.css";

export const BRIEF_PLACEHOLDER = "Describe what the agent should do…";
export const HINT_V4 = "A V4 brief starts one task in your configured runtime. Stop or finish it before starting another.";
export const HINT_AUTO_ROUTE = "QEL auto-route ON — build/repair prompts run pipeline first, then Main Agent.";
export const HINT_SIGNED_IN = "Sends to Main Agent terminal (Enter). Shift+Enter = new line.";
export const HINT_SIGNED_OUT = "Login first — prompts are disabled until authenticated.";
export const HINT_NO_CLI = "Command-line tool required — prompts are disabled until it is installed.";
export const HINT_DISABLED = "Disabled in Settings → enable “Comfort prompt”.";
export const PREPARING_PLAN = "Preparing a coding plan…";
export const PLAN_ATTACHED = "Read-only plan attached.";
export const PROJECT_CHANGED_WHILE_SENDING = "The active project changed. Review your brief before sending it again.";
export const V4_STOPPED = "V4 task stopped by the user.";
export const RECENT_PROMPTS = "Recent prompts…";
const RECENT_LABEL_CHARS = 60;

export const planUnavailable = (cause: string) =>
  "Planning unavailable: " + asSentence(cause) + " Sending your brief to the agent.";
export const briefNotConfirmed = (cause: string) =>
  "Brief not confirmed: " + asSentence(cause) + " Check the agent before resending.";

export function recentLabel(brief: string): string {
  const chars = [...brief];
  return chars.length > RECENT_LABEL_CHARS ? chars.slice(0, RECENT_LABEL_CHARS).join("") + "…" : brief;
}

// A setting that is on unless it says false.
const onUnlessOff = (value: boolean | undefined) => value !== false;
const filled = (value: string | undefined, fallback: string) =>
  typeof value === "string" && value.trim() !== "" ? value : fallback;

export function ComfortPrompt() {
  const workspace = useActiveWorkspace();
  const enabled = useAppStore((s) => onUnlessOff(s.settings.comfortPromptEnabled));
  const autoRoute = useAppStore((s) => onUnlessOff(s.settings.qelAutoRoute));
  const authenticated = useAppStore((s) => s.auth.authenticated === true);
  const cliInstalled = useAppStore((s) => s.auth.cliInstalled);
  const mainAgentPtyId = useAppStore((s) => s.mainAgentPtyId);
  const history = useAppStore((s) => s.promptHistory);
  const fieldId = useId();

  const [sending, setSending] = useState(false);
  // The text and the status line belong to their workspace: another one shows its own.
  const text = useAppStore((s) => (workspace ? (s.promptDrafts[workspace.id] ?? "") : ""));
  const status = useAppStore((s) => (workspace ? (s.promptStatus[workspace.id] ?? "") : ""));
  const setText = (value: string) => {
    if (workspace) appStore.getState().setPromptDraft(workspace.id, value);
  };
  // Set synchronously, so a second Enter in the same tick finds it.
  const sendingRef = useRef(false);
  // The field is disabled while a send runs, which takes its focus: it gets it
  // back when the send ends.
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const refocus = useRef(false);
  useEffect(() => {
    if (sending || !refocus.current) return;
    refocus.current = false;
    fieldRef.current?.focus();
  }, [sending]);

  const isV4 = workspace?.preset === V4_PRESET;
  const canSend = workspace !== null && (isV4 ? mainAgentPtyId === null : mainAgentPtyId !== null && authenticated);
  const hint = isV4
    ? HINT_V4
    : authenticated
      ? autoRoute
        ? HINT_AUTO_ROUTE
        : HINT_SIGNED_IN
      : cliInstalled
        ? HINT_SIGNED_OUT
        : HINT_NO_CLI;

  const send = async () => {
    const brief = text.trim();
    if (brief === "" || !canSend || sendingRef.current || workspace === null) return;
    sendingRef.current = true;
    refocus.current = document.activeElement === fieldRef.current;
    setSending(true);
    const store = appStore.getState;
    const workspaceId = workspace.id;
    const setStatus = (text: string) => store().setPromptStatus(workspaceId, text);
    setStatus("");
    const agentAtStart = mainAgentPtyId;
    let marker = "";
    if (!isV4 && autoRoute && workspace.rootPath.trim() !== "" && shouldAttachCodePlan(brief)) {
      setStatus(PREPARING_PLAN);
      try {
        const state = store();
        const token = state.auth.hasToken ? await state.getAuthToken() : null;
        const plan = await prepareCodePlan({
          lumenrailUrl: filled(state.settings.lumenrailUrl, DEFAULT_LUMENRAIL_URL),
          templateUrl: filled(state.settings.templateUrl, DEFAULT_TEMPLATE_URL),
          token,
          workspaceRoot: workspace.rootPath,
          userPrompt: brief,
        });
        marker = codePlanMarker(plan);
        store().setServiceResult(plan.summary);
        setStatus(PLAN_ATTACHED);
      } catch (err) {
        marker = "";
        setStatus(planUnavailable(errorText(err)));
      }
    }
    try {
      const now = store();
      const current = selectActiveWorkspace(now);
      const agentMoved = !isV4 && (now.auth.authenticated !== true || now.mainAgentPtyId !== agentAtStart);
      if (current?.id !== workspaceId || agentMoved) throw PROJECT_CHANGED_WHILE_SENDING;
      await sendBriefToMainAgent(brief, workspaceId, marker === "" ? {} : { first: marker });
      store().pushPromptHistory(brief);
      // The sent brief leaves its own workspace's field, unless it was edited meanwhile.
      if ((store().promptDrafts[workspaceId] ?? "") === text) store().setPromptDraft(workspaceId, "");
    } catch (err) {
      setStatus(briefNotConfirmed(errorText(err)));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const stopV4 = async () => {
    const id = appStore.getState().mainAgentPtyId;
    if (id === null || workspace === null) return;
    try {
      await commands.ptyKill(id);
    } catch (err) {
      appStore.getState().setPromptStatus(workspace.id, errorText(err));
      return;
    }
    interruptRunReceipt(V4_STOPPED);
    appStore.getState().setMainAgentPtyId(null);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    // Enter that ends an input-method composition commits the text; it sends nothing.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  };

  if (!enabled) {
    return (
      <section className="comfort-prompt comfort-prompt-off" aria-labelledby={fieldId + "-title"} data-testid="comfort-prompt">
        <header className="comfort-prompt-head">
          <h3 id={fieldId + "-title"}>Comfort prompt</h3>
          <span className="comfort-prompt-hint">{HINT_DISABLED}</span>
        </header>
      </section>
    );
  }

  const showStop = isV4 && mainAgentPtyId !== null;
  return (
    <section className="comfort-prompt" aria-labelledby={fieldId + "-title"} data-testid="comfort-prompt">
      <header className="comfort-prompt-head">
        <h3 id={fieldId + "-title"}>Comfort prompt</h3>
        <span className="comfort-prompt-hint">{hint}</span>
      </header>
      <textarea
        ref={fieldRef}
        className="comfort-prompt-text"
        rows={3}
        aria-label="Brief for the main agent"
        placeholder={BRIEF_PLACEHOLDER}
        value={text}
        disabled={!canSend || sending}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="comfort-prompt-actions">
        <button
          type="button"
          className="button primary"
          disabled={text.trim() === "" || !canSend || sending}
          onClick={() => void send()}
        >
          {sending ? status || "Sending…" : "Send to agent"}
        </button>
        {showStop && (
          <button type="button" className="button" onClick={() => void stopV4()}>
            Stop V4 task
          </button>
        )}
        {history.length > 0 && (
          <select
            className="comfort-prompt-recent"
            aria-label="Recent prompts"
            value=""
            onChange={(e) => {
              const index = Number(e.target.value);
              if (e.target.value !== "" && history[index] !== undefined) setText(history[index]);
            }}
          >
            <option value="">{RECENT_PROMPTS}</option>
            {history.map((brief, index) => (
              <option key={index + ":" + brief} value={String(index)}>
                {recentLabel(brief)}
              </option>
            ))}
          </select>
        )}
        <span className="comfort-prompt-status" role="status" aria-live="polite">
          {sending ? "" : status}
        </span>
      </div>
    </section>
  );
}

// "Your media providers": a request to one of the user's own provider
// connections, generated directly or prepared by the main agent first, with
// the active workspace's jobs and the requests its agent wrote.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { emitMediaUpdated, onMediaUpdated } from "../api/events";
import type { MediaJob, MediaModel, MediaProfile, MediaRequest } from "../api/types";
import { sendBriefToMainAgent, useActiveWorkspace, useAppStore, V4_PRESET } from "../store/appStore";
import { MediaOutputPreview } from "./MediaOutputPreview";
import {
  agentBrief,
  buildMediaRequest,
  connectionText,
  failureText,
  FORMAT_NEEDS_OPTIONS,
  formatSelectors,
  formatValue,
  kindChoices,
  modelPlaceholder,
  PageError,
  requestJobHint,
  withFormatOption,
  type FormatSelector,
} from "./mediaRequest";
import { useBusyAction } from "./useBusyAction";
import { clipped, shownName } from "../lib/text";

const newRequestId = (): string => crypto.randomUUID();
const blanks = (status: string) => status.replace(/_/g, " ");
const settled = (status: string) => status === "completed" || status === "failed";

export const SUBMITTED_NOTICE = "Generation submitted to your provider. You can continue working while it processes.";
export const SENT_TO_AGENT_NOTICE =
  "Sent to the Main Agent. Use Refresh connections and agent requests after it has prepared the request.";

export interface MediaRequestFormProps {
  initialPrompt?: string;
}

export function MediaRequestForm({ initialPrompt = "" }: MediaRequestFormProps) {
  const active = useActiveWorkspace();
  const mainAgentPtyId = useAppStore((s) => s.mainAgentPtyId);
  const authenticated = useAppStore((s) => s.auth.authenticated === true);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const fieldId = useId();

  const [connections, setConnections] = useState<MediaProfile[]>([]);
  const [connectionId, setConnectionId] = useState("");
  const [kind, setKind] = useState<string>("image");
  const [model, setModel] = useState("");
  const [models, setModels] = useState<MediaModel[]>([]);
  const [prompt, setPrompt] = useState(initialPrompt);
  const [optionsText, setOptionsText] = useState("{}");
  const [requestId, setRequestId] = useState(newRequestId);
  const [jobs, setJobs] = useState<MediaJob[]>([]);
  const [agentRequests, setAgentRequests] = useState<MediaRequest[]>([]);
  const [notice, setNotice] = useState("");

  // The active root as of the last render: answers for another root are dropped.
  const root = active?.rootPath ?? null;
  const rootRef = useRef(root);
  rootRef.current = root;

  const connection = connections.find((c) => c.id === connectionId);
  const requestJob = jobs.find((j) => j.request.id === requestId);
  const hasJob = requestJob !== undefined;
  const isV4 = active?.preset === V4_PRESET;
  // The submission notice speaks of a job still at work: once the request's
  // job has ended, its hint alone says so.
  const jobEnded = requestJob?.status === "completed" || requestJob?.status === "failed";
  const shownNotice = notice === SUBMITTED_NOTICE && jobEnded ? "" : notice;

  // A new non-empty prompt from the caller starts a new request.
  const lastInitialPrompt = useRef(initialPrompt);
  useEffect(() => {
    if (initialPrompt === lastInitialPrompt.current) return;
    lastInitialPrompt.current = initialPrompt;
    if (initialPrompt === "") return;
    setPrompt(initialPrompt);
    setRequestId(newRequestId());
  }, [initialPrompt]);

  // The catalogue belongs to one connection and kind.
  useEffect(() => setModels([]), [connectionId, kind]);

  const reloadMedia = useCallback(async () => {
    const profiles = await commands.mediaProfiles();
    setConnections(profiles);
    setConnectionId((current) => (profiles.some((p) => p.id === current) ? current : (profiles[0]?.id ?? "")));
    const asked = rootRef.current;
    if (asked === null) return;
    const [listedJobs, requests] = await Promise.all([commands.mediaJobs(asked), commands.mediaRequests(asked)]);
    if (rootRef.current !== asked) return;
    setJobs(listedJobs);
    setAgentRequests(requests);
  }, []);

  useEffect(() => {
    setJobs([]);
    setAgentRequests([]);
    reloadMedia().catch((err) => setNotice(failureText(err)));
  }, [root, reloadMedia]);

  useEffect(() => onMediaUpdated(() => void reloadMedia().catch((err) => setNotice(failureText(err)))), [reloadMedia]);

  const { busy, run: runAction } = useBusyAction(setNotice);

  const currentRequest = () => buildMediaRequest({ requestId, connectionId, kind, model, prompt, optionsText });

  const cannotSubmit =
    busy || active === null || connection === undefined || model.trim() === "" || prompt.trim() === "" || hasJob;
  const cannotPrepare =
    cannotSubmit || (isV4 ? mainAgentPtyId !== null : mainAgentPtyId === null || !authenticated);

  const generate = () =>
    runAction(async () => {
      const request = currentRequest();
      const asked = rootRef.current;
      if (asked === null) return;
      const job = await commands.mediaSubmit(asked, request);
      emitMediaUpdated();
      if (rootRef.current !== asked) return;
      setJobs((list) => [...list.filter((j) => j.request.id !== job.request.id), job]);
      setNotice(
        job.status === "needs_attention" ? job.message || "Check this job before retrying." : SUBMITTED_NOTICE,
      );
    });

  const prepare = () =>
    runAction(async () => {
      const request = currentRequest();
      try {
        await sendBriefToMainAgent(agentBrief(request, prompt), active?.id);
      } catch (err) {
        throw new PageError(errorText(err));
      }
      setNotice(SENT_TO_AGENT_NOTICE);
    });

  const review = (request: MediaRequest) => {
    setRequestId(request.id);
    setConnectionId(request.profileId);
    setKind(request.kind);
    setModel(request.model);
    setPrompt(request.prompt);
    setOptionsText(JSON.stringify(request.options, null, 2));
    setNotice("Agent request loaded for review. Generate uses the fields shown here.");
  };

  const browseModels = () =>
    runAction(async () => {
      const list = await commands.mediaModels(connectionId, kind);
      setModels(list);
      setNotice(list.length + " models available. Choose a model above or enter its exact ID.");
    });

  const chooseFormat = (selector: FormatSelector, value: string) => {
    const next = withFormatOption(optionsText, selector.key, value);
    if (next === null) setNotice(FORMAT_NEEDS_OPTIONS);
    else setOptionsText(next);
  };

  const refreshJob = (id: string) =>
    runAction(async () => {
      await commands.mediaRefresh(id);
      emitMediaUpdated();
    });

  const listedModel =
    connection?.provider === "openrouter" && kind === "video" ? models.find((m) => m.id === model) : undefined;
  const selectors = listedModel ? formatSelectors(listedModel) : [];
  const withJob = new Set(jobs.map((j) => j.request.id));
  const pendingAgentRequests = agentRequests.filter((r) => !withJob.has(r.id));
  const suggestions = fieldId + "-models";

  return (
    <section className="panel media-form" aria-labelledby={fieldId + "-title"}>
      <h2 id={fieldId + "-title"}>Your media providers</h2>
      <p className="muted">
        Create media with your own provider account. Let the agent prepare a request, review the prompt and model
        options, then generate. Completed files and receipts are saved in this workspace for the agent to use.
      </p>
      <div className="button-row">
        <button type="button" className="button" onClick={() => setSettingsOpen(true, "providers")}>
          Manage provider connections
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void runAction(reloadMedia)}>
          Refresh connections and agent requests
        </button>
      </div>

      <div className="media-fields">
        <label>
          Connection
          <select
            value={connectionId}
            onChange={(e) => {
              setConnectionId(e.target.value);
              setKind("image");
            }}
          >
            <option value="">Choose a connection</option>
            {connections.map((c) => (
              <option key={c.id} value={c.id}>
                {connectionText(c)}
              </option>
            ))}
          </select>
        </label>
        <label>
          Media type
          <select value={kind} onChange={(e) => setKind(e.target.value)}>
            {kindChoices(connection?.provider).map((k) => (
              <option key={k.value} value={k.value}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Model ID from your provider
          <input
            type="text"
            value={model}
            placeholder={modelPlaceholder(connection?.provider)}
            list={models.length > 0 ? suggestions : undefined}
            onChange={(e) => setModel(e.target.value)}
          />
        </label>
        {models.length > 0 && (
          <datalist id={suggestions}>
            {models.map((m) => (
              <option key={m.id} value={m.id} label={shownName(m.name)} />
            ))}
          </datalist>
        )}
        {connection?.provider === "openrouter" && (
          <div className="button-row">
            <button type="button" className="button" disabled={busy} onClick={() => void browseModels()}>
              Browse available models
            </button>
          </div>
        )}
        {selectors.map((selector) => (
          <label key={selector.key}>
            {selector.label}
            <select value={formatValue(optionsText, selector)} onChange={(e) => chooseFormat(selector, e.target.value)}>
              <option value="">Provider default</option>
              {selector.values.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </select>
          </label>
        ))}
        <label>
          Prompt / creative brief
          <textarea rows={5} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        </label>
        <details>
          <summary>Advanced model options</summary>
          <label>
            Model options (JSON)
            <textarea rows={3} value={optionsText} onChange={(e) => setOptionsText(e.target.value)} />
          </label>
        </details>
      </div>
      <p className="muted">
        Use the chosen model's options for size, duration, references or audio settings. The provider validates
        model-specific requirements and charges your account for generation.
      </p>
      <div className="button-row">
        <button type="button" className="button primary" disabled={cannotSubmit} onClick={() => void generate()}>
          {busy ? "Working…" : "Generate with my provider"}
        </button>
        <button type="button" className="button" disabled={cannotPrepare} onClick={() => void prepare()}>
          Prepare with Main Agent
        </button>
        <button
          type="button"
          className="button"
          disabled={busy}
          onClick={() => {
            setRequestId(newRequestId());
            setNotice("New request ready.");
          }}
        >
          New request
        </button>
      </div>
      {requestJob && <p className="muted">{requestJobHint(requestJob.status)}</p>}
      <p className="media-notice" role="status" aria-live="polite">
        {shownNotice}
      </p>

      {pendingAgentRequests.length > 0 && (
        <ul className="media-agent-requests">
          {pendingAgentRequests.map((r) => (
            <li key={r.id}>
              <span>{"Agent request · " + r.kind + " · " + r.model}</span>
              <button type="button" className="button" onClick={() => review(r)}>
                Review request
              </button>
            </li>
          ))}
        </ul>
      )}

      {jobs.map((job) => (
        <article key={job.request.id} className="media-job" data-request-id={job.request.id}>
          <h3>{job.request.kind + " · " + job.request.model + " — " + blanks(job.status)}</h3>
          <p>{job.request.prompt}</p>
          {job.providerId && <p className="small-code">{"Provider job: " + job.providerId}</p>}
          {job.message && <p>{clipped(job.message)}</p>}
          {job.files.map((file, index) => (
            <MediaOutputPreview key={index + ":" + file} requestId={job.request.id} index={index} path={file} />
          ))}
          {!settled(job.status) && (
            <button type="button" className="button" disabled={busy} onClick={() => void refreshJob(job.request.id)}>
              Refresh job / retry download
            </button>
          )}
        </article>
      ))}
    </section>
  );
}

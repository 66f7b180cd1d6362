// The code-plan tool: describe a change, have a plan made, review and
// approve its exact JSON, and apply it to the active workspace as one
// validated transaction with a run record.
import { useEffect, useId, useRef, useState } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import type { LocalRun, LocalRunStatus } from "../api/types";
import { CURATED_TEMPLATE_GROUPS, type CatalogGroup } from "../services/templateCatalogue";
import { loadTemplateCatalog } from "../services/templates";
import { appStore, useActiveWorkspace, useAppStore } from "../store/appStore";
import { cutText, MAX_RECEIPT_SUMMARY, MAX_RECEIPT_TITLE } from "../store/receipts";
import { DEFAULT_LUMENRAIL_URL, DEFAULT_TEMPLATE_URL } from "../store/settingsSlice";
import { selectActiveWorkspace } from "../store/state";
import { applyExecutionPlan, formatExecutionLog } from "./execution";
import { parseExecutionPayload, type CodePlanContext } from "./payload";
import {
  buildCodePlan,
  MAX_SCAN_FOLDERS,
  PLANNING_CANCELLED,
  requestPlanRepair,
  type ScanProgress,
} from "./planning";
import "./codeplan.css";

export const INTRO =
  "QEL V1.1 — Architect creates a read-only Greenfield/Brownfield plan. Review the exact JSON and explicitly approve it before any transactional workspace changes.";
export const PROMPT_PLACEHOLDER = "e.g. Add Stripe billing to my Express app / Build a SaaS landing with auth";
export const APPROVAL_LABEL = "I reviewed this plan and approve its workspace file changes.";
export const NO_EXECUTABLE_CHANGES =
  "The planner did not return executable changes. Use the main agent or retry planning when the service is available.";
export const NOT_APPROVED = "Review the JSON plan and explicitly approve it before applying workspace changes.";
export const PROJECT_CHANGED = "The active project changed. Review its plan before applying.";
export const INVALID_PAYLOAD = "The execution plan is not a valid QEL payload.";
export const REVISED_PLAN_READY = "A revised plan is ready. Review and approve it before applying.";
export const APPLYING_SUMMARY = "Applying the reviewed plan and validating the project.";
export const HISTORY_ENTRY_MISSING = "The plan ran, but its entry in the activity history is missing: ";
// The history's answer when it keeps the outcome to write later: the entry is there, as it was.
export const HISTORY_OUTCOME_KEPT =
  "Could not save the activity history. The run's outcome is kept and written at the next chance.";
const PLAN_PLACEHOLDER = '{\n  "workspace_type": "GREENFIELD",\n  "analysis": { ... },\n  "instructions": [ ... ]\n}';

type Phase = "idle" | "architect" | "execute";

interface Approval {
  workspaceId: string;
  rootPath: string;
  planText: string;
}

interface Target {
  id: string;
  rootPath: string;
}

// What the running Architect has scanned so far.
function scanProgressText(progress: ScanProgress | null): string {
  if (!progress) return "Architect: checking the project…";
  const limit = progress.folders >= MAX_SCAN_FOLDERS ? " (the most it scans)" : "";
  const folders = `${progress.folders} folder${progress.folders === 1 ? "" : "s"}${limit}`;
  const files = `${progress.files} source file${progress.files === 1 ? "" : "s"}`;
  return `Architect: scanned ${folders}, found ${files}…`;
}

// The active workspace now, as id and root.
function currentTarget(): Target | null {
  const active = selectActiveWorkspace(appStore.getState());
  return active ? { id: active.id, rootPath: active.rootPath } : null;
}

function sameTarget(a: Target | null, b: Target | null): boolean {
  return a !== null && b !== null && a.id === b.id && a.rootPath === b.rootPath;
}

// The text a failure leaves in the run record: the page's own errors read
// "Error: " and their message, backend texts stay as they are.
function failureSummary(err: unknown): string {
  return err instanceof Error ? "Error: " + err.message : errorText(err);
}

// The run's final record could not be written, even a second time.
class MissingRecord extends Error {
  // What the panel says: the history's own words when it kept the outcome.
  get shown(): string {
    const text = errorText(this.cause);
    return text === HISTORY_OUTCOME_KEPT ? text : HISTORY_ENTRY_MISSING + text;
  }

  constructor(readonly cause: unknown) {
    super(errorText(cause));
  }
}

async function planContext(root: string, prompt: string): Promise<CodePlanContext> {
  const state = appStore.getState();
  const token = state.auth.hasToken ? await state.getAuthToken() : null;
  return {
    lumenrailUrl: state.settings.lumenrailUrl?.trim() || DEFAULT_LUMENRAIL_URL,
    templateUrl: state.settings.templateUrl?.trim() || DEFAULT_TEMPLATE_URL,
    token,
    workspaceRoot: root,
    userPrompt: prompt,
  };
}

export function CodePlanPanel() {
  const active = useActiveWorkspace();
  const hasToken = useAppStore((s) => s.auth.hasToken === true);
  const templateUrl = useAppStore((s) => s.settings.templateUrl);
  const fieldId = useId();

  const [planPrompt, setPlanPrompt] = useState("");
  const [planText, setPlanText] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [planError, setPlanError] = useState<string | null>(null);
  const [planLog, setPlanLog] = useState<string | null>(null);
  const [approvedFor, setApprovedFor] = useState<Approval | null>(null);
  const [catalog, setCatalog] = useState<readonly CatalogGroup[]>(CURATED_TEMPLATE_GROUPS);
  const [catalogInfo, setCatalogInfo] = useState({ total: 188, source: "static" });
  const planning = useRef(false);
  // The running Architect, which Cancel (or a switch or unmount) stops.
  const architectRun = useRef<AbortController | null>(null);
  const [scanProgress, setScanProgress] = useState<ScanProgress | null>(null);

  const workspaceId = active?.id ?? null;
  const rootPath = active?.rootPath ?? null;

  // Another workspace: its plan, approval and log start empty.
  useEffect(() => {
    setPlanText("");
    setApprovedFor(null);
    setPlanLog(null);
  }, [workspaceId, rootPath]);

  // An Architect still running for another workspace, or after the tool
  // closed, stops scanning.
  useEffect(() => () => architectRun.current?.abort(), [workspaceId, rootPath]);

  useEffect(() => {
    let mounted = true;
    void (async () => {
      const token = hasToken ? await appStore.getState().getAuthToken() : null;
      const loaded = await loadTemplateCatalog(templateUrl, token);
      if (!mounted) return;
      setCatalog(loaded.catalog);
      setCatalogInfo({ total: loaded.totalTemplates, source: loaded.source });
    })().catch(() => {});
    return () => {
      mounted = false;
    };
  }, [hasToken, templateUrl]);

  const approved =
    approvedFor !== null &&
    approvedFor.workspaceId === workspaceId &&
    approvedFor.rootPath === rootPath &&
    approvedFor.planText === planText;
  const busy = phase !== "idle";
  const blankPlan = planText.trim() === "";

  const architect = async () => {
    const start = currentTarget();
    if (!start || planPrompt.trim() === "" || planning.current) return;
    planning.current = true;
    const run = new AbortController();
    architectRun.current = run;
    setPhase("architect");
    setScanProgress(null);
    setPlanError(null);
    setPlanLog(null);
    setApprovedFor(null);
    try {
      const context = await planContext(start.rootPath, planPrompt);
      const { payload, payloadJson } = await buildCodePlan(context, {
        signal: run.signal,
        onProgress: (progress) => {
          if (!run.signal.aborted) setScanProgress(progress);
        },
      });
      if (run.signal.aborted || !sameTarget(start, currentTarget())) return;
      setPlanText(payloadJson);
      if (payload.instructions.length === 0) setPlanError(NO_EXECUTABLE_CHANGES);
      setPlanLog(
        `Architect: ${payload.workspace_type} · ${payload.analysis.detected_framework} · ${payload.instructions.length} instruction(s)`,
      );
    } catch (err) {
      if (!run.signal.aborted && sameTarget(start, currentTarget())) setPlanError(errorText(err));
    } finally {
      if (architectRun.current === run) endArchitect();
    }
  };

  const endArchitect = () => {
    architectRun.current = null;
    setScanProgress(null);
    setPhase("idle");
    planning.current = false;
  };

  // Stops the running Architect at once; whatever it was still waiting for
  // is dropped when it comes.
  const cancelArchitect = () => {
    const run = architectRun.current;
    if (!run) return;
    run.abort();
    endArchitect();
    setPlanLog(PLANNING_CANCELLED);
  };

  const apply = async () => {
    const start = currentTarget();
    if (!start || blankPlan || planning.current) return;
    if (!approved) {
      setPlanError(NOT_APPROVED);
      return;
    }
    const text = planText;
    planning.current = true;
    setPhase("execute");
    setPlanError(null);
    const run: LocalRun = {
      id: crypto.randomUUID(),
      workspace: start.rootPath,
      title: cutText("Approved code plan: " + planPrompt, MAX_RECEIPT_TITLE),
      status: "running",
      summary: APPLYING_SUMMARY,
    };
    let recorded = false;
    // What the plan did, once it has run: never changed after the fact.
    let outcome: LocalRunStatus | null = null;
    const record = (status: LocalRunStatus, summary: string) =>
      commands.recordLocalRun({ ...run, status, summary: cutText(summary, MAX_RECEIPT_SUMMARY) });
    try {
      const context = await planContext(start.rootPath, planPrompt);
      if (!sameTarget(start, currentTarget())) throw new Error(PROJECT_CHANGED);
      const plan = parseExecutionPayload(text);
      if (!plan) throw new Error(INVALID_PAYLOAD);
      await commands.recordLocalRun(run);
      recorded = true;
      const results = await applyExecutionPlan(plan, context, run.id);
      const log = formatExecutionLog(results);
      outcome = results.every((r) => r.success) ? "complete" : "failed";
      // The plan is applied: its approval is spent and its log shown, whatever
      // becomes of the record.
      setApprovedFor(null);
      if (sameTarget(start, currentTarget())) setPlanLog(log);
      // The same outcome once more when its record fails; then the user is told.
      const status = outcome;
      await record(status, log)
        .catch(() => record(status, log))
        .catch((err: unknown) => {
          throw new MissingRecord(err);
        });
      if (!sameTarget(start, currentTarget())) return;
      const failedCheck = results.find((r) => r.layer === "stabilization" && !r.success && r.error);
      if (failedCheck && context.token) {
        const revised = await requestPlanRepair(plan, failedCheck.error ?? "", context);
        if (!sameTarget(start, currentTarget())) return;
        if (revised) {
          setPlanText(JSON.stringify(revised, null, 2));
          setApprovedFor(null);
          setPlanLog(log + "\n\n" + REVISED_PLAN_READY);
          return;
        }
      }
    } catch (err) {
      // Once the plan has run, its record holds what it did; a later failure only shows.
      if (recorded && outcome === null) await record("failed", failureSummary(err)).catch(() => {});
      setPlanError(err instanceof MissingRecord ? err.shown : errorText(err));
    } finally {
      // Once anything may have been applied, applying again needs a new approval.
      if (recorded) setApprovedFor(null);
      setPhase("idle");
      planning.current = false;
    }
  };

  const approve = (checked: boolean) => {
    if (!checked || workspaceId === null || rootPath === null) setApprovedFor(null);
    else setApprovedFor({ workspaceId, rootPath, planText });
  };

  return (
    <section className="codeplan-panel" aria-label="Code plan">
      <p className="codeplan-intro">{INTRO}</p>
      <textarea
        className="codeplan-prompt"
        aria-label="Change to plan"
        rows={4}
        placeholder={PROMPT_PLACEHOLDER}
        value={planPrompt}
        onChange={(e) => setPlanPrompt(e.target.value)}
      />
      <div className="codeplan-actions">
        <button
          type="button"
          className="button primary"
          disabled={busy || planPrompt.trim() === ""}
          onClick={() => void architect()}
        >
          {phase === "architect" ? "Architect…" : "1. Architect JSON"}
        </button>
        {phase === "architect" ? (
          <button type="button" className="button" onClick={cancelArchitect}>
            Cancel
          </button>
        ) : null}
        <button type="button" className="button" disabled={busy || blankPlan || !approved} onClick={() => void apply()}>
          {phase === "execute" ? "Applying…" : "2. Apply approved plan"}
        </button>
      </div>
      {phase === "architect" ? (
        <p className="codeplan-progress" role="status">
          {scanProgressText(scanProgress)}
        </p>
      ) : null}
      <label className="codeplan-label" htmlFor={fieldId + "-plan"}>
        Execution payload (JSON)
      </label>
      <textarea
        id={fieldId + "-plan"}
        className="codeplan-editor"
        rows={12}
        spellCheck={false}
        placeholder={PLAN_PLACEHOLDER}
        value={planText}
        onChange={(e) => {
          setPlanText(e.target.value);
          setApprovedFor(null);
        }}
      />
      <label className="codeplan-approval">
        <input
          type="checkbox"
          checked={approved}
          disabled={blankPlan || busy}
          onChange={(e) => approve(e.target.checked)}
        />
        {APPROVAL_LABEL}
      </label>
      <details className="codeplan-catalog">
        <summary>
          {`Template catalog (${catalogInfo.source}, ${catalogInfo.total} total · ${catalog.length} QEL categories)`}
        </summary>
        {catalog.map((group) => (
          <div key={group.category} className="codeplan-catalog-group">
            <strong>{`${group.label} (${group.count})`}</strong>
            <ul>
              {group.templates.map((template) => (
                <li key={template.id}>
                  <code>{template.id}</code>
                  {" — vars: " + template.variables.join(", ")}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </details>
      {planError ? (
        <p className="codeplan-error error-text" role="alert">
          {planError}
        </p>
      ) : null}
      {planLog ? <pre className="codeplan-log">{planLog}</pre> : null}
    </section>
  );
}

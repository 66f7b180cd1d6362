// The two hosted service tools of the tools panel: Lumenrail (preflight,
// processing, browser compatibility) and Templates (template matching).
import { type ReactNode, useId } from "react";
import { errorText } from "../api/errorText";
import { openWebLink } from "../api/openWebLink";
import { emptyMarkdown, Markdown } from "../lib/MarkdownView";
import {
  collectWebSources,
  formatServiceResult,
  requestLumenrailExecute,
  requestLumenrailPreflight,
  requestLumenrailProcess,
} from "../services/lumenrail";
import { matchTemplate } from "../services/templates";
import { appStore, DEFAULT_LUMENRAIL_URL, DEFAULT_TEMPLATE_URL, useActiveWorkspace, useAppStore } from "../store/appStore";

export const LUMENRAIL_INTRO =
  "Routed code analysis via Lumenrail (authenticated API). Use for architecture reviews, refactors, module routing, and cross-browser checks.";
export const LUMENRAIL_PLACEHOLDER = "e.g. Analyze src/ for dependency issues and suggest refactor plan";
export const TEMPLATES_INTRO =
  "Match a vision to HTML templates (Template Service). Best for landing pages, dashboards, and marketing sites.";
export const TEMPLATES_PLACEHOLDER = "e.g. Modern gaming studio landing page with dark theme and hero video";
export const LOGIN_REQUIRED = "Login required. Run quorlenix login in the Main Agent terminal.";
export const NO_AUTH_TOKEN = "No auth token in CLI config.";
export const NO_WORKSPACE_FOR_BROWSERS = "Open a workspace before running browser compatibility.";
export const NO_WEB_SOURCES = "No supported web source files found in the workspace.";
export const WRITE_LUMENRAIL_REQUEST = "Write a request above to preflight or run it.";
export const WRITE_TEMPLATE_REQUEST = "Write a request above to match a template.";
export const BROWSER_MODULE = "browser_compatibility_checker";
export const BROWSER_TARGETS = ["chromium", "firefox", "webkit"] as const;

// What the two tools share with the panel around them.
export interface ServiceToolState {
  request: string;
  setRequest(text: string): void;
  busy: boolean;
  setBusy(busy: boolean): void;
  error: string;
  setError(text: string): void;
}

// The signed-in tool's token, or the text why a request is not sent.
async function requireToken(): Promise<string> {
  const state = appStore.getState();
  if (state.auth.authenticated !== true || state.auth.hasToken !== true) throw new Error(LOGIN_REQUIRED);
  const token = await state.getAuthToken();
  if (!token) throw new Error(NO_AUTH_TOKEN);
  return token;
}

// The client falls back to the default address for an empty setting.
function lumenrailAddress(): string {
  return appStore.getState().settings.lumenrailUrl ?? DEFAULT_LUMENRAIL_URL;
}

// Runs one request: busy from the first step (so a second click sends
// nothing), its formatted answer the shown result, its failure the error.
async function runRequest(tool: ServiceToolState, request: () => Promise<unknown>): Promise<void> {
  tool.setBusy(true);
  tool.setError("");
  try {
    const answer = await request();
    appStore.getState().setServiceResult(formatServiceResult(answer));
  } catch (err) {
    tool.setError(errorText(err));
  } finally {
    tool.setBusy(false);
  }
}

function RequestField({ tool, placeholder, label }: { tool: ServiceToolState; placeholder: string; label: string }) {
  return (
    <textarea
      className="tools-request"
      rows={4}
      aria-label={label}
      placeholder={placeholder}
      value={tool.request}
      onChange={(e) => tool.setRequest(e.target.value)}
    />
  );
}

function ResultView() {
  const result = useAppStore((s) => s.serviceResult);
  const text = typeof result === "string" ? result : "";
  if (emptyMarkdown(text, "report")) return null;
  return <Markdown className="tools-result markdown" data-testid="service-result" text={text} flavour="report" onOpenLink={openWebLink} />;
}

// Why the buttons above are disabled, while they are (not while busy: their
// labels say so).
function DisabledReasons({ id, reasons }: { id: string; reasons: string[] }) {
  return reasons.length === 0 ? null : (
    <p className="muted tools-hint" id={id} data-testid="tools-disabled-reasons">
      {reasons.join(" ")}
    </p>
  );
}

// A tool's button, disabled while the tool is busy or the button `blocked`;
// a blocked one points at the reasons (shown while the tool is not busy).
function ToolButton({
  tool,
  primary = false,
  blocked,
  hintId,
  onClick,
  children,
}: {
  tool: ServiceToolState;
  primary?: boolean;
  blocked: boolean;
  hintId: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={primary ? "button primary" : "button"}
      disabled={tool.busy || blocked}
      aria-describedby={blocked && !tool.busy ? hintId : undefined}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function ErrorLine({ text }: { text: string }) {
  return text === "" ? null : (
    <p className="error-text tools-error" role="alert">
      {text}
    </p>
  );
}

export function LumenrailTool({ tool }: { tool: ServiceToolState }) {
  const workspace = useActiveWorkspace();
  const empty = tool.request.trim() === "";
  const rootPath = workspace?.rootPath ?? null;
  const hintId = useId();
  const reasons = tool.busy
    ? []
    : [...(empty ? [WRITE_LUMENRAIL_REQUEST] : []), ...(workspace === null ? [NO_WORKSPACE_FOR_BROWSERS] : [])];

  const ask = (preflight: boolean) =>
    runRequest(tool, async () => {
      const token = await requireToken();
      const call = preflight ? requestLumenrailPreflight : requestLumenrailProcess;
      return call(lumenrailAddress(), token, tool.request, rootPath);
    });

  const browsers = async () => {
    if (workspace === null) {
      tool.setError(NO_WORKSPACE_FOR_BROWSERS);
      return;
    }
    await runRequest(tool, async () => {
      const token = await requireToken();
      const files = await collectWebSources(workspace.rootPath);
      if (files.length === 0) throw new Error(NO_WEB_SOURCES);
      return requestLumenrailExecute(
        lumenrailAddress(),
        token,
        BROWSER_MODULE,
        { files, targets: [...BROWSER_TARGETS] },
        { source: "quorlenix-buildloft" },
      );
    });
  };

  return (
    <section className="service-tool" aria-label="Lumenrail">
      <p className="muted">{LUMENRAIL_INTRO}</p>
      <RequestField tool={tool} placeholder={LUMENRAIL_PLACEHOLDER} label="Lumenrail request" />
      <div className="button-row">
        <ToolButton tool={tool} blocked={empty} hintId={hintId} onClick={() => void ask(true)}>
          Preflight
        </ToolButton>
        <ToolButton tool={tool} primary blocked={empty} hintId={hintId} onClick={() => void ask(false)}>
          {tool.busy ? "Running…" : "Run Lumenrail"}
        </ToolButton>
        <ToolButton tool={tool} blocked={workspace === null} hintId={hintId} onClick={() => void browsers()}>
          Check Chromium / Firefox / WebKit
        </ToolButton>
      </div>
      <DisabledReasons id={hintId} reasons={reasons} />
      <ErrorLine text={tool.error} />
      <ResultView />
    </section>
  );
}

export function TemplatesTool({ tool }: { tool: ServiceToolState }) {
  const empty = tool.request.trim() === "";
  const hintId = useId();
  const reasons = !tool.busy && empty ? [WRITE_TEMPLATE_REQUEST] : [];

  const match = () =>
    runRequest(tool, async () => {
      const state = appStore.getState();
      const token = state.auth.hasToken === true ? await state.getAuthToken() : null;
      return matchTemplate(state.settings.templateUrl ?? DEFAULT_TEMPLATE_URL, token, tool.request);
    });

  return (
    <section className="service-tool" aria-label="Templates">
      <p className="muted">{TEMPLATES_INTRO}</p>
      <RequestField tool={tool} placeholder={TEMPLATES_PLACEHOLDER} label="Template request" />
      <div className="button-row">
        <ToolButton tool={tool} primary blocked={empty} hintId={hintId} onClick={() => void match()}>
          {tool.busy ? "Matching…" : "Match template"}
        </ToolButton>
      </div>
      <DisabledReasons id={hintId} reasons={reasons} />
      <ErrorLine text={tool.error} />
      <ResultView />
    </section>
  );
}

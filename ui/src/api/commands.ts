// One function per backend command. Each builds the command's argument object
// and hands back what the bridge answers; none of them catches, so a rejection
// carries the backend's error text to the caller.
import { invoke } from "../bridge";
import type {
  AccountSummary,
  ActivityReport,
  AppSettings,
  AssistantRoute,
  AssistantStatus,
  BuildloftUpdateInfo,
  UpdateFailure,
  UpdateRoute,
  BundledCliStatus,
  ByokStatus,
  CodePlanRead,
  CodePlanCommit,
  CodePlanRollback,
  CodePlanWriteResult,
  CommunityRepoAction,
  Conversation,
  ConversationList,
  DirEntry,
  EcosystemProduct,
  HttpMethod,
  LoadNotice,
  LocalRun,
  MediaJob,
  MediaModel,
  MediaOutput,
  MediaProfile,
  MediaRequest,
  PtySpawnOptions,
  QuorlenixAuthStatus,
  QuorlenixHttpResponse,
  ReadinessReport,
  StabilizeResult,
  WorkspaceDefinition,
  WorkspaceFileWriteResult,
} from "./types";

// An optional text sent as null when it holds nothing but blanks.
function textOrNull(value: string | null | undefined): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

// --- application shell ---

export function settingsGet(): Promise<AppSettings> {
  return invoke("settings_get");
}

export function settingsSave(settings: AppSettings): Promise<AppSettings> {
  return invoke("settings_save", { settings });
}

export function loadNotices(): Promise<LoadNotice[]> {
  return invoke("load_notices");
}

export function platform(): Promise<string> {
  return invoke("platform");
}

// Offers `text` on the desktop's PRIMARY selection or its clipboard, held by the shell.
export function offerSelection(which: "primary" | "clipboard", text: string): Promise<void> {
  return invoke("offer_selection", { which, text });
}

export function exportDiagnostics(): Promise<string> {
  return invoke("export_diagnostics");
}

export function openDiagnosticsFolder(): Promise<void> {
  return invoke("open_diagnostics_folder");
}

export function getByokStatus(): Promise<ByokStatus> {
  return invoke("get_byok_status");
}

export interface ByokConfigInput {
  apiKey?: string | null;
  baseUrl: string;
  model: string;
  clearApiKey?: boolean;
}

// A blank key leaves the stored one as it is.
export function setByokConfig(input: ByokConfigInput): Promise<ByokStatus> {
  const key = typeof input.apiKey === "string" ? input.apiKey.trim() : "";
  return invoke("set_byok_config", {
    apiKey: key === "" ? null : key,
    baseUrl: input.baseUrl,
    model: input.model,
    clearApiKey: input.clearApiKey === true,
  });
}

// --- workspaces, files and terminals ---

// With `flowControl` the caller acknowledges the output it has processed
// (ptyAck), and the backend waits while it is far behind. With `scrollback`
// (the lines its emulator keeps beyond the screen, for a caller that shows
// the output unchanged) the backend leaves out what would scroll out of the
// emulator unseen meanwhile, never to be sent or acknowledged.
export function ptySpawn(options: PtySpawnOptions, flowControl = false, scrollback?: number): Promise<string> {
  const args: Record<string, unknown> = { options };
  if (flowControl) args.flowControl = true;
  if (scrollback !== undefined) args.scrollback = scrollback;
  return invoke("pty_spawn", args);
}

// `length` more of the session's output (the sum of its events' data lengths) has been processed.
export function ptyAck(id: string, length: number): Promise<void> {
  return invoke("pty_ack", { id, length });
}

export function ptyWrite(id: string, data: string): Promise<void> {
  return invoke("pty_write", { payload: { id, data } });
}

export function ptyWriteAgent(id: string, data: string): Promise<void> {
  return invoke("pty_write_agent", { payload: { id, data } });
}

export function ptyResize(id: string, cols: number, rows: number): Promise<void> {
  return invoke("pty_resize", { id, cols, rows });
}

export function ptyKill(id: string): Promise<void> {
  return invoke("pty_kill", { id });
}

export function workspaceList(): Promise<WorkspaceDefinition[]> {
  return invoke("workspace_list");
}

export function workspaceSave(workspace: WorkspaceDefinition): Promise<WorkspaceDefinition> {
  return invoke("workspace_save", { workspace });
}

export function workspaceDelete(id: string): Promise<void> {
  return invoke("workspace_delete", { id });
}

export function defaultShell(): Promise<string> {
  return invoke("default_shell");
}

export function homeDirectory(): Promise<string> {
  return invoke("home_directory");
}

export function listDirectory(path: string, limit?: number): Promise<DirEntry[]> {
  return invoke("list_directory", { path, limit });
}

export function pathExists(path: string): Promise<boolean> {
  return invoke("path_exists", { path });
}

export function isValidProjectRoot(path: string): Promise<boolean> {
  return invoke("is_valid_project_root", { path });
}

export function readWorkspaceFile(workspaceRoot: string, relativePath: string): Promise<string> {
  return invoke("read_workspace_file", { workspaceRoot, relativePath });
}

// Overwrites unless the caller asks to merge into an existing page.
export function writeWorkspaceFile(
  workspaceRoot: string,
  relativePath: string,
  content: string,
  mergeMode?: "overwrite" | "merge_html_body",
): Promise<WorkspaceFileWriteResult> {
  return invoke("write_workspace_file", {
    payload: {
      workspaceRoot,
      relativePath,
      content,
      mergeMode: mergeMode === "merge_html_body" ? "merge_html_body" : "overwrite",
    },
  });
}

export function deleteWorkspaceFile(workspaceRoot: string, relativePath: string): Promise<boolean> {
  return invoke("delete_workspace_file", { workspaceRoot, relativePath });
}

// --- code plan transactions ---

export function codePlanBegin(workspaceRoot: string, runId: string | null): Promise<{ transactionId: string }> {
  return invoke("code_plan_begin", { workspaceRoot, runId, runWorkspace: workspaceRoot });
}

export function codePlanRead(transactionId: string, relativePath: string): Promise<CodePlanRead> {
  return invoke("code_plan_read", { transactionId, relativePath });
}

// `baseSha256`: the hash a read answered for the text the change was made
// from, which the file must still hold.
export function codePlanWrite(
  transactionId: string,
  relativePath: string,
  content: string,
  mergeMode: "overwrite" | "merge_html_body",
  baseSha256: string | null,
): Promise<CodePlanWriteResult> {
  return invoke("code_plan_write", { transactionId, relativePath, content, mergeMode, baseSha256 });
}

export function codePlanRollback(transactionId: string): Promise<CodePlanRollback> {
  return invoke("code_plan_rollback", { transactionId });
}

export function codePlanCommit(transactionId: string): Promise<CodePlanCommit | null> {
  return invoke("code_plan_commit", { transactionId });
}

export function packageStartCommand(rootPath: string): Promise<string | null> {
  return invoke("package_start_command", { rootPath });
}

// --- command-line tool, validation and updates ---

export function detectQuorlenixCli(refresh = false): Promise<string | null> {
  return invoke("detect_quorlenix_cli", { refresh });
}

export function getBundledCliStatus(): Promise<BundledCliStatus> {
  return invoke("get_bundled_cli_status");
}

export function installBundledCli(): Promise<string> {
  return invoke("install_bundled_cli");
}

export function runQuorlenixUpdate(cliPath?: string | null): Promise<string> {
  return invoke("run_quorlenix_update", { cliPath: textOrNull(cliPath) });
}

export interface CommunityRepoInput {
  action: CommunityRepoAction;
  rootPath: string;
  repositoryName?: string | null;
  visibility?: string | null;
  cliPath?: string | null;
}

export function runCommunityRepoCommand(input: CommunityRepoInput): Promise<string> {
  return invoke("run_community_repo_command", {
    cliPath: textOrNull(input.cliPath),
    action: input.action,
    rootPath: input.rootPath,
    repositoryName: textOrNull(input.repositoryName),
    visibility: textOrNull(input.visibility),
  });
}

export function launchQuorlenixLogin(cliPath?: string | null): Promise<string> {
  return invoke("launch_quorlenix_login", { cliPath: textOrNull(cliPath) });
}

export function quorlenixLogin(email: string, password: string, cliPath?: string | null): Promise<string> {
  return invoke("quorlenix_login", { cliPath: textOrNull(cliPath), email, password });
}

export function quorlenixLogout(cliPath?: string | null): Promise<string> {
  return invoke("quorlenix_logout", { cliPath: textOrNull(cliPath) });
}

export function quorlenixAuthStatus(verify = true, cliPath?: string | null): Promise<QuorlenixAuthStatus> {
  return invoke("quorlenix_auth_status", { verify: verify !== false, cliPath: textOrNull(cliPath) });
}

export function quorlenixAuthToken(): Promise<string | null> {
  return invoke("quorlenix_auth_token");
}

export function quorlenixHttpProxy(
  method: HttpMethod,
  url: string,
  token?: string | null,
  body?: string | null,
): Promise<QuorlenixHttpResponse> {
  return invoke("quorlenix_http_proxy", { method, url, token: token ?? null, body: body ?? null });
}

export function runWorkspaceStabilizeCmd(rootPath: string): Promise<StabilizeResult> {
  return invoke("run_workspace_stabilize_cmd", { rootPath });
}

export function runWorkspaceStabilizeSandboxCmd(rootPath: string): Promise<StabilizeResult> {
  return invoke("run_workspace_stabilize_sandbox_cmd", { rootPath });
}

export function appVersion(): Promise<string> {
  return invoke("app_version");
}

export function checkBuildloftUpdate(): Promise<BuildloftUpdateInfo> {
  return invoke("check_buildloft_update");
}

export function downloadBuildloftUpdate(url: string, sha256: string, signatureUrl: string): Promise<string> {
  return invoke("download_buildloft_update", { url, sha256, signatureUrl });
}

export function installBuildloftUpdate(path: string): Promise<void> {
  return invoke("install_buildloft_update", { path });
}

export function buildloftUpdateRoute(): Promise<UpdateRoute> {
  return invoke("buildloft_update_route");
}

export function updateFailure(): Promise<UpdateFailure | null> {
  return invoke("update_failure");
}

export function dismissUpdateFailure(): Promise<void> {
  return invoke("dismiss_update_failure");
}

// --- ecosystem account ---

export function ecosystemAccount(): Promise<AccountSummary> {
  return invoke("ecosystem_account");
}

export function ecosystemSignIn(): Promise<void> {
  return invoke("ecosystem_sign_in");
}

export function ecosystemDisconnect(): Promise<void> {
  return invoke("ecosystem_disconnect");
}

export function ecosystemActivity(): Promise<ActivityReport> {
  return invoke("ecosystem_activity");
}

export function ecosystemWallet(): Promise<Record<string, unknown>> {
  return invoke("ecosystem_wallet");
}

export function ecosystemReadiness(): Promise<ReadinessReport> {
  return invoke("ecosystem_readiness");
}

export function ecosystemOpen(product: EcosystemProduct): Promise<void> {
  return invoke("ecosystem_open", { product });
}

export function ecosystemQuit(): Promise<void> {
  return invoke("ecosystem_quit");
}

export function recordLocalRun(run: LocalRun): Promise<void> {
  return invoke("record_local_run", { run });
}

// --- assistant ---

export function assistantStatus(): Promise<AssistantStatus> {
  return invoke("assistant_status");
}

export function assistantLogin(email: string, password: string): Promise<void> {
  return invoke("assistant_login", { email, password });
}

export function assistantDisconnect(): Promise<void> {
  return invoke("assistant_disconnect");
}

export function assistantList(): Promise<ConversationList> {
  return invoke("assistant_list");
}

export function assistantCreate(route: AssistantRoute, workspaceId?: string | null): Promise<Conversation> {
  return invoke("assistant_create", { route, workspaceId: workspaceId ?? null });
}

export function assistantSend(conversationId: string, message: string, requestId: string): Promise<Conversation> {
  return invoke("assistant_send", { conversationId, message, requestId });
}

export function assistantStop(conversationId: string): Promise<void> {
  return invoke("assistant_stop", { conversationId });
}

export function assistantOpenAsset(url: string): Promise<void> {
  return invoke("assistant_open_asset", { url });
}

// --- the desktop ---

// Opens an http(s), mailto: or tel: address in the user's own program for it.
export function openInBrowser(url: string): Promise<void> {
  return invoke("plugin:shell|open", { path: url });
}

// --- media generation ---

export function mediaModels(profileId: string, kind: string): Promise<MediaModel[]> {
  return invoke("media_models", { profileId, kind });
}

// With `open`, the file is opened with the desktop's program for its type,
// or with `folder` the folder that holds it.
export function mediaOutput(id: string, index: number, open?: boolean, folder?: boolean): Promise<MediaOutput> {
  return invoke("media_output", folder ? { id, index, open, folder } : { id, index, open });
}

export function mediaProfiles(): Promise<MediaProfile[]> {
  return invoke("media_profiles");
}

export function mediaConnect(label: string, provider: string, baseUrl: string, apiKey: string): Promise<MediaProfile> {
  return invoke("media_connect", { label, provider, baseUrl, apiKey });
}

export function mediaDisconnect(id: string): Promise<void> {
  return invoke("media_disconnect", { id });
}

export function mediaRequests(workspace: string): Promise<MediaRequest[]> {
  return invoke("media_requests", { workspace });
}

export function mediaJobs(workspace: string): Promise<MediaJob[]> {
  return invoke("media_jobs", { workspace });
}

export function mediaSubmit(workspace: string, request: MediaRequest): Promise<MediaJob> {
  return invoke("media_submit", { workspace, request });
}

export function mediaRefresh(id: string): Promise<MediaJob> {
  return invoke("media_refresh", { id });
}

// --- social automation console ---

export function openSocialConsole(): Promise<void> {
  return invoke("open_social_console");
}

export function socialHost(action: string, data: unknown): Promise<unknown> {
  return invoke("social_host", { action, data: data === undefined ? null : data });
}

// Records exchanged with the backend, as the page reads and sends them.

export interface AppSettings {
  theme: string;
  v4RuntimePath?: string | null;
  v4GatewayUrl?: string | null;
  v4PythonPath?: string | null;
  defaultShell?: string | null;
  quorlenixCliPath?: string | null;
  showReportPanel: boolean;
  lastWorkspaceId?: string | null;
  lumenrailUrl?: string;
  templateUrl?: string;
  comfortPromptEnabled?: boolean;
  qelAutoRoute?: boolean;
  toolsTab?: string;
}

export interface QuorlenixSettings {
  debugMode: boolean;
  autoApprove: boolean;
  autoSave: boolean;
  cliPath?: string | null;
}

export type PaneRole = "mainAgent" | "logs" | "shell" | "git" | "dev" | "bridge" | "custom";

export interface PaneDefinition {
  id: string;
  role: PaneRole | string;
  title: string;
  cwd: string;
  startupCommand?: string | null;
  isMain: boolean;
  sizeWeight: number;
}

export interface LayoutDefinition {
  direction: "horizontal" | "vertical" | string;
  panes: PaneDefinition[];
}

export interface WorkspaceDefinition {
  id: string;
  name: string;
  rootPath: string;
  preset: string;
  layout: LayoutDefinition;
  quorlenix: QuorlenixSettings;
  updatedAt: string;
}

export interface PtySpawnOptions {
  cwd?: string | null;
  shell?: string | null;
  cols?: number | null;
  rows?: number | null;
  env?: Record<string, string> | null;
  args?: string[] | null;
  textByokAgent?: boolean | null;
}

export interface PtyWritePayload {
  id: string;
  data: string;
}

export type MergeMode = "overwrite" | "skip_if_exists" | "merge_html_body";

export interface WriteWorkspaceFilePayload {
  workspaceRoot: string;
  relativePath: string;
  content: string;
  mergeMode: MergeMode;
}

export interface WorkspaceFileWriteResult {
  path: string;
  written: boolean;
  merged: boolean;
  skipped: boolean;
}

// A file read in a code plan transaction: its real path below the root and its text.
export interface CodePlanRead {
  file: string;
  content: string;
  // SHA-256 of content, hex: the base a write made from it names.
  sha256: string;
}

export interface CodePlanWriteResult extends WorkspaceFileWriteResult {
  file: string;
}

export interface CodePlanRollback {
  restored: string[];
  kept: string[];
  failed: { file: string; error: string }[];
  removedFolders: string[];
  changed: string[];
  // Everything was put back, but the journal could not be removed.
  journalError?: string | null;
}

export interface CodePlanCommit {
  // The plan was kept, but its journal could not be removed.
  journalError: string | null;
}

export interface DirEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface PtyOutputEvent {
  id: string;
  data: string;
}

export interface PtyExitEvent {
  id: string;
  code: number | null;
}

export interface ByokStatus {
  hasApiKey: boolean;
  baseUrl: string;
  model: string;
  configPath: string;
}

export interface BundledCliStatus {
  version: string;
  available: boolean;
  installed: boolean;
  installedVersion: string | null;
  installedPath: string | null;
  current: boolean;
  packagePath: string | null;
}

export interface QuorlenixAuthStatus {
  cliInstalled: boolean;
  hasToken: boolean;
  authenticated: boolean;
  email?: string | null;
  userId?: string | null;
  plan?: string | null;
  isAdmin: boolean;
  isMasterAdmin: boolean;
  apiUrl: string;
  modelsApiUrl: string;
  message: string;
}

export type HttpMethod = "GET" | "POST" | "PUT" | "DELETE";

export interface QuorlenixHttpResponse {
  ok: boolean;
  status: number;
  body: string;
}

export interface StabilizeResult {
  success: boolean;
  output: string;
}

export interface BuildloftUpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  notes: string;
  artifactKind: string;
  downloadUrl: string;
  sha256: string;
  signatureUrl: string;
  // False when the system's package manager updates this installation.
  selfUpdate?: boolean;
}

// An update whose installer failed, as the version started after it says.
// A stored file the start-up could not use (settings.json, workspaces.json).
export interface LoadNotice {
  file: string;
  reason: string;
  // Where its text now is; null while it is still at `file`.
  keptAs: string | null;
  // Why it could not be moved aside, when that was tried.
  notKept: string | null;
}

export interface UpdateFailure {
  version: string;
  reason: string;
}

// How this copy of the program is updated.
export interface UpdateRoute {
  installation: "perUser" | "package" | "sourceBuild" | "copy";
  // Whether it installs its own updates.
  selfUpdate: boolean;
  // False: built without the release signing key, it checks for no update.
  releaseKey: boolean;
  // In words, when it does not update itself; empty otherwise.
  note: string;
}

export type CommunityRepoAction = "list" | "status" | "pull" | "push";

// The portal's identity members come unchanged: any JSON value.
export interface AccountSummary {
  authenticated: boolean;
  userId?: unknown;
  email?: unknown;
  name?: unknown;
  plan?: unknown;
}

// A member shown only when it is a text; anything else counts as absent.
export function accountText(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

export type LocalRunStatus = "running" | "complete" | "failed" | "interrupted";

// A run as the page sends it; the backend adds `updatedAt` and `session`.
export interface LocalRun {
  id: string;
  title: string;
  workspace: string;
  status: LocalRunStatus;
  summary: string;
}

export interface StoredLocalRun extends LocalRun {
  updatedAt: number;
  session: string;
}

export interface SocialWorkerSummary {
  supported: boolean;
  paired: boolean;
  enabled: boolean;
  running: boolean;
  accounts: { id: string; platform: string; identity: string; name: string }[];
  history: { id: string; status: string; platform: string; caption: string; url: string; message: string }[];
  active: string | null;
  worker: { at: string; status: string; message: string } | null;
}

export interface ConversationSummary {
  id: string;
  title: string;
  workspaceId?: string | null;
  updatedAt: number;
  status: string;
  summary: string;
  route: string;
}

export interface ActivityReport {
  runs: StoredLocalRun[];
  media: MediaJob[];
  social: SocialWorkerSummary;
  assistant: { conversations: ConversationSummary[]; error?: string };
}

export interface ReadinessReport {
  platform: string;
  cliPath: string | null;
  cliVersion: string | null;
  v4Path: string | null;
  v4Present: boolean;
  python: string | null;
  social: SocialWorkerSummary;
  checkedAt: string | number;
}

export type EcosystemProduct =
  | "helmsman"
  | "melody"
  | "devstudio"
  | "portal"
  | "forum"
  | "releases"
  | "outreach"
  | "calendar"
  | "billing";

export interface AssistantStatus {
  helmsmanConnected: boolean;
  email: string | null;
  byokConfigured: boolean;
  byokModel: string | null;
}

export type AssistantRoute = "helmsman" | "byok";

export interface AssistantAsset {
  kind: "image" | "video" | "audio" | "document";
  url: string;
}

export interface AssistantMessage {
  id: string;
  requestId: string;
  role: "user" | "assistant";
  content: string;
  status: "complete" | "running" | "stopping" | "stopped" | "interrupted" | "needs_attention";
  progress: string;
  assets: AssistantAsset[];
}

export interface Conversation {
  id: string;
  title: string;
  route: string;
  workspaceId?: string | null;
  workspaceName: string;
  messages: AssistantMessage[];
  updatedAt: number;
  owner: string;
}

// The conversations listed, and the names of the files in the conversation
// folder that could not be read (kept there as they are).
export interface ConversationList {
  conversations: Conversation[];
  unreadable: string[];
}

export type MediaProvider = "openai-compatible" | "openrouter" | "fal" | "replicate";
export type MediaKind = "image" | "video" | "audio";

export interface MediaProfile {
  id: string;
  label: string;
  provider: MediaProvider | string;
  baseUrl: string;
}

export interface MediaRequest {
  id: string;
  profileId: string;
  kind: MediaKind | string;
  model: string;
  prompt: string;
  options: Record<string, unknown>;
}

export interface MediaJob {
  request: MediaRequest;
  workspace: string;
  status: "submitting" | "processing" | "needs_attention" | "completed" | "failed" | string;
  providerId?: string | null;
  pollUrl?: string | null;
  resultUrl?: string | null;
  files: string[];
  message?: string | null;
  result?: unknown;
}

export interface MediaModel {
  id: string;
  name: string;
  parameters: unknown;
  durations: unknown;
  resolutions: unknown;
  aspectRatios: unknown;
  pricing: unknown;
}

export interface MediaOutput {
  path: string;
  kind: "image" | "video" | "audio";
  bytes: number;
  publishable: boolean;
}

// What a pane starts: its working folder, environment, startup line and the
// V4 runtime's command line.
import type { AppSettings, PaneDefinition, WorkspaceDefinition } from "../api/types";
import { applyAutoApprove, substituteCliPath } from "../agent/shellLine";
import { V4_PRESET } from "../store/appStore";

export type V4Provider = "cloud" | "v3_local" | "byok";

function filled(value: string | null | undefined): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

// The tool path for a main agent: the workspace's, then the setting, then the
// discovered one.
export function cliPathFor(
  workspace: WorkspaceDefinition,
  settings: AppSettings,
  discovered: string | null,
): string | null {
  return filled(workspace.quorlenix?.cliPath) ?? filled(settings.quorlenixCliPath) ?? filled(discovered);
}

export function agentEnvironment(
  workspace: WorkspaceDefinition,
  settings: AppSettings,
  discoveredCliPath: string | null,
): Record<string, string> {
  const env: Record<string, string> = {
    QUORLENIX_NO_SESSION_MENU: "1",
    QUORLENIX_WORKSPACE: workspace.rootPath,
    QUORLENIX_DEBUG: workspace.quorlenix?.debugMode ? "1" : "",
    QUORLENIX_DECK_MODE: "1",
    QUORLENIX_SOURCE_PRODUCT_ID: "quorlenix-buildloft",
    QUORLENIX_ACTIVE_APPLICATION_ID: "buildloft-agent-chat",
    QUORLENIX_ACTIVE_SURFACE_ID: "agent-chat",
    QUORLENIX_WORKSPACE_KIND: "desktop-development-workspace",
    QUORLENIX_CAPABILITY_CATALOG_VERSION: "2026.08.03.1",
    QUORLENIX_CAPABILITY_SCOPE_ID: "buildloft.developer",
  };
  if (settings.v4RuntimePath) env.QUORLENIX_V4_AGENT_DIR = settings.v4RuntimePath;
  if (settings.v4PythonPath) env.QUORLENIX_V4_PYTHON = settings.v4PythonPath;
  const cli = cliPathFor(workspace, settings, discoveredCliPath);
  if (cli !== null) env.QUORLENIX_CLI_PATH = cli;
  return env;
}

export function workingFolder(pane: PaneDefinition, workspace: WorkspaceDefinition): string {
  const cwd = (pane.cwd ?? "").trim();
  return cwd === "" || cwd === "." ? workspace.rootPath.trim() : cwd;
}

export function isV4Pane(pane: PaneDefinition, workspace: WorkspaceDefinition): boolean {
  return pane.role === "mainAgent" && workspace.preset === V4_PRESET;
}

export function providerOf(startupCommand: string | null | undefined): V4Provider {
  const match = /--provider\s+(cloud|v3_local|byok)\b/.exec(startupCommand ?? "");
  return (match?.[1] as V4Provider | undefined) ?? "cloud";
}

// The line a plain or V3 pane types after start; empty for none.
export function startupLine(pane: PaneDefinition, workspace: WorkspaceDefinition, cliPath: string | null): string {
  let line = applyAutoApprove(pane.startupCommand ?? "", workspace.quorlenix?.autoApprove === true);
  if (pane.role === "mainAgent") line = substituteCliPath(line, cliPath);
  return line;
}

export const V4_BAD_PROVIDER = "Choose a supported V4 provider.";
export const V4_GATEWAY_NOT_HTTPS = "V4 gateway requires HTTPS or a local loopback URL.";
export const V4_GATEWAY_CREDENTIALS = "Do not put credentials in the V4 gateway URL.";
export const V4_STDIN_PROGRAM =
  "import sys,runpy;sys.stdin.readline();sys.argv=sys.argv[1:];runpy.run_path(sys.argv[0],run_name='__main__')";

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

export interface V4CommandInput {
  python: string;
  runtimeDir: string;
  workspace: string;
  provider: string;
  brief: string;
  gatewayUrl?: string | null;
}

// Throws the text to show when the provider or gateway address is refused.
export function buildV4Command(input: V4CommandInput): { program: string; args: string[] } {
  if (!["cloud", "v3_local", "byok"].includes(input.provider)) throw V4_BAD_PROVIDER;
  const gateway = filled(input.gatewayUrl)?.trim() ?? null;
  if (gateway !== null) {
    let url: URL;
    try {
      url = new URL(gateway);
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    }
    const local = url.protocol === "http:" && LOOPBACK.has(url.hostname);
    if (url.protocol !== "https:" && !local) throw V4_GATEWAY_NOT_HTTPS;
    if (url.username !== "" || url.password !== "") throw V4_GATEWAY_CREDENTIALS;
  }
  const args = [
    "-u",
    "-c",
    V4_STDIN_PROGRAM,
    input.runtimeDir + "/main_agent.py",
    "--non-interactive",
    "--provider",
    input.provider,
    "--workspace",
    input.workspace.trim(),
    "--prompt",
    input.brief,
  ];
  if (gateway !== null) args.push("--gateway-url", gateway);
  return { program: input.python, args };
}

import { afterEach, describe, expect, it } from "vitest";
import * as c from "../../src/api/commands";
import type { LocalRun, MediaRequest, WorkspaceDefinition } from "../../src/api/types";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";

afterEach(removeBridge);

const workspace: WorkspaceDefinition = {
  id: "w1",
  name: "Site",
  rootPath: "/home/me/site",
  preset: "agentDev",
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
};
const run: LocalRun = { id: "r1", title: "T", workspace: "/w", status: "running", summary: "s" };
const request: MediaRequest = { id: "q1", profileId: "p1", kind: "image", model: "m", prompt: "p", options: {} };

// Each client function, the command it calls and the argument object it sends.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["settingsGet", () => c.settingsGet(), "settings_get", {}],
  ["settingsSave", () => c.settingsSave({ theme: "t", showReportPanel: true }), "settings_save", { settings: { theme: "t", showReportPanel: true } }],
  ["platform", () => c.platform(), "platform", {}],
  ["exportDiagnostics", () => c.exportDiagnostics(), "export_diagnostics", {}],
  ["openDiagnosticsFolder", () => c.openDiagnosticsFolder(), "open_diagnostics_folder", {}],
  ["getByokStatus", () => c.getByokStatus(), "get_byok_status", {}],
  ["setByokConfig, key trimmed", () => c.setByokConfig({ apiKey: " sk-1 ", baseUrl: "https://b", model: "m" }), "set_byok_config", { apiKey: "sk-1", baseUrl: "https://b", model: "m", clearApiKey: false }],
  ["setByokConfig, blank key kept", () => c.setByokConfig({ apiKey: "  ", baseUrl: "", model: "", clearApiKey: true }), "set_byok_config", { apiKey: null, baseUrl: "", model: "", clearApiKey: true }],
  ["ptySpawn", () => c.ptySpawn({ cwd: "/w", cols: 80, rows: 24, env: { A: "1" } }), "pty_spawn", { options: { cwd: "/w", cols: 80, rows: 24, env: { A: "1" } } }],
  ["ptySpawn, paced", () => c.ptySpawn({ cols: 80, rows: 24 }, true), "pty_spawn", { options: { cols: 80, rows: 24 }, flowControl: true }],
  ["ptySpawn, paced and cut back", () => c.ptySpawn({ cols: 80, rows: 24 }, true, 10_000), "pty_spawn",
    { options: { cols: 80, rows: 24 }, flowControl: true, scrollback: 10_000 }],
  ["ptyAck", () => c.ptyAck("s1", 4096), "pty_ack", { id: "s1", length: 4096 }],
  ["offerSelection", () => c.offerSelection("primary", "a\nb"), "offer_selection", { which: "primary", text: "a\nb" }],
  ["ptyWrite", () => c.ptyWrite("s1", "ls\r"), "pty_write", { payload: { id: "s1", data: "ls\r" } }],
  ["ptyWriteAgent", () => c.ptyWriteAgent("s1", "go\r"), "pty_write_agent", { payload: { id: "s1", data: "go\r" } }],
  ["ptyResize", () => c.ptyResize("s1", 100, 30), "pty_resize", { id: "s1", cols: 100, rows: 30 }],
  ["ptyKill", () => c.ptyKill("s1"), "pty_kill", { id: "s1" }],
  ["workspaceList", () => c.workspaceList(), "workspace_list", {}],
  ["workspaceSave", () => c.workspaceSave(workspace), "workspace_save", { workspace }],
  ["workspaceDelete", () => c.workspaceDelete("w1"), "workspace_delete", { id: "w1" }],
  ["defaultShell", () => c.defaultShell(), "default_shell", {}],
  ["homeDirectory", () => c.homeDirectory(), "home_directory", {}],
  ["listDirectory", () => c.listDirectory("/w", 120), "list_directory", { path: "/w", limit: 120 }],
  ["listDirectory without a limit", () => c.listDirectory("/w"), "list_directory", { path: "/w" }],
  ["pathExists", () => c.pathExists("/w"), "path_exists", { path: "/w" }],
  ["isValidProjectRoot", () => c.isValidProjectRoot("/w"), "is_valid_project_root", { path: "/w" }],
  ["readWorkspaceFile", () => c.readWorkspaceFile("/w", "a.txt"), "read_workspace_file", { workspaceRoot: "/w", relativePath: "a.txt" }],
  ["writeWorkspaceFile", () => c.writeWorkspaceFile("/w", "a.txt", "x"), "write_workspace_file", { payload: { workspaceRoot: "/w", relativePath: "a.txt", content: "x", mergeMode: "overwrite" } }],
  ["writeWorkspaceFile merging", () => c.writeWorkspaceFile("/w", "i.html", "x", "merge_html_body"), "write_workspace_file", { payload: { workspaceRoot: "/w", relativePath: "i.html", content: "x", mergeMode: "merge_html_body" } }],
  ["deleteWorkspaceFile", () => c.deleteWorkspaceFile("/w", "a.txt"), "delete_workspace_file", { workspaceRoot: "/w", relativePath: "a.txt" }],
  ["packageStartCommand", () => c.packageStartCommand("/w"), "package_start_command", { rootPath: "/w" }],
  ["detectQuorlenixCli", () => c.detectQuorlenixCli(), "detect_quorlenix_cli", { refresh: false }],
  ["detectQuorlenixCli fresh", () => c.detectQuorlenixCli(true), "detect_quorlenix_cli", { refresh: true }],
  ["getBundledCliStatus", () => c.getBundledCliStatus(), "get_bundled_cli_status", {}],
  ["installBundledCli", () => c.installBundledCli(), "install_bundled_cli", {}],
  ["runQuorlenixUpdate", () => c.runQuorlenixUpdate(""), "run_quorlenix_update", { cliPath: null }],
  ["runCommunityRepoCommand", () => c.runCommunityRepoCommand({ action: "push", rootPath: "/w", repositoryName: "", visibility: "public" }), "run_community_repo_command", { cliPath: null, action: "push", rootPath: "/w", repositoryName: null, visibility: "public" }],
  ["launchQuorlenixLogin", () => c.launchQuorlenixLogin("/bin/q"), "launch_quorlenix_login", { cliPath: "/bin/q" }],
  ["quorlenixLogin", () => c.quorlenixLogin("a@b.c", "pw"), "quorlenix_login", { cliPath: null, email: "a@b.c", password: "pw" }],
  ["quorlenixLogout", () => c.quorlenixLogout(), "quorlenix_logout", { cliPath: null }],
  ["quorlenixAuthStatus", () => c.quorlenixAuthStatus(), "quorlenix_auth_status", { verify: true, cliPath: null }],
  ["quorlenixAuthStatus unverified", () => c.quorlenixAuthStatus(false, "/bin/q"), "quorlenix_auth_status", { verify: false, cliPath: "/bin/q" }],
  ["quorlenixAuthToken", () => c.quorlenixAuthToken(), "quorlenix_auth_token", {}],
  ["quorlenixHttpProxy", () => c.quorlenixHttpProxy("GET", "https://x/api"), "quorlenix_http_proxy", { method: "GET", url: "https://x/api", token: null, body: null }],
  ["quorlenixHttpProxy with body", () => c.quorlenixHttpProxy("POST", "https://x", "t", "{}"), "quorlenix_http_proxy", { method: "POST", url: "https://x", token: "t", body: "{}" }],
  ["runWorkspaceStabilizeCmd", () => c.runWorkspaceStabilizeCmd("/w"), "run_workspace_stabilize_cmd", { rootPath: "/w" }],
  ["runWorkspaceStabilizeSandboxCmd", () => c.runWorkspaceStabilizeSandboxCmd("/w"), "run_workspace_stabilize_sandbox_cmd", { rootPath: "/w" }],
  ["appVersion", () => c.appVersion(), "app_version", {}],
  ["checkBuildloftUpdate", () => c.checkBuildloftUpdate(), "check_buildloft_update", {}],
  ["downloadBuildloftUpdate", () => c.downloadBuildloftUpdate("https://u", "ab", "https://s"), "download_buildloft_update", { url: "https://u", sha256: "ab", signatureUrl: "https://s" }],
  ["installBuildloftUpdate", () => c.installBuildloftUpdate("/r/x.deb"), "install_buildloft_update", { path: "/r/x.deb" }],
  ["ecosystemAccount", () => c.ecosystemAccount(), "ecosystem_account", {}],
  ["ecosystemSignIn", () => c.ecosystemSignIn(), "ecosystem_sign_in", {}],
  ["ecosystemDisconnect", () => c.ecosystemDisconnect(), "ecosystem_disconnect", {}],
  ["ecosystemActivity", () => c.ecosystemActivity(), "ecosystem_activity", {}],
  ["ecosystemWallet", () => c.ecosystemWallet(), "ecosystem_wallet", {}],
  ["ecosystemReadiness", () => c.ecosystemReadiness(), "ecosystem_readiness", {}],
  ["ecosystemOpen", () => c.ecosystemOpen("calendar"), "ecosystem_open", { product: "calendar" }],
  ["ecosystemQuit", () => c.ecosystemQuit(), "ecosystem_quit", {}],
  ["recordLocalRun", () => c.recordLocalRun(run), "record_local_run", { run }],
  ["assistantStatus", () => c.assistantStatus(), "assistant_status", {}],
  ["assistantLogin", () => c.assistantLogin("a@b.c", "pw"), "assistant_login", { email: "a@b.c", password: "pw" }],
  ["assistantDisconnect", () => c.assistantDisconnect(), "assistant_disconnect", {}],
  ["assistantList", () => c.assistantList(), "assistant_list", {}],
  ["assistantCreate", () => c.assistantCreate("byok"), "assistant_create", { route: "byok", workspaceId: null }],
  ["assistantCreate for a workspace", () => c.assistantCreate("helmsman", "w1"), "assistant_create", { route: "helmsman", workspaceId: "w1" }],
  ["assistantSend", () => c.assistantSend("c1", "hi", "u1"), "assistant_send", { conversationId: "c1", message: "hi", requestId: "u1" }],
  ["assistantStop", () => c.assistantStop("c1"), "assistant_stop", { conversationId: "c1" }],
  ["assistantOpenAsset", () => c.assistantOpenAsset("https://a"), "assistant_open_asset", { url: "https://a" }],
  ["mediaModels", () => c.mediaModels("p1", "video"), "media_models", { profileId: "p1", kind: "video" }],
  ["mediaOutput", () => c.mediaOutput("q1", 0, true), "media_output", { id: "q1", index: 0, open: true }],
  ["mediaOutput of the folder", () => c.mediaOutput("q1", 0, true, true), "media_output", { id: "q1", index: 0, open: true, folder: true }],
  ["mediaProfiles", () => c.mediaProfiles(), "media_profiles", {}],
  ["mediaConnect", () => c.mediaConnect("L", "fal", "", "k"), "media_connect", { label: "L", provider: "fal", baseUrl: "", apiKey: "k" }],
  ["mediaDisconnect", () => c.mediaDisconnect("p1"), "media_disconnect", { id: "p1" }],
  ["mediaRequests", () => c.mediaRequests("/w"), "media_requests", { workspace: "/w" }],
  ["mediaJobs", () => c.mediaJobs("/w"), "media_jobs", { workspace: "/w" }],
  ["mediaSubmit", () => c.mediaSubmit("/w", request), "media_submit", { workspace: "/w", request }],
  ["mediaRefresh", () => c.mediaRefresh("q1"), "media_refresh", { id: "q1" }],
  ["openSocialConsole", () => c.openSocialConsole(), "open_social_console", {}],
  ["socialHost", () => c.socialHost("info", undefined), "social_host", { action: "info", data: null }],
];

describe("command client", () => {
  it.each(cases)("%s", async (_name, call, command, args) => {
    const fake = installFakeBridge({ [command]: () => "answer" });
    await expect(call()).resolves.toBe("answer");
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    // Exactly these keys: JSON drops keys whose value is undefined.
    expect(JSON.parse(JSON.stringify(fake.calls[0].args))).toStrictEqual(args);
  });

  it("covers each of the 71 commands (the 69, pty_ack and offer_selection)", () => {
    expect(new Set(cases.map(([, , command]) => command)).size).toBe(71);
  });

  it("hands a command that is not built yet back as the backend's text", async () => {
    installFakeBridge({});
    await expect(c.mediaProfiles()).rejects.toBe("Command media_profiles not found");
  });
});

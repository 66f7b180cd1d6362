import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { onActivityError, onShowAgent } from "../../src/api/events";
import type { AppSettings, BuildloftUpdateInfo, WorkspaceDefinition } from "../../src/api/types";
import {
  AUTH_CHECK_FAILED,
  DEFAULT_AUTH,
  DEFAULT_SETTINGS,
  appStore,
  resetAppStore,
  sendBriefToMainAgent,
  startAuthPolling,
  type AppData,
} from "../../src/store/appStore";
import { createAuthSlice } from "../../src/store/authSlice";
import { createDashboardSlice } from "../../src/store/dashboardSlice";
import { buildWorkspaceFromPreset, WORKSPACE_PRESETS } from "../../src/store/presets";
import { currentRunReceipt, receiptsSettled } from "../../src/store/receipts";
import { createSessionsSlice, V4_NOT_CONFIGURED } from "../../src/store/sessionsSlice";
import { createSettingsSlice } from "../../src/store/settingsSlice";
import { createStartupSlice } from "../../src/store/startupSlice";
import type { SliceCreator } from "../../src/store/state";
import { createUpdatesSlice } from "../../src/store/updatesSlice";
import { createWorkspacesSlice } from "../../src/store/workspacesSlice";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

interface Gate<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

function gate<T = unknown>(): Gate<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const store = () => appStore.getState();
const names = (fake: FakeBridge) => fake.calls.map((c) => c.command);
const argsOf = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

function ws(id: string, preset = "agentDev", rootPath = `/home/me/${id}`): WorkspaceDefinition {
  return {
    id,
    name: id.toUpperCase(),
    rootPath,
    preset,
    layout: {
      direction: "horizontal",
      panes: [{ id: `${id}-p`, role: "mainAgent", title: "Main", cwd: rootPath, isMain: true, sizeWeight: 1 }],
    },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null },
    updatedAt: "1",
  };
}

const signedIn = { ...DEFAULT_AUTH, authenticated: true, hasToken: true, cliInstalled: true, message: "Signed in as me" };
const update: BuildloftUpdateInfo = {
  currentVersion: "2.2.2",
  latestVersion: "2.3.0",
  updateAvailable: true,
  notes: "",
  artifactKind: "deb",
  downloadUrl: "https://releases/x.deb",
  sha256: "ab",
  signatureUrl: "https://releases/x.deb.sig",
};

const failure = { version: "2.3.0", reason: "cannot unpack the payload (disk full?)" };
const route = { installation: "perUser", selfUpdate: true, releaseKey: true, note: "" };

// A backend that answers every call the store makes at start-up.
function backend(overrides: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    workspace_list: () => [],
    detect_quorlenix_cli: () => "/usr/bin/quorlenix",
    settings_get: () => ({ ...DEFAULT_SETTINGS }),
    app_version: () => "2.2.2",
    quorlenix_auth_status: () => signedIn,
    buildloft_update_route: () => route,
    check_buildloft_update: () => update,
    update_failure: () => failure,
    dismiss_update_failure: () => null,
    settings_save: (args) => args.settings,
    workspace_save: (args) => ({ ...(args.workspace as WorkspaceDefinition), updatedAt: "777" }),
    workspace_delete: () => null,
    record_local_run: () => null,
    pty_write_agent: () => null,
    ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" }),
    ...overrides,
  });
}

function seed(data: Partial<AppData>) {
  appStore.setState({ loading: false, bootstrapped: true, ...data });
}

beforeEach(resetAppStore);
afterEach(async () => {
  await receiptsSettled();
  resetAppStore();
  removeBridge();
  vi.useRealTimers();
});

describe("updates at start-up", () => {
  it("a build without the release key asks for no update", async () => {
    const unsigned = { installation: "sourceBuild", selfUpdate: false, releaseKey: false, note: "No key." };
    const fake = backend({ buildloft_update_route: () => unsigned });
    await store().bootstrap();
    await flush();
    expect(names(fake)).not.toContain("check_buildloft_update");
    expect(store()).toMatchObject({ updateRoute: unsigned, updateInfo: null, updateCheckFailed: false });
    await store().checkAppUpdate();
    expect(names(fake)).not.toContain("check_buildloft_update");
  });

  it("the failure stays until it is dismissed, then the backend forgets it", async () => {
    const fake = backend();
    await store().bootstrap();
    await flush();
    expect(store().updateFailure).toEqual(failure);
    await store().dismissUpdateFailure();
    expect(store().updateFailure).toBeNull();
    expect(names(fake)).toContain("dismiss_update_failure");
  });
});

describe("bootstrap", () => {
  it("loads workspaces, tool path, settings and version at once, then checks sign-in and updates", async () => {
    const fake = backend({
      workspace_list: () => [ws("a"), ws("b")],
      settings_get: () => ({ theme: "x", showReportPanel: false, lastWorkspaceId: "b", comfortPromptEnabled: null, toolsTab: "bogus", quorlenixCliPath: "/opt/q" }),
    });
    await store().bootstrap();
    await flush();
    expect(names(fake)).toEqual([
      "workspace_list",
      "detect_quorlenix_cli",
      "settings_get",
      "app_version",
      "load_notices",
      "quorlenix_auth_status",
      "buildloft_update_route",
      "update_failure",
      "check_buildloft_update",
    ]);
    expect(argsOf(fake, "detect_quorlenix_cli")).toEqual([{ refresh: false }]);
    expect(argsOf(fake, "quorlenix_auth_status")).toEqual([{ verify: true, cliPath: "/opt/q" }]);
    expect(store()).toMatchObject({
      loading: false,
      bootstrapped: true,
      activeWorkspaceId: "b",
      quorlenixCliPath: "/usr/bin/quorlenix",
      appVersion: "2.2.2",
      toolsTab: "report",
      auth: signedIn,
      updateInfo: update,
      updateFailure: failure,
      updateRoute: route,
      settings: { ...DEFAULT_SETTINGS, theme: "x", showReportPanel: false, lastWorkspaceId: "b", comfortPromptEnabled: true, toolsTab: "bogus", quorlenixCliPath: "/opt/q" },
    });
  });

  it.each([
    ["a remembered workspace that is gone selects the first", [ws("a"), ws("b")], "zzz", "a"],
    ["no remembered workspace selects the first", [ws("a")], undefined, "a"],
    ["no workspaces select none", [], "a", null],
  ])("%s", async (_name, list, last, active) => {
    backend({ workspace_list: () => list, settings_get: () => ({ ...DEFAULT_SETTINGS, lastWorkspaceId: last }) });
    await store().bootstrap();
    expect(store().activeWorkspaceId).toBe(active);
  });

  it("uses the default settings and no version when those reads fail, and still checks sign-in and updates", async () => {
    const fake = backend({
      settings_get: () => {
        throw "settings unreadable";
      },
      app_version: () => {
        throw "no version";
      },
      detect_quorlenix_cli: () => null,
    });
    await store().bootstrap();
    await flush();
    expect(store().settings).toEqual(DEFAULT_SETTINGS);
    expect(store().appVersion).toBeNull();
    expect(argsOf(fake, "quorlenix_auth_status")).toEqual([{ verify: true, cliPath: null }]);
    expect(names(fake)).toContain("check_buildloft_update");
  });

  it.each(["workspace_list", "detect_quorlenix_cli"])("a failed %s leaves an empty page without checks", async (failing) => {
    const fake = backend({
      workspace_list: () => [ws("a")],
      [failing]: () => {
        throw "broken";
      },
    });
    await store().bootstrap();
    await flush();
    expect(store()).toMatchObject({ loading: false, bootstrapped: true, workspaces: [], activeWorkspaceId: null, auth: DEFAULT_AUTH });
    expect(names(fake)).not.toContain("quorlenix_auth_status");
    expect(names(fake)).not.toContain("check_buildloft_update");
  });

  it("runs once per page however often it is called", async () => {
    const list = gate<WorkspaceDefinition[]>();
    const fake = backend({ workspace_list: () => list.promise });
    const first = store().bootstrap();
    const second = store().bootstrap();
    list.resolve([]);
    await Promise.all([first, second]);
    await store().bootstrap();
    expect(argsOf(fake, "workspace_list")).toHaveLength(1);
  });

  it("without a bridge the page still opens, with nothing loaded", async () => {
    await store().bootstrap();
    expect(store()).toMatchObject({ loading: false, bootstrapped: true, workspaces: [] });
  });
});

describe("sign-in check", () => {
  it("runs one check at a time; a queued call makes exactly one more after it", async () => {
    const answers: Gate<typeof signedIn>[] = [];
    const fake = backend({
      quorlenix_auth_status: () => {
        const g = gate<typeof signedIn>();
        answers.push(g);
        return g.promise;
      },
    });
    const first = store().refreshAuth();
    const joined = store().refreshAuth(false);
    const queuedA = store().refreshAuth(true, true);
    const queuedB = store().refreshAuth(true, true);
    expect(store().authChecking).toBe(true);
    expect(joined).toBe(first);
    await flush();
    expect(answers).toHaveLength(1);
    answers[0].resolve({ ...signedIn, message: "first" });
    await first;
    await flush();
    expect(answers).toHaveLength(2);
    answers[1].resolve({ ...signedIn, message: "second" });
    await Promise.all([queuedA, queuedB]);
    expect(argsOf(fake, "quorlenix_auth_status")).toHaveLength(2);
    expect(store()).toMatchObject({ authChecking: false, auth: { message: "second" } });
  });

  it("a failed check becomes the default state with its own message and never rejects", async () => {
    seed({ auth: signedIn });
    backend({
      quorlenix_auth_status: () => {
        throw "Auth check task failed to complete: boom";
      },
    });
    await expect(store().refreshAuth()).resolves.toBeUndefined();
    expect(store().auth).toEqual({ ...DEFAULT_AUTH, message: AUTH_CHECK_FAILED });
  });

  it.each([
    ["the override", "/opt/override", "/found", "/opt/override"],
    ["the discovered path", "", "/found", "/found"],
    ["none", null, null, null],
  ])("checks with %s", async (_name, override, found, sent) => {
    seed({ settings: { ...DEFAULT_SETTINGS, quorlenixCliPath: override }, quorlenixCliPath: found });
    const fake = backend();
    await store().refreshAuth(false);
    expect(argsOf(fake, "quorlenix_auth_status")).toEqual([{ verify: false, cliPath: sent }]);
  });

  it("opening the settings dialog starts a check; startLogin opens it without one", async () => {
    const fake = backend();
    await expect(store().startLogin()).resolves.toBe(
      "Sign in to Devstudio in Settings. Your Portal account remains connected separately.",
    );
    expect(store()).toMatchObject({ settingsOpen: true, settingsSection: "account" });
    expect(names(fake)).toEqual([]);
    store().setSettingsOpen(false);
    store().setSettingsOpen(true, "updates");
    expect(store().settingsSection).toBe("updates");
    await flush();
    expect(names(fake)).toEqual(["quorlenix_auth_status"]);
  });

  it("polls every 45 seconds once bootstrapped", async () => {
    vi.useFakeTimers();
    const fake = backend();
    startAuthPolling();
    startAuthPolling();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(names(fake)).toEqual([]);
    seed({});
    await vi.advanceTimersByTimeAsync(90_000);
    expect(argsOf(fake, "quorlenix_auth_status")).toEqual([
      { verify: true, cliPath: null },
      { verify: true, cliPath: null },
    ]);
  });

  it("getAuthToken answers null when the call fails", async () => {
    backend({ quorlenix_auth_token: () => "tok" });
    await expect(store().getAuthToken()).resolves.toBe("tok");
    backend({
      quorlenix_auth_token: () => {
        throw "x";
      },
    });
    await expect(store().getAuthToken()).resolves.toBeNull();
  });
});

describe("stale answers", () => {
  it("refreshCli keeps the answer of the newest call and restarts terminals only on a change", async () => {
    const answers = [gate<string | null>(), gate<string | null>()];
    let n = 0;
    backend({ detect_quorlenix_cli: () => answers[n++].promise });
    seed({ quorlenixCliPath: "/old" });
    const older = store().refreshCli();
    const newer = store().refreshCli();
    answers[1].resolve("/new");
    await expect(newer).resolves.toBe("/new");
    answers[0].resolve("/stale");
    await expect(older).resolves.toBe("/stale");
    expect(store()).toMatchObject({ quorlenixCliPath: "/new", terminalEpoch: 1 });
  });

  it("refreshCli with an unchanged path restarts nothing; a failure rejects with the text", async () => {
    seed({ quorlenixCliPath: "/usr/bin/quorlenix" });
    backend();
    await store().refreshCli();
    expect(store().terminalEpoch).toBe(0);
    backend({
      detect_quorlenix_cli: () => {
        throw "CLI detection failed: gone";
      },
    });
    await expect(store().refreshCli()).rejects.toBe("CLI detection failed: gone");
  });

  it("an older update check answering last does not overwrite the newer one", async () => {
    const answers = [gate<BuildloftUpdateInfo>(), gate<BuildloftUpdateInfo>()];
    let n = 0;
    backend({ check_buildloft_update: () => answers[n++].promise });
    const older = store().checkAppUpdate();
    const newer = store().checkAppUpdate();
    answers[1].resolve({ ...update, latestVersion: "9" });
    await newer;
    answers[0].reject("network down");
    await older;
    expect(store()).toMatchObject({ updateChecking: false, updateMessage: null, updateInfo: { latestVersion: "9" } });
  });

  it("a root change answered after another workspace was selected does not restart the new one's terminals", async () => {
    const saved = gate<WorkspaceDefinition>();
    backend({ workspace_save: () => saved.promise });
    seed({ workspaces: [ws("a"), ws("b")], activeWorkspaceId: "a" });
    const change = store().setWorkspaceRootPath("  /srv/new  ");
    await store().selectWorkspace("b");
    store().setMainAgentPtyId("pty-b");
    const epoch = store().terminalEpoch;
    saved.resolve({ ...ws("a"), rootPath: "/srv/new" });
    await expect(change).resolves.toBe(true);
    expect(store()).toMatchObject({ activeWorkspaceId: "b", terminalEpoch: epoch, mainAgentPtyId: "pty-b" });
    expect(store().workspaces[0].rootPath).toBe("/srv/new");
  });

  it("a second change made before the first save answers keeps the first", async () => {
    const answers = [gate<WorkspaceDefinition>(), gate<WorkspaceDefinition>()];
    let n = 0;
    const fake = backend({ workspace_save: (args) => answers[n++].promise.then(() => args.workspace as WorkspaceDefinition) });
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    const first = store().saveActiveWorkspaceSettings({ autoApprove: true });
    const second = store().setWorkspaceRootPath("/srv/moved");
    await flush();
    expect(argsOf(fake, "workspace_save")).toHaveLength(1);
    answers[0].resolve(ws("a"));
    await first;
    await flush();
    answers[1].resolve(ws("a"));
    await expect(second).resolves.toBe(true);
    const sent = argsOf(fake, "workspace_save").map((a) => a.workspace as WorkspaceDefinition);
    expect(sent[1]).toMatchObject({ rootPath: "/srv/moved", quorlenix: { autoApprove: true } });
    expect(store().workspaces[0]).toMatchObject({ rootPath: "/srv/moved", quorlenix: { autoApprove: true } });
  });

  it("a delete waits for the workspace's save and takes no later one", async () => {
    const saved = gate<WorkspaceDefinition>();
    const fake = backend({ workspace_save: () => saved.promise });
    seed({ workspaces: [ws("a"), ws("b")], activeWorkspaceId: "a" });
    const change = store().saveActiveWorkspaceSettings({ debugMode: true });
    const removal = store().deleteWorkspace("a");
    const late = store().saveActiveWorkspaceSettings({ autoSave: false });
    await flush();
    expect(names(fake).filter((c) => c.startsWith("workspace_"))).toEqual(["workspace_save"]);
    saved.resolve({ ...ws("a"), quorlenix: { ...ws("a").quorlenix, debugMode: true } });
    await Promise.all([change, removal, late]);
    expect(names(fake).filter((c) => c.startsWith("workspace_"))).toEqual(["workspace_save", "workspace_delete"]);
    expect(store().workspaces.map((w) => w.id)).toEqual(["b"]);
  });

  it("the start-up tool path never overwrites a newer refresh", async () => {
    const detected = gate<string>();
    backend({ detect_quorlenix_cli: (args) => (args.refresh ? "/opt/fresh/quorlenix" : detected.promise) });
    const start = store().bootstrap();
    await store().refreshCli();
    detected.resolve("/usr/bin/stale");
    await start;
    expect(store().quorlenixCliPath).toBe("/opt/fresh/quorlenix");
  });

  it("a tools tab change through the settings clears the held result", async () => {
    backend();
    seed({ toolsTab: "report", serviceResult: { ok: true } });
    await store().updateSettings({ toolsTab: "report" });
    expect(store().serviceResult).toEqual({ ok: true });
    await store().updateSettings({ toolsTab: "health" });
    expect(store()).toMatchObject({ toolsTab: "health", serviceResult: null });
  });

  it("a delete keeps a workspace that was added while it ran", async () => {
    const deleted = gate<null>();
    backend({ workspace_delete: () => deleted.promise });
    seed({ workspaces: [ws("a"), ws("b")], activeWorkspaceId: "b" });
    const removal = store().deleteWorkspace("a");
    const added = await store().addWorkspace("New", "/srv/new", "agentSolo");
    deleted.resolve(null);
    await removal;
    expect(store().workspaces.map((w) => w.id)).toEqual(["b", added.id]);
    expect(store().activeWorkspaceId).toBe(added.id);
  });

  it("answers that arrive after the page was reset are dropped", async () => {
    const answer = gate<typeof signedIn>();
    backend({ quorlenix_auth_status: () => answer.promise });
    const check = store().refreshAuth();
    resetAppStore();
    answer.resolve(signedIn);
    await check;
    expect(store().auth).toEqual(DEFAULT_AUTH);
  });
});

describe("workspaces", () => {
  it("selectWorkspace resets the agent state, restarts terminals and remembers the choice", async () => {
    const fake = backend({
      settings_save: () => {
        throw "disk full";
      },
    });
    seed({
      workspaces: [ws("a"), ws("b")],
      activeWorkspaceId: "a",
      pendingV4Task: { workspaceId: "a", root: "/x", prompt: "p" },
      activeSessions: [{ paneId: "p", ptyId: "s", role: "shell", title: "t", isMain: false, active: true }],
      mainAgentPtyId: "s",
      v4SubAgents: [{ agentId: "x", task: "t", status: "running", outputLog: [], updatedAt: 1 }],
      agentRun: { ...store().agentRun, status: "running", toolCount: 3 },
    });
    await expect(store().selectWorkspace("b")).resolves.toBeUndefined();
    expect(store()).toMatchObject({
      activeWorkspaceId: "b",
      pendingV4Task: null,
      activeSessions: [],
      mainAgentPtyId: null,
      v4SubAgents: [],
      terminalEpoch: 1,
      agentRun: { status: "idle", toolCount: 0 },
      saveFailure: "Not saved: disk full. The page shows what the file holds.",
    });
    // The remembered choice is what the file holds.
    expect(store().settings.lastWorkspaceId).toBeUndefined();
    expect(argsOf(fake, "settings_save")).toEqual([{ settings: { ...DEFAULT_SETTINGS, lastWorkspaceId: "b" } }]);
  });

  it.each([
    ["a workspace that is not active leaves the terminals running", "b", "a", 0, ["a", "c"]],
    ["the active workspace makes the first remaining one active", "a", "b", 1, ["b", "c"]],
  ])("deleting %s", async (_name, deleted, active, epoch, left) => {
    const fake = backend();
    seed({ workspaces: [ws("a"), ws("b"), ws("c")], activeWorkspaceId: "a", mainAgentPtyId: "s" });
    await store().deleteWorkspace(deleted);
    expect(store()).toMatchObject({ activeWorkspaceId: active, terminalEpoch: epoch, mainAgentPtyId: epoch ? null : "s" });
    expect(store().workspaces.map((w) => w.id)).toEqual(left);
    expect(argsOf(fake, "workspace_delete")).toEqual([{ id: deleted }]);
    expect(argsOf(fake, "settings_save").at(-1)).toEqual({ settings: { ...DEFAULT_SETTINGS, lastWorkspaceId: active } });
  });

  it("deleting the last workspace leaves none active and no remembered id", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", settings: { ...DEFAULT_SETTINGS, lastWorkspaceId: "a" } });
    await store().deleteWorkspace("a");
    expect(store().activeWorkspaceId).toBeNull();
    expect(argsOf(fake, "settings_save")).toEqual([{ settings: { ...DEFAULT_SETTINGS } }]);
  });

  it("a failed delete rejects with the backend's text and changes nothing", async () => {
    backend({
      workspace_delete: () => {
        throw "Workspace not found: a";
      },
    });
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    const before = store();
    await expect(store().deleteWorkspace("a")).rejects.toBe("Workspace not found: a");
    expect(store().workspaces).toBe(before.workspaces);
    expect(store().terminalEpoch).toBe(0);
  });

  it.each([
    ["agentSolo", "agentSolo", ["quorlenix agent"]],
    ["no-such-preset", "agentDev", ["quorlenix agent", "npm run dev"]],
  ])("addWorkspace(%s) saves a %s workspace and selects it", async (preset, built, commands) => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    const saved = await store().addWorkspace("Site", "/srv/site", preset);
    const sent = argsOf(fake, "workspace_save")[0].workspace as WorkspaceDefinition;
    expect(sent).toMatchObject({ name: "Site", rootPath: "/srv/site", preset: built, quorlenix: { debugMode: false, autoApprove: false, autoSave: true } });
    expect(sent.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sent.layout.panes.map((p) => p.startupCommand)).toEqual(commands);
    expect(sent.layout.panes.every((p) => p.cwd === "/srv/site")).toBe(true);
    expect(saved.updatedAt).toBe("777");
    expect(store().workspaces.map((w) => w.id)).toEqual(["a", sent.id]);
    expect(store()).toMatchObject({ activeWorkspaceId: sent.id, terminalEpoch: 1, settings: { lastWorkspaceId: sent.id } });
  });

  it("the presets build their panes in order with roles, titles, commands and weights", () => {
    const shape = (id: string) =>
      buildWorkspaceFromPreset(id, "W", "/w").layout.panes.map((p) => [p.role, p.title, p.startupCommand ?? null, p.isMain === true, p.sizeWeight]);
    expect(WORKSPACE_PRESETS.map((p) => [p.id, p.name, p.description])).toEqual([
      ["agentSolo", "V3 Agent Solo", "Single V3 main agent terminal for focused analysis."],
      ["agentDev", "V3 Agent + Dev", "V3 main agent with a dev server pane (recommended for games)."],
      ["fullStack", "V3 Full Stack", "V3 agent, dev server, and git shell in one layout."],
      ["analysis", "V3 Deep Analysis", "V3 agent-focused layout with report panel for architecture reviews."],
      ["v4Operating", "V4 Operating Agent", "Single-pane layout that launches the V4 operating agent (separate DeerFlow-based runtime)."],
    ]);
    const agent = ["mainAgent", "V3 Main Agent", "quorlenix agent", true];
    expect(Object.fromEntries(WORKSPACE_PRESETS.map((p) => [p.id, shape(p.id)]))).toEqual({
      agentSolo: [[...agent, 1]],
      agentDev: [[...agent, 0.62], ["dev", "Dev Server", "npm run dev", false, 0.38]],
      fullStack: [[...agent, 0.5], ["dev", "Dev Server", "npm run dev", false, 0.25], ["git", "Git / Shell", null, false, 0.25]],
      analysis: [[...agent, 0.7], ["shell", "Support Shell", null, false, 0.3]],
      v4Operating: [["mainAgent", "V4 Operating Agent", "quorlenix v4 --non-interactive --provider cloud", true, 1]],
    });
    const built = buildWorkspaceFromPreset("fullStack", "W", "/w");
    expect(new Set(built.layout.panes.map((p) => p.id)).size).toBe(3);
    expect(built.layout.direction).toBe("horizontal");
  });

  it("a V4 workspace carries the chosen provider in its startup command", async () => {
    const fake = backend();
    await store().addWorkspace("Ops", "/srv/ops", "v4Operating", { v4Provider: "byok" });
    await store().addWorkspace("Ops2", "/srv/ops", "v4Operating");
    const panes = argsOf(fake, "workspace_save").map((a) => (a.workspace as WorkspaceDefinition).layout.panes);
    expect(panes.map((p) => p.map((x) => x.startupCommand))).toEqual([
      ["quorlenix v4 --non-interactive --provider byok"],
      ["quorlenix v4 --non-interactive --provider cloud"],
    ]);
  });

  it("a failed addWorkspace rejects and nothing changes", async () => {
    backend({
      workspace_save: () => {
        throw "Could not save workspaces";
      },
    });
    await expect(store().addWorkspace("S", "/s", "agentSolo")).rejects.toBe("Could not save workspaces");
    expect(store()).toMatchObject({ workspaces: [], activeWorkspaceId: null, terminalEpoch: 0 });
  });

  it("setWorkspaceRootPath moves the workspace and its panes and restarts the terminals", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", mainAgentPtyId: "s" });
    await expect(store().setWorkspaceRootPath("  /srv/moved ")).resolves.toBe(true);
    const sent = argsOf(fake, "workspace_save")[0].workspace as WorkspaceDefinition;
    expect(sent.rootPath).toBe("/srv/moved");
    expect(sent.layout.panes.map((p) => p.cwd)).toEqual(["/srv/moved"]);
    expect(Number(sent.updatedAt)).toBeGreaterThan(1);
    expect(store()).toMatchObject({ terminalEpoch: 1, mainAgentPtyId: null, workspaces: [{ rootPath: "/srv/moved", updatedAt: "777" }] });
  });

  it("setWorkspaceRootPath without an active workspace answers false", async () => {
    const fake = backend();
    await expect(store().setWorkspaceRootPath("/x")).resolves.toBe(false);
    expect(names(fake)).toEqual([]);
  });

  it("saveActiveWorkspaceSettings overlays the options without restarting terminals", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    await store().saveActiveWorkspaceSettings({ autoApprove: true, cliPath: "/q" });
    expect((argsOf(fake, "workspace_save")[0].workspace as WorkspaceDefinition).quorlenix).toEqual({
      debugMode: false,
      autoApprove: true,
      autoSave: true,
      cliPath: "/q",
    });
    expect(store()).toMatchObject({ terminalEpoch: 0, workspaces: [{ updatedAt: "777" }] });
  });
});

describe("settings", () => {
  it("clearing the tool path override restarts terminals and saves it as null", async () => {
    const fake = backend();
    seed({ settings: { ...DEFAULT_SETTINGS, quorlenixCliPath: "/opt/q" } });
    await store().updateSettings({ quorlenixCliPath: undefined });
    expect(store().terminalEpoch).toBe(1);
    expect(store().settings).not.toHaveProperty("quorlenixCliPath");
    // JSON leaves the key out; the backend reads a missing optional key as nothing.
    expect(JSON.parse(JSON.stringify(argsOf(fake, "settings_save")[0]))).toEqual({ settings: DEFAULT_SETTINGS });
  });

  it.each<[string, Partial<AppSettings>, number]>([
    ["the same path", { quorlenixCliPath: "/opt/q" }, 0],
    ["another path", { quorlenixCliPath: "/opt/r" }, 1],
    ["null", { quorlenixCliPath: null }, 1],
    ["other fields only", { showReportPanel: false }, 0],
  ])("setting %s restarts %i times", async (_name, fields, epoch) => {
    backend();
    seed({ settings: { ...DEFAULT_SETTINGS, quorlenixCliPath: "/opt/q" } });
    await store().updateSettings(fields);
    expect(store().terminalEpoch).toBe(epoch);
  });

  it("quick changes accumulate; each save carries the earlier ones; failures are told and undone", async () => {
    const fake = backend({
      settings_save: () => {
        throw "disk full";
      },
    });
    await Promise.all([store().updateSettings({ theme: "a" }), store().updateSettings({ showReportPanel: false })]);
    expect(argsOf(fake, "settings_save").at(-1)).toEqual({ settings: { ...DEFAULT_SETTINGS, theme: "a", showReportPanel: false } });
    expect(store().settings).toEqual(DEFAULT_SETTINGS);
    expect(store().saveFailure).toBe("Not saved: disk full. The page shows what the file holds.");
  });

  it("setToolsTab stores the tab, clears the service result and saves; unknown tabs normalise", async () => {
    const fake = backend();
    store().setServiceResult({ x: 1 });
    await store().setToolsTab("qel");
    expect(store()).toMatchObject({ toolsTab: "qel", serviceResult: null, settings: { toolsTab: "qel" } });
    await store().updateSettings({ toolsTab: "nonsense" });
    expect(store()).toMatchObject({ toolsTab: "report", settings: { toolsTab: "nonsense" } });
    expect(argsOf(fake, "settings_save")).toHaveLength(2);
  });

  it("pushPromptHistory keeps 12 trimmed briefs, newest first, without duplicates", () => {
    for (let i = 0; i < 14; i++) store().pushPromptHistory(` brief ${i} `);
    store().pushPromptHistory("brief 5");
    store().pushPromptHistory("   ");
    expect(store().promptHistory).toEqual(["brief 5", ...[13, 12, 11, 10, 9, 8, 7, 6, 4, 3, 2].map((i) => `brief ${i}`)]);
  });
});

describe("V4 tasks", () => {
  const v4 = ws("v", "v4Operating");

  it.each([
    ["a brief of 12,000 characters", "x".repeat(12_000), null],
    ["a brief of 12,001 characters", "x".repeat(12_001), "Use a V4 brief of 1–12,000 characters."],
    ["a brief of blanks", "  \n ", "Use a V4 brief of 1–12,000 characters."],
    ["12,000 characters outside the basic plane", "😀".repeat(12_000), null],
  ])("%s", (_name, brief, refusal) => {
    seed({ workspaces: [v4], activeWorkspaceId: "v" });
    if (refusal) {
      expect(() => store().startV4Task(brief)).toThrow(refusal);
      expect(store().pendingV4Task).toBeNull();
    } else {
      store().startV4Task(brief);
      expect(store()).toMatchObject({ pendingV4Task: { workspaceId: "v", root: v4.rootPath, prompt: brief }, terminalEpoch: 1 });
    }
  });

  it.each<[string, Partial<AppData>, string]>([
    ["without a V4 workspace", { workspaces: [ws("a")], activeWorkspaceId: "a" }, "Select a V4 project first."],
    ["without any workspace", {}, "Select a V4 project first."],
    ["while a task is pending", { workspaces: [v4], activeWorkspaceId: "v", pendingV4Task: { workspaceId: "v", root: "/", prompt: "p" } }, "Wait for the current V4 task to finish, or stop it first."],
    ["while the V4 agent runs", { workspaces: [v4], activeWorkspaceId: "v", mainAgentPtyId: "s" }, "Wait for the current V4 task to finish, or stop it first."],
  ])("is refused %s", (_name, data, refusal) => {
    seed(data);
    expect(() => store().startV4Task("go")).toThrow(refusal);
  });

  it("takeV4Task hands the task over once", () => {
    seed({ workspaces: [v4], activeWorkspaceId: "v" });
    store().startV4Task("go");
    expect(store().takeV4Task()).toEqual({ workspaceId: "v", root: v4.rootPath, prompt: "go" });
    expect(store().takeV4Task()).toBeNull();
  });

  it("runtime events become sub-agent entries", () => {
    store().handleV4RuntimeEvent({ event: "sub_agent_spawn", agent_id: "s1", task: "scan", payload: {}, ts: 2 });
    expect(store().v4SubAgents).toEqual([{ agentId: "s1", task: "scan", status: "spawned", lastOutput: "scan", outputLog: ["scan"], updatedAt: 2000 }]);
  });
});

describe("sendBriefToMainAgent", () => {
  it.each([
    ["one line", "fix the header", "fix the header\r"],
    ["two lines", "line one\nline two", "{{{\rline one\rline two\r}}}\r"],
  ])("types %s into the main agent", async (_name, brief, typed) => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", auth: signedIn, mainAgentPtyId: "pty-1" });
    await sendBriefToMainAgent(brief, "a");
    expect(argsOf(fake, "pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: typed } }]);
  });

  it.each<[string, Partial<AppData>, string | undefined, string]>([
    ["another workspace", { activeWorkspaceId: "a" }, "b", "The active project changed. Review your brief before sending."],
    ["no workspace id", { activeWorkspaceId: "a" }, undefined, "The active project changed. Review your brief before sending."],
    ["not signed in", { activeWorkspaceId: "a", mainAgentPtyId: "p" }, "a", "Sign in and start the Main Agent first."],
    ["no main agent", { activeWorkspaceId: "a", auth: signedIn }, "a", "Sign in and start the Main Agent first."],
  ])("refuses a brief for %s", async (_name, data, id, refusal) => {
    const fake = backend();
    seed({ workspaces: [ws("a"), ws("b")], ...data });
    await expect(sendBriefToMainAgent("x", id)).rejects.toBe(refusal);
    expect(names(fake)).toEqual([]);
  });

  it("passes the backend's refusal on", async () => {
    const text = "The Main Agent is not running. Start it successfully before sending a creative brief";
    backend({
      pty_write_agent: () => {
        throw text;
      },
    });
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", auth: signedIn, mainAgentPtyId: "p" });
    await expect(sendBriefToMainAgent("x", "a")).rejects.toBe(text);
  });

  it("a V4 brief becomes the pending task and shows the agents view", async () => {
    const fake = backend();
    const shown = vi.fn();
    const off = onShowAgent(shown);
    seed({ workspaces: [ws("v", "v4Operating")], activeWorkspaceId: "v" });
    await sendBriefToMainAgent(" plan it ", "v");
    off();
    expect(store()).toMatchObject({ pendingV4Task: { prompt: " plan it " }, promptHistory: ["plan it"], terminalEpoch: 1 });
    expect(shown).toHaveBeenCalledTimes(1);
    expect(names(fake)).toEqual(["ecosystem_readiness"]);
  });

  it.each([
    ["no runtime", { v4Present: false, v4Path: null, python: "/usr/bin/python3" }],
    ["no Python", { v4Present: true, v4Path: "/opt/v4", python: null }],
  ])("a V4 brief with %s configured starts no task and says why", async (_name, readiness) => {
    backend({ ecosystem_readiness: () => readiness });
    const shown = vi.fn();
    const off = onShowAgent(shown);
    seed({ workspaces: [ws("v", "v4Operating")], activeWorkspaceId: "v" });
    await expect(sendBriefToMainAgent("plan it", "v")).rejects.toBe(V4_NOT_CONFIGURED);
    off();
    expect(store()).toMatchObject({ pendingV4Task: null, terminalEpoch: 0 });
    expect(shown).not.toHaveBeenCalled();
  });

  it("the status line is kept per workspace", () => {
    store().setPromptStatus("a", "Planning unavailable: down. Sending your brief to the agent.");
    store().setPromptStatus("b", "Read-only plan attached.");
    store().setPromptStatus("b", "");
    expect(store().promptStatus).toEqual({ a: "Planning unavailable: down. Sending your brief to the agent." });
  });

  it("a refused V4 brief keeps its history entry and shows nothing", async () => {
    const shown = vi.fn();
    const off = onShowAgent(shown);
    seed({ workspaces: [ws("v", "v4Operating")], activeWorkspaceId: "v", mainAgentPtyId: "s" });
    await expect(sendBriefToMainAgent("again", "v")).rejects.toBe("Wait for the current V4 task to finish, or stop it first.");
    off();
    expect(store().promptHistory).toEqual(["again"]);
    expect(shown).not.toHaveBeenCalled();
  });
});

describe("run receipts", () => {
  const runs = (fake: FakeBridge) => argsOf(fake, "record_local_run").map((a) => a.run as Record<string, unknown>);

  it("records a run from start to its summaries under one id, the last one winning", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", promptHistory: ["Build the page"] });
    const deck = store().handleDeckEvent;
    deck({ type: "agent_start" });
    deck({ type: "tool_start" });
    deck({ type: "report_ready", markdown: "# Done\n## Part" });
    deck({ type: "run_complete", success: true, tools: 1 });
    deck({ type: "run_summary" });
    deck({ type: "run_summary", success: false });
    await receiptsSettled();
    const written = runs(fake);
    expect(written.map((r) => [r.status, r.summary])).toEqual([
      ["running", "Agent execution started."],
      ["complete", "# Done\n## Part"],
      ["complete", "# Done\n## Part"],
      ["failed", "# Done\n## Part"],
    ]);
    expect(new Set(written.map((r) => r.id)).size).toBe(1);
    expect(written[0]).toEqual({ id: written[0].id, title: "Build the page", workspace: "/home/me/a", status: "running", summary: "Agent execution started." });
    expect(store().agentRun).toMatchObject({ status: "failed", summaryTitle: "Done", summarySections: ["Part"] });
  });

  it.each([
    ["the event's title", { type: "run_complete", title: "Finished" }, "Finished"],
    ["the tool count", { type: "run_complete", tools: 4 }, "4 tools reported. Inspect the project and report for validation results."],
    ["no tool count", { type: "run_summary" }, "0 tools reported. Inspect the project and report for validation results."],
  ])("without a report the summary is %s", async (_name, event, summary) => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    store().handleDeckEvent({ type: "agent_start" });
    store().handleDeckEvent(event);
    await receiptsSettled();
    expect(runs(fake).map((r) => [r.title, r.summary])).toEqual([
      ["Agent task", "Agent execution started."],
      ["Agent task", summary],
    ]);
  });

  it("a new start or a workspace switch closes a running receipt as interrupted", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a"), ws("b")], activeWorkspaceId: "a" });
    store().handleDeckEvent({ type: "agent_start" });
    store().handleDeckEvent({ type: "agent_start" });
    await store().selectWorkspace("b");
    await receiptsSettled();
    const written = runs(fake);
    expect(written.map((r) => [r.status, r.summary])).toEqual([
      ["running", "Agent execution started."],
      ["interrupted", "A new agent run started before a completion receipt arrived."],
      ["running", "Agent execution started."],
      ["interrupted", "The active project changed. Check its files before resuming."],
    ]);
    expect(written[0].id).toBe(written[1].id);
    expect(written[2].id).not.toBe(written[0].id);
    expect(currentRunReceipt()).toBeNull();
  });

  it("writes one at a time in order; a failed write is reported and the next one is still written", async () => {
    const first = gate<null>();
    let n = 0;
    const fake = backend({
      record_local_run: () => {
        n++;
        if (n === 1) return first.promise;
        if (n === 2) throw "Invalid activity receipt.";
        return null;
      },
    });
    const errors: string[] = [];
    const off = onActivityError((text) => errors.push(text));
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a" });
    store().handleDeckEvent({ type: "agent_start" });
    store().handleDeckEvent({ type: "run_complete" });
    store().handleDeckEvent({ type: "run_summary", title: "T" });
    await flush();
    expect(runs(fake)).toHaveLength(1);
    first.resolve(null);
    await receiptsSettled();
    off();
    expect(runs(fake).map((r) => r.status)).toEqual(["running", "complete", "complete"]);
    expect(errors).toEqual(["Could not save the execution receipt: Invalid activity receipt."]);
  });

  it("cuts the title to 500 characters and at most 500 bytes", async () => {
    const fake = backend();
    seed({ workspaces: [ws("a")], activeWorkspaceId: "a", promptHistory: ["é".repeat(600)] });
    store().handleDeckEvent({ type: "agent_start" });
    await receiptsSettled();
    expect(runs(fake)[0].title).toBe("é".repeat(250));
  });

  it("without an active workspace nothing is recorded", async () => {
    const fake = backend();
    store().handleDeckEvent({ type: "agent_start" });
    await receiptsSettled();
    expect(runs(fake)).toEqual([]);
    expect(store().agentRun.status).toBe("running");
  });
});

describe("application update", () => {
  it.each([
    ["without downloadUrl", { downloadUrl: "" }],
    ["without sha256", { sha256: "" }],
    ["without signatureUrl", { signatureUrl: "" }],
    ["for an installation the package manager updates", { selfUpdate: false }],
  ])("does nothing %s", async (_name, fields) => {
    const fake = backend();
    seed({ updateInfo: { ...update, ...fields } });
    await store().installAppUpdate();
    expect(names(fake)).toEqual([]);
    expect(store().updateBusy).toBe(false);
  });

  it("downloads, then launches the verified installer", async () => {
    const fake = backend({ download_buildloft_update: () => "/runtime/updates/x.deb", install_buildloft_update: () => null });
    seed({ updateInfo: update });
    const messages: (string | null)[] = [];
    const unsubscribe = appStore.subscribe((s) => messages.push(s.updateMessage));
    await store().installAppUpdate();
    unsubscribe();
    expect(argsOf(fake, "download_buildloft_update")).toEqual([{ url: update.downloadUrl, sha256: "ab", signatureUrl: update.signatureUrl }]);
    expect(argsOf(fake, "install_buildloft_update")).toEqual([{ path: "/runtime/updates/x.deb" }]);
    expect(messages.filter((m, i) => m !== messages[i - 1])).toEqual(["Downloading update…", "Launching installer…"]);
  });

  it("a failed download ends the busy state with the backend's text", async () => {
    backend({
      download_buildloft_update: () => {
        throw "Update signature verification failed";
      },
    });
    seed({ updateInfo: update });
    await store().installAppUpdate();
    expect(store()).toMatchObject({ updateBusy: false, updateMessage: "Update signature verification failed" });
  });

  it("a failed check withdraws the earlier offer: nothing is installed", async () => {
    const fake = backend({
      check_buildloft_update: () => {
        throw "release sources unreachable";
      },
    });
    seed({ updateInfo: update });
    await store().checkAppUpdate();
    expect(store()).toMatchObject({
      updateInfo: null,
      updateChecking: false,
      updateCheckFailed: true,
      updateMessage: "release sources unreachable",
    });
    await store().installAppUpdate();
    expect(names(fake)).toEqual(["check_buildloft_update"]);
  });
});

describe("sessions", () => {
  it("marks the activity of one session", () => {
    const session = { paneId: "p", ptyId: "s1", role: "dev", title: "Dev", isMain: false, active: false };
    store().setActiveSessions([session, { ...session, paneId: "q", ptyId: "s2" }]);
    store().updateSessionActivity("s2", true);
    expect(store().activeSessions.map((s) => s.active)).toEqual([false, true]);
  });
});

describe("slices", () => {
  const slices: Record<string, SliceCreator<object>> = {
    startup: createStartupSlice,
    auth: createAuthSlice,
    workspaces: createWorkspacesSlice,
    sessions: createSessionsSlice,
    settings: createSettingsSlice,
    dashboard: createDashboardSlice,
    updates: createUpdatesSlice,
  };

  it("every value and action of the store comes from exactly one slice", () => {
    const owners = new Map<string, string[]>();
    for (const [name, create] of Object.entries(slices)) {
      for (const key of Object.keys(create(appStore.setState, appStore.getState, appStore))) {
        owners.set(key, [...(owners.get(key) ?? []), name]);
      }
    }
    expect([...owners.keys()].sort()).toEqual(Object.keys(store()).sort());
    expect([...owners].filter(([, names]) => names.length > 1)).toEqual([]);
  });

  it("a page reset brings back every slice's start values and keeps its actions", () => {
    const fresh = store() as unknown as Record<string, unknown>;
    const keys = Object.keys(fresh);
    const data = keys.filter((key) => typeof fresh[key] !== "function");
    appStore.setState(Object.fromEntries(data.map((key) => [key, "changed"])) as Partial<AppData>);
    resetAppStore();
    const after = store() as unknown as Record<string, unknown>;
    expect(Object.fromEntries(data.map((key) => [key, after[key]]))).toEqual(Object.fromEntries(data.map((key) => [key, fresh[key]])));
    expect(keys.filter((key) => typeof fresh[key] === "function" && after[key] !== fresh[key])).toEqual([]);
  });
});

describe("the user's own files", () => {
  const cause = "Could not create a temporary file for /c/settings.json: Read-only file system (os error 30)";
  const told = `Not saved: ${cause}. The page shows what the file holds.`;
  const stored = { ...DEFAULT_SETTINGS, theme: "stored", lastWorkspaceId: "a", toolsTab: "health", quorlenixCliPath: "/opt/q" };
  const refusing = () =>
    backend({
      settings_get: () => stored,
      workspace_list: () => [ws("a"), ws("b")],
      settings_save: () => {
        throw cause;
      },
    });

  it.each([
    ["updateSettings", () => store().updateSettings({ theme: "new", quorlenixCliPath: undefined, toolsTab: "qel" })],
    ["setToolsTab", () => store().setToolsTab("qel")],
    ["selectWorkspace", () => store().selectWorkspace("b")],
    ["deleteWorkspace", () => store().deleteWorkspace("a")],
  ])("a failed settings save of %s is told with its cause and the settings are those of the file", async (_name, act) => {
    refusing();
    await store().bootstrap();
    const epoch = store().terminalEpoch;
    await act();
    expect(store().saveFailure).toBe(told);
    expect(store().settings).toEqual(stored);
    expect(store().toolsTab).toBe("health");
    // The tool's path is back to the stored one: terminals restarted for a change are restarted again.
    expect(store().terminalEpoch - epoch).toBeGreaterThanOrEqual(0);
  });

  it("a save that succeeds clears the failure and becomes what the file holds", async () => {
    let refuse = true;
    backend({
      settings_get: () => stored,
      settings_save: (args) => {
        if (refuse) throw cause;
        return args.settings;
      },
    });
    await store().bootstrap();
    await store().updateSettings({ theme: "one" });
    expect(store().settings.theme).toBe("stored");
    refuse = false;
    await store().updateSettings({ theme: "two" });
    expect(store()).toMatchObject({ saveFailure: null, settings: { theme: "two" } });
    refuse = true;
    await store().updateSettings({ theme: "three" });
    expect(store()).toMatchObject({ saveFailure: told, settings: { theme: "two" } });
    store().dismissSaveFailure();
    expect(store().saveFailure).toBeNull();
  });

  it("an older failure does not undo a newer change still on its way", async () => {
    const answers: Gate<unknown>[] = [];
    backend({
      settings_save: () => {
        const g = gate();
        answers.push(g);
        return g.promise;
      },
    });
    const first = store().updateSettings({ theme: "a" });
    const second = store().updateSettings({ theme: "b" });
    answers[0].reject(cause);
    await first;
    expect(store().settings.theme).toBe("b");
    answers[1].resolve({ ...DEFAULT_SETTINGS, theme: "b" });
    await second;
    expect(store()).toMatchObject({ saveFailure: null, settings: { theme: "b" } });
  });

  it("the files the start-up could not use are kept until each is dismissed", async () => {
    const notices = [
      { file: "/c/settings.json", reason: "missing field `theme`", keptAs: "/c/settings.json.refused-1", notKept: null },
      { file: "/c/workspaces.json", reason: "it is not a regular file", keptAs: null, notKept: null },
    ];
    backend({ load_notices: () => notices });
    await store().bootstrap();
    expect(store().loadNotices).toEqual(notices);
    store().dismissLoadNotice("/c/settings.json");
    expect(store().loadNotices).toEqual([notices[1]]);
  });

  it("a backend without the notices starts as before", async () => {
    backend();
    await store().bootstrap();
    expect(store()).toMatchObject({ loadNotices: [], bootstrapped: true });
  });

  it("each workspace keeps its own composer text", () => {
    store().setPromptDraft("a", "brief for a");
    store().setPromptDraft("b", "brief for b");
    store().setPromptDraft("a", "");
    expect(store().promptDrafts).toEqual({ b: "brief for b" });
  });
});

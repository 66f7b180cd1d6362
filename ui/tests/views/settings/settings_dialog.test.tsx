import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type {
  BuildloftUpdateInfo,
  BundledCliStatus,
  QuorlenixAuthStatus,
  UpdateRoute,
  WorkspaceDefinition,
} from "../../../src/api/types";
import { appStore, DEFAULT_AUTH, resetAppStore } from "../../../src/store/appStore";
import { MainAgentPane } from "../../../src/terminal/MainAgentPane";
import { AgentsFooter } from "../../../src/views/agents/AgentsFooter";
import { SettingsDialog } from "../../../src/views/settings/SettingsDialog";
import { WorkspaceSidebar } from "../../../src/views/WorkspaceSidebar";
import { CLI_PATH_COMMIT_DELAY_MS, DEFAULT_TOOLS_TAB_OPTIONS } from "../../../src/views/settings/settingsModel";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../../support/fakeBridge";

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);
const savedPaths = (fake: FakeBridge) =>
  calls(fake, "settings_save").map((c) => (c.args.settings as Record<string, unknown>).quorlenixCliPath ?? null);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string | RegExp) => screen.getByLabelText(name) as HTMLInputElement;
const dialog = () => screen.getByRole("dialog", { name: "Settings" });

const cliStatus = (fields: Partial<BundledCliStatus> = {}): BundledCliStatus => ({
  version: "3.1.0",
  available: true,
  installed: false,
  installedVersion: null,
  installedPath: null,
  current: false,
  packagePath: "/opt/buildloft/cli.tgz",
  ...fields,
});

const update = (fields: Partial<BuildloftUpdateInfo> = {}): BuildloftUpdateInfo => ({
  currentVersion: "2.2.2",
  latestVersion: "2.3.0",
  updateAvailable: true,
  notes: "A better Buildloft",
  artifactKind: "linux-x86_64-setup",
  downloadUrl: "https://releases.quorlenix.io/downloads/setup.sh",
  sha256: "ab".repeat(32),
  signatureUrl: "https://releases.quorlenix.io/downloads/setup.sh.sig",
  ...fields,
});

const workspace = (fields: Partial<WorkspaceDefinition> = {}): WorkspaceDefinition => ({
  id: "w1",
  name: "Site",
  rootPath: "/w/site",
  preset: "agentDev",
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null },
  updatedAt: "1",
  ...fields,
});

function bridge(overrides: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    get_byok_status: () => ({ hasApiKey: false, baseUrl: "https://api.example.com/v1", model: "m1", configPath: "/c" }),
    get_bundled_cli_status: () => cliStatus(),
    quorlenix_auth_status: () => ({ ...DEFAULT_AUTH, message: "Quorlenix CLI not found." }),
    detect_quorlenix_cli: () => "/usr/bin/quorlenix",
    settings_save: (args) => args.settings,
    workspace_save: (args) => args.workspace,
    ...overrides,
  });
}

function openOn(section: Parameters<ReturnType<typeof appStore.getState>["setSettingsOpen"]>[1]) {
  act(() => appStore.getState().setSettingsOpen(true, section));
}

beforeEach(resetAppStore);
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { jest?: unknown }).jest;
  cleanup();
  removeBridge();
});

describe("frame", () => {
  it("opens as a modal on the store's section, lists five sections and switches without a sign-in check", async () => {
    const fake = bridge();
    render(<SettingsDialog />);
    expect(screen.queryByRole("dialog")).toBeNull();
    openOn("updates");
    expect((dialog() as HTMLDialogElement).open).toBe(true);
    const nav = within(dialog()).getByRole("navigation", { name: "Settings sections" });
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Agent account",
      "Provider keys",
      "Agent preferences",
      "Updates",
      "Advanced",
    ]);
    expect(within(nav).getByRole("button", { name: "Updates" }).getAttribute("aria-current")).toBe("true");
    expect(screen.getByRole("heading", { name: "Buildloft updates" })).toBeTruthy();
    await waitFor(() => expect(calls(fake, "get_bundled_cli_status")).toHaveLength(1));
    expect(calls(fake, "get_byok_status")).toHaveLength(1);
    const checks = calls(fake, "quorlenix_auth_status").length;
    expect(checks).toBe(1);

    await userEvent.click(within(nav).getByRole("button", { name: "Advanced" }));
    expect(appStore.getState().settingsSection).toBe("advanced");
    expect(screen.queryByRole("heading", { name: "Buildloft updates" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Service configuration" })).toBeTruthy();
    expect(calls(fake, "quorlenix_auth_status")).toHaveLength(checks);
  });

  it("startLogin opens the account section without a sign-in check; each opening reloads both statuses", async () => {
    const fake = bridge();
    render(<SettingsDialog />);
    await act(() => appStore.getState().startLogin());
    expect(screen.getByRole("heading", { name: "Devstudio agent account" })).toBeTruthy();
    expect(calls(fake, "quorlenix_auth_status")).toHaveLength(0);
    fireEvent.click(button("Close settings"));
    expect(screen.queryByRole("dialog")).toBeNull();
    openOn("account");
    await waitFor(() => expect(calls(fake, "get_byok_status")).toHaveLength(2));
    await waitFor(() => expect(calls(fake, "get_bundled_cli_status")).toHaveLength(2));
    expect(calls(fake, "quorlenix_auth_status")).toHaveLength(1);
  });

  it("Escape and × close it; closing forgets the password and the key but keeps the e-mail and results", async () => {
    bridge({ quorlenix_login: () => Promise.reject("Invalid credentials") });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("account");
    await user.type(field("Email"), "me@example.com");
    await user.type(field("Password"), "hunter2");
    await user.click(button("Sign in"));
    expect((await screen.findByRole("alert")).textContent).toBe("Invalid credentials");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(appStore.getState().settingsOpen).toBe(false);

    openOn("account");
    expect(field("Email").value).toBe("me@example.com");
    expect(field("Password").value).toBe("");
    expect(screen.getByRole("alert").textContent).toBe("Invalid credentials");

    await user.click(screen.getByRole("button", { name: "Provider keys" }));
    await user.type(field(/^API Key/), "sk-secret");
    await user.click(button("Close settings"));
    openOn("providers");
    expect(field(/^API Key/).value).toBe("");
  });

  it("holds the page's scroll areas while it is open and lets them scroll as before once it closes", () => {
    bridge();
    const page = document.createElement("div");
    page.innerHTML =
      '<ul data-id="list" style="overflow-y: auto"></ul>' +
      '<div data-id="both" style="overflow-x: scroll; overflow-y: scroll"></div>' +
      '<div data-id="gutter" style="overflow-x: auto; overflow-y: auto"></div>' +
      '<div data-id="plain"></div>';
    document.body.append(page);
    const part = (id: string) => page.querySelector<HTMLElement>(`[data-id="${id}"]`)!;
    // A classic scroll bar takes room: hiding it would move what is behind the dialog.
    Object.defineProperty(part("gutter"), "offsetWidth", { value: 100 });
    Object.defineProperty(part("gutter"), "clientWidth", { value: 85 });
    try {
      render(<SettingsDialog />);
      openOn("agents");
      const inside = [...dialog().querySelectorAll<HTMLElement>("*")].filter((el) => el.style.overflowY === "hidden");
      expect(inside).toEqual([]);
      expect([part("list"), part("both"), part("gutter"), part("plain")].map((el) => [el.style.overflowX, el.style.overflowY])).toEqual([
        ["hidden", "hidden"],
        ["hidden", "hidden"],
        ["auto", "auto"],
        ["", ""],
      ]);
      fireEvent.click(button("Close settings"));
      expect([part("list"), part("both"), part("gutter")].map((el) => [el.style.overflowX, el.style.overflowY])).toEqual([
        ["", "auto"],
        ["scroll", "scroll"],
        ["auto", "auto"],
      ]);
    } finally {
      page.remove();
    }
  });

  it("keeps Tab and Shift+Tab inside the dialog", async () => {
    bridge();
    const user = userEvent.setup();
    render(
      <>
        <button type="button">Behind</button>
        <SettingsDialog />
      </>,
    );
    openOn("advanced");
    const exportButton = await screen.findByRole("button", { name: "Export support file" });
    const last = field("Python executable");
    last.focus();
    await user.tab();
    expect(document.activeElement).toBe(button("Close settings"));
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(last);
    exportButton.focus();
    await user.tab();
    expect(document.activeElement).toBe(field("V4 runtime folder"));
  });

  it("scrolls the body back to its top when the section changes", async () => {
    bridge();
    render(<SettingsDialog />);
    openOn("advanced");
    const body = document.querySelector(".settings-body") as HTMLElement;
    const scrollTo = vi.fn();
    body.scrollTo = scrollTo as unknown as typeof body.scrollTo;
    await userEvent.click(screen.getByRole("button", { name: "Updates" }));
    expect(scrollTo).toHaveBeenCalledWith({ top: 0 });
  });
});

describe("account", () => {
  const signedIn: QuorlenixAuthStatus = { ...DEFAULT_AUTH, authenticated: true, hasToken: true, email: "a@b.c", plan: "Pro" };

  it.each<[string, Partial<QuorlenixAuthStatus>, boolean, string, string]>([
    ["checking", {}, true, "Checking session…", "Verifying your session with the Quorlenix server…"],
    ["signed in with a plan", signedIn, false, "Logged in as a@b.c", "Plan: Pro. Buildloft can use Lumenrail and account services."],
    [
      "signed in without e-mail or plan",
      { ...signedIn, email: null, plan: null },
      false,
      "Logged in",
      "Buildloft can use Lumenrail and account services.",
    ],
    ["signed out", { message: "Session rejected. Sign in again." }, false, "Not logged in", "Session rejected. Sign in again."],
  ])("status box: %s", async (_name, auth, checking, first, second) => {
    bridge();
    render(<SettingsDialog />);
    await act(() => appStore.getState().startLogin());
    act(() => appStore.setState({ auth: { ...DEFAULT_AUTH, ...auth }, authChecking: checking }));
    expect(screen.getByTestId("auth-line").textContent).toBe(first);
    expect(screen.getByTestId("auth-detail").textContent).toBe(second);
  });

  it("signs in with the tool's path, shows its busy text and empties the password", async () => {
    let answer!: (text: string) => void;
    const fake = bridge({ quorlenix_login: () => new Promise<string>((resolve) => (answer = resolve)) });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ quorlenixCliPath: "/usr/bin/quorlenix" }));
    await act(() => appStore.getState().startLogin());
    await user.type(field("Email"), "me@example.com");
    await user.type(field("Password"), "hunter2");
    await user.click(button("Sign in"));
    expect(button("Signing in…").disabled).toBe(true);
    expect(calls(fake, "quorlenix_login")[0].args).toEqual({
      cliPath: "/usr/bin/quorlenix",
      email: "me@example.com",
      password: "hunter2",
    });
    await act(async () => answer("ok"));
    await waitFor(() => expect(button("Sign in").disabled).toBe(false));
    expect(field("Password").value).toBe("");
    expect(calls(fake, "quorlenix_auth_status").at(-1)?.args).toEqual({ verify: true, cliPath: "/usr/bin/quorlenix" });
  });

  it("logs out and shows the tool's output, or Logged out. when it is empty", async () => {
    const outputs = ["  Bye now \n", "   "];
    bridge({ quorlenix_logout: () => outputs.shift(), quorlenix_auth_status: () => signedIn });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ auth: signedIn }));
    await act(() => appStore.getState().startLogin());
    await user.click(button("Log out"));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Bye now"));
    await user.click(button("Log out"));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Logged out."));
  });

  it("keeps the log-out result in view once signed out, and a new sign-in clears it", async () => {
    let auth: QuorlenixAuthStatus = signedIn;
    bridge({
      quorlenix_logout: () => {
        auth = { ...DEFAULT_AUTH, cliInstalled: true, message: "Not logged in. Run quorlenix login." };
        return "Logged out of Devstudio\n";
      },
      quorlenix_login: () => {
        auth = signedIn;
        return "ok";
      },
      quorlenix_auth_status: () => auth,
    });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ auth: signedIn }));
    await act(() => appStore.getState().startLogin());
    await user.click(button("Log out"));
    // The form replaces the button; the result stays beside it.
    await waitFor(() => expect(screen.getByTestId("auth-line").textContent).toBe("Not logged in"));
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Logged out of Devstudio");
    await user.type(field("Email"), "a@b.c");
    await user.type(field("Password"), "pw");
    await user.click(button("Sign in"));
    await waitFor(() => expect(screen.getByTestId("auth-line").textContent).toBe("Logged in as a@b.c"));
    expect(screen.getByRole("status").textContent).toBe("");
    expect(screen.queryByText("Logged out of Devstudio")).toBeNull();
  });

  it("a sign-in made elsewhere while the dialog is closed also clears the log-out result", async () => {
    bridge({ quorlenix_logout: () => "", quorlenix_auth_status: () => DEFAULT_AUTH });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ auth: signedIn }));
    await act(() => appStore.getState().startLogin());
    await user.click(button("Log out"));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Logged out."));
    fireEvent.click(button("Close settings"));
    act(() => appStore.setState({ auth: signedIn }));
    await act(() => appStore.getState().startLogin());
    expect(screen.getByTestId("auth-line").textContent).toBe("Logged in as a@b.c");
    expect(screen.getByRole("status").textContent).toBe("");
  });

  it("the advanced options open the sign-in terminal and log its answer", async () => {
    const fake = bridge({ launch_quorlenix_login: () => Promise.reject("No terminal emulator found") });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    await act(() => appStore.getState().startLogin());
    expect(screen.queryByRole("button", { name: "Open terminal to sign in" })).toBeNull();
    await user.click(button("Trouble signing in? Advanced options"));
    await user.click(button("Open terminal to sign in"));
    expect((await screen.findByLabelText("Sign-in terminal log")).textContent).toBe("No terminal emulator found");
    expect(calls(fake, "launch_quorlenix_login")).toHaveLength(1);
    await user.click(button("Hide advanced sign-in options"));
    expect(screen.queryByRole("button", { name: "Open terminal to sign in" })).toBeNull();
  });
});

describe("providers", () => {
  it("a failed save keeps the key field and says why; a blank key is sent as null", async () => {
    const answers: Handler[] = [
      () => Promise.reject("Base URL must use https"),
      () => ({ hasApiKey: true, baseUrl: "https://api.example.com/v1", model: "m1", configPath: "/c" }),
      () => ({ hasApiKey: true, baseUrl: "https://api.example.com/v1", model: "m1", configPath: "/c" }),
      () => ({ hasApiKey: false, baseUrl: "https://api.example.com/v1", model: "m1", configPath: "/c" }),
    ];
    const fake = bridge({ set_byok_config: (args) => answers.shift()!(args) });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("providers");
    await waitFor(() => expect(field("Base URL").value).toBe("https://api.example.com/v1"));
    expect(field("Model").value).toBe("m1");
    expect(field(/^API Key/).labels?.[0].textContent).toBe("API Key (not set)");
    expect(screen.queryByRole("button", { name: "Remove stored key" })).toBeNull();

    await user.type(field(/^API Key/), "  sk-new  ");
    await user.click(button("Save BYOK settings"));
    await waitFor(() => expect(screen.getByTestId("byok-message").textContent).toBe("Failed to save: Base URL must use https"));
    expect(field(/^API Key/).value).toBe("  sk-new  ");

    await user.click(button("Save BYOK settings"));
    await waitFor(() => expect(screen.getByTestId("byok-message").textContent).toBe("BYOK settings saved."));
    expect(field(/^API Key/).value).toBe("");
    expect(field(/^API Key/).labels?.[0].textContent).toBe("API Key (currently set — leave blank to keep it)");
    expect(field(/^API Key/).placeholder).toBe("Leave blank to keep the stored key");

    await user.click(button("Save BYOK settings"));
    await user.click(await screen.findByRole("button", { name: "Remove stored key" }));
    await waitFor(() => expect(screen.getByTestId("byok-message").textContent).toBe("API key removed."));
    expect(calls(fake, "set_byok_config").map((c) => [c.args.apiKey, c.args.clearApiKey])).toEqual([
      ["sk-new", false],
      ["sk-new", false],
      [null, false],
      [null, true],
    ]);
    expect(screen.queryByRole("button", { name: "Remove stored key" })).toBeNull();
  });

  it("a failed status read shows its text as the provider message", async () => {
    bridge({ get_byok_status: () => Promise.reject("Secret Service is locked") });
    render(<SettingsDialog />);
    openOn("providers");
    await waitFor(() => expect(screen.getByTestId("byok-message").textContent).toBe("Secret Service is locked"));
  });
});

describe("agent preferences", () => {
  it("lists its own tools tabs, saves each switch and the tab, and locks auto-approve for a V4 workspace", async () => {
    const fake = bridge();
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ workspaces: [workspace({ preset: "v4Operating" })], activeWorkspaceId: "w1" }));
    openOn("agents");
    const select = screen.getByRole("combobox", { name: "Default tools tab" }) as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual(
      DEFAULT_TOOLS_TAB_OPTIONS.map((o) => [o.value, o.label]),
    );
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Social automation",
      "Report",
      "Community",
      "Health",
      "Creative V2",
      "Lumenrail",
      "Templates",
      "QEL",
    ]);
    expect(select.value).toBe("report");
    // A stored tab that names no tab shows what the tools panel shows.
    for (const [stored, shown] of [
      ["media", "Report"],
      ["", "Report"],
      ["community", "Community"],
    ] as const) {
      act(() => appStore.setState({ settings: { ...appStore.getState().settings, toolsTab: stored } }));
      expect(select.selectedOptions[0].textContent).toBe(shown);
    }
    await user.selectOptions(select, "qel");
    await user.click(screen.getByRole("switch", { name: "Comfort prompt bar (Main Agent)" }));
    await user.click(screen.getByRole("switch", { name: "Show tools panel (Report · Creative · Lumenrail · Templates)" }));
    const last = calls(fake, "settings_save").at(-1)!.args.settings as Record<string, unknown>;
    expect([last.toolsTab, last.comfortPromptEnabled, last.showReportPanel, last.qelAutoRoute]).toEqual(["qel", false, false, true]);
    expect(appStore.getState().toolsTab).toBe("qel");

    expect(screen.getByRole("heading", { name: "Active workspace — Site" })).toBeTruthy();
    expect((screen.getByRole("switch", { name: "Auto-approve tools" }) as HTMLInputElement).disabled).toBe(true);
    await user.click(screen.getByRole("switch", { name: "Debug mode" }));
    await waitFor(() => expect(calls(fake, "workspace_save")).toHaveLength(1));
    expect((calls(fake, "workspace_save")[0].args.workspace as WorkspaceDefinition).quorlenix.debugMode).toBe(true);
  });
});

describe("a failed save", () => {
  const readOnly = (file: string) => `Could not create a temporary file for ${file}: Read-only file system (os error 30)`;
  it.each([
    ["a setting", "settings_save", "/c/settings.json", "Show tools panel (Report · Creative · Lumenrail · Templates)", true],
    ["a workspace's setting", "workspace_save", "/c/workspaces.json", "Debug mode", false],
  ])("of %s is told in the dialog with the file and the cause; the switch shows what is stored", async (_name, command, file, label, stored) => {
    bridge({
      [command]: () => {
        throw readOnly(file);
      },
    });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ workspaces: [workspace()], activeWorkspaceId: "w1" }));
    openOn("agents");
    const toggle = screen.getByRole("switch", { name: label }) as HTMLInputElement;
    expect(toggle.checked).toBe(stored);
    await user.click(toggle);
    const failure = await within(dialog()).findByTestId("save-failure");
    expect(failure.getAttribute("role")).toBe("alert");
    expect(failure.querySelector(".notice-text")?.textContent).toBe(
      `Not saved: ${readOnly(file)}. The page shows what the file holds.`,
    );
    expect((screen.getByRole("switch", { name: label }) as HTMLInputElement).checked).toBe(stored);
  });
});

describe("updates", () => {
  it.each<[string, Partial<{ info: BuildloftUpdateInfo | null; checking: boolean }>, string, boolean]>([
    ["never checked", { info: null }, "Not checked yet.", false],
    ["checking", { info: null, checking: true }, "Checking for updates…", false],
    ["up to date", { info: update({ updateAvailable: false }) }, "Buildloft is up to date.", false],
    ["available", { info: update() }, "Update available: v2.3.0", true],
    ["available without installer", { info: update({ signatureUrl: "" }) }, "Update available: v2.3.0", false],
    ["available, updated by the package manager", { info: update({ selfUpdate: false }) }, "Update available: v2.3.0", false],
  ])("status: %s", (name, { info = null, checking = false }, line, installable) => {
    bridge();
    render(<SettingsDialog />);
    act(() => appStore.setState({ appVersion: "2.2.2", updateInfo: info, updateChecking: checking }));
    openOn("updates");
    expect(screen.getByText("Buildloft v2.2.2")).toBeTruthy();
    expect(screen.getByTestId("app-update-line").textContent).toBe(line);
    expect(screen.queryByRole("button", { name: "Download & install v2.3.0" }) !== null).toBe(installable);
    expect(screen.queryByText("No installer published for this platform yet.") !== null).toBe(
      name === "available without installer",
    );
    expect(
      screen.queryByText("Installing will close Buildloft and launch the official installer to complete the update.") !== null,
    ).toBe(installable);
    expect(button(checking ? "Checking…" : "Check for updates").disabled).toBe(checking);
  });

  // The route's note is the backend's words for how this copy is updated.
  it.each<[string, UpdateRoute, string, boolean]>([
    ["a per-user installation", { installation: "perUser", selfUpdate: true, releaseKey: true, note: "" }, "Not checked yet.", true],
    [
      "the package",
      { installation: "package", selfUpdate: false, releaseKey: true, note: "Updated by the system's package manager." },
      "Not checked yet.",
      true,
    ],
    [
      "a source build without the release key",
      { installation: "sourceBuild", selfUpdate: false, releaseKey: false, note: "Built without the key. Pull and build." },
      "This build does not update itself.",
      false,
    ],
    [
      "a copy installed by hand",
      { installation: "copy", selfUpdate: false, releaseKey: true, note: "Installed by hand: install it again." },
      "Not checked yet.",
      true,
    ],
  ])("how it is updated: %s", (_name, route, line, checks) => {
    bridge();
    render(<SettingsDialog />);
    act(() => appStore.setState({ appVersion: "2.2.2", updateRoute: route }));
    openOn("updates");
    expect(screen.getByTestId("app-update-line").textContent).toBe(line);
    expect(screen.queryByTestId("app-update-route")?.textContent ?? "").toBe(route.note);
    expect(screen.queryByRole("button", { name: "Check for updates" }) !== null).toBe(checks);
    expect(screen.queryByText("Update check failed.")).toBeNull();
  });

  it("an update the route does not install shows no install button", () => {
    bridge();
    render(<SettingsDialog />);
    act(() =>
      appStore.setState({
        updateInfo: update(),
        updateRoute: { installation: "copy", selfUpdate: false, releaseKey: true, note: "Installed by hand." },
      }),
    );
    openOn("updates");
    expect(screen.getByTestId("app-update-line").textContent).toBe("Update available: v2.3.0");
    expect(screen.queryByRole("button", { name: "Download & install v2.3.0" })).toBeNull();
  });

  it("says once that the update before this start failed, and why", () => {
    bridge();
    render(<SettingsDialog />);
    act(() =>
      appStore.setState({
        updateInfo: update({ updateAvailable: false }),
        updateFailure: { version: "2.3.0", reason: "cannot unpack the payload (disk full?)" },
      }),
    );
    openOn("updates");
    expect(screen.getByTestId("app-update-failure").textContent).toBe(
      "The update to v2.3.0 failed: cannot unpack the payload (disk full?)",
    );
  });

  it("says the check failed, with the failure in the log, until a check succeeds", async () => {
    const answers: Handler[] = [() => Promise.reject("release sources unreachable"), () => update({ updateAvailable: false })];
    bridge({ check_buildloft_update: (args) => answers.shift()!(args) });
    render(<SettingsDialog />);
    openOn("updates");
    expect(screen.getByTestId("app-update-line").textContent).toBe("Not checked yet.");
    await userEvent.click(button("Check for updates"));
    const box = () => screen.getByTestId("app-update-line").parentElement as HTMLElement;
    await waitFor(() => expect(screen.getByTestId("app-update-line").textContent).toBe("Update check failed."));
    expect(screen.getByLabelText("Update log").textContent).toBe("release sources unreachable");
    // A failed check is not "all is well".
    expect(box().className).toBe("settings-status warn");
    await userEvent.click(button("Check for updates"));
    await waitFor(() => expect(screen.getByTestId("app-update-line").textContent).toBe("Buildloft is up to date."));
    expect(box().className).toBe("settings-status good");
  });

  it("installs the update through the store's flow", async () => {
    const fake = bridge({
      download_buildloft_update: () => "/run/updates/setup",
      install_buildloft_update: () => new Promise(() => undefined),
    });
    render(<SettingsDialog />);
    act(() => appStore.setState({ updateInfo: update() }));
    openOn("updates");
    await userEvent.click(button("Download & install v2.3.0"));
    await waitFor(() => expect(calls(fake, "install_buildloft_update")).toHaveLength(1));
    expect(button("Installing…").disabled).toBe(true);
    expect(screen.getByLabelText("Update log").textContent).toBe("Launching installer…");
  });

  it.each<[string, Partial<BundledCliStatus>, string, string | null]>([
    ["not installed", {}, "Install verified CLI 3.1.0", null],
    [
      "outdated",
      { installed: true, installedVersion: "3.0.0", installedPath: "/home/me/.local/bin/quorlenix" },
      "Upgrade / repair verified CLI 3.1.0",
      "Detected CLI  v3.0.0 — /home/me/.local/bin/quorlenix (verified bundle is v3.1.0)",
    ],
    ["current", { installed: true, current: true }, "Repair verified CLI 3.1.0", "Detected CLI version unknown (verified current)"],
  ])("the tool package: %s", async (_name, status, label, detected) => {
    bridge({ get_bundled_cli_status: () => cliStatus(status) });
    render(<SettingsDialog />);
    openOn("updates");
    expect(await screen.findByRole("button", { name: label })).toBeTruthy();
    const line = document.querySelector(".settings-line.good, .settings-line.warn");
    expect(line?.textContent ?? null).toBe(detected);
  });

  it("installs the tool: drops a custom path, reports the one found, reloads the package status", async () => {
    const fake = bridge({ install_bundled_cli: () => "Installed 3.1.0\n", detect_quorlenix_cli: () => null });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, quorlenixCliPath: "/opt/q" } }));
    openOn("updates");
    await user.click(await screen.findByRole("button", { name: "Install verified CLI 3.1.0" }));
    await waitFor(() =>
      expect(screen.getByLabelText("Install log").textContent).toBe(
        "Installed 3.1.0\nActive CLI: not detected. Terminal panes were restarted.",
      ),
    );
    expect(savedPaths(fake)).toEqual([null]);
    await waitFor(() => expect(calls(fake, "get_bundled_cli_status")).toHaveLength(2));
  });

  it.each<[string, Handler, Handler, string, string]>([
    [
      "succeed",
      () => "\u001b[32mInstalled and verified Quorlenix CLI 3.1.0\u001b[0m\n",
      () => "\u001b[1;32mUpdated quorlenix-cli\u001b[0m",
      "Installed and verified Quorlenix CLI 3.1.0\nActive CLI: /usr/bin/quorlenix. Terminal panes were restarted.",
      "Updated quorlenix-cli\nBuildloft active CLI: /usr/bin/quorlenix.",
    ],
    [
      "fail",
      () => Promise.reject("\u001b[31mnpm ERR! code E404\u001b[0m"),
      () => Promise.reject("\u001b[31mupdate failed\u001b[39m"),
      "npm ERR! code E404",
      "update failed",
    ],
  ])("the tool's install and update logs show no colour sequences when they %s", async (_name, install, run, installed, updated) => {
    bridge({ install_bundled_cli: install, run_quorlenix_update: run });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("updates");
    await user.click(await screen.findByRole("button", { name: "Install verified CLI 3.1.0" }));
    await waitFor(() => expect(screen.getByLabelText("Install log").textContent).toBe(installed));
    await user.click(button("Run quorlenix update"));
    await waitFor(() => expect(screen.getByLabelText("CLI update log").textContent).toBe(updated));
  });

  it("a failed tool update leaves the path setting and the terminals as they were", async () => {
    const fake = bridge({ run_quorlenix_update: () => Promise.reject("npm exited with code 1") });
    render(<SettingsDialog />);
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, quorlenixCliPath: "/opt/q" } }));
    openOn("updates");
    const epoch = appStore.getState().terminalEpoch;
    await userEvent.click(button("Run quorlenix update"));
    await waitFor(() => expect(screen.getByLabelText("CLI update log").textContent).toBe("npm exited with code 1"));
    expect(calls(fake, "run_quorlenix_update")[0].args).toEqual({ cliPath: "/opt/q" });
    expect(appStore.getState().settings.quorlenixCliPath).toBe("/opt/q");
    expect(appStore.getState().terminalEpoch).toBe(epoch);
    expect(calls(fake, "settings_save")).toHaveLength(0);
  });
});

describe("the tool path field", () => {
  const typed = "/home/me/.local/lib/node/bin/quorlenix-c";

  // Only the timeouts are faked. Testing Library drains its updates with a
  // timeout that it advances itself when it sees this global.
  function setup(overrides: Record<string, Handler> = {}) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    (globalThis as { jest?: unknown }).jest = { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) };
    const fake = bridge(overrides);
    const user = userEvent.setup({ delay: null });
    render(<SettingsDialog />);
    act(() => appStore.setState({ quorlenixCliPath: "/usr/bin/quorlenix" }));
    openOn("updates");
    return { fake, user, input: field("Quorlenix CLI path (optional)") };
  }

  it("40 characters typed make one save and one restart, after the pause", async () => {
    expect(typed).toHaveLength(40);
    const { fake, user, input } = setup();
    expect(input.placeholder).toBe("Auto-detected: /usr/bin/quorlenix");
    const epoch = appStore.getState().terminalEpoch;
    await user.type(input, typed);
    expect(input.value).toBe(typed);
    expect(calls(fake, "settings_save")).toHaveLength(0);
    act(() => vi.advanceTimersByTime(CLI_PATH_COMMIT_DELAY_MS - 1));
    expect(calls(fake, "settings_save")).toHaveLength(0);
    act(() => vi.advanceTimersByTime(1));
    expect(savedPaths(fake)).toEqual([typed]);
    expect(appStore.getState().terminalEpoch).toBe(epoch + 1);
    expect(screen.getByText("Using custom CLI path.")).toBeTruthy();
    // Blur and Enter after the save change nothing more.
    await user.keyboard("{Enter}");
    input.blur();
    act(() => vi.advanceTimersByTime(CLI_PATH_COMMIT_DELAY_MS * 2));
    expect(calls(fake, "settings_save")).toHaveLength(1);
  });

  it.each<[string, (input: HTMLInputElement, user: ReturnType<typeof userEvent.setup>) => Promise<void>]>([
    ["Enter", (_input, user) => user.keyboard("{Enter}")],
    ["blur", async (input) => act(() => input.blur())],
    ["closing the dialog", async () => void fireEvent.click(button("Close settings"))],
    ["Escape", (_input, user) => user.keyboard("{Escape}")],
  ])("%s commits the pending edit at once", async (_name, how) => {
    const { fake, user, input } = setup();
    await user.type(input, "/opt/q");
    await how(input, user);
    expect(savedPaths(fake)).toEqual(["/opt/q"]);
    act(() => vi.advanceTimersByTime(CLI_PATH_COMMIT_DELAY_MS * 2));
    expect(calls(fake, "settings_save")).toHaveLength(1);
  });

  it("emptying the field removes the setting and restarts the terminals", async () => {
    const { fake, user, input } = setup();
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, quorlenixCliPath: "/opt/q" } }));
    const epoch = appStore.getState().terminalEpoch;
    await user.clear(input);
    await user.keyboard("{Enter}");
    expect(savedPaths(fake)).toEqual([null]);
    expect("quorlenixCliPath" in (calls(fake, "settings_save")[0].args.settings as object)).toBe(false);
    expect(appStore.getState().terminalEpoch).toBe(epoch + 1);
  });

  it("Auto-detect during a pending edit drops it, removes the setting and searches again", async () => {
    const { fake, user, input } = setup();
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, quorlenixCliPath: "/opt/q" } }));
    await user.type(input, "/typo");
    fireEvent.click(button("Auto-detect"));
    await act(async () => undefined);
    act(() => vi.advanceTimersByTime(CLI_PATH_COMMIT_DELAY_MS * 2));
    expect(savedPaths(fake)).toEqual([null]);
    expect(calls(fake, "detect_quorlenix_cli").map((c) => c.args)).toEqual([{ refresh: true }]);
    expect(input.value).toBe("");
  });

  it("a command that reads the path saves the pending edit first and uses it", async () => {
    const { fake, user, input } = setup({ run_quorlenix_update: () => "updated" });
    await user.type(input, "/opt/new");
    fireEvent.click(button("Run quorlenix update"));
    await act(async () => undefined);
    expect(savedPaths(fake)[0]).toBe("/opt/new");
    expect(calls(fake, "run_quorlenix_update")[0]?.args).toEqual({ cliPath: "/opt/new" });
  });
});

describe("advanced", () => {
  it("saves the service addresses as typed, one save a keystroke, and an emptied field as an empty text", async () => {
    const fake = bridge();
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("advanced");
    const lumenrail = field("Lumenrail URL");
    expect(lumenrail.value).toBe("https://lumenrail.quorlenix.io");
    await user.clear(lumenrail);
    await user.type(lumenrail, "https://lr.test");
    const saved = calls(fake, "settings_save").map((c) => (c.args.settings as Record<string, unknown>).lumenrailUrl);
    expect(saved).toHaveLength(1 + "https://lr.test".length);
    expect(saved[0]).toBe("");
    expect(saved.at(-1)).toBe("https://lr.test");
    await user.type(field("V4 gateway URL"), "http://127.0.0.1:8101");
    expect(appStore.getState().settings.v4GatewayUrl).toBe("http://127.0.0.1:8101");
  });

  it("exports the support file and shows its path, or the error", async () => {
    const answers: Handler[] = [() => "/home/me/Downloads/quorlenix-buildloft-support-1.json", () => Promise.reject("Disk full")];
    const fake = bridge({ export_diagnostics: (args) => answers.shift()!(args), open_diagnostics_folder: () => null });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("advanced");
    expect(screen.queryByRole("button", { name: "Open folder" })).toBeNull();
    await user.click(button("Export support file"));
    await waitFor(() =>
      expect(screen.getByLabelText("Support file log").textContent).toBe(
        "Support file created: /home/me/Downloads/quorlenix-buildloft-support-1.json\nIt is in the folder /home/me/Downloads.",
      ),
    );
    await user.click(button("Open folder"));
    expect(calls(fake, "open_diagnostics_folder")).toHaveLength(1);
    await user.click(button("Export support file"));
    await waitFor(() => expect(screen.getByLabelText("Support file log").textContent).toBe("Disk full"));
    expect(screen.queryByRole("button", { name: "Open folder" })).toBeNull();
  });

  it("says where the support file lies, and offers its folder", async () => {
    const config = "/home/me/.config/io.quorlenix.buildloft";
    const noProgram = `No application on this computer opens folders. The support file is in ${config}`;
    bridge({
      export_diagnostics: () => `${config}/quorlenix-buildloft-support-2.json`,
      open_diagnostics_folder: () => Promise.reject(noProgram),
    });
    const user = userEvent.setup();
    render(<SettingsDialog />);
    openOn("advanced");
    await user.click(button("Export support file"));
    const created = `Support file created: ${config}/quorlenix-buildloft-support-2.json\n`;
    await waitFor(() =>
      expect(screen.getByLabelText("Support file log").textContent).toBe(
        created + `It is in the folder ${config}, a hidden folder: no Downloads folder was found.`,
      ),
    );
    await user.click(button("Open folder"));
    await waitFor(() => expect(screen.getByLabelText("Support file log").textContent).toBe(created + noProgram));
  });
});

describe("pointers into Settings", () => {
  const mainPane = { id: "p1", role: "mainAgent", title: "Agent", cwd: "/w/site", startupCommand: null, isMain: true, sizeWeight: 1 };

  it.each<[string, () => React.ReactElement, () => Promise<void>, string]>([
    [
      "Update available",
      () => <AgentsFooter workspace={null} />,
      () => userEvent.click(button("Update available")),
      "Download & install v2.3.0",
    ],
    [
      "the main agent's sign-in notice",
      () => {
        appStore.setState({ auth: { ...appStore.getState().auth, cliInstalled: true } });
        return <MainAgentPane pane={mainPane} workspace={workspace()} />;
      },
      () => userEvent.click(button("Open Settings")),
      "Sign in",
    ],
    [
      "the main agent's notice without the command-line tool",
      () => {
        appStore.setState({ auth: { ...appStore.getState().auth, cliInstalled: false } });
        return <MainAgentPane pane={mainPane} workspace={workspace()} />;
      },
      () => userEvent.click(button("Open Settings")),
      "Run quorlenix update",
    ],
    [
      "the V4 BYOK provider hint",
      () => <WorkspaceSidebar />,
      async () => {
        fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "v4Operating" } });
        fireEvent.change(screen.getByRole("combobox", { name: "V4 Provider" }), { target: { value: "byok" } });
        await userEvent.click(button("Open Settings"));
      },
      "Save BYOK settings",
    ],
  ])("%s opens the section with its control", async (_name, pointer, follow, control) => {
    bridge({ list_directory: () => [], is_valid_project_root: () => true });
    act(() => appStore.setState({ updateInfo: update(), bootstrapped: true, loading: false }));
    render(
      <>
        {pointer()}
        <SettingsDialog />
      </>,
    );
    await follow();
    expect(within(dialog()).getByRole("button", { name: control })).toBeTruthy();
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppFrame } from "../src/AppFrame";
import { emitActivityError } from "../src/api/events";
import type { ActivityReport } from "../src/api/types";
import { appStore, resetAppStore } from "../src/store/appStore";
import { installFakeBridge, removeBridge, type Handler } from "./support/fakeBridge";
import { activityReport, shopWorkspace, socialSummary } from "./support/fixtures";

const shell: Record<string, Handler> = {
  workspace_list: () => [],
  detect_quorlenix_cli: () => null,
  settings_get: () => ({ theme: "quorlenix-dark", showReportPanel: true }),
  app_version: () => "2.2.2",
};

const idleSocial = socialSummary();
const emptyReport = activityReport();

// The ecosystem and media commands answering as a signed-out machine.
const ecosystem: Record<string, Handler> = {
  ...shell,
  ecosystem_account: () => ({ authenticated: false }),
  ecosystem_activity: () => emptyReport,
  ecosystem_readiness: () => ({ cliVersion: null, social: idleSocial }),
  media_profiles: () => [],
};

async function renderFrame() {
  render(<AppFrame />);
  await screen.findByRole("main");
}

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("navigation rail", () => {
  beforeEach(() => installFakeBridge(ecosystem));

  it("lists the main views in order, then the foot buttons", async () => {
    await renderFrame();
    const nav = screen.getByRole("navigation", { name: "Application" });
    const items = within(nav)
      .getAllByRole("button")
      .map((b) => [b.dataset.testid, b.querySelector(".nav-icon")?.textContent, b.textContent, b.title]);
    expect(items).toEqual([
      ["nav-home", "◈", "◈Home", "Home"],
      ["nav-assistant", "✦", "✦Assistant", "Assistant"],
      ["nav-creative", "✧", "✧Create", "Create"],
      ["nav-campaigns", "▦", "▦Campaigns", "Campaigns"],
      ["nav-agents", "⌘", "⌘Projects & agents", "Projects & agents"],
      ["nav-activity", "◷", "◷Activity", "Activity"],
    ]);
    for (const icon of nav.querySelectorAll(".nav-icon")) expect(icon.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByTestId("nav-ecosystem").textContent).toBe("Apps");
    expect(screen.getByTestId("nav-account").textContent).toBe("Settings");
  });

  it.each([
    ["home", "Home", "Your ecosystem.Working here."],
    ["assistant", "Assistant", "Assistant"],
    ["creative", "Create", "Create"],
    ["campaigns", "Campaigns", "Your campaigns"],
    ["agents", "Projects & agents", "Projects & agents"],
    ["activity", "Activity", "Activity & recovery"],
    ["ecosystem", "Apps", "Your apps"],
    ["account", "Settings", "Settings"],
  ])("nav-%s shows its view and names it in the breadcrumb", async (id, name, title) => {
    await renderFrame();
    fireEvent.click(screen.getByTestId(`nav-${id}`));
    expect(screen.getByTestId("breadcrumb").textContent).toBe(`Your ecosystem/${name}`);
    const main = await screen.findByRole("main");
    expect(main).toBe(screen.getByTestId(`view-${id}`));
    expect(main.getAttribute("aria-label")).toBe(name);
    expect(within(main).getAllByRole("heading", { level: 1 })[0].textContent).toBe(title);
    expect(screen.getByTestId(`nav-${id}`).getAttribute("aria-current")).toBe("page");
    expect(document.querySelectorAll('[aria-current="page"]')).toHaveLength(1);
  });

  it("starts on Home and moves the focus to the shown view", async () => {
    await renderFrame();
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Home");
    fireEvent.click(screen.getByTestId("nav-campaigns"));
    expect(document.activeElement).toBe(screen.getByRole("main", { name: "Campaigns" }));
  });

  it("keeps the agents view mounted but hidden once it was shown", async () => {
    await renderFrame();
    fireEvent.click(screen.getByTestId("nav-agents"));
    const agents = await screen.findByTestId("view-agents");
    fireEvent.click(screen.getByTestId("nav-home"));
    expect(screen.getByTestId("view-agents")).toBe(agents);
    expect(agents.hidden).toBe(true);
    expect(screen.getByRole("main").getAttribute("aria-label")).toBe("Home");
  });

  it("sends the account button and the home metrics to their views", async () => {
    await renderFrame();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Settings");
    fireEvent.click(screen.getByTestId("nav-home"));
    fireEvent.click(screen.getByRole("button", { name: /^NEEDS YOUR ATTENTION/ }));
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Activity");
  });
});

describe("start-up", () => {
  it("bootstraps the store once, reads the dashboard and shows the version", async () => {
    const fake = installFakeBridge(ecosystem);
    await renderFrame();
    expect(screen.getByTestId("app-version").textContent).toBe("Version 2.2.2");
    await act(() => appStore.getState().bootstrap());
    await waitFor(() => expect(fake.calls.some((c) => c.command === "media_profiles")).toBe(true));
    expect([...new Set(fake.calls.map((c) => c.command))].sort()).toEqual([
      "app_version",
      "buildloft_update_route",
      "check_buildloft_update",
      "detect_quorlenix_cli",
      "ecosystem_account",
      "ecosystem_activity",
      "ecosystem_readiness",
      "load_notices",
      "media_profiles",
      "quorlenix_auth_status",
      "settings_get",
      "update_failure",
      "workspace_list",
    ]);
    expect(appStore.getState()).toMatchObject({ appVersion: "2.2.2", bootstrapped: true, loading: false });
    expect(fake.listeners.get("ecosystem-account-changed")).toHaveLength(1);
  });

  it("without a bridge the page still opens, with nothing loaded", async () => {
    await renderFrame();
    expect(screen.getByTestId("app-version").textContent).toBe("Version —");
    expect(appStore.getState()).toMatchObject({ appVersion: null, workspaces: [], bootstrapped: true });
    fireEvent.click(screen.getByTestId("nav-activity"));
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Activity");
  });
});

describe("a failed update", () => {
  it("is told on every view until it is dismissed, then the backend forgets it", async () => {
    const fake = installFakeBridge({
      ...ecosystem,
      update_failure: () => ({ version: "2.2.3", reason: "2.2.3 did not start (exit 101); back to 2.2.2" }),
      dismiss_update_failure: () => null,
    });
    await renderFrame();
    const notice = await screen.findByTestId("update-failure-notice");
    expect(notice.getAttribute("role")).toBe("alert");
    expect(notice.textContent).toContain("The update to v2.2.3 failed: 2.2.3 did not start (exit 101); back to 2.2.2");
    // Going elsewhere keeps it, unlike the notice line.
    fireEvent.click(screen.getByTestId("nav-activity"));
    expect(screen.getByTestId("update-failure-notice")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss the update failure" }));
    expect(screen.queryByTestId("update-failure-notice")).toBeNull();
    await waitFor(() => expect(fake.calls.some((c) => c.command === "dismiss_update_failure")).toBe(true));
  });
});

describe("the user's own files", () => {
  it.each([
    [
      "a refused settings.json kept aside",
      { file: "/c/settings.json", reason: "missing field `theme`", keptAs: "/c/settings.json.refused-1766030000", notKept: null },
      "settings.json could not be read: missing field `theme`. Its text is kept in /c/settings.json.refused-1766030000. Default settings are in use until you change one.",
    ],
    [
      "a workspaces.json cut short, kept aside",
      { file: "/c/workspaces.json", reason: "parse error at line 3.", keptAs: "/c/workspaces.json.refused-2", notKept: null },
      "workspaces.json could not be read: parse error at line 3. Its text is kept in /c/workspaces.json.refused-2. No saved workspaces are listed; a workspace you create starts a new list.",
    ],
    [
      "a folder in the place of workspaces.json",
      { file: "/c/workspaces.json", reason: "it is not a regular file", keptAs: null, notKept: null },
      "workspaces.json could not be read: it is not a regular file. It is left as it is at /c/workspaces.json and is moved aside before anything is saved in its place. No saved workspaces are listed; a workspace you create starts a new list.",
    ],
    [
      "a refused file in a read-only folder",
      { file: "/c/settings.json", reason: "missing field `theme`", keptAs: null, notKept: "Read-only file system (os error 30)" },
      "settings.json could not be read: missing field `theme`. It is left as it is at /c/settings.json (it could not be moved aside: Read-only file system (os error 30)) and is moved aside before anything is saved in its place. Default settings are in use until you change one.",
    ],
  ])("%s is told at start until it is dismissed", async (_name, notice, text) => {
    installFakeBridge({ ...ecosystem, load_notices: () => [notice] });
    await renderFrame();
    const shown = await screen.findByTestId("load-notice");
    expect(shown.getAttribute("role")).toBe("alert");
    expect(shown.querySelector(".notice-text")?.textContent).toBe(text);
    fireEvent.click(screen.getByTestId("nav-activity"));
    expect(screen.getByTestId("load-notice")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Dismiss the notice about / }));
    expect(screen.queryByTestId("load-notice")).toBeNull();
  });

  it("a failed save of the chosen project is told in the window with the file and the cause", async () => {
    installFakeBridge({
      ...ecosystem,
      workspace_list: () => [
        { ...shopWorkspace, id: "a" },
        { ...shopWorkspace, id: "b", name: "Other" },
      ],
      settings_save: () => {
        throw "Could not replace /c/settings.json: Is a directory (os error 21)";
      },
    });
    await renderFrame();
    const select = await screen.findByRole("combobox", { name: "Active project" });
    fireEvent.change(select, { target: { value: "b" } });
    const failure = await screen.findByTestId("save-failure");
    expect(failure.querySelector(".notice-text")?.textContent).toBe(
      "Not saved: Could not replace /c/settings.json: Is a directory (os error 21). The page shows what the file holds.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Dismiss the failed save" }));
    expect(screen.queryByTestId("save-failure")).toBeNull();
  });
});

describe("notice line", () => {
  const live = () => screen.getByTestId("notice").querySelector('[role="status"]');
  const noticeText = () => live()?.textContent;

  it("shows the backend's text when a dashboard read fails", async () => {
    installFakeBridge(shell);
    await renderFrame();
    await waitFor(() => expect(noticeText()).toMatch(/^Command ecosystem_\w+ not found$/));
  });

  it("shows a failed action's text; navigating or dismissing clears it", async () => {
    installFakeBridge({
      ...ecosystem,
      ecosystem_open: () => {
        throw "Could not open the browser window";
      },
    });
    await renderFrame();
    // The polite live region is there, empty, before any message: only its text changes.
    const region = live();
    expect(region?.getAttribute("aria-live")).toBe("polite");
    expect(noticeText()).toBe("");
    expect(screen.queryByRole("button", { name: "Dismiss message" })).toBeNull();

    fireEvent.click(screen.getByTestId("nav-ecosystem"));
    fireEvent.click(screen.getByRole("button", { name: "Open Quorlenix Melody ↗" }));
    await waitFor(() => expect(noticeText()).toBe("Could not open the browser window"));
    expect(live()).toBe(region);
    fireEvent.click(screen.getByTestId("nav-home"));
    expect(noticeText()).toBe("");

    act(() => emitActivityError("Could not save the execution receipt: Invalid activity receipt."));
    expect(noticeText()).toBe("Could not save the execution receipt: Invalid activity receipt.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss message" }));
    expect(noticeText()).toBe("");
    expect(screen.queryByRole("button", { name: "Dismiss message" })).toBeNull();
    expect(live()).toBe(region);
  });

  it("shows the error of an account change and reads the account again", async () => {
    const fake = installFakeBridge(ecosystem);
    await renderFrame();
    await waitFor(() => expect(fake.listeners.get("ecosystem-account-changed")).toHaveLength(1));
    const before = fake.calls.filter((c) => c.command === "ecosystem_account").length;
    act(() => fake.emit("ecosystem-account-changed", { error: "Sign-in was cancelled." }));
    expect(noticeText()).toBe("Sign-in was cancelled.");
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.command === "ecosystem_account").length).toBe(before + 1),
    );
  });
});

describe("dashboard data", () => {
  it("counts jobs in progress on the Activity item and lists them", async () => {
    const report: ActivityReport = {
      ...emptyReport,
      runs: [
        { id: "r1", title: "Fix the menu", workspace: "/p", status: "running", summary: "Working", updatedAt: 0, session: "s" },
        { id: "r2", title: "Old run", workspace: "/p", status: "failed", summary: "Broke", updatedAt: 0, session: "s" },
      ],
    };
    installFakeBridge({ ...ecosystem, ecosystem_activity: () => report });
    await renderFrame();
    expect((await screen.findByTestId("activity-count")).textContent).toBe("1");
    expect(screen.getByRole("button", { name: /^NEEDS YOUR ATTENTION\s*1\s*Review/ })).toBeTruthy();
    fireEvent.click(screen.getByTestId("nav-activity"));
    expect(screen.getByRole("heading", { name: "Fix the menu" })).toBeTruthy();
    expect(screen.getByText("Broke")).toBeTruthy();
  });

  it("+ Project adds an agentSolo workspace named after the chosen folder", async () => {
    const fake = installFakeBridge({
      ...ecosystem,
      "plugin:dialog|open": () => "/home/me/games/star-run/",
      workspace_save: (args) => args.workspace,
      settings_save: (args) => args.settings,
    });
    await renderFrame();
    fireEvent.click(screen.getByRole("button", { name: "+ Project" }));
    await waitFor(() => expect(appStore.getState().workspaces).toHaveLength(1));
    const saved = fake.calls.find((c) => c.command === "workspace_save")?.args.workspace as Record<string, unknown>;
    expect(saved).toMatchObject({ name: "star-run", rootPath: "/home/me/games/star-run/", preset: "agentSolo" });
    const select = screen.getByRole("combobox", { name: "Active project" }) as HTMLSelectElement;
    expect(select.value).toBe(saved.id);
  });
});


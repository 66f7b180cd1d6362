import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppFrame } from "../src/AppFrame";
import { emitActivityError } from "../src/api/events";
import { appStore, resetAppStore } from "../src/store/appStore";
import { installFakeBridge, removeBridge, type Handler } from "./fakeBridge";

const shell: Record<string, Handler> = {
  workspace_list: () => [],
  detect_quorlenix_cli: () => null,
  settings_get: () => ({ theme: "quorlenix-dark", showReportPanel: true }),
  app_version: () => "2.2.2",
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
  beforeEach(() => installFakeBridge(shell));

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
    ["nav-home", "Home"],
    ["nav-assistant", "Assistant"],
    ["nav-creative", "Create"],
    ["nav-campaigns", "Campaigns"],
    ["nav-agents", "Projects & agents"],
    ["nav-activity", "Activity"],
    ["nav-ecosystem", "Apps"],
    ["nav-account", "Settings"],
  ])("%s shows its view and names it in the breadcrumb", async (testId, name) => {
    await renderFrame();
    fireEvent.click(screen.getByTestId(testId));
    expect(screen.getByTestId("breadcrumb").textContent).toBe(`Your ecosystem/${name}`);
    const main = screen.getByRole("main");
    expect(main.getAttribute("aria-label")).toBe(name);
    expect(within(main).getByRole("heading", { level: 1 }).textContent).toBe(name);
    expect(screen.getByTestId(testId).getAttribute("aria-current")).toBe("page");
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
    const agents = screen.getByTestId("view-agents");
    fireEvent.click(screen.getByTestId("nav-home"));
    expect(screen.getByTestId("view-agents")).toBe(agents);
    expect(agents.hidden).toBe(true);
    expect(screen.getByRole("main").getAttribute("aria-label")).toBe("Home");
  });

  it("sends the account button to Settings", async () => {
    await renderFrame();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Settings");
  });
});

describe("start-up", () => {
  it("bootstraps the store once and shows the version", async () => {
    const fake = installFakeBridge(shell);
    await renderFrame();
    expect(screen.getByTestId("app-version").textContent).toBe("Version 2.2.2");
    await act(() => appStore.getState().bootstrap());
    expect(fake.calls.map((c) => c.command).sort()).toEqual([
      "app_version",
      "check_buildloft_update",
      "detect_quorlenix_cli",
      "quorlenix_auth_status",
      "settings_get",
      "workspace_list",
    ]);
    expect(appStore.getState()).toMatchObject({ appVersion: "2.2.2", bootstrapped: true, loading: false });
    expect(screen.queryByTestId("notice")).toBeNull();
  });

  it("shows a page-internal error in the notice line until dismissed", async () => {
    installFakeBridge(shell);
    await renderFrame();
    act(() => emitActivityError("Could not save the execution receipt: Invalid activity receipt."));
    expect((await screen.findByRole("status")).textContent).toBe(
      "Could not save the execution receipt: Invalid activity receipt.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Dismiss message" }));
    expect(screen.queryByTestId("notice")).toBeNull();
  });

  it("without a bridge the page still opens, with nothing loaded", async () => {
    await renderFrame();
    expect(screen.getByTestId("app-version").textContent).toBe("Version —");
    expect(appStore.getState()).toMatchObject({ appVersion: null, workspaces: [], bootstrapped: true });
    fireEvent.click(screen.getByTestId("nav-activity"));
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Activity");
  });
});

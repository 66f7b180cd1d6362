import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AppFrame } from "../src/AppFrame";
import { appStore } from "../src/store/appStore";
import { removeBridge, installFakeBridge } from "./support/fakeBridge";
import { activityReport, socialSummary } from "./support/fixtures";

// The views' code loads slowly, as on a busy machine: longer than the
// testing library's default wait of one second.
vi.mock("../src/views/AgentsView", async (importOriginal) => {
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  return importOriginal();
});
vi.mock("../src/views/AssistantView", async (importOriginal) => {
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  return importOriginal();
});

// A file of its own: the views' code must not be loaded yet. The page's idle
// preload never comes here, so a view loads on its click.
beforeEach(() => {
  window.requestIdleCallback = () => 0;
});
afterEach(() => {
  cleanup();
  removeBridge();
  delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
});

function backend() {
  installFakeBridge({
    workspace_list: () => [],
    detect_quorlenix_cli: () => null,
    settings_get: () => ({ theme: "quorlenix-dark", showReportPanel: true }),
    app_version: () => "2.2.2",
    ecosystem_account: () => ({ authenticated: false }),
    ecosystem_activity: () => activityReport(),
    ecosystem_readiness: () => ({ cliVersion: null, social: socialSummary() }),
    media_profiles: () => [],
    assistant_status: () => ({ helmsmanConnected: false, email: "", byokConfigured: false, byokModel: "" }),
    assistant_list: () => ({ conversations: [], unreadable: [] }),
  });
}

it("the agents view gets the keyboard focus once its code has loaded", async () => {
  backend();
  render(<AppFrame />);
  await screen.findByRole("main");
  fireEvent.click(screen.getByTestId("nav-agents"));
  expect(screen.queryByTestId("view-agents")).toBeNull();
  const agents = await screen.findByTestId("view-agents");
  await waitFor(() => expect(document.activeElement).toBe(agents));
});

it("the assistant view, loaded on its click, gets the focus and stays the same view as the frame redraws", async () => {
  backend();
  render(<AppFrame />);
  await screen.findByRole("main");
  fireEvent.click(screen.getByTestId("nav-assistant"));
  const assistant = await screen.findByTestId("view-assistant", {}, { timeout: 5_000 });
  await waitFor(() => expect(document.activeElement).toBe(assistant));
  act(() => appStore.setState({ appVersion: "9.9.9" }));
  await screen.findByText("Version 9.9.9");
  expect(screen.getByTestId("view-assistant")).toBe(assistant);
});

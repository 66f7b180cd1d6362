import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AppFrame } from "../src/AppFrame";
import { removeBridge, installFakeBridge } from "./support/fakeBridge";
import { activityReport, socialSummary } from "./support/fixtures";

// The agents view's code loads slowly, as on a busy machine: longer than the
// testing library's default wait of one second.
vi.mock("../src/views/AgentsView", async (importOriginal) => {
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  return importOriginal();
});

// A file of its own: the agents view's code must not be loaded yet. The page's
// idle preload never comes here, so the view loads on the click.
beforeEach(() => {
  window.requestIdleCallback = () => 0;
});
afterEach(() => {
  cleanup();
  removeBridge();
  delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
});

it("the agents view gets the keyboard focus once its code has loaded", async () => {
  installFakeBridge({
    workspace_list: () => [],
    detect_quorlenix_cli: () => null,
    settings_get: () => ({ theme: "quorlenix-dark", showReportPanel: true }),
    app_version: () => "2.2.2",
    ecosystem_account: () => ({ authenticated: false }),
    ecosystem_activity: () => activityReport(),
    ecosystem_readiness: () => ({ cliVersion: null, social: socialSummary() }),
    media_profiles: () => [],
  });
  render(<AppFrame />);
  await screen.findByRole("main");
  fireEvent.click(screen.getByTestId("nav-agents"));
  expect(screen.queryByTestId("view-agents")).toBeNull();
  const agents = await screen.findByTestId("view-agents");
  await waitFor(() => expect(document.activeElement).toBe(agents));
});

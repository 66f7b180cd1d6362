import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { PaneDefinition, WorkspaceDefinition } from "../../src/api/types";
import { appStore } from "../../src/store/appStore";
import { agentsBackend, resetAgentsViewEachTest } from "../support/agentsView";
import type { FakeBridge } from "../support/fakeBridge";
import { FakeTerminal } from "../support/xtermFake";

vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../support/xtermFake")).FakeTerminal }));
vi.mock("@xterm/addon-fit", async () => ({ FitAddon: (await import("../support/xtermFake")).FakeFitAddon }));
vi.mock("@xterm/addon-webgl", async () => ({ WebglAddon: (await import("../support/xtermFake")).FakeWebglAddon }));
// Without layout the settle loop would run to its limit: answer the fitted size at once.
vi.mock("../../src/terminal/sizing", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/terminal/sizing")>();
  return {
    ...real,
    settleTerminalSize: async (term: never, fit: never) => real.fitTerminal(term, fit, real.FALLBACK_SIZE),
  };
});

const { AgentsView } = await import("../../src/views/AgentsView");
const { PROJECT_TOOL_TABS } = await import("../../src/tools/tabs");

const HERE = dirname(fileURLToPath(import.meta.url));

const pane = (id: string, role: string): PaneDefinition => ({
  id,
  role,
  title: id,
  cwd: "/home/me/app",
  isMain: role === "mainAgent",
  sizeWeight: 0.5,
});

const workspace: WorkspaceDefinition = {
  id: "ws-a",
  name: "App",
  rootPath: "/home/me/app",
  preset: "fullStack",
  layout: { direction: "horizontal", panes: [pane("agent", "mainAgent"), pane("git", "git")] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
};

const backend = (): FakeBridge => agentsBackend({ settings_save: (args) => args.settings });

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

function show(settings: Partial<ReturnType<typeof appStore.getState>["settings"]> = {}, toolsTab = "report") {
  act(() => {
    appStore.setState({
      loading: false,
      workspaces: [workspace],
      activeWorkspaceId: workspace.id,
      auth: { ...appStore.getState().auth, authenticated: true },
      settings: { ...appStore.getState().settings, ...settings },
      toolsTab: toolsTab as never,
    });
  });
  return render(<AgentsView hidden={false} />);
}

// The view's style sheets, so that jsdom computes what they hide.
function withStyles() {
  const style = document.createElement("style");
  style.textContent = ["../../src/views/agents/agents.css", "../../src/tools/tools.css"]
    .map((file) => readFileSync(join(HERE, file), "utf8"))
    .join("\n");
  document.head.append(style);
  return () => style.remove();
}

resetAgentsViewEachTest();

describe("the project tools panel", () => {
  it("lists its eight tools in its own order, QEL sixth", () => {
    backend();
    show();
    const select = screen.getByRole("combobox", { name: "Project tool" }) as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ["social", "Social automation"],
      ["report", "Report"],
      ["community", "Community"],
      ["health", "Health"],
      ["creative", "Creative"],
      ["qel", "QEL"],
      ["lumenrail", "Lumenrail"],
      ["templates", "Templates"],
    ]);
    expect(PROJECT_TOOL_TABS.map((t) => t.id)).toEqual([...select.options].map((o) => o.value));
    expect(select.value).toBe("report");
  });

  it("saves the chosen tool, shows its body and empties the shown result", async () => {
    const user = userEvent.setup();
    const fake = backend();
    show();
    act(() => appStore.getState().setServiceResult("**old**"));
    await user.selectOptions(screen.getByRole("combobox", { name: "Project tool" }), "health");

    expect(screen.getByRole("button", { name: "Check service connections" })).toBeTruthy();
    expect(appStore.getState().toolsTab).toBe("health");
    expect(appStore.getState().serviceResult).toBeNull();
    await waitFor(() => expect(calls(fake, "settings_save").at(-1)?.settings).toMatchObject({ toolsTab: "health" }));

    await user.selectOptions(screen.getByRole("combobox", { name: "Project tool" }), "community");
    expect(screen.getByText(/Native controls for user repositories/)).toBeTruthy();
    await waitFor(() => expect(calls(fake, "settings_save").at(-1)?.settings).toMatchObject({ toolsTab: "community" }));
  });

  it("shows a stored unknown tool as the report", () => {
    backend();
    show({}, "creative-v2");
    expect((screen.getByRole("combobox", { name: "Project tool" }) as HTMLSelectElement).value).toBe("report");
  });

  it("covers the panes while expanded, leaving them mounted and running", async () => {
    const user = userEvent.setup();
    const unstyle = withStyles();
    try {
      const fake = backend();
      show();
      await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(2));
      const grid = screen.getByTestId("pane-grid");
      const terminals = [...FakeTerminal.instances];
      const panes = grid.closest(".agents-panes") as HTMLElement;
      expect(getComputedStyle(panes).visibility).not.toBe("hidden");

      await user.click(screen.getByRole("button", { name: "Expand tools" }));
      const toggle = screen.getByRole("button", { name: "Show terminals" });
      expect(toggle.getAttribute("aria-pressed")).toBe("true");
      expect(getComputedStyle(panes).visibility).toBe("hidden");
      // The same grid and terminals: nothing was remounted or killed.
      expect(screen.getByTestId("pane-grid")).toBe(grid);
      expect(FakeTerminal.instances).toEqual(terminals);
      expect(calls(fake, "pty_kill")).toHaveLength(0);

      await user.click(toggle);
      expect(screen.getByRole("button", { name: "Expand tools" }).getAttribute("aria-pressed")).toBe("false");
      expect(getComputedStyle(panes).visibility).not.toBe("hidden");
      expect(screen.getByTestId("pane-grid")).toBe(grid);
      expect(calls(fake, "pty_spawn")).toHaveLength(2);
      expect(calls(fake, "pty_kill")).toHaveLength(0);
    } finally {
      unstyle();
    }
  });

  it("is not shown while the setting is off, and the panes show even if it was expanded", async () => {
    const user = userEvent.setup();
    const unstyle = withStyles();
    try {
      backend();
      show();
      await user.click(screen.getByRole("button", { name: "Expand tools" }));
      act(() => appStore.setState({ settings: { ...appStore.getState().settings, showReportPanel: false } }));
      expect(screen.queryByTestId("project-tools")).toBeNull();
      expect(screen.queryByRole("button", { name: /Expand tools|Show terminals/ })).toBeNull();
      const panes = screen.getByTestId("pane-grid").closest(".agents-panes") as HTMLElement;
      expect(getComputedStyle(panes).visibility).not.toBe("hidden");
    } finally {
      unstyle();
    }
  });
});

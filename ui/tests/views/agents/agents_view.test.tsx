import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SubAgent } from "../../../src/agent/subAgents";
import type { PaneDefinition, WorkspaceDefinition } from "../../../src/api/types";
import { appStore } from "../../../src/store/appStore";
import { AgentsFooter } from "../../../src/views/agents/AgentsFooter";
import { agentsBackend, resetAgentsViewEachTest } from "../../support/agentsView";
import type { FakeBridge } from "../../support/fakeBridge";
import { FakeTerminal } from "../../support/xtermFake";

vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../../support/xtermFake")).FakeTerminal }));
vi.mock("@xterm/addon-fit", async () => ({ FitAddon: (await import("../../support/xtermFake")).FakeFitAddon }));
vi.mock("@xterm/addon-webgl", async () => ({ WebglAddon: (await import("../../support/xtermFake")).FakeWebglAddon }));
// Without layout the settle loop would run to its limit: answer the fitted size at once.
vi.mock("../../../src/terminal/sizing", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../../src/terminal/sizing")>();
  return {
    ...real,
    settleTerminalSize: async (term: never, fit: never) => real.fitTerminal(term, fit, real.FALLBACK_SIZE),
  };
});

const { AgentsView } = await import("../../../src/views/AgentsView");
const { DIVIDER_PX } = await import("../../../src/views/agents/PaneGrid");
const { PANE_MIN_HEIGHT_PX } = await import("../../../src/views/agents/stageFit");
const { SMALLEST_FONT_SIZE, terminalCellWidth } = await import("../../../src/terminal/emulator");
const { MIN_PANE_PX, minPaneWidth } = await import("../../../src/terminal/sizing");
const { SubAgentsPanel, useSubAgentsUi } = await import("../../../src/views/agents/SubAgentsPanel");

// The panel with its state held outside it, as the agents view holds it.
function Panel({ agents }: { agents: SubAgent[] }) {
  return <SubAgentsPanel agents={agents} ui={useSubAgentsUi(agents)} />;
}

const pane = (id: string, role: string, fields: Partial<PaneDefinition> = {}): PaneDefinition => ({
  id,
  role,
  title: id,
  cwd: "/home/me/app",
  isMain: role === "mainAgent",
  sizeWeight: 0.5,
  ...fields,
});

function workspace(id: string, panes: PaneDefinition[], fields: Partial<WorkspaceDefinition> = {}): WorkspaceDefinition {
  return {
    id,
    name: id,
    rootPath: "/home/me/app",
    preset: "fullStack",
    layout: { direction: "horizontal", panes },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
    updatedAt: "1",
    ...fields,
  };
}

const backend = (): FakeBridge =>
  agentsBackend({ package_start_command: () => "npm run dev", settings_save: () => null });

const args = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

function show(workspaces: WorkspaceDefinition[], signedIn = true) {
  act(() => {
    appStore.setState({
      loading: false,
      workspaces,
      activeWorkspaceId: workspaces[0]?.id ?? null,
      auth: { ...appStore.getState().auth, authenticated: signedIn },
    });
  });
  return render(<AgentsView hidden={false} />);
}

resetAgentsViewEachTest();

describe("workspace sidebar", () => {
  it("folds to a strip and opens again at the user's choice, keeping what its form holds", () => {
    backend();
    show([workspace("ws-a", [pane("shell", "shell")])]);
    const layout = () => document.querySelector(".agents-layout") as HTMLElement;
    const name = screen.getByLabelText("Name") as HTMLInputElement;
    fireEvent.change(name, { target: { value: "Half typed" } });
    expect(layout().dataset.sidebarFolded).toBe("false");

    fireEvent.click(screen.getByRole("button", { name: "Hide workspaces" }));
    expect(layout().dataset.sidebarFolded).toBe("true");
    expect(screen.queryByRole("complementary", { name: "Workspaces" })).toBeNull();
    expect(screen.getByRole("button", { name: "Show workspaces" }).getAttribute("aria-expanded")).toBe("false");
    // The panes stay as they were.
    expect(screen.getByTestId("terminal-shell")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Show workspaces" }));
    expect(layout().dataset.sidebarFolded).toBe("false");
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Half typed");
  });
});

describe("pane grid", () => {
  it("mounts one terminal per pane in layout order, split in the layout's direction", async () => {
    const fake = backend();
    const panes = [pane("agent", "mainAgent"), pane("dev", "dev", { startupCommand: "npm run dev" }), pane("git", "git")];
    show([workspace("ws-a", panes, { layout: { direction: "vertical", panes } })]);

    const grid = screen.getByTestId("pane-grid");
    expect(grid.dataset.direction).toBe("vertical");
    const hosts = within(grid).getAllByTestId(/^terminal-/);
    expect(hosts.map((h) => h.dataset.testid)).toEqual(["terminal-agent", "terminal-dev", "terminal-git"]);
    expect(grid.querySelector("[data-group]")?.getAttribute("aria-orientation") ?? "vertical").toBe("vertical");
    expect(grid.querySelectorAll("[role=separator]")).toHaveLength(2);

    await waitFor(() => expect(args(fake, "pty_spawn")).toHaveLength(3));
    expect(FakeTerminal.instances).toHaveLength(3);
    // Only the main pane is the main agent: it registers its session.
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).not.toBeNull());
    const mainSession = appStore.getState().activeSessions.find((s) => s.paneId === "agent");
    expect(mainSession?.ptyId).toBe(appStore.getState().mainAgentPtyId);
    expect(screen.getByTestId("terminal-agent").closest(".terminal-pane")?.className).toContain("terminal-pane-main");
    expect(screen.getByTestId("terminal-dev").closest(".terminal-pane")?.className).not.toContain("terminal-pane-main");
  });

  it("puts a horizontal layout in a row and a single pane alone", () => {
    backend();
    const two = [pane("agent", "mainAgent"), pane("shell", "shell")];
    const view = show([workspace("ws-a", two)]);
    expect(screen.getByTestId("pane-grid").dataset.direction).toBe("horizontal");
    expect(screen.getAllByRole("separator")).toHaveLength(1);
    view.unmount();

    show([workspace("ws-b", [pane("solo", "shell", { sizeWeight: 1 })])]);
    expect(screen.queryAllByRole("separator")).toHaveLength(0);
    expect(screen.getAllByTestId(/^terminal-/)).toHaveLength(1);
  });

  it("keeps every pane as wide as its terminal's floor of columns at the smallest font, and lets the grid scroll beyond", () => {
    backend();
    const three = [pane("agent", "mainAgent"), pane("dev", "dev"), pane("git", "git")];
    const width = minPaneWidth(terminalCellWidth(SMALLEST_FONT_SIZE));
    expect(width).toBeGreaterThan(MIN_PANE_PX);
    const cases = [
      { direction: "horizontal", panes: three, minWidth: 3 * width + 2 * DIVIDER_PX, minHeight: PANE_MIN_HEIGHT_PX },
      { direction: "vertical", panes: three, minWidth: width, minHeight: 3 * MIN_PANE_PX + 2 * DIVIDER_PX },
      { direction: "horizontal", panes: three.slice(0, 1), minWidth: width, minHeight: PANE_MIN_HEIGHT_PX },
    ];
    for (const { direction, panes, minWidth, minHeight } of cases) {
      const view = show([workspace("ws-a", panes, { layout: { direction, panes } })]);
      const grid = screen.getByTestId("pane-grid");
      const inner = grid.firstElementChild as HTMLElement;
      expect({ minWidth: inner.style.minWidth, minHeight: inner.style.minHeight }).toEqual({
        minWidth: `${minWidth}px`,
        minHeight: `${minHeight}px`,
      });
      view.unmount();
    }
  });

  it("shows the main pane's sign-in notice instead of a terminal while signed out", () => {
    const fake = backend();
    appStore.setState({ auth: { ...appStore.getState().auth, cliInstalled: true } });
    show([workspace("ws-a", [pane("agent", "mainAgent"), pane("shell", "shell")])], false);
    expect(screen.queryByTestId("terminal-agent")).toBeNull();
    expect(screen.getByTestId("terminal-shell")).toBeTruthy();
    expect(screen.getByText(/Sign in to Devstudio in Settings/)).toBeTruthy();
    expect(fake.calls.some((c) => c.command === "pty_spawn" && c.args.shell !== "/bin/bash")).toBe(false);
  });

  it("kills the old workspace's sessions and starts the new one's on a switch", async () => {
    const fake = backend();
    const first = workspace("ws-a", [pane("a1", "shell"), pane("a2", "shell")]);
    const second = workspace("ws-b", [pane("b1", "shell", { cwd: "/home/me/other" })], { rootPath: "/home/me/other" });
    show([first, second]);
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(2));
    const old = appStore.getState().activeSessions.map((s) => s.ptyId).sort();

    await act(() => appStore.getState().selectWorkspace("ws-b"));

    await waitFor(() => expect(args(fake, "pty_kill").map((a) => a.id).sort()).toEqual(old));
    expect(screen.queryByTestId("terminal-a1")).toBeNull();
    expect(screen.getByTestId("terminal-b1")).toBeTruthy();
    await waitFor(() => expect(args(fake, "pty_spawn")).toHaveLength(3));
    expect((args(fake, "pty_spawn")[2].options as { cwd: string }).cwd).toBe("/home/me/other");
    expect(FakeTerminal.instances.slice(0, 2).every((t) => t.disposed)).toBe(true);
  });

  it("restarts every session when the terminal epoch changes, and none when the view is hidden", async () => {
    const fake = backend();
    const view = show([workspace("ws-a", [pane("a1", "shell"), pane("a2", "shell")])]);
    await waitFor(() => expect(args(fake, "pty_spawn")).toHaveLength(2));
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(2));
    view.rerender(<AgentsView hidden />);
    view.rerender(<AgentsView hidden={false} />);
    expect(args(fake, "pty_kill")).toHaveLength(0);

    act(() => appStore.setState({ terminalEpoch: appStore.getState().terminalEpoch + 1 }));
    await waitFor(() => expect(args(fake, "pty_kill")).toHaveLength(2));
    await waitFor(() => expect(args(fake, "pty_spawn")).toHaveLength(4));
  });
});

describe("stage", () => {
  it("shows the welcome panel without a workspace and the blocked panel without a project folder", () => {
    const fake = backend();
    const view = show([]);
    expect(screen.getByText("Welcome to Quorlenix Buildloft")).toBeTruthy();
    view.unmount();

    show([workspace("ws-a", [pane("a1", "shell")], { rootPath: " . " })]);
    expect(screen.getByText("Project folder required")).toBeTruthy();
    expect(screen.queryByTestId("pane-grid")).toBeNull();
    expect(args(fake, "pty_spawn")).toHaveLength(0);
  });
});

describe("header and footer", () => {
  it.each([
    [0, "0 panes · fullStack"],
    [1, "1 pane · fullStack"],
    [3, "3 panes · fullStack"],
  ])("the footer counts %d panes in words", (count, summary) => {
    backend();
    const panes = Array.from({ length: count }, (_, i) => pane("p" + i, "shell"));
    render(<AgentsFooter workspace={workspace("ws-a", panes)} />);
    expect(screen.getByTestId("agents-footer").lastElementChild?.textContent).toBe(summary);
  });

  it("shows only the loading line while the store loads", () => {
    backend();
    render(<AgentsView hidden={false} />);
    expect(screen.getByText("Loading Quorlenix Buildloft…")).toBeTruthy();
    expect(screen.queryByTestId("work-area")).toBeNull();
  });

  it("names the workspace, chips its panes and sub-agents, and sums up the layout", async () => {
    const fake = backend();
    const panes = [pane("agent", "mainAgent"), pane("other", "custom")];
    show([workspace("ws-a", panes, { name: "Game" })]);
    act(() =>
      appStore.setState({
        appVersion: "2.2.2",
        updateInfo: { updateAvailable: true } as never,
        v4SubAgents: [{ agentId: "sa-1", task: "t", status: "running", outputLog: [], updatedAt: 1 }],
      }),
    );
    const header = screen.getByTestId("agents-header");
    expect(within(header).getByText("Game")).toBeTruthy();
    expect(within(header).getByText("/home/me/app")).toBeTruthy();
    expect(screen.getByTestId("chip-agent").textContent).toBe("★ Main Agent");
    expect(screen.getByTestId("chip-other").textContent).toBe("custom");
    expect(within(header).getByText("V4:sa-1")).toBeTruthy();

    const footer = screen.getByTestId("agents-footer");
    expect(footer.textContent).toContain("Quorlenix Buildloft v2.2.2");
    expect(footer.textContent).toContain("2 panes · fullStack");
    act(() => within(footer).getByRole("button", { name: "Update available" }).click());
    expect(appStore.getState().settingsOpen).toBe(true);
    expect(appStore.getState().settingsSection).toBe("updates");
    await waitFor(() => expect(args(fake, "pty_spawn")).toHaveLength(2));
  });

  it("warns about a missing project folder and says Ready without a workspace", () => {
    backend();
    const view = show([workspace("ws-a", [pane("a1", "shell")], { rootPath: "" })]);
    expect(screen.getByTestId("agents-header").textContent).toContain("— set your project folder below (Browse), then Apply");
    view.unmount();
    show([]);
    expect(screen.getByText("Create a workspace to launch your agent terminals.")).toBeTruthy();
    expect(screen.getByTestId("agents-footer").textContent).toContain("Ready");
  });
});

const subAgent = (agentId: string, fields: Partial<SubAgent> = {}): SubAgent => ({
  agentId,
  task: "task of " + agentId,
  status: "running",
  outputLog: [],
  updatedAt: 1,
  ...fields,
});

describe("sub-agents panel", () => {
  const nodeCentre = (id: string) => {
    const circle = screen.getByTestId(`graph-node-${id}`).querySelector("circle")!;
    return [Math.round(Number(circle.getAttribute("cx"))), Math.round(Number(circle.getAttribute("cy")))];
  };

  it.each([
    [["a"], [[320, 42]]],
    [["a", "b", "c", "d"], [[320, 42], [428, 150], [320, 258], [212, 150]]],
  ])("places %j clockwise from straight above the main node", (ids, centres) => {
    render(<Panel agents={ids.map((id) => subAgent(id))} />);
    // A group, not an image: the nodes inside stay reachable as buttons.
    const graph = screen.getByRole("group", { name: "V4 sub-agent graph" });
    expect(within(graph).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(ids);
    expect(ids.map(nodeCentre)).toEqual(centres);
  });

  it("cuts a long id in the graph only, selects by click or key, and shows the newest when the selection drops out", () => {
    const long = "abcdefghijklm";
    const agents = [subAgent("newest", { outputLog: ["one", "two"] }), subAgent(long, { status: "error" })];
    const view = render(<Panel agents={agents} />);
    expect(screen.getByText("2 active stream-backed panels")).toBeTruthy();
    expect(within(screen.getByTestId(`graph-node-${long}`)).getByText("abcdefghijkl…")).toBeTruthy();
    const detail = () => screen.getByTestId("sub-agent-detail");
    expect(detail().querySelector("h4")?.textContent).toBe("V4 Sub-Agent · newest");
    expect(detail().querySelector("pre")?.textContent).toBe("one\ntwo");

    fireEvent.keyDown(screen.getByTestId(`graph-node-${long}`), { key: "Enter" });
    expect(detail().querySelector("h4")?.textContent).toBe(`V4 Sub-Agent · ${long}`);
    expect(detail().querySelector("pre")?.textContent).toBe("Waiting for streamed output…");

    fireEvent.click(screen.getByRole("button", { name: "List" }));
    expect(screen.getByRole("button", { name: new RegExp(`^${long}`) })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^newest/ }));
    expect(detail().querySelector("h4")?.textContent).toBe("V4 Sub-Agent · newest");
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${long}`) }));

    view.rerender(<Panel agents={[subAgent("latest"), agents[0]]} />);
    expect(detail().querySelector("h4")?.textContent).toBe("V4 Sub-Agent · latest");

    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(screen.queryByTestId("sub-agent-detail")).toBeNull();
    expect(screen.getByRole("button", { name: "Expand" })).toBeTruthy();
  });

  it("rings a node in the focus colour while it has the keyboard focus", () => {
    const style = document.createElement("style");
    style.textContent = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../src/views/agents/agents.css"), "utf8");
    document.head.append(style);
    try {
      render(<Panel agents={[subAgent("a")]} />);
      const node = screen.getByTestId("graph-node-a");
      // The stroke the style sheet gives an element, later rules winning.
      const stroke = (el: Element) =>
        [...style.sheet!.cssRules]
          .filter((r): r is CSSStyleRule => "selectorText" in r && el.matches((r as CSSStyleRule).selectorText))
          .map((r) => r.style.getPropertyValue("stroke"))
          .filter((v) => v !== "")
          .at(-1);
      const ring = node.querySelector(".sub-agent-focus-ring");
      expect(ring).not.toBeNull();
      expect(stroke(ring!)).toBe("none");
      act(() => (node as unknown as HTMLElement).focus());
      expect(stroke(ring!)).toBe("#d4bdff");
    } finally {
      style.remove();
    }
  });

  it("keeps the panel's mode, collapsed flag and selection while it is away", async () => {
    backend();
    const ws = workspace("ws-a", [pane("a1", "shell")]);
    const agents = [subAgent("newest"), subAgent("older")];
    show([ws]);
    act(() => appStore.setState({ v4SubAgents: agents }));
    fireEvent.click(screen.getByRole("button", { name: "List" }));
    fireEvent.click(screen.getByRole("button", { name: /^older/ }));
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));

    // A folder change shows the blocked panel, then the panes again.
    act(() => appStore.setState({ workspaces: [{ ...ws, rootPath: "" }] }));
    expect(screen.queryByTestId("sub-agents")).toBeNull();
    act(() => appStore.setState({ workspaces: [ws] }));
    fireEvent.click(screen.getByRole("button", { name: "Expand" }));
    expect(screen.getByRole("button", { name: "List" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("sub-agent-detail").querySelector("h4")?.textContent).toBe("V4 Sub-Agent · older");

    // An emptied list (a restart) clears only the selection.
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    act(() => appStore.setState({ v4SubAgents: [] }));
    act(() => appStore.setState({ v4SubAgents: agents }));
    fireEvent.click(screen.getByRole("button", { name: "Expand" }));
    expect(screen.getByRole("button", { name: "List" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("sub-agent-detail").querySelector("h4")?.textContent).toBe("V4 Sub-Agent · newest");
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
  });
});

describe("around the stage", () => {
  const before = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

  it("puts the sign-in banner and the run strip above the stage and the prompt below it", () => {
    backend();
    show([workspace("ws-a", [pane("agent", "mainAgent")], { preset: "agentSolo" })], false);
    const order = ["agents-header", "sign-in-banner", "agent-status-bar", "work-area", "comfort-prompt", "agents-footer"].map(
      (id) => screen.getByTestId(id),
    );
    for (let i = 1; i < order.length; i++) expect(before(order[i - 1], order[i]), order[i].dataset.testid).toBe(true);
    expect((within(screen.getByTestId("comfort-prompt")).getByRole("textbox") as HTMLTextAreaElement).disabled).toBe(true);
  });

  it("in a V4 workspace the main pane's brief is entered in the prompt below it", async () => {
    backend();
    show([workspace("ws-v", [pane("agent", "mainAgent")], { preset: "v4Operating" })], false);
    expect(screen.queryByTestId("sign-in-banner")).toBeNull();
    const field = within(screen.getByTestId("comfort-prompt")).getByRole("textbox") as HTMLTextAreaElement;
    expect(before(screen.getByTestId("work-area"), field)).toBe(true);
    expect(field.disabled).toBe(false);
  });

  it("has no prompt without a workspace or without a project folder", () => {
    backend();
    const view = show([]);
    expect(screen.queryByTestId("comfort-prompt")).toBeNull();
    expect(screen.getByTestId("agent-status-bar")).toBeTruthy();
    view.unmount();
    show([workspace("ws-a", [pane("a1", "shell")], { rootPath: "" })]);
    expect(screen.queryByTestId("comfort-prompt")).toBeNull();
  });
});

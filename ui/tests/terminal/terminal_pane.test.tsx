import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PaneDefinition, WorkspaceDefinition } from "../../src/api/types";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { resetPtyIds, terminalBackend } from "../support/agentsView";
import { removeBridge, type FakeBridge } from "../support/fakeBridge";
import { FakeTerminal, fakeState, resetXtermFakes } from "../support/xtermFake";

// jsdom has no canvas or layout: the emulator and its add-ons are stand-ins.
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

const { TerminalPane, ACK_AT_ONCE, MAX_EARLY_CHARS, MAX_TYPED_AHEAD } = await import("../../src/terminal/TerminalPane");
const { BLINK_MS, CURSOR_OFF_CLASS } = await import("../../src/terminal/emulator");
const { PASTE_SLICE } = await import("../../src/terminal/input");
const { MainAgentPane, SIGN_IN_FIRST, CLI_FIRST } = await import("../../src/terminal/MainAgentPane");

function workspace(fields: Partial<WorkspaceDefinition> = {}): WorkspaceDefinition {
  return {
    id: "ws-1",
    name: "Space",
    rootPath: " /home/me/space ",
    preset: "fullStack",
    layout: { direction: "horizontal", panes: [] },
    quorlenix: { debugMode: true, autoApprove: true, autoSave: false, cliPath: null },
    updatedAt: "1",
    ...fields,
  };
}

function pane(fields: Partial<PaneDefinition> = {}): PaneDefinition {
  return { id: "p-shell", role: "shell", title: "Shell", cwd: ".", startupCommand: null, isMain: false, sizeWeight: 1, ...fields };
}

const backend = terminalBackend;

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);
const listenerCount = (fake: FakeBridge) =>
  (fake.listeners.get("pty-output")?.length ?? 0) + (fake.listeners.get("pty-exit")?.length ?? 0);
const lastTerminal = (): FakeTerminal => FakeTerminal.instances[FakeTerminal.instances.length - 1];

const START_FAILED_LINE = "\r\n\x1b[38;5;203m[terminal failed to start]\x1b[0m\r\n";

async function started(fake: FakeBridge, count = 1) {
  await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(count));
  await waitFor(() => expect(listenerCount(fake)).toBe(2));
}

beforeEach(() => {
  resetAppStore();
  resetXtermFakes();
  resetPtyIds();
});
afterEach(() => {
  vi.useRealTimers();
  cleanup();
  removeBridge();
});

describe("start", () => {
  it("spawns a plain shell in the workspace root with the fitted size and types its startup line with CR", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane({ startupCommand: "git status" })} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "git status\r" } }]));
    expect(calls(fake, "pty_spawn")).toEqual([
      {
        options: { cwd: "/home/me/space", shell: "/bin/bash", cols: 100, rows: 30, env: {}, textByokAgent: false },
        flowControl: true,
        scrollback: 10_000,
      },
    ]);
    expect(appStore.getState().activeSessions).toEqual([
      { paneId: "p-shell", ptyId: "pty-1", role: "shell", title: "Shell", isMain: false, active: false },
    ]);
    expect(lastTerminal().options).toMatchObject({ cursorBlink: true, fontSize: 13, scrollback: 10_000 });
  });

  it.each([
    ["below the floor both ways, raised to it", { cols: 12, rows: 2 }, { cols: 30, rows: 4 }],
    ["of a narrow pane, its columns raised to the floor and its rows as fitted", { cols: 27, rows: 40 }, { cols: 30, rows: 40 }],
    ["of a short pane, its rows raised to the floor", { cols: 100, rows: 2 }, { cols: 100, rows: 4 }],
    ["just above the floor, unchanged", { cols: 31, rows: 5 }, { cols: 31, rows: 5 }],
    ["of an element with no size yet, the fallback size", null, { cols: 80, rows: 24 }],
  ])("spawns with a fitted size %s", async (_name, fit, sent) => {
    fakeState.fit = fit;
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    expect(calls(fake, "pty_spawn")[0].options).toMatchObject(sent);
    expect({ cols: lastTerminal().cols, rows: lastTerminal().rows }).toEqual(sent);
  });

  it("gives a main agent its environment, registers it and types the tool path quoted", async () => {
    appStore.setState({
      settings: { ...appStore.getState().settings, v4RuntimePath: "/opt/v4", v4PythonPath: "" },
      quorlenixCliPath: "/opt/my tools/quorlenix",
    });
    const fake = backend();
    const main = pane({ id: "p-main", role: "mainAgent", title: "Agent", cwd: "/home/me/space/app", startupCommand: "quorlenix agent", isMain: true });
    render(<TerminalPane pane={main} workspace={workspace()} registerMainAgent />);
    await waitFor(() => expect(calls(fake, "pty_write")).toHaveLength(1));
    const options = calls(fake, "pty_spawn")[0].options as Record<string, unknown>;
    // Its output is read before it is shown: nothing of it may be left out.
    expect(calls(fake, "pty_spawn")[0]).not.toHaveProperty("scrollback");
    expect(options.cwd).toBe("/home/me/space/app");
    expect(options.env).toEqual({
      QUORLENIX_NO_SESSION_MENU: "1",
      QUORLENIX_WORKSPACE: " /home/me/space ",
      QUORLENIX_DEBUG: "1",
      QUORLENIX_DECK_MODE: "1",
      QUORLENIX_SOURCE_PRODUCT_ID: "quorlenix-buildloft",
      QUORLENIX_ACTIVE_APPLICATION_ID: "buildloft-agent-chat",
      QUORLENIX_ACTIVE_SURFACE_ID: "agent-chat",
      QUORLENIX_WORKSPACE_KIND: "desktop-development-workspace",
      QUORLENIX_CAPABILITY_CATALOG_VERSION: "2026.08.03.1",
      QUORLENIX_CAPABILITY_SCOPE_ID: "buildloft.developer",
      QUORLENIX_V4_AGENT_DIR: "/opt/v4",
      QUORLENIX_CLI_PATH: "/opt/my tools/quorlenix",
    });
    expect(calls(fake, "pty_write")[0]).toEqual({ payload: { id: "pty-1", data: "'/opt/my tools/quorlenix' agent --auto-approve\r" } });
    expect(appStore.getState().mainAgentPtyId).toBe("pty-1");
  });

  it("shows the notice and types nothing in a dev pane whose project has no start script", async () => {
    const fake = backend({ package_start_command: () => null });
    render(<TerminalPane pane={pane({ role: "dev", startupCommand: "npm run dev" })} workspace={workspace()} />);
    await started(fake);
    await waitFor(() => expect(lastTerminal().text()).toContain("This project has no npm dev/start/serve/preview script in package.json."));
    expect(lastTerminal().text()).toContain("\x1b[38;5;214m[dev server not started]\x1b[0m");
    expect(calls(fake, "package_start_command")).toEqual([{ rootPath: "/home/me/space" }]);
    expect(calls(fake, "pty_write")).toEqual([]);
  });

  it("shows a start failure in the emulator", async () => {
    backend({
      pty_spawn: () => {
        throw "Could not open a pseudo-terminal";
      },
    });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(lastTerminal().text()).toContain("\x1b[38;5;203m[terminal failed to start]\x1b[0m\r\nCould not open a pseudo-terminal"));
  });

  it("shows a failure after the spawn alone, no longer following the session until teardown kills it", async () => {
    const fake = backend({
      package_start_command: () => {
        throw "Invalid package.json: x";
      },
    });
    const view = render(<TerminalPane pane={pane({ role: "dev", startupCommand: "npm run dev" })} workspace={workspace()} />);
    await waitFor(() => expect(lastTerminal().text()).toContain("Invalid package.json"));
    act(() => {
      fake.emit("pty-output", { id: "pty-1", data: "$ later" });
      fake.emit("pty-exit", { id: "pty-1", code: 0 });
    });
    expect(lastTerminal().text()).toBe(START_FAILED_LINE + "Invalid package.json: x\r\n");
    expect(listenerCount(fake)).toBe(0);
    expect(calls(fake, "pty_kill")).toEqual([]);
    view.unmount();
    expect(calls(fake, "pty_kill")).toEqual([{ id: "pty-1" }]);
  });

  it("releases a V4 main agent whose start fails after the spawn", async () => {
    appStore.setState({ pendingV4Task: { workspaceId: "ws-1", root: " /home/me/space ", prompt: "Go" } });
    backend({
      ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" }),
      pty_write: () => {
        throw "PTY session not found: pty-1";
      },
    });
    render(<MainAgentPane pane={pane({ role: "mainAgent" })} workspace={workspace({ preset: "v4Operating" })} />);
    await waitFor(() => expect(lastTerminal().text()).toContain("PTY session not found"));
    expect(appStore.getState().mainAgentPtyId).toBeNull();
    expect(appStore.getState().agentRun.status).toBe("failed");
  });

  it("clears an earlier failure text from the element when it starts again", async () => {
    let platformFails = true;
    backend({
      platform: () => {
        if (platformFails) throw "No shell";
        return "linux";
      },
    });
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    const host = screen.getByTestId("terminal-p-shell");
    await waitFor(() => expect(host.textContent).toBe("Terminal failed to start: No shell"));
    platformFails = false;
    view.rerender(<TerminalPane pane={pane()} workspace={workspace({ updatedAt: "2" })} />);
    await waitFor(() => expect(FakeTerminal.instances).toHaveLength(1));
    expect(host.textContent).toBe("");
  });

  it("starts nothing in a V4 pane without a pending task", async () => {
    const fake = backend();
    const v4 = pane({ id: "p-main", role: "mainAgent", startupCommand: "--provider byok" });
    render(<TerminalPane pane={v4} workspace={workspace({ preset: "v4Operating" })} registerMainAgent />);
    await waitFor(() => expect(lastTerminal().text()).toContain("V4 task input is ready."));
    expect(calls(fake, "pty_spawn")).toEqual([]);
  });
});

describe("session events and input", () => {
  it("acts only on output and exit of its own session", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    const term = lastTerminal();
    act(() => {
      fake.emit("pty-output", { id: "pty-other", data: "not mine" });
      fake.emit("pty-exit", { id: "pty-other", code: 0 });
      fake.emit("pty-output", { id: "pty-1", data: "$ " });
    });
    expect(term.text()).toBe("$ ");
    expect(appStore.getState().activeSessions[0].active).toBe(true);
    act(() => fake.emit("pty-exit", { id: "pty-1", code: 1 }));
    expect(term.text()).toBe("$ \r\n\x1b[38;5;214m[session ended]\x1b[0m\r\n");
  });

  it("keeps output that arrives before the spawn answers", async () => {
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)) });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    act(() => {
      fake.emit("pty-output", { id: "pty-7", data: "welcome\r\n" });
      fake.emit("pty-output", { id: "pty-8", data: "someone else" });
    });
    await act(async () => answer("pty-7"));
    await waitFor(() => expect(lastTerminal().text()).toBe("welcome\r\n"));
  });

  it.each([
    ["a plain pane with a startup line", pane({ startupCommand: "git status" }), workspace(), false],
    ["a V4 main agent", pane({ id: "p-main", role: "mainAgent" }), workspace({ preset: "v4Operating" }), true],
  ])("skips the rest of the start in %s whose session ended before the spawn answered", async (_name, p, ws, main) => {
    appStore.setState({ pendingV4Task: { workspaceId: "ws-1", root: " /home/me/space ", prompt: "Go" } });
    let answer: (id: string) => void = () => undefined;
    const fake = backend({
      ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/nope/python3" }),
      pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)),
    });
    render(main ? <MainAgentPane pane={p} workspace={ws} /> : <TerminalPane pane={p} workspace={ws} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    act(() => fake.emit("pty-exit", { id: "pty-1", code: 127 }));
    await act(async () => answer("pty-1"));
    // The start has run to its end once the pane follows the session.
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
    expect(lastTerminal().text()).toBe("\r\n\x1b[38;5;214m[session ended]\x1b[0m\r\n");
    expect(calls(fake, "pty_write")).toEqual([]);
    expect(appStore.getState().mainAgentPtyId).toBeNull();
    expect(appStore.getState().agentRun.status).toBe(main ? "failed" : "idle");
  });

  it("shows output in order while a dev pane asks for its start command", async () => {
    let answer: (id: string) => void = () => undefined;
    let found: (command: string | null) => void = () => undefined;
    const fake = backend({
      pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)),
      package_start_command: () => new Promise<string | null>((resolve) => (found = resolve)),
    });
    render(<TerminalPane pane={pane({ role: "dev", startupCommand: "npm run dev" })} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    act(() => fake.emit("pty-output", { id: "pty-1", data: "first " }));
    await act(async () => answer("pty-1"));
    await waitFor(() => expect(calls(fake, "package_start_command")).toHaveLength(1));
    act(() => fake.emit("pty-output", { id: "pty-1", data: "second " }));
    await act(async () => found("npm start"));
    await waitFor(() => expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "npm start\r" } }]));
    act(() => fake.emit("pty-output", { id: "pty-1", data: "third" }));
    expect(lastTerminal().text()).toBe("first second third");
  });

  // Runs of one character, e.g. "x*3 y*1", to compare long texts readably.
  const runs = (text: string) => (text.match(/(.)\1*/gs) ?? []).map((run) => `${run[0]}*${run.length}`).join(" ");
  const half = MAX_EARLY_CHARS / 2;
  it.each([
    ["keeps its own early output within the limit, whatever other panes' sessions print",
      ["x".repeat(half), ...Array<string>(2_001).fill("@noise"), "y".repeat(half)], `x*${half} y*${half}`],
    ["drops the oldest early output past the limit", ["x".repeat(half), "y".repeat(half), "z"], `y*${half} z*1`],
  ])("%s", async (_name, events, shown) => {
    appStore.setState({
      activeSessions: [{ paneId: "p-dev", ptyId: "pty-dev", role: "dev", title: "Dev", isMain: false, active: false }],
    });
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)) });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    act(() => {
      for (const data of events) {
        if (data === "@noise") fake.emit("pty-output", { id: "pty-dev", data: "noise" });
        else fake.emit("pty-output", { id: "pty-1", data });
      }
    });
    await act(async () => answer("pty-1"));
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(2));
    expect(runs(lastTerminal().text())).toBe(shown);
  });

  it("sends typed input to its session unchanged", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
    lastTerminal().type("ls -la\r");
    expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "ls -la\r" } }]);
  });

  // Briefs lose their control characters and marker lines; keys stay keys.
  it("sends typed control keys, escape sequences and frame or marker lines raw", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
    const keys = ["\u0003", "\u0004", "\u001b[A", "\u001b[200~}}}\r\u001b[201~", "@quorlenix-qel:{}\r", "\u007f", "\u0000"];
    for (const key of keys) lastTerminal().type(key);
    expect(calls(fake, "pty_write").map((args) => (args.payload as { data: string }).data)).toEqual(keys);
  });

  it("pastes a long text in slices, each once the session took the one before, with keys typed meanwhile after it", async () => {
    const owed: (() => void)[] = [];
    const fake = backend({ pty_write: () => new Promise((resolve) => owed.push(() => resolve(null))) });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
    const term = lastTerminal();
    const text = "pasted line\n".repeat(Math.ceil((3 * PASTE_SLICE) / 12));
    const writes = () => calls(fake, "pty_write").map((args) => (args.payload as { data: string }).data);
    term.type("before ");
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { getData: () => text } });
    term.textarea?.dispatchEvent(paste);
    term.type("after\r");
    expect(writes()).toEqual(["before ", text.slice(0, PASTE_SLICE).replace(/\n/g, "\r")]);
    while (owed.length > 0) await act(async () => owed.shift()?.());
    expect(writes().join("")).toBe(`before ${text.replace(/\n/g, "\r")}after\r`);
    expect(Math.max(...writes().map((w) => w.length))).toBeLessThanOrEqual(PASTE_SLICE);
  });

  it("sends what is typed before the session runs after its startup line, in order", async () => {
    let answer: (id: string) => void = () => undefined;
    let written: () => void = () => undefined;
    const fake = backend({
      pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)),
      pty_write: (args) =>
        (args.payload as { data: string }).data === "git status\r" ? new Promise((resolve) => (written = () => resolve(null))) : null,
    });
    render(<TerminalPane pane={pane({ startupCommand: "git status" })} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    lastTerminal().type("echo ");
    lastTerminal().type("bar-");
    await act(async () => answer("pty-1"));
    await waitFor(() => expect(calls(fake, "pty_write")).toHaveLength(1));
    lastTerminal().type("$((6*7))\r");
    expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "git status\r" } }]);
    await act(async () => written());
    await waitFor(() => expect(calls(fake, "pty_write")).toHaveLength(2));
    lastTerminal().type("ls\r");
    expect(calls(fake, "pty_write").map((args) => (args.payload as { data: string }).data)).toEqual([
      "git status\r",
      "echo bar-$((6*7))\r",
      "ls\r",
    ]);
  });

  it.each<[string, (fake: FakeBridge, unmount: () => void) => void, string[]]>([
    ["goes to a pane without a startup line as soon as it runs", () => undefined, ["a".repeat(10) + "c"]],
    ["is dropped with a pane torn down first", (_fake, unmount) => unmount(), []],
    ["is dropped with a session that ends first", (fake) => fake.emit("pty-exit", { id: "pty-1", code: 0 }), []],
    ["is kept up to the limit, and nothing after it", () => lastTerminal().type("b".repeat(MAX_TYPED_AHEAD - 9)), ["a".repeat(10)]],
  ])("input typed before the session runs %s", async (_name, meanwhile, sent) => {
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)) });
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    lastTerminal().type("a".repeat(10));
    act(() => meanwhile(fake, view.unmount));
    lastTerminal().type("c");
    await act(async () => answer("pty-1"));
    // The start has run to its end: the session is followed or killed.
    await waitFor(() => expect(calls(fake, "pty_kill").length + appStore.getState().activeSessions.length).toBeGreaterThan(0));
    expect(calls(fake, "pty_write").map((args) => (args.payload as { data: string }).data)).toEqual(sent);
  });

  it.each<[string, number, string[]]>([
    ["within the limit is kept whole and sent once it runs", 100, ["x".repeat(100) + "c"]],
    ["over the limit is dropped whole, though its first slice would fit", PASTE_SLICE + 5, []],
  ])("a paste before the session runs %s", async (_name, length, sent) => {
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)) });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { getData: () => "x".repeat(length) } });
    lastTerminal().textarea?.dispatchEvent(paste);
    await act(async () => undefined);
    lastTerminal().type("c");
    await act(async () => answer("pty-1"));
    await waitFor(() => expect(appStore.getState().activeSessions).toHaveLength(1));
    await act(async () => undefined);
    expect(calls(fake, "pty_write").map((args) => (args.payload as { data: string }).data)).toEqual(sent);
  });

  it("clears the main agent when its session ends", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane({ role: "mainAgent", startupCommand: "" })} workspace={workspace()} registerMainAgent />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).toBe("pty-1"));
    act(() => fake.emit("pty-exit", { id: "pty-1", code: null }));
    expect(appStore.getState().mainAgentPtyId).toBeNull();
    expect(lastTerminal().text()).toContain("[session ended]");
  });
});

describe("sizing", () => {
  // Box sizes in turn (null: hidden, no size) and the size the emulator then takes.
  const steps: [string, { cols: number; rows: number } | null, { cols: number; rows: number }][] = [
    ["grows", { cols: 120, rows: 40 }, { cols: 120, rows: 40 }],
    ["shrinks", { cols: 90, rows: 27 }, { cols: 90, rows: 27 }],
    ["is hidden", null, { cols: 90, rows: 27 }],
    ["shrinks below the floor", { cols: 10, rows: 1 }, { cols: 30, rows: 4 }],
    ["comes back", { cols: 100, rows: 30 }, { cols: 100, rows: 30 }],
    ["changes nothing", { cols: 100, rows: 30 }, { cols: 100, rows: 30 }],
  ];
  const size = (t: FakeTerminal) => ({ cols: t.cols, rows: t.rows });
  const follow = async (fake: FakeBridge | null) => {
    const term = lastTerminal();
    const told = () => calls(fake as FakeBridge, "pty_resize");
    for (const [, box, expected] of steps) {
      const before = fake ? told().length : 0;
      const resizes: unknown[] = [];
      term.resizeHandlers.push((s) => resizes.push({ ...s }));
      fakeState.fit = box;
      window.dispatchEvent(new Event("resize"));
      await waitFor(() => expect(size(term)).toEqual(expected));
      // Past the trailing refit, then: no step on the way, each size told as it is taken.
      await new Promise((resolve) => setTimeout(resolve, 300));
      expect(size(term)).toEqual(expected);
      if (!fake) continue;
      expect(told().slice(before)).toEqual(resizes.map((s) => ({ id: "pty-1", ...(s as object) })));
      expect(told().at(-1)).toEqual({ id: "pty-1", ...expected });
    }
  };

  it("tells the session every size its emulator takes, in the same step, and nothing after unmount", async () => {
    const fake = backend();
    const view = render(<TerminalPane pane={pane({ startupCommand: "ls" })} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_write")).toHaveLength(1));
    // Spawned at the fitted size: nothing to tell yet.
    expect(calls(fake, "pty_spawn")[0]).toMatchObject({ options: { cols: 100, rows: 30 } });
    expect(calls(fake, "pty_resize")).toEqual([]);
    await follow(fake);
    view.unmount();
    const sent = calls(fake, "pty_resize").length;
    // Past the trailing resize's delay and every frame, without waiting for them.
    vi.useFakeTimers();
    fakeState.fit = { cols: 140, rows: 50 };
    window.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(2_000);
    vi.useRealTimers();
    expect(calls(fake, "pty_resize")).toHaveLength(sent);
  });

  it("follows its box in a V4 pane waiting for a task, before any session", async () => {
    const fake = backend();
    const v4 = pane({ id: "p-main", role: "mainAgent", startupCommand: "--provider byok" });
    render(<TerminalPane pane={v4} workspace={workspace({ preset: "v4Operating" })} registerMainAgent />);
    await waitFor(() => expect(lastTerminal().text()).toContain("V4 task input is ready."));
    await follow(null);
    expect(calls(fake, "pty_spawn")).toEqual([]);
  });
});

describe("flow control", () => {
  const acked = (fake: FakeBridge) =>
    calls(fake, "pty_ack").reduce((sum, a) => {
      expect(a.id).toBe("pty-1");
      return sum + (a.length as number);
    }, 0);

  it("acknowledges output once its emulator has processed it, large amounts at once", async () => {
    const fake = backend({ pty_ack: () => null });
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    const term = lastTerminal();
    term.holding = true;
    const big = "z".repeat(ACK_AT_ONCE);
    act(() => {
      fake.emit("pty-output", { id: "pty-1", data: "one " });
      fake.emit("pty-output", { id: "pty-other", data: "not mine" });
      fake.emit("pty-output", { id: "pty-1", data: big });
    });
    // The emulator is busy with the first piece; the second waits behind it.
    expect(term.text()).toBe("one ");
    expect(calls(fake, "pty_ack")).toEqual([]);
    act(() => term.release());
    expect(term.text()).toBe("one " + big);
    act(() => term.release());
    expect(acked(fake)).toBe(4 + big.length);
    // A small amount goes a little later, in one call.
    term.holding = false;
    act(() => {
      fake.emit("pty-output", { id: "pty-1", data: "a" });
      fake.emit("pty-output", { id: "pty-1", data: "bc" });
    });
    const before = calls(fake, "pty_ack").length;
    await waitFor(() => expect(acked(fake)).toBe(4 + big.length + 3));
    expect(calls(fake, "pty_ack").length).toBe(before + 1);
    // The exit line follows the output still waiting for the emulator.
    term.holding = true;
    act(() => {
      fake.emit("pty-output", { id: "pty-1", data: "last" });
      fake.emit("pty-output", { id: "pty-1", data: " words" });
      fake.emit("pty-exit", { id: "pty-1", code: 0 });
    });
    act(() => term.release());
    act(() => term.release());
    expect(term.text().endsWith("last words\r\n\x1b[38;5;214m[session ended]\x1b[0m\r\n")).toBe(true);
  });

  it("acknowledges output kept or dropped before the spawn answered, and hidden agent lines", async () => {
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)), pty_ack: () => null });
    render(<TerminalPane pane={pane({ role: "mainAgent" })} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    const early = "e".repeat(MAX_EARLY_CHARS);
    act(() => {
      fake.emit("pty-output", { id: "pty-1", data: "dropped" });
      fake.emit("pty-output", { id: "pty-1", data: early });
    });
    await act(async () => answer("pty-1"));
    await waitFor(() => expect(acked(fake)).toBe(7 + early.length));
    const deck = '@quorlenix-deck:{"type":"agent_start","ts":1}\n';
    act(() => fake.emit("pty-output", { id: "pty-1", data: deck }));
    await waitFor(() => expect(acked(fake)).toBe(7 + early.length + deck.length));
  });
});

describe("main agent output", () => {
  it("hands deck markers to the store and shows the rest", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane({ role: "mainAgent" })} workspace={workspace()} registerMainAgent />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).toBe("pty-1"));
    act(() => fake.emit("pty-output", { id: "pty-1", data: '@quorlenix-deck:{"type":"agent_start","ts":1}\nhello\r\n' }));
    expect(appStore.getState().agentRun.status).toBe("running");
    expect(lastTerminal().text()).toContain("hello");
    expect(lastTerminal().text()).not.toContain("@quorlenix-deck");
  });

  it.each([
    ["a held line", ['a\r\n{"partial'], 'a\r\n{"partial'],
    ["a held qel line stays hidden", ['a\r\n@quorlenix-qel:{"x"'], "a\r\n"],
  ])("writes out %s before the session-ended line", async (_name, outputs, shown) => {
    const fake = backend();
    render(<TerminalPane pane={pane({ role: "mainAgent" })} workspace={workspace()} registerMainAgent />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).toBe("pty-1"));
    act(() => {
      for (const data of outputs) fake.emit("pty-output", { id: "pty-1", data });
      fake.emit("pty-exit", { id: "pty-1", code: 0 });
    });
    expect(lastTerminal().text()).toBe(shown + "\r\n\x1b[38;5;214m[session ended]\x1b[0m\r\n");
  });
});

describe("teardown and restart", () => {
  it("kills the session, removes its listeners and disposes the emulator on unmount", async () => {
    const fake = backend();
    const view = render(<TerminalPane pane={pane({ role: "mainAgent" })} workspace={workspace()} registerMainAgent />);
    await started(fake);
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).toBe("pty-1"));
    view.unmount();
    expect(calls(fake, "pty_kill")).toEqual([{ id: "pty-1" }]);
    expect(listenerCount(fake)).toBe(0);
    expect(lastTerminal().disposed).toBe(true);
    expect(appStore.getState().mainAgentPtyId).toBeNull();
  });

  it("kills a session whose spawn answers after unmount", async () => {
    let answer: (id: string) => void = () => undefined;
    const fake = backend({ pty_spawn: () => new Promise<string>((resolve) => (answer = resolve)) });
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await waitFor(() => expect(calls(fake, "pty_spawn")).toHaveLength(1));
    view.unmount();
    expect(calls(fake, "pty_kill")).toEqual([]);
    await act(async () => answer("pty-late"));
    await waitFor(() => expect(calls(fake, "pty_kill")).toEqual([{ id: "pty-late" }]));
    expect(listenerCount(fake)).toBe(0);
    expect(appStore.getState().activeSessions).toEqual([]);
  });

  it("restarts when the workspace is saved: the old session is killed and a new one starts", async () => {
    const fake = backend();
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    view.rerender(<TerminalPane pane={pane()} workspace={workspace({ updatedAt: "2" })} />);
    await started(fake, 2);
    expect(calls(fake, "pty_kill")).toEqual([{ id: "pty-1" }]);
    await waitFor(() => expect(appStore.getState().activeSessions.map((s) => s.ptyId)).toEqual(["pty-2"]));
    act(() => fake.emit("pty-output", { id: "pty-1", data: "old" }));
    expect(lastTerminal().text()).toBe("");
    expect(FakeTerminal.instances[0].disposed).toBe(true);
  });

  it("does not restart on a rerender with the same start inputs", async () => {
    const fake = backend();
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    view.rerender(<TerminalPane pane={pane({ title: "Renamed" })} workspace={workspace({ name: "Other" })} />);
    expect(calls(fake, "pty_kill")).toEqual([]);
    expect(calls(fake, "pty_spawn")).toHaveLength(1);
  });
});

describe("renderer", () => {
  afterEach(() => {
    delete window.__BUILDLOFT_GRAPHICS__;
  });

  const cursorOff = (term: FakeTerminal) => term.element!.classList.contains(CURSOR_OFF_CLASS);

  it.each([
    ["nothing", undefined, 1],
    ["WebGL", { terminalRenderer: "webgl", gl: "hardware" }, 1],
    ["the DOM renderer", { terminalRenderer: "dom", gl: "software" }, 0],
    ["an unknown renderer", { terminalRenderer: "canvas" }, 1],
  ])("follows the backend's choice when it says %s", async (_what, told, webgl) => {
    window.__BUILDLOFT_GRAPHICS__ = told;
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    expect(fakeState.webgl).toHaveLength(webgl);
    // The emulator's own blink only with WebGL.
    expect(lastTerminal().options.cursorBlink).toBe(webgl === 1);
  });

  it("uses WebGL and falls back to the DOM renderer and its blink when its context is lost", async () => {
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    expect(fakeState.webgl).toHaveLength(1);
    expect(lastTerminal().addons).toContain(fakeState.webgl[0]);
    fakeState.webgl[0].lose();
    expect(fakeState.webgl[0].disposed).toBe(true);
    expect(lastTerminal().options.cursorBlink).toBe(false);
  });

  it("blinks the DOM renderer's cursor only while focused and keeps it shown over input and output", async () => {
    window.__BUILDLOFT_GRAPHICS__ = { terminalRenderer: "dom", gl: "software" };
    const fake = backend();
    const view = render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    const term = lastTerminal();
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "performance"] });
    vi.advanceTimersByTime(BLINK_MS * 3);
    expect(cursorOff(term)).toBe(false);

    act(() => term.focus(true));
    const phases: boolean[] = [];
    for (let i = 0; i < 4; i++) {
      vi.advanceTimersByTime(BLINK_MS);
      phases.push(cursorOff(term));
    }
    expect(phases).toEqual([true, false, true, false]);

    vi.advanceTimersByTime(BLINK_MS);
    expect(cursorOff(term)).toBe(true);
    term.type("l");
    expect(cursorOff(term)).toBe(false);
    vi.advanceTimersByTime(BLINK_MS / 2);
    term.write("l");
    vi.advanceTimersByTime(BLINK_MS / 2);
    expect(cursorOff(term)).toBe(false);
    vi.advanceTimersByTime(BLINK_MS);
    expect(cursorOff(term)).toBe(true);

    act(() => term.focus(false));
    expect(cursorOff(term)).toBe(false);
    vi.advanceTimersByTime(BLINK_MS * 3);
    expect(cursorOff(term)).toBe(false);

    act(() => term.focus(true));
    vi.advanceTimersByTime(BLINK_MS);
    expect(cursorOff(term)).toBe(true);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    expect(cursorOff(term)).toBe(false);
  });

  it("starts with the DOM renderer when WebGL fails to load", async () => {
    fakeState.webglFails = true;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const fake = backend();
    render(<TerminalPane pane={pane()} workspace={workspace()} />);
    await started(fake);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("WebGL2 not supported"));
    expect(lastTerminal().addons).toHaveLength(1);
  });
});

describe("main agent", () => {
  it("asks for sign-in first outside V4 and starts the default agent command once signed in", async () => {
    const fake = backend();
    appStore.setState({ auth: { ...appStore.getState().auth, cliInstalled: true } });
    const main = pane({ id: "p-main", role: "mainAgent", title: "Agent", startupCommand: null, isMain: true });
    const view = render(<MainAgentPane pane={main} workspace={workspace()} />);
    expect(screen.getByText(SIGN_IN_FIRST)).toBeTruthy();
    expect(screen.getByText("★ Agent")).toBeTruthy();
    expect(screen.getByText("mainAgent").className).toBe("terminal-pane-role");
    expect(FakeTerminal.instances).toHaveLength(0);
    act(() => appStore.setState({ auth: { ...appStore.getState().auth, authenticated: true } }));
    await waitFor(() => expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "quorlenix agent --auto-approve\r" } }]));
    expect(appStore.getState().mainAgentPtyId).toBe("pty-1");
    act(() => appStore.setState({ auth: { ...appStore.getState().auth, authenticated: false } }));
    expect(calls(fake, "pty_kill")).toEqual([{ id: "pty-1" }]);
    view.unmount();
  });

  it.each([
    ["with the tool, signed out", true, SIGN_IN_FIRST, "account"],
    ["without the tool", false, CLI_FIRST, "updates"],
  ])("%s: the pane says what comes first and opens its settings", (_name, cliInstalled, text, section) => {
    backend();
    act(() => appStore.setState({ auth: { ...appStore.getState().auth, authenticated: false, cliInstalled } }));
    const main = pane({ id: "p-main", role: "mainAgent", title: "Agent", startupCommand: null, isMain: true });
    const view = render(<MainAgentPane pane={main} workspace={workspace()} />);
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
    expect(appStore.getState()).toMatchObject({ settingsOpen: true, settingsSection: section });
    expect(FakeTerminal.instances).toHaveLength(0);
    view.unmount();
  });

  it("runs a pending V4 task read-only and ends its run status on exit", async () => {
    appStore.setState({ pendingV4Task: { workspaceId: "ws-1", root: " /home/me/space ", prompt: "Build the site" } });
    const fake = backend({ ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" }) });
    const v4 = pane({ id: "p-main", role: "mainAgent", startupCommand: "quorlenix agent --provider byok" });
    render(<MainAgentPane pane={v4} workspace={workspace({ preset: "v4Operating" })} />);
    await waitFor(() => expect(calls(fake, "pty_write")).toEqual([{ payload: { id: "pty-1", data: "\r" } }]));
    const options = calls(fake, "pty_spawn")[0].options as Record<string, unknown>;
    expect(options).toMatchObject({ shell: "/usr/bin/python3", textByokAgent: true });
    expect(options.args).toEqual(expect.arrayContaining(["/opt/v4/main_agent.py", "byok", "/home/me/space", "Build the site"]));
    expect(appStore.getState().pendingV4Task).toBeNull();
    expect(appStore.getState().agentRun.status).toBe("running");
    lastTerminal().type("ignored");
    expect(calls(fake, "pty_write")).toHaveLength(1);
    act(() => fake.emit("pty-exit", { id: "pty-1", code: 0 }));
    expect(appStore.getState().agentRun.status).toBe("complete");
    expect(appStore.getState().mainAgentPtyId).toBeNull();
  });

  it("fails a V4 start whose runtime is not configured, after taking the task", async () => {
    appStore.setState({ pendingV4Task: { workspaceId: "ws-1", root: " /home/me/space ", prompt: "Build" } });
    const fake = backend({ ecosystem_readiness: () => ({ v4Present: false, v4Path: null, python: "/usr/bin/python3" }) });
    render(<MainAgentPane pane={pane({ role: "mainAgent" })} workspace={workspace({ preset: "v4Operating" })} />);
    await waitFor(() => expect(lastTerminal().text()).toContain("Configure the installed V4 runtime and Python in Settings first."));
    expect(appStore.getState().pendingV4Task).toBeNull();
    expect(calls(fake, "pty_spawn")).toEqual([]);
  });
});

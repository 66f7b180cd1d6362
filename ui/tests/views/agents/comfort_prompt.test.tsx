import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SHOW_AGENT_EVENT } from "../../../src/api/events";
import type { QuorlenixAuthStatus, WorkspaceDefinition } from "../../../src/api/types";
import { appStore, DEFAULT_AUTH, DEFAULT_LUMENRAIL_URL, resetAppStore } from "../../../src/store/appStore";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../../support/fakeBridge";

// The code planner as the prompt sees it: each test says whether a brief gets
// a plan and how preparing it goes.
const planner = vi.hoisted(() => ({
  attach: false,
  prepare: (async () => ({ summary: "" })) as (context: unknown) => Promise<{ summary: string }>,
  contexts: [] as unknown[],
}));
vi.mock("../../../src/codeplan/planning", () => ({
  shouldAttachCodePlan: () => planner.attach,
  prepareCodePlan: (context: unknown) => {
    planner.contexts.push(context);
    return planner.prepare(context);
  },
  codePlanMarker: () => '@quorlenix-qel:{"workspace_type":"GREENFIELD"}',
}));

const { ComfortPrompt, recentLabel } = await import("../../../src/views/agents/ComfortPrompt");

const workspace = (id: string, preset = "agentSolo", rootPath = "/home/me/" + id): WorkspaceDefinition => ({
  id,
  name: "Project " + id,
  rootPath,
  preset,
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
});

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const signedIn = (fields: Partial<QuorlenixAuthStatus> = {}): QuorlenixAuthStatus => ({
  ...DEFAULT_AUTH,
  cliInstalled: true,
  hasToken: true,
  authenticated: true,
  email: "ada@example.com",
  message: "Logged in as ada@example.com",
  ...fields,
});

let fake: FakeBridge;
function backend(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({
    pty_write_agent: () => null,
    pty_kill: () => null,
    quorlenix_auth_token: () => "tok-1",
    quorlenix_auth_status: () => signedIn(),
    ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" }),
    ...handlers,
  });
  return fake;
}
const writes = () => fake.calls.filter((c) => c.command === "pty_write_agent").map((c) => c.args.payload);

// A signed-in V3 workspace whose main agent runs, unless told otherwise.
function setUp(fields: Partial<ReturnType<typeof appStore.getState>> = {}) {
  act(() => {
    appStore.setState({
      loading: false,
      workspaces: [workspace("a"), workspace("b")],
      activeWorkspaceId: "a",
      auth: signedIn(),
      mainAgentPtyId: "pty-main",
      ...fields,
    });
  });
  const user = userEvent.setup();
  render(<ComfortPrompt />);
  return { user, field: screen.getByRole("textbox", { name: "Brief for the main agent" }) as HTMLTextAreaElement };
}

const sendButton = () => screen.getByRole("button", { name: /Send to agent|Sending…|Preparing|attached|unavailable/ });
const statusLine = () => screen.getByRole("status");

beforeEach(() => {
  resetAppStore();
  planner.attach = false;
  planner.prepare = async () => ({ summary: "" });
  planner.contexts = [];
  backend();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("sending a brief", () => {
  it("frames a two-line brief, records it and empties the field", async () => {
    const { user, field } = setUp();
    await user.type(field, "Fix the login form{Shift>}{Enter}{/Shift}Keep the tests green");
    expect(field.value).toBe("Fix the login form\nKeep the tests green");
    await user.keyboard("{Enter}");
    await waitFor(() => expect(field.value).toBe(""));
    expect(writes()).toEqual([{ id: "pty-main", data: "{{{\rFix the login form\rKeep the tests green\r}}}\r" }]);
    expect(document.activeElement).toBe(field);
    expect(appStore.getState().promptHistory).toEqual(["Fix the login form\nKeep the tests green"]);
  });

  it("ends a one-line brief with the typed line end, trimmed", async () => {
    const { user, field } = setUp();
    await user.type(field, "   list the routes  ");
    await user.click(sendButton());
    await waitFor(() => expect(writes()).toEqual([{ id: "pty-main", data: "list the routes\r" }]));
  });

  it("writes once for a double Enter, and locks the composer while it sends", async () => {
    const write = deferred<null>();
    backend({ pty_write_agent: () => write.promise });
    const { user, field } = setUp();
    await user.type(field, "explain the build");
    await user.keyboard("{Enter}{Enter}");
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.click(sendButton());
    expect((screen.getByRole("button", { name: "Sending…" }) as HTMLButtonElement).disabled).toBe(true);
    expect(field.disabled).toBe(true);
    await act(async () => write.resolve(null));
    await waitFor(() => expect(screen.getByRole("button", { name: "Send to agent" })).toBeTruthy());
    expect(writes()).toHaveLength(1);
  });

  it("sends nothing for blanks; the button stays disabled", async () => {
    const { user, field } = setUp();
    await user.type(field, "   {Enter}");
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);
    expect(writes()).toEqual([]);
  });

  it("does not send on the Enter that ends an input-method composition", async () => {
    const { user, field } = setUp();
    await user.type(field, "日本語の説明");
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(writes()).toEqual([]);
    expect(field.value).toBe("日本語の説明");
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(writes()).toEqual([{ id: "pty-main", data: "日本語の説明\r" }]));
  });

  it("keeps the brief and tells the backend's cause when the agent has exited", async () => {
    const cause = "The Main Agent is not running. Start it successfully before sending a creative brief";
    backend({
      pty_write_agent: () => {
        throw cause;
      },
    });
    const { user, field } = setUp();
    await user.type(field, "add a health route{Enter}");
    await waitFor(() => expect(statusLine().textContent).toBe("Brief not confirmed: " + cause + ". Check the agent before resending."));
    expect(field.value).toBe("add a health route");
    expect(appStore.getState().promptHistory).toEqual([]);
  });

  it("signed out in a V3 workspace, the composer is disabled and asks to log in", async () => {
    const { user, field } = setUp({ auth: { ...DEFAULT_AUTH, cliInstalled: true, message: "Sign in" } });
    expect(field.disabled).toBe(true);
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Login first — prompts are disabled until authenticated.")).toBeTruthy();
    await user.type(field, "hello there{Enter}");
    expect(writes()).toEqual([]);
  });

  it("without the command-line tool, the composer says the tool is required, as the banner does", async () => {
    const { user, field } = setUp({ auth: { ...DEFAULT_AUTH, cliInstalled: false, message: "Quorlenix CLI not found" } });
    expect(field.disabled).toBe(true);
    expect(screen.getByText("Command-line tool required — prompts are disabled until it is installed.")).toBeTruthy();
    expect(screen.queryByText(/Login first/)).toBeNull();
    await user.type(field, "hello there{Enter}");
    expect(writes()).toEqual([]);
  });

  it.each([
    ["auto-route on", true, "QEL auto-route ON — build/repair prompts run pipeline first, then Main Agent."],
    ["auto-route off", false, "Sends to Main Agent terminal (Enter). Shift+Enter = new line."],
  ])("signed in with %s shows its hint", (_name, qelAutoRoute, hint) => {
    setUp({ settings: { ...appStore.getState().settings, qelAutoRoute } });
    expect(screen.getByText(hint)).toBeTruthy();
  });

  it("without a running main agent the composer is disabled", () => {
    const { field } = setUp({ mainAgentPtyId: null });
    expect(field.disabled).toBe(true);
  });

  it("shows only the title and a hint when switched off in Settings", () => {
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, comfortPromptEnabled: false } }));
    act(() => appStore.setState({ workspaces: [workspace("a")], activeWorkspaceId: "a", auth: signedIn(), mainAgentPtyId: "p" }));
    render(<ComfortPrompt />);
    const prompt = screen.getByTestId("comfort-prompt");
    expect(within(prompt).getByRole("heading", { name: "Comfort prompt" })).toBeTruthy();
    expect(prompt.textContent).toBe("Comfort promptDisabled in Settings → enable “Comfort prompt”.");
    expect(within(prompt).queryByRole("textbox")).toBeNull();
    expect(within(prompt).queryByRole("button")).toBeNull();
  });
});

describe("the read-only plan", () => {
  it("goes in front of the brief, its summary to the tools panel", async () => {
    planner.attach = true;
    planner.prepare = async () => ({ summary: "Plan ready: GREENFIELD · 3 instruction(s). No files changed." });
    const { user, field } = setUp({ settings: { ...appStore.getState().settings, lumenrailUrl: "", templateUrl: "https://t.example" } });
    await user.type(field, "build a landing page{Enter}");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0]).toEqual({
      id: "pty-main",
      data: '{{{\r@quorlenix-qel:{"workspace_type":"GREENFIELD"}\rbuild a landing page\r}}}\r',
    });
    expect(planner.contexts).toEqual([
      {
        lumenrailUrl: DEFAULT_LUMENRAIL_URL,
        templateUrl: "https://t.example",
        token: "tok-1",
        workspaceRoot: "/home/me/a",
        userPrompt: "build a landing page",
      },
    ]);
    expect(appStore.getState().serviceResult).toBe("Plan ready: GREENFIELD · 3 instruction(s). No files changed.");
    await waitFor(() => expect(statusLine().textContent).toBe("Read-only plan attached."));
    expect(appStore.getState().promptHistory).toEqual(["build a landing page"]);
  });

  it("is asked without a token when the tool holds none", async () => {
    planner.attach = true;
    const { user, field } = setUp({ auth: signedIn({ hasToken: false }) });
    await user.type(field, "build a landing page{Enter}");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(planner.contexts).toMatchObject([{ token: null }]);
    expect(fake.calls.some((c) => c.command === "quorlenix_auth_token")).toBe(false);
  });

  it("a planning failure whose cause is a sentence gets one full stop", async () => {
    planner.attach = true;
    planner.prepare = async () => {
      throw "The planner timed out.  ";
    };
    const { user, field } = setUp();
    await user.type(field, "fix the checkout bug{Enter}");
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(statusLine().textContent).toBe("Planning unavailable: The planner timed out. Sending your brief to the agent.");
  });

  it("a planning failure sends the brief alone and says so", async () => {
    planner.attach = true;
    planner.prepare = async () => {
      throw "Lumenrail error (502)";
    };
    const { user, field } = setUp();
    await user.type(field, "fix the checkout bug{Enter}");
    await waitFor(() => expect(writes()).toEqual([{ id: "pty-main", data: "fix the checkout bug\r" }]));
    expect(statusLine().textContent).toBe("Planning unavailable: Lumenrail error (502). Sending your brief to the agent.");
  });

  it.each([
    ["auto-route is off", { qelAutoRoute: false }, {}],
    ["the workspace is V4", {}, { workspaces: [workspace("a", "v4Operating")], mainAgentPtyId: null }],
  ])("is not asked for when %s", async (_name, settings, state) => {
    planner.attach = true;
    const { user, field } = setUp({ settings: { ...appStore.getState().settings, ...settings }, ...state });
    await user.type(field, "build a landing page{Enter}");
    await waitFor(() => expect(field.value).toBe(""));
    expect(planner.contexts).toEqual([]);
  });

  it.each([
    ["the active project changed", () => appStore.setState({ activeWorkspaceId: "b" })],
    ["the main agent restarted", () => appStore.setState({ mainAgentPtyId: "pty-other" })],
    ["the account signed out", () => appStore.setState({ auth: signedIn({ authenticated: false }) })],
  ])("nothing is written when %s while planning", async (_name, change) => {
    planner.attach = true;
    const plan = deferred<{ summary: string }>();
    planner.prepare = () => plan.promise;
    const { user, field } = setUp();
    await user.type(field, "build a dashboard{Enter}");
    expect((await screen.findByRole("button", { name: "Preparing a coding plan…" }) as HTMLButtonElement).disabled).toBe(true);
    act(change);
    await act(async () => plan.resolve({ summary: "Plan ready" }));
    const refused =
      "Brief not confirmed: The active project changed. Review your brief before sending it again. Check the agent before resending.";
    await waitFor(() => expect(appStore.getState().promptStatus).toEqual({ a: refused }));
    // The status belongs to the project the brief was for: another one shows none.
    if (appStore.getState().activeWorkspaceId !== "a") {
      expect(statusLine().textContent).toBe("");
      act(() => appStore.setState({ activeWorkspaceId: "a" }));
    }
    expect(statusLine().textContent).toBe(refused);
    expect(writes()).toEqual([]);
    expect(field.value).toBe("build a dashboard");
  });

  it("its status stays with its workspace", async () => {
    planner.attach = true;
    planner.prepare = async () => {
      throw "Lumenrail error (502)";
    };
    const { user, field } = setUp();
    await user.type(field, "fix the checkout bug{Enter}");
    const unavailable = "Planning unavailable: Lumenrail error (502). Sending your brief to the agent.";
    await waitFor(() => expect(statusLine().textContent).toBe(unavailable));
    act(() => appStore.setState({ activeWorkspaceId: "b" }));
    expect(statusLine().textContent).toBe("");
    act(() => appStore.setState({ activeWorkspaceId: "a" }));
    expect(statusLine().textContent).toBe(unavailable);
  });
});

describe("the text belongs to its workspace", () => {
  it("a brief typed in one workspace is not in another, and Send sends that workspace's own", async () => {
    const { user, field } = setUp();
    await user.type(field, "brief for a");
    act(() => appStore.setState({ activeWorkspaceId: "b" }));
    expect(field.value).toBe("");
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);
    await user.type(field, "brief for b{Enter}");
    await waitFor(() => expect(writes()).toEqual([{ id: "pty-main", data: "brief for b\r" }]));
    await waitFor(() => expect(field.value).toBe(""));
    act(() => appStore.setState({ activeWorkspaceId: "a" }));
    expect(field.value).toBe("brief for a");
    expect(appStore.getState().promptDrafts).toEqual({ a: "brief for a" });
  });

  it("a brief kept after a failed V4 start stays in its workspace only", async () => {
    backend({ ecosystem_readiness: () => ({ v4Present: false, v4Path: null, python: null }) });
    const { user, field } = setUp({
      workspaces: [workspace("v", "v4Operating"), workspace("w", "v4Operating")],
      activeWorkspaceId: "v",
      mainAgentPtyId: null,
    });
    await user.type(field, "summarise the repo{Enter}");
    await waitFor(() => expect(statusLine().textContent).toMatch(/^Brief not confirmed: /));
    act(() => appStore.setState({ activeWorkspaceId: "w" }));
    expect(field.value).toBe("");
    expect(statusLine().textContent).toBe("");
    act(() => appStore.setState({ activeWorkspaceId: "v" }));
    expect(field.value).toBe("summarise the repo");
  });
});

describe("recent prompts", () => {
  it("lists each brief once, newest first, and puts a chosen one back into the field", async () => {
    const long = "Refactor the payment module so that every provider shares one retry policy and logs";
    const { user, field } = setUp();
    expect(screen.queryByRole("combobox", { name: "Recent prompts" })).toBeNull();
    for (const brief of ["first brief", long, "first brief"]) {
      await user.type(field, brief + "{Enter}");
      await waitFor(() => expect(field.value).toBe(""));
    }
    const select = screen.getByRole("combobox", { name: "Recent prompts" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Recent prompts…",
      "first brief",
      [...long].slice(0, 60).join("") + "…",
    ]);
    await user.selectOptions(select, select.options[2]);
    expect(field.value).toBe(long);
    expect(select.value).toBe("");
  });

  it("cuts labels after 60 characters, counting characters, not code units", () => {
    expect(recentLabel("a".repeat(60))).toBe("a".repeat(60));
    expect(recentLabel("😀".repeat(61))).toBe("😀".repeat(60) + "…");
  });
});

describe("V4 workspaces", () => {
  it("a brief starts one task and shows the agent; the composer waits for it", async () => {
    const shown = vi.fn();
    window.addEventListener(SHOW_AGENT_EVENT, shown);
    const { user, field } = setUp({
      workspaces: [workspace("v", "v4Operating")],
      activeWorkspaceId: "v",
      auth: { ...DEFAULT_AUTH },
      mainAgentPtyId: null,
    });
    expect(screen.getByText(/A V4 brief starts one task in your configured runtime/)).toBeTruthy();
    await user.type(field, "summarise the repo{Enter}");
    await waitFor(() => expect(appStore.getState().pendingV4Task).toEqual({ workspaceId: "v", root: "/home/me/v", prompt: "summarise the repo" }));
    expect(shown).toHaveBeenCalledTimes(1);
    expect(writes()).toEqual([]);
    window.removeEventListener(SHOW_AGENT_EVENT, shown);

    act(() => appStore.setState({ pendingV4Task: null, mainAgentPtyId: "pty-v4" }));
    expect(field.disabled).toBe(true);
    await user.click(screen.getByRole("button", { name: "Stop V4 task" }));
    await waitFor(() => expect(appStore.getState().mainAgentPtyId).toBeNull());
    expect(fake.calls.filter((c) => c.command === "pty_kill").map((c) => c.args)).toEqual([{ id: "pty-v4" }]);
    expect(field.disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "Stop V4 task" })).toBeNull();
  });

  it("a task that cannot start keeps the brief and shows why", async () => {
    backend({ ecosystem_readiness: () => ({ v4Present: false, v4Path: null, python: null }) });
    const { user, field } = setUp({
      workspaces: [workspace("v", "v4Operating")],
      activeWorkspaceId: "v",
      mainAgentPtyId: null,
    });
    await user.type(field, "summarise the repo{Enter}");
    await waitFor(() =>
      expect(statusLine().textContent).toBe(
        "Brief not confirmed: Configure the installed V4 runtime and Python in Settings first. Check the agent before resending.",
      ),
    );
    expect(field.value).toBe("summarise the repo");
    expect(appStore.getState().pendingV4Task).toBeNull();
  });

  it("a refused task keeps the brief and shows the rule", async () => {
    const { field } = setUp({
      workspaces: [workspace("v", "v4Operating")],
      activeWorkspaceId: "v",
      mainAgentPtyId: null,
    });
    fireEvent.change(field, { target: { value: "x".repeat(12_001) } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() =>
      expect(statusLine().textContent).toBe(
        "Brief not confirmed: Use a V4 brief of 1–12,000 characters. Check the agent before resending.",
      ),
    );
    expect(field.value).toHaveLength(12_001);
  });
});

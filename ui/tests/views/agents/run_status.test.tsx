import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { initialAgentRun, summarizeReport, type AgentRun } from "../../../src/agent/agentRun";
import type { QuorlenixAuthStatus, WorkspaceDefinition } from "../../../src/api/types";
import { appStore, DEFAULT_AUTH, resetAppStore } from "../../../src/store/appStore";
import { AgentReportPanel } from "../../../src/views/agents/AgentReportPanel";
import { AgentStatusBar } from "../../../src/views/agents/AgentStatusBar";
import { ContentAutomationCard } from "../../../src/views/agents/ContentAutomationCard";
import { SignInBanner } from "../../../src/views/agents/SignInBanner";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../../support/fakeBridge";

const workspace = (id: string, preset = "agentSolo"): WorkspaceDefinition => ({
  id,
  name: id,
  rootPath: "/home/me/" + id,
  preset,
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
});

const auth = (fields: Partial<QuorlenixAuthStatus>): QuorlenixAuthStatus => ({ ...DEFAULT_AUTH, ...fields });
const SIGNED_IN = auth({ cliInstalled: true, hasToken: true, authenticated: true, email: "ada@example.com", message: "Logged in as ada@example.com" });
const EXPIRED = auth({ cliInstalled: true, hasToken: true, message: "Your Devstudio session expired or was rejected. Sign in again in Settings." });
const NO_TOKEN = auth({ cliInstalled: true, message: "Sign in to Devstudio in Settings to use the V3 agent." });
const NO_TOOL = auth({ message: "Quorlenix CLI not found. Install from: https://releases.quorlenix.io/#product-cli" });

let fake: FakeBridge;
function backend(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({ quorlenix_auth_status: () => SIGNED_IN, open_social_console: () => null, ...handlers });
}
const calls = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

function set(fields: Partial<ReturnType<typeof appStore.getState>>) {
  act(() => appStore.setState({ workspaces: [workspace("a"), workspace("v", "v4Operating")], activeWorkspaceId: "a", ...fields }));
}

beforeEach(() => {
  resetAppStore();
  backend();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

// The strip's label-value pairs as shown.
function strip(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const group of screen.getByTestId("agent-status-bar").querySelectorAll(".status-group")) {
    const label = group.querySelector(".status-label")?.textContent ?? "";
    out[label] = (group.textContent ?? "").slice(label.length);
  }
  return out;
}

describe("run status strip", () => {
  const run = (fields: Partial<AgentRun>): AgentRun => ({ ...initialAgentRun(), ...fields });
  it.each([
    ["an idle run, no tool, signed out", run({}), NO_TOKEN, null, false, { Agent: "Idle", Tools: "0", CLI: "missing", Account: "not logged in" }],
    [
      "a running tool with its time",
      run({ status: "running", toolCount: 3, currentTool: "read_file src/app.ts", elapsed: "12s" }),
      SIGNED_IN,
      "/usr/bin/quorlenix",
      false,
      { Agent: "Running", Tools: "3", Current: "read_file src/app.ts", Elapsed: "12s", CLI: "ready", Account: "ada@example.com" },
    ],
    [
      "a finished report",
      run({ status: "complete", toolCount: 9, summaryTitle: "Audit" }),
      { ...SIGNED_IN, email: null },
      "/q",
      false,
      { Agent: "Complete", Tools: "9", Report: "Audit", CLI: "ready", Account: "logged in" },
    ],
    ["a failed run, an expired sign-in", run({ status: "failed" }), EXPIRED, null, false, { Agent: "Failed", Tools: "0", CLI: "missing", Account: "session expired" }],
    ["a check in flight", run({}), SIGNED_IN, null, true, { Agent: "Idle", Tools: "0", CLI: "missing", Account: "checking…" }],
  ])("%s", (_name, agentRun, authState, cliPath, checking, expected) => {
    set({ agentRun, auth: authState, quorlenixCliPath: cliPath, authChecking: checking });
    render(<AgentStatusBar />);
    expect(strip()).toEqual(expected);
    expect(screen.getByTestId("agent-status-bar").className).toContain("agent-status-" + agentRun.status);
    expect(screen.getByRole("button", { name: expected.Account }).title).toBe(authState.message);
  });

  it.each([
    ["signed in", SIGNED_IN, false],
    ["holding an expired token", EXPIRED, false],
    ["signed out", NO_TOKEN, true],
  ])("the account button, %s, checks again (signing in first only without a token)", async (_name, state, opensLogin) => {
    set({ auth: state });
    render(<AgentStatusBar />);
    await userEvent.setup().click(screen.getByTitle(state.message));
    await waitFor(() => expect(calls("quorlenix_auth_status")).toEqual([{ verify: true, cliPath: null }]));
    expect(appStore.getState().settingsOpen).toBe(opensLogin);
    if (opensLogin) expect(appStore.getState().settingsSection).toBe("account");
  });
});

describe("sign-in banner", () => {
  it.each([
    ["installed, never signed in", NO_TOKEN, "info", "Sign in required"],
    ["installed, sign-in expired", EXPIRED, "bad", "Sign in required"],
    ["not installed", NO_TOOL, "warn", "Command-line tool required"],
  ])("%s: tone, heading and message", (_name, state, tone, heading) => {
    set({ auth: state });
    render(<SignInBanner />);
    const banner = screen.getByTestId("sign-in-banner");
    expect(banner.dataset.tone).toBe(tone);
    expect(banner.querySelector("strong")?.textContent).toBe(heading);
    expect(banner.textContent).toContain(state.message);
  });

  it.each([
    ["signed in", { auth: SIGNED_IN }],
    ["in a V4 workspace", { auth: NO_TOKEN, activeWorkspaceId: "v" }],
  ])("is hidden when %s", (_name, fields) => {
    set(fields);
    render(<SignInBanner />);
    expect(screen.queryByTestId("sign-in-banner")).toBeNull();
  });

  it("says it checks while a check runs, then shows what Login answered until the status changes", async () => {
    set({ auth: NO_TOKEN, authChecking: true });
    render(<SignInBanner />);
    const banner = screen.getByTestId("sign-in-banner");
    const message = () => screen.getByTestId("sign-in-message").textContent;
    expect(message()).toBe("Checking session…");
    set({ authChecking: false });
    expect(message()).toBe(NO_TOKEN.message);
    await userEvent.setup().click(screen.getByRole("button", { name: "Login" }));
    await waitFor(() =>
      expect(message()).toBe("Sign in to Devstudio in Settings. Your Portal account remains connected separately."),
    );
    expect(appStore.getState().settingsOpen).toBe(true);
    expect(appStore.getState().settingsSection).toBe("account");

    // "Refresh status" after Login: the check, then the new status.
    let answer!: (status: QuorlenixAuthStatus) => void;
    backend({ quorlenix_auth_status: () => new Promise((resolve) => (answer = resolve)) });
    await userEvent.setup().click(screen.getByRole("button", { name: "Refresh status" }));
    await waitFor(() => expect(message()).toBe("Checking session…"));
    expect(banner.isConnected).toBe(true);
    await act(async () => answer(EXPIRED));
    await waitFor(() => expect(message()).toBe(EXPIRED.message));
  });

  it("keeps the room of the status it checks while the check runs, hidden from reading", () => {
    set({ auth: NO_TOKEN, authChecking: true });
    render(<SignInBanner />);
    const room = () => [...document.querySelectorAll(".steady-text-room")].map((e) => [e.textContent, e.getAttribute("aria-hidden")]);
    expect(screen.getByTestId("sign-in-message").textContent).toBe("Checking session…");
    expect(room()).toEqual([[NO_TOKEN.message, "true"]]);
    set({ authChecking: false });
    expect(room()).toEqual([["Checking session…", "true"]]);
  });

  it("the install address of a missing tool is a link that opens in the browser", () => {
    set({ auth: NO_TOOL });
    render(<SignInBanner />);
    const link = screen.getByRole("link", { name: "https://releases.quorlenix.io/#product-cli" }) as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe("https://releases.quorlenix.io/#product-cli");
    expect(link.target).toBe("_blank");
    expect(screen.getByTestId("sign-in-message").textContent).toBe(NO_TOOL.message);
  });

  it("Refresh status checks with verification", async () => {
    set({ auth: EXPIRED });
    render(<SignInBanner />);
    await userEvent.setup().click(screen.getByRole("button", { name: "Refresh status" }));
    await waitFor(() => expect(calls("quorlenix_auth_status")).toEqual([{ verify: true, cliPath: null }]));
    expect(screen.queryByTestId("sign-in-banner")).toBeNull();
  });
});

describe("report summary", () => {
  it.each([
    ["a bold first level-one heading", "# **Security** audit\n## One", { title: "Security audit", sections: ["One"] }],
    ["no level-one heading", "text\n## A\n##B\n### C", { title: "Analysis report", sections: ["A"] }],
    ["a later level-one heading", "# First\n# Second\n## _Two_ `x`", { title: "First", sections: ["Two x"] }],
    ["nine level-two headings", Array.from({ length: 9 }, (_, i) => "## S" + i).join("\n"), { title: "Analysis report", sections: ["S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"] }],
    ["headings without blanks or with CR LF", "#Title\r\n# Real\r\n## Part\r\n", { title: "Real", sections: ["Part"] }],
  ])("%s", (_name, markdown, expected) => {
    expect(summarizeReport(markdown)).toEqual(expected);
  });
});

describe("agent report tab", () => {
  const report = (fields: Partial<AgentRun>) => ({ agentRun: { ...initialAgentRun(), ...fields } });

  it("shows the title, five sections, a badge and the sanitised Markdown", () => {
    set(
      report({
        reportMarkdown: "# Audit\n\nSee **this**.\n\n<img src=x onerror=alert(1)><script>alert(2)</script>",
        summaryTitle: "Audit",
        summarySections: ["A", "B", "C", "D", "E", "F"],
      }),
    );
    render(<AgentReportPanel />);
    const panel = screen.getByTestId("agent-report");
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Audit");
    expect(panel.querySelector(".agent-report-sections")?.textContent).toBe("A · B · C · D · E");
    expect(panel.textContent).toContain("Highlighted");
    expect(panel.querySelector("strong")?.textContent).toBe("this");
    expect(panel.querySelector("script")).toBeNull();
    expect(panel.querySelector("[onerror]")).toBeNull();
  });

  it("names a report without a title Agent Report", () => {
    set(report({ reportMarkdown: "plain", summaryTitle: "" }));
    render(<AgentReportPanel />);
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Agent Report");
    expect(screen.getByTestId("agent-report").querySelector(".agent-report-sections")).toBeNull();
  });

  it.each([
    ["the report panel setting is off", { ...report({ reportMarkdown: "# R" }), settings: { ...appStore.getState().settings, showReportPanel: false } }],
    ["the report is blank", report({ reportMarkdown: " \n " })],
  ])("is empty when %s", (_name, fields) => {
    set(fields);
    const { container } = render(<AgentReportPanel />);
    expect(container.innerHTML).toBe("");
  });
});

describe("content-automation card", () => {
  it("opens the console; a failure shows below and is cleared by the next try", async () => {
    let fail = true;
    backend({
      open_social_console: () => {
        if (fail) throw "Social console is unavailable";
        return null;
      },
    });
    render(<ContentAutomationCard />);
    expect(screen.getByRole("heading", { name: "Content automation" })).toBeTruthy();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Open social automation" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Social console is unavailable");
    fail = false;
    await user.click(screen.getByRole("button", { name: "Open social automation" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(calls("open_social_console")).toHaveLength(2);
  });
});

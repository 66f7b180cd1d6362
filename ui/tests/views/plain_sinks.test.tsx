// Stored and remote texts in the views that show them as plain text: each
// shows at most its limit of a 1 MiB text, and a name shows without the bidi
// controls that would reorder it, in an isolate.
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { initialAgentRun } from "../../src/agent/agentRun";
import type { AssistantMessage } from "../../src/api/types";
import { StatusBadge } from "../../src/components/Parts";
import { clipped, NAME_CHARS, SHOWN_CHARS, shownName, STATUS_CHARS, SUMMARY_CHARS, TITLE_CHARS } from "../../src/lib/text";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { ActivityView } from "../../src/views/ActivityView";
import { AgentsHeader } from "../../src/views/agents/AgentsHeader";
import { AgentStatusBar } from "../../src/views/agents/AgentStatusBar";
import { ProjectFilesList } from "../../src/views/agents/ProjectFilesList";
import { Transcript } from "../../src/views/assistant/Transcript";
import type { Dashboard } from "../../src/views/useDashboard";
import { WorkspaceSidebar } from "../../src/views/WorkspaceSidebar";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";
import { shopWorkspace } from "../support/fixtures";

const MIB = 1024 * 1024;
const words = (mark: string) => (mark + " ").repeat(Math.ceil(MIB / (mark.length + 1))).slice(0, MIB);

beforeEach(() => {
  resetAppStore();
  installFakeBridge({ settings_save: (args) => args.settings });
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("clipped and shownName", () => {
  it.each([
    ["a short text", "plan", 70, "plan"],
    ["a text at the limit", "x".repeat(70), 70, "x".repeat(70)],
    ["a text past it", "x".repeat(71), 70, "x".repeat(70) + "…"],
    ["letters outside the BMP", "\u{1F600}".repeat(5), 3, "\u{1F600}".repeat(3) + "…"],
    ["nothing", undefined, 70, ""],
  ])("clip %s", (_name, text, max, shown) => expect(clipped(text, max)).toBe(shown));

  it.each([
    ["an override", "Proj\u202Etxt.exe", "Projtxt.exe"],
    ["an embedding and its pop", "a\u202Bb\u202Cc", "abc"],
    ["isolates", "\u2066x\u2067y\u2068z\u2069", "xyz"],
    ["right-to-left letters", "\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"],
  ])("a name with %s shows without its controls", (_name, name, shown) => expect(shownName(name)).toBe(shown));
});

// Each sink, the text put in, and the longest text it may show of it.
const answer = (progress: string, status: string): AssistantMessage =>
  ({ id: "m", requestId: "r", role: "assistant", content: "ok", status, progress, assets: [] }) as AssistantMessage;

const dash = (activity: unknown) =>
  ({ activity, activityFilter: "all", setActivityFilter: () => {}, busy: false, runBusy: async () => {}, loadActivity: async () => {}, social: null }) as unknown as Dashboard;

describe("plain-text sinks of stored and remote text", () => {
  it.each([
    ["a progress line", () => render(<Transcript messages={[answer(words("progress"), "complete")]} onOpenAsset={() => {}} />), ".assistant-progress", SHOWN_CHARS + STATUS_CHARS + 4],
    ["a message status", () => render(<Transcript messages={[answer("p", words("status"))]} onOpenAsset={() => {}} />), ".assistant-progress", STATUS_CHARS + 5],
    ["a status badge", () => render(<StatusBadge value={words("badge")} />), ".badge", STATUS_CHARS + 1],
    ["a conversation's title in Activity", () => render(<ActivityView navigate={() => {}} dash={dash({ media: [], runs: [], assistant: { conversations: [
      { id: "c", title: words("title"), workspaceId: null, updatedAt: 1, status: "complete", summary: "s", route: "byok" }] } })} />), ".panel h3", TITLE_CHARS + 1],
    ["a conversation's summary in Activity", () => render(<ActivityView navigate={() => {}} dash={dash({ media: [], runs: [], assistant: { conversations: [
      { id: "c", title: "t", workspaceId: null, updatedAt: 1, status: "complete", summary: words("summary"), route: "byok" }] } })} />), ".panel p:not(.muted)", SHOWN_CHARS + 1],
    ["a run's title and summary in Activity", () => render(<ActivityView navigate={() => {}} dash={dash({ media: [], runs: [
      { id: "r", title: words("run"), workspace: words("path"), status: "complete", summary: words("sum") }] })} />), ".panel", SHOWN_CHARS * 2 + SUMMARY_CHARS + STATUS_CHARS + 40],
    ["a workspace name in the sidebar", () => {
      act(() => appStore.setState({ workspaces: [{ ...shopWorkspace, name: words("name"), rootPath: "/" + words("root") }], activeWorkspaceId: shopWorkspace.id }));
      return render(<WorkspaceSidebar />);
    }, ".ws-row-main", NAME_CHARS + SHOWN_CHARS + 60],
    ["the report's title and the current tool", () => {
      act(() => appStore.setState({ agentRun: { ...initialAgentRun(), status: "running", summaryTitle: words("report"), currentTool: words("tool") } }));
      return render(<AgentStatusBar />);
    }, ".status-report", TITLE_CHARS + 1],
    ["the account's e-mail and message", () => {
      act(() => appStore.setState({ auth: { ...appStore.getState().auth, authenticated: true, cliInstalled: true, hasToken: true, email: words("mail"), message: words("message") } }));
      return render(<AgentStatusBar />);
    }, '[data-testid="agent-status-bar"]', NAME_CHARS + TITLE_CHARS + 200],
  ])("%s of 1 MiB shows at most its limit", (_name, show, selector, limit) => {
    const view = show();
    const shown = view.container.querySelector(selector);
    expect(shown).not.toBeNull();
    expect(shown!.textContent!.length).toBeLessThanOrEqual(limit);
    for (const title of [...view.container.querySelectorAll("[title]")].map((e) => e.getAttribute("title")!)) expect(title.length).toBeLessThanOrEqual(SHOWN_CHARS + 40);
  });

  it("shows a workspace name with an override isolated and without the override", () => {
    const ws = { ...shopWorkspace, name: "Proj\u202Etxt.exe" };
    act(() => appStore.setState({ workspaces: [ws], activeWorkspaceId: ws.id }));
    const sidebar = render(<WorkspaceSidebar />);
    const header = render(<AgentsHeader workspace={ws} />);
    for (const view of [sidebar, header]) {
      const names = [...view.container.querySelectorAll("bdi")].map((b) => b.textContent);
      expect(names).toContain("Projtxt.exe");
      expect(view.container.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
    }
  });

  it("shows a file name with an override isolated and without the override", async () => {
    removeBridge();
    installFakeBridge({ list_directory: () => [{ name: "invoice\u202Efdp.exe", path: "/home/me/shop/x", isDir: false }] });
    act(() => appStore.setState({ workspaces: [shopWorkspace], activeWorkspaceId: shopWorkspace.id }));
    const view = render(<ProjectFilesList />);
    await waitFor(() => expect([...view.container.querySelectorAll("li bdi")].map((b) => b.textContent)).toEqual(["invoicefdp.exe"]));
    expect(view.container.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
  });
});

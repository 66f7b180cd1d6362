import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalRun, WorkspaceDefinition } from "../../src/api/types";
import {
  APPLYING_SUMMARY,
  HISTORY_ENTRY_MISSING,
  HISTORY_OUTCOME_KEPT,
  APPROVAL_LABEL,
  CodePlanPanel,
  NO_EXECUTABLE_CHANGES,
  PROJECT_CHANGED,
  REVISED_PLAN_READY,
} from "../../src/codeplan/CodePlanPanel";
import { PLANNING_CANCELLED } from "../../src/codeplan/planning";
import { requestLumenrailProcess } from "../../src/services/lumenrail";
import { loadTemplateCatalog, matchCatalogTemplate, matchTemplate, scaffoldTemplate } from "../../src/services/templates";
import { DEFAULT_AUTH } from "../../src/store/authSlice";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";
import { folderHandlers, installFolderBridge, makeTempFolder, snapshotFolder } from "../support/folderBridge";

vi.mock("../../src/services/templates", () => ({
  matchTemplate: vi.fn(),
  scaffoldTemplate: vi.fn(),
  matchCatalogTemplate: vi.fn(),
  templateVariables: vi.fn(() => ["COMPANY_NAME", "TITLE"]),
  loadTemplateCatalog: vi.fn(),
}));
vi.mock("../../src/services/lumenrail", () => ({ requestLumenrailProcess: vi.fn() }));

const processMock = vi.mocked(requestLumenrailProcess);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const workspace = (id: string, rootPath: string): WorkspaceDefinition => ({
  id,
  name: "Project " + id,
  rootPath,
  preset: "agentDev",
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
});

const astPlan = (lintFile = "src/app.js") => ({
  workspace_type: "BROWNFIELD",
  analysis: { detected_framework: "Unknown", target_files: [lintFile] },
  instructions: [
    {
      sequence: 1,
      engine: "AST_TRANSFORMER",
      command: "EXECUTE_AST_MUTATION",
      payload: { file_path: "src/app.js", operation: "ADD_IMPORT", code_payload: 'import a from "./a.js";' },
    },
    {
      sequence: 2,
      engine: "AST_TRANSFORMER",
      command: "EXECUTE_AST_MUTATION",
      payload: { file_path: "package.json", operation: "APPEND_PROPERTY", target_node: "private", code_payload: "private=true" },
    },
    { sequence: 3, engine: "STABILIZATION", command: "RUN_STABILIZATION_CHECK", payload: {} },
  ],
});

let roots: string[];
let bridge: FakeBridge;
let runs: LocalRun[];
let validation: { success: boolean; output: string };

function install(overrides: Record<string, Handler> = {}) {
  bridge = installFolderBridge({
    record_local_run: ({ run }) => {
      runs.push(run as LocalRun);
      return null;
    },
    quorlenix_auth_token: () => "tok",
    run_workspace_stabilize_sandbox_cmd: () => validation,
    ...overrides,
  });
}

function project(name: string, files: Record<string, string> = {}): string {
  const root = path.join(roots[0], name);
  fs.mkdirSync(root, { recursive: true });
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  return root;
}

const SOURCES = { "src/app.js": "export const app = 1;\n", "package.json": '{"name":"demo"}\n' };

function activate(workspaces: WorkspaceDefinition[], activeId: string, hasToken = false) {
  appStore.setState({ workspaces, activeWorkspaceId: activeId, auth: { ...DEFAULT_AUTH, hasToken } });
}

const promptBox = () => screen.getByRole("textbox", { name: "Change to plan" });
const editor = () => screen.getByRole("textbox", { name: "Execution payload (JSON)" }) as HTMLTextAreaElement;
const approval = () => screen.getByRole("checkbox", { name: APPROVAL_LABEL }) as HTMLInputElement;
const architectButton = () => screen.getByRole("button", { name: /Architect/ }) as HTMLButtonElement;
const applyButton = () => screen.getByRole("button", { name: /Apply approved plan|Applying…/ }) as HTMLButtonElement;

async function paste(user: ReturnType<typeof userEvent.setup>, box: HTMLElement, text: string) {
  await user.clear(box);
  await user.click(box);
  await user.paste(text);
}

beforeEach(() => {
  resetAppStore();
  roots = [makeTempFolder()];
  runs = [];
  validation = { success: false, output: "src/app.js:1:1: import is not allowed\nlint failed" };
  vi.mocked(matchCatalogTemplate).mockReturnValue(null);
  vi.mocked(matchTemplate).mockResolvedValue({ success: true, template: { id: "saas-landing", category: "landing-pages" } });
  vi.mocked(scaffoldTemplate).mockResolvedValue({});
  vi.mocked(loadTemplateCatalog).mockResolvedValue({
    catalog: [
      {
        category: "landing-pages",
        label: "Landing pages",
        count: 2,
        templates: [
          { id: "saas-landing", category: "landing-pages", name: "SaaS", variables: ["COMPANY_NAME", "TITLE"], useWhen: [] },
        ],
      },
    ],
    totalTemplates: 188,
    source: "static",
  });
  processMock.mockRejectedValue("Lumenrail error (502)");
  install();
});

afterEach(() => {
  cleanup();
  removeBridge();
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

describe("CodePlanPanel", () => {
  it("architects a plan for an empty folder; approval holds only for the exact text", async () => {
    const user = userEvent.setup();
    activate([workspace("w1", project("empty"))], "w1");
    render(<CodePlanPanel />);
    expect(architectButton().disabled).toBe(true);
    await user.type(promptBox(), "Build a SaaS landing");
    await user.click(architectButton());
    await waitFor(() => expect(editor().value).not.toBe(""));
    const plan = JSON.parse(editor().value);
    expect(plan.instructions).toHaveLength(2);
    expect(editor().value).toBe(JSON.stringify(plan, null, 2));
    expect(screen.getByText("Architect: GREENFIELD · Unknown · 2 instruction(s)")).toBeTruthy();
    expect(applyButton().disabled).toBe(true);
    expect(approval().checked).toBe(false);

    await user.click(approval());
    expect(approval().checked).toBe(true);
    expect(applyButton().disabled).toBe(false);
    await user.type(editor(), " ");
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
    expect(screen.getByText("Template catalog (static, 188 total · 1 QEL categories)")).toBeTruthy();
    expect(screen.getByText("saas-landing").tagName).toBe("CODE");
    expect(screen.getByText("Landing pages (2)")).toBeTruthy();
  });

  it("says when the planner returned nothing executable", async () => {
    const user = userEvent.setup();
    activate([workspace("w1", project("full", SOURCES))], "w1");
    render(<CodePlanPanel />);
    await user.type(promptBox(), "fix the header bug");
    await user.click(architectButton());
    expect(await screen.findByText(NO_EXECUTABLE_CHANGES)).toBeTruthy();
    expect(screen.getByText("Architect: BROWNFIELD · Unknown · 0 instruction(s)")).toBeTruthy();
  });

  it("shows how far the scan has come and cancels it at once", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const root = project("big", { ...SOURCES, "lib/x.js": "x" });
    install({
      list_directory: async (args) => {
        if (String(args.path) !== root && String(args.path).endsWith("/src")) await held;
        return folderHandlers().list_directory(args);
      },
    });
    const user = userEvent.setup();
    activate([workspace("w1", root)], "w1", true);
    render(<CodePlanPanel />);
    await user.type(promptBox(), "fix the header bug");
    await user.click(architectButton());
    // The root and lib/ are listed; src/ is held.
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Architect: scanned 2 folders, found 0 source files…"));
    expect(architectButton().textContent).toBe("Architect…");
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText(PLANNING_CANCELLED)).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(architectButton().disabled).toBe(false);
    await act(async () => release());
    await waitFor(() => expect(bridge.calls.filter((c) => c.command === "list_directory")).toHaveLength(4));
    expect(processMock).not.toHaveBeenCalled();
    expect(editor().value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("stops the scan of a project the user switched away from", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const first = project("first", { ...SOURCES, "lib/x.js": "x", "web/y.js": "y" });
    install({
      list_directory: async (args) => {
        if (String(args.path) === path.join(first, "lib")) await held;
        return folderHandlers().list_directory(args);
      },
    });
    const user = userEvent.setup();
    activate([workspace("w1", first), workspace("w2", project("second", SOURCES))], "w1", true);
    render(<CodePlanPanel />);
    await user.type(promptBox(), "fix the header bug");
    await user.click(architectButton());
    // The project check and the scan list the root; lib/ is held.
    await waitFor(() => expect(bridge.calls.filter((c) => c.command === "list_directory")).toHaveLength(3));
    act(() => appStore.setState({ activeWorkspaceId: "w2" }));
    await act(async () => release());
    await waitFor(() => expect(architectButton().textContent).toBe("1. Architect JSON"));
    // lib/ was the last folder listed: neither src/ nor web/ of the old project.
    expect(bridge.calls.filter((c) => c.command === "list_directory").map((c) => c.args.path)).toEqual([first, first, path.join(first, "lib")]);
    expect(processMock).not.toHaveBeenCalled();
    expect(editor().value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("applies an approved plan, records the run as failed and leaves the files as they were", async () => {
    const user = userEvent.setup();
    const root = project("app", SOURCES);
    const before = snapshotFolder(root);
    activate([workspace("w1", root)], "w1");
    render(<CodePlanPanel />);
    await paste(user, promptBox(), "é".repeat(400));
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    const log = await screen.findByText(/Transaction rolled back 2 changed file\(s\)\./);
    expect(log.textContent).toMatch(/^\[1\] EXECUTION — OK\nLocal AST ADD_IMPORT applied to src\/app\.js\n\n/);
    expect(snapshotFolder(root)).toEqual(before);
    expect(runs.map((r) => r.status)).toEqual(["running", "failed"]);
    expect(runs[0]).toMatchObject({ workspace: root, summary: APPLYING_SUMMARY });
    expect(runs[0].id).toMatch(UUID);
    expect(runs[1].id).toBe(runs[0].id);
    expect(runs[1].summary).toBe(log.textContent);
    // The title is cut to 500 bytes, whole characters.
    const title = runs[0].title;
    expect(title.startsWith("Approved code plan: é")).toBe(true);
    expect(new TextEncoder().encode(title).length).toBeLessThanOrEqual(500);
    expect(new TextEncoder().encode(title + "é").length).toBeGreaterThan(500);
    // Applying again needs a new approval.
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
  });

  it("keeps the changes of a passing plan and cuts a long summary to 12,000 bytes", async () => {
    validation = { success: true, output: "✓ ".repeat(9000) };
    const user = userEvent.setup();
    const root = project("pass", SOURCES);
    activate([workspace("w1", root)], "w1");
    render(<CodePlanPanel />);
    await user.type(promptBox(), "add an import");
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    await waitFor(() => expect(runs).toHaveLength(2));
    expect(runs[1].status).toBe("complete");
    expect(new TextEncoder().encode(runs[1].summary).length).toBeLessThanOrEqual(12_000);
    expect(runs[1].summary.startsWith("[1] EXECUTION — OK")).toBe(true);
    expect(fs.readFileSync(path.join(root, "src/app.js"), "utf8")).toContain('import a from "./a.js";');
    expect(JSON.parse(fs.readFileSync(path.join(root, "package.json"), "utf8")).private).toBe(true);
  });

  it("offers a revised plan unapproved after a failed validation, the failed log above the notice", async () => {
    const revised = astPlan("src/fixed.js");
    processMock.mockResolvedValue({ result: JSON.stringify(revised) });
    const user = userEvent.setup();
    activate([workspace("w1", project("repair", SOURCES))], "w1", true);
    render(<CodePlanPanel />);
    await user.type(promptBox(), "add an import");
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    const log = await screen.findByText(new RegExp(REVISED_PLAN_READY.replace(/\./g, "\\.")));
    expect(log.textContent).toMatch(/Transaction rolled back 2 changed file\(s\)\.\n\nA revised plan is ready\. Review and approve it before applying\.$/);
    expect(editor().value).toBe(JSON.stringify(revised, null, 2));
    expect(approval().checked).toBe(false);
    expect(processMock.mock.calls[0][2]).toContain("COMPILER ERROR REFLEX");
  });

  it("refuses to apply when the project changed after the press, and records nothing", async () => {
    let releaseToken: (token: string) => void = () => {};
    install({ quorlenix_auth_token: () => new Promise((resolve) => (releaseToken = resolve)) });
    const user = userEvent.setup();
    const first = project("one", SOURCES);
    activate([workspace("w1", first), workspace("w2", project("two", SOURCES))], "w1", true);
    const before = snapshotFolder(first);
    render(<CodePlanPanel />);
    await user.type(promptBox(), "add an import");
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    await waitFor(() => expect(bridge.calls.some((c) => c.command === "quorlenix_auth_token")).toBe(true));
    act(() => appStore.setState({ activeWorkspaceId: "w2" }));
    await act(async () => releaseToken("tok"));
    expect(await screen.findByText(PROJECT_CHANGED)).toBeTruthy();
    expect(runs).toEqual([]);
    expect(snapshotFolder(first)).toEqual(before);
    // The other workspace starts with an empty plan.
    expect(editor().value).toBe("");
  });

  it("records a write the backend refused as a failed run, with no rollback of a file it never changed", async () => {
    install({ code_plan_write: () => {
      throw "Read-only file system (os error 30)";
    } });
    const user = userEvent.setup();
    activate([workspace("w1", project("ro", SOURCES))], "w1");
    render(<CodePlanPanel />);
    await user.type(promptBox(), "add an import");
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    await waitFor(() => expect(runs).toHaveLength(2));
    expect(runs[1].status).toBe("failed");
    expect(runs[1].summary).toBe("[1] EXECUTION — FAIL\nRead-only file system (os error 30)");
  });

  // The record of a plan that ran holds its outcome: a failed write of it is
  // sent again as it was, and when that fails too the user is told what is
  // so: an entry not updated, or an outcome the history keeps to write later.
  it.each([
    [1, "Invalid activity receipt.", null],
    [2, "Invalid activity receipt.", HISTORY_ENTRY_MISSING + "Invalid activity receipt."],
    [2, HISTORY_OUTCOME_KEPT, HISTORY_OUTCOME_KEPT],
  ])("records the outcome again when its record fails %i time(s) with %s", async (failures, error, shown) => {
    let calls = 0;
    install({
      record_local_run: ({ run }) => {
        calls += 1;
        if (calls > 1 && calls <= 1 + failures) throw error;
        runs.push(run as LocalRun);
        return null;
      },
    });
    validation = { success: true, output: "ok" };
    const user = userEvent.setup();
    activate([workspace("w1", project("rec", SOURCES))], "w1");
    render(<CodePlanPanel />);
    await user.type(promptBox(), "add an import");
    await paste(user, editor(), JSON.stringify(astPlan()));
    await user.click(approval());
    await user.click(applyButton());
    await waitFor(() => expect(architectButton().disabled).toBe(false));
    expect(calls).toBe(3);
    const log = document.querySelector(".codeplan-log")?.textContent ?? "";
    expect(log).toMatch(/^\[1\] EXECUTION — OK\n/);
    expect(runs.map((r) => [r.status, r.summary])).toEqual([
      ["running", APPLYING_SUMMARY],
      ...(failures === 1 ? [["complete", log]] : []),
    ]);
    expect(document.querySelector(".codeplan-error")?.textContent ?? null).toBe(shown);
    // The plan was applied: applying again needs a new approval.
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
  });
});

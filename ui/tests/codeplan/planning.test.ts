import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodePlanContext } from "../../src/codeplan/payload";
import { parseExecutionPayload } from "../../src/codeplan/payload";
import {
  buildCodePlan,
  buildFallbackPlan,
  codePlanMarker,
  extractImports,
  extractTargetFiles,
  extractTemplateVariables,
  findAnchorHint,
  hasProjectFiles,
  listSourceFiles,
  MAX_SCAN_ENTRIES,
  MAX_SCAN_FOLDERS,
  PLANNING_CANCELLED,
  tryScanWorkspaceMetadata,
  type ScanProgress,
  NO_PROJECT_FOLDER,
  prepareCodePlan,
  QEL_ORCHESTRATOR_PROMPT,
  requestExecutionPlan,
  requestPlanRepair,
  scanWorkspaceMetadata,
  shouldAttachCodePlan,
  type PlanRequestInput,
} from "../../src/codeplan/planning";
import { requestLumenrailProcess } from "../../src/services/lumenrail";
import { matchCatalogTemplate, matchTemplate, templateVariables } from "../../src/services/templates";
import { removeBridge } from "../support/fakeBridge";
import { folderHandlers, installFolderBridge, makeTempFolder } from "../support/folderBridge";

vi.mock("../../src/services/templates", () => ({
  matchTemplate: vi.fn(),
  scaffoldTemplate: vi.fn(),
  matchCatalogTemplate: vi.fn(),
  templateVariables: vi.fn(),
}));
vi.mock("../../src/services/lumenrail", () => ({ requestLumenrailProcess: vi.fn() }));

const processMock = vi.mocked(requestLumenrailProcess);
const matchMock = vi.mocked(matchTemplate);
const catalogMock = vi.mocked(matchCatalogTemplate);
const variablesMock = vi.mocked(templateVariables);

let root: string;

const write = (rel: string, content: string) => {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), content);
};

const context = (fields: Partial<CodePlanContext> = {}): CodePlanContext => ({
  lumenrailUrl: "https://lumenrail.quorlenix.io",
  templateUrl: "https://devstudio.quorlenix.io/api/template-service",
  token: null,
  workspaceRoot: root,
  userPrompt: "Build a SaaS landing",
  ...fields,
});

const input = (fields: Partial<PlanRequestInput> = {}): PlanRequestInput => ({
  userPrompt: "Build a SaaS landing",
  workspaceRoot: "/w",
  isExistingProject: false,
  astMetadata: null,
  templateMatch: null,
  ...fields,
});

const refined = {
  workspace_type: "BROWNFIELD",
  analysis: { detected_framework: "Express", target_files: ["src/app.js"] },
  instructions: [
    {
      sequence: 1,
      engine: "AST_TRANSFORMER",
      command: "EXECUTE_AST_MUTATION",
      payload: { file_path: "src/app.js", operation: "ADD_IMPORT", code_payload: 'import s from "stripe";' },
    },
  ],
};

beforeEach(() => {
  root = makeTempFolder();
  catalogMock.mockReturnValue(null);
  variablesMock.mockReturnValue(["COMPANY_NAME", "TAGLINE", "TITLE"]);
  matchMock.mockResolvedValue({ success: true, template: { id: "saas-landing", category: "landing-pages" }, confidence: 0.8 });
  processMock.mockRejectedValue("Lumenrail error (502)");
  installFolderBridge();
});

afterEach(() => {
  removeBridge();
  fs.rmSync(root, { recursive: true, force: true });
});

describe("buildCodePlan", () => {
  it("plans a template and a validation step for an empty folder, with or without the hosted service", async () => {
    for (const token of [null, "tok"]) {
      const { payload, payloadJson } = await buildCodePlan(context({ token }));
      expect(payload.workspace_type).toBe("GREENFIELD");
      expect(payload.instructions.map((s) => [s.sequence, s.engine, s.command])).toEqual([
        [1, "CLI_TEMPLATE", "EXECUTE_TEMPLATE_INJECTION"],
        [2, "STABILIZATION", "RUN_STABILIZATION_CHECK"],
      ]);
      expect(payload.instructions[0].payload).toEqual({
        template_id: "saas-landing",
        target_dir: "./",
        variables: { TITLE: "Quorlenix Project", COMPANY_NAME: "Quorlenix" },
        code_payload: "Build a SaaS landing",
      });
      expect(payload.analysis.template_match).toBe("saas-landing");
      expect(payloadJson).toBe(JSON.stringify(payload, null, 2));
      expect(parseExecutionPayload(payloadJson)).toEqual(payload);
    }
    expect(processMock).toHaveBeenCalledTimes(1);
  });

  it("plans nothing executable for a fix without a token, and asks no template in a full folder", async () => {
    write("src/app.js", "module.exports = 1;\n");
    const { payload } = await buildCodePlan(context({ userPrompt: "fix the login bug" }));
    expect(payload.workspace_type).toBe("BROWNFIELD");
    expect(payload.instructions).toEqual([]);
    expect(matchMock).not.toHaveBeenCalled();
    expect(processMock).not.toHaveBeenCalled();
  });

  it("fails for a folder that is not a project and when the template match fails", async () => {
    await expect(buildCodePlan(context({ workspaceRoot: path.join(root, "missing") }))).rejects.toThrow(NO_PROJECT_FOLDER);
    matchMock.mockRejectedValue("Template service error (503)");
    await expect(buildCodePlan(context())).rejects.toBe("Template service error (503)");
  });

  it("sends the hosted service the prompt, the facts and the fallback plan, and takes its refinement", async () => {
    write("package.json", JSON.stringify({ dependencies: { express: "4" } }));
    write("src/billing.js", 'const stripe = require("stripe");\nimport x from "./x";\nfunction pay() {}\n');
    processMock.mockResolvedValue({ result: "Here is the plan:\n```json\n" + JSON.stringify(refined) + "\n```\nDone." });
    const { payload } = await buildCodePlan(context({ token: "tok", userPrompt: "Add stripe billing to my app" }));
    expect(payload).toEqual(refined);
    const [address, token, request, project] = processMock.mock.calls[0];
    expect([address, token, project]).toEqual(["https://lumenrail.quorlenix.io", "tok", root]);
    const parts = (request as string).split("\n\n");
    expect((request as string).startsWith(QEL_ORCHESTRATOR_PROMPT + "\n\nUSER PROMPT:\nAdd stripe billing to my app\n\n")).toBe(true);
    expect(parts).toContain("IS_EXISTING_PROJECT: true");
    expect(parts).toContain("TEMPLATE_MATCH: none");
    expect(request).toContain('AST_METADATA_TREE:\n{\n  "framework": "Express",');
    const fallback = (request as string).split("FALLBACK_PAYLOAD (use as base, refine only):\n")[1];
    expect(JSON.parse(fallback)).toMatchObject({ workspace_type: "BROWNFIELD", instructions: [] });
  });
});

const reordered = { analysis: refined.analysis, instructions: refined.instructions, workspace_type: refined.workspace_type };

describe("requestExecutionPlan", () => {
  const plan = JSON.stringify(refined);
  it.each([
    ["a result text", { result: "ok " + plan }, refined],
    ["an output text", { output: plan, result: 5 }, refined],
    ["a result object", { result: refined }, refined],
    ["a whole answer that is the plan", refined, refined],
    ["prose without a plan", { result: "I cannot help" }, null],
    ["a plan the check refuses", { result: plan.replace('"src/app.js"]', '"/etc/passwd"]') }, null],
    ["keys in the wrong order", { result: '{"instructions": [], "workspace_type": "GREENFIELD"}' }, null],
    ["a plan object whose keys come in another order", { result: reordered }, refined],
    ["a plan text whose keys come in another order", { result: "Plan: " + JSON.stringify(reordered) }, refined],
    ["a whole answer that is a reordered plan", reordered, refined],
    ["no answer", null, null],
  ])("%s", async (_name, answer, expected) => {
    processMock.mockResolvedValue(answer);
    const result = await requestExecutionPlan(input(), "https://l.example", "tok");
    expect(result).toEqual(expected ?? buildFallbackPlan(input()));
  });

  it("keeps the fallback plan when the service fails or no token exists", async () => {
    processMock.mockRejectedValue("quota");
    expect(await requestExecutionPlan(input(), "", "tok")).toEqual(buildFallbackPlan(input()));
    processMock.mockResolvedValue({ result: plan });
    expect(await requestExecutionPlan(input(), "", null)).toEqual(buildFallbackPlan(input()));
  });

  it("cuts the metadata to its first 4,000 characters", async () => {
    const meta = {
      framework: "Vite",
      target_files: [],
      files_matched: Array.from({ length: 400 }, (_, i) => `src/file-${i}.ts`),
      symbols_extracted: 3,
      dependency_graph: { file_count: 400, imports: {}, entrypoints: [] },
    };
    processMock.mockResolvedValue({});
    await requestExecutionPlan(input({ astMetadata: meta }), "", "tok");
    const part = (processMock.mock.calls[0][2] as string).split("AST_METADATA_TREE:\n")[1].split("\n\nFALLBACK_PAYLOAD")[0];
    expect(part).toBe(JSON.stringify(meta, null, 2).slice(0, 4000));
  });

  it("counts the 4,000 characters of the metadata in code points", async () => {
    const meta = {
      framework: "Vite",
      target_files: [],
      files_matched: Array.from({ length: 400 }, (_, i) => `src/😀${i}.ts`),
      symbols_extracted: 3,
      dependency_graph: { file_count: 400, imports: {}, entrypoints: [] },
    };
    processMock.mockResolvedValue({});
    await requestExecutionPlan(input({ astMetadata: meta }), "", "tok");
    const part = (processMock.mock.calls[0][2] as string).split("AST_METADATA_TREE:\n")[1].split("\n\nFALLBACK_PAYLOAD")[0];
    expect([...part]).toHaveLength(4000);
    expect(JSON.stringify(meta, null, 2).startsWith(part)).toBe(true);
  });
});

describe("the fallback plan", () => {
  it.each([
    ["Fix the broken header", false, "BROWNFIELD"],
    ["Refactor my app", false, "BROWNFIELD"],
    ["Move it to Next.js", false, "BROWNFIELD"],
    ["Build a prefix page", false, "GREENFIELD"],
    ["Build a landing page", true, "BROWNFIELD"],
  ])("%j (existing %s) is %s", (prompt, existing, type) => {
    expect(buildFallbackPlan(input({ userPrompt: prompt, isExistingProject: existing })).workspace_type).toBe(type);
  });

  it("keeps only safe relative paths named in the prompt", () => {
    const prompt = "Fix /src/a.ts and ./src/b.tsx, also ./src/b.tsx and ../up.js, then .x/c.py";
    expect(extractTargetFiles(prompt, null)).toEqual(["./src/b.tsx", ".x/c.py"]);
    const meta = { framework: "", target_files: ["src/m.ts"], files_matched: [], symbols_extracted: 0, dependency_graph: { file_count: 1, imports: {}, entrypoints: [] } };
    expect(extractTargetFiles("Fix /src/a.ts", meta)).toEqual(["src/m.ts"]);
    const plan = buildFallbackPlan(input({ userPrompt: "Fix /src/a.ts now" }));
    expect(plan.analysis.target_files).toEqual([]);
  });

  it("finds anchors, variables and the template id", () => {
    expect(findAnchorHint("wire useAuthState into the page.tsx")).toBe("useAuthState");
    expect(findAnchorHint("call handleClick")).toBe("handleClick");
    expect(findAnchorHint("the authenticate flow")).toBe("authenticate");
    expect(findAnchorHint("edit src/page.tsx now")).toBe("src/page.tsx");
    expect(findAnchorHint("usewhat handle_it")).toBeNull();
    catalogMock.mockReturnValue("stripe-checkout");
    expect(extractTemplateVariables('Checkout with price_id: price_123 for company "Acme, Inc" title: Launch')).toEqual({
      COMPANY_NAME: "Acme",
      TAGLINE: "",
      TITLE: "Launch",
      STRIPE_PRICE_ID: "price_123",
    });
    const plan = buildFallbackPlan(input({ userPrompt: "Checkout, brand: Zed" }));
    expect(plan.instructions[0].payload.template_id).toBe("stripe-checkout");
    expect(plan.instructions[0].payload.variables).toEqual({ TITLE: "Quorlenix Project", COMPANY_NAME: "Zed", TAGLINE: "" });
    catalogMock.mockReturnValue(null);
    expect(buildFallbackPlan(input({ userPrompt: "hello" })).instructions[0].payload.template_id).toBe("hello-world-minimal");
    expect(buildFallbackPlan(input({ userPrompt: "😀".repeat(600) })).instructions[0].payload.code_payload).toBe("😀".repeat(500));
  });
});

describe("scanWorkspaceMetadata", () => {
  it("lists sources depth first, skips build folders and reads the chosen files", async () => {
    write("package.json", JSON.stringify({ devDependencies: { "@vitejs/plugin-react": "5" } }));
    write("src/index.ts", 'import a from "./a";\nexport function main() {}\nexport class B {}\n');
    write("src/billing/pay.ts", 'import { x } from "stripe";\nconst y = require("./y");\n');
    write("node_modules/dep/index.js", "x");
    write("dist/out.js", "x");
    write("a/b/c/d/e/deep.ts", "x");
    write("a/b/c/d/shallow.ts", "x");
    write("tool.py", "from os import path\nimport sys\n");
    write("notes.md", "x");
    const meta = await scanWorkspaceMetadata(root, "Add billing to the app");
    expect(meta.framework).toBe("Vite");
    expect(meta.files_matched).toEqual(["src/billing/pay.ts"]);
    expect(meta.target_files).toEqual(["src/billing/pay.ts"]);
    expect(meta.dependency_graph).toEqual({
      file_count: 5,
      imports: { "src/billing/pay.ts": ["stripe", "./y"] },
      entrypoints: ["src/index.ts"],
    });
    expect(extractImports("tool.PY", "from os import path\nimport sys\n")).toEqual(["os", "sys"]);
    const all = await scanWorkspaceMetadata(root, "zz");
    expect(all.target_files).toEqual(["a/b/c/d/shallow.ts", "package.json", "src/billing/pay.ts", "src/index.ts", "tool.py"]);
    expect(all.symbols_extracted).toBe(2 + 2);
  });

  // A tree of `wide` folders each holding `deep` empty folders, and a source
  // file in the last of them.
  const tree = (wide: number, deep: number) => {
    for (let i = 0; i < wide; i++) for (let j = 0; j < deep; j++) fs.mkdirSync(path.join(root, `d${i}`, `e${j}`), { recursive: true });
    write(`d${wide - 1}/e${deep - 1}/last.ts`, "x");
  };

  const countListings = () => {
    const listed: string[] = [];
    installFolderBridge({
      list_directory: (args) => {
        listed.push(String(args.path));
        return folderHandlers().list_directory(args);
      },
    });
    return listed;
  };

  it("lists at most 500 folders and reports its progress", async () => {
    tree(30, 25);
    const listed = countListings();
    const progress: ScanProgress[] = [];
    const files = await listSourceFiles(root, { onProgress: (p) => progress.push(p) });
    expect(files).toEqual([]);
    expect(listed).toHaveLength(MAX_SCAN_FOLDERS);
    expect(progress.map((p) => p.folders)).toEqual([...Array.from({ length: 500 }, (_, i) => i + 1), 500]);
    // The root's 30 entries and the 25 of each of the 20 folders listed below it.
    expect(progress.at(-1)).toEqual({ folders: 500, entries: 30 + 20 * 25, files: 0 });
  });

  it("looks at most at 10,000 entries", async () => {
    for (let i = 0; i < 60; i++) {
      fs.mkdirSync(path.join(root, `f${String(i).padStart(2, "0")}`));
      for (let j = 0; j < 200; j++) fs.writeFileSync(path.join(root, `f${String(i).padStart(2, "0")}`, `n${j}.txt`), "");
    }
    const listed = countListings();
    const progress: ScanProgress[] = [];
    await listSourceFiles(root, { onProgress: (p) => progress.push(p) });
    expect(progress.at(-1)?.entries).toBe(MAX_SCAN_ENTRIES);
    expect(listed).toHaveLength(1 + 50);
  });

  it("stops at the next folder when cancelled, and a cancelled scan cancels the plan", async () => {
    tree(10, 10);
    const listed = countListings();
    const run = new AbortController();
    const scan = tryScanWorkspaceMetadata(root, "x", { signal: run.signal, onProgress: (p) => p.folders === 3 && run.abort() });
    await expect(scan).rejects.toThrow(PLANNING_CANCELLED);
    expect(listed).toHaveLength(3);
    const stopped = new AbortController();
    stopped.abort();
    await expect(buildCodePlan(context({ token: "tok", userPrompt: "fix it" }), { signal: stopped.signal })).rejects.toThrow(
      PLANNING_CANCELLED,
    );
  });

  it("drops a hosted answer that comes after a cancel", async () => {
    write("src/app.js", "x");
    const run = new AbortController();
    processMock.mockImplementation(async () => {
      run.abort();
      return { result: refined };
    });
    await expect(buildCodePlan(context({ token: "tok", userPrompt: "fix it" }), { signal: run.signal })).rejects.toThrow(
      PLANNING_CANCELLED,
    );
    expect(processMock).toHaveBeenCalledTimes(1);
  });

  it("reports whether the folder holds anything but Thumbs.db", async () => {
    write("Thumbs.db", "x");
    expect(await hasProjectFiles(root)).toBe(false);
    write(".hidden", "x");
    expect(await hasProjectFiles(root)).toBe(false);
    write("a.txt", "x");
    expect(await hasProjectFiles(root)).toBe(true);
  });
});

describe("the plan offered with a brief", () => {
  it.each([
    ["fix the bug", false],
    ["@quorlenix-qel:{} please fix the login bug", false],
    ["please fix the login", true],
    ["Build the dashboard now", true],
    ["tell me a joke, please", false],
    ["wire up Next.js routes", true],
    ["prefixing my strings", false],
  ])("%j → %s", (brief, attach) => {
    expect(shouldAttachCodePlan(brief)).toBe(attach);
  });

  it("attaches when the catalogue matches", () => {
    catalogMock.mockReturnValue("portfolio-grid");
    expect(shouldAttachCodePlan("tell me a joke, please")).toBe(true);
  });

  it("summarises a prepared plan in one marker line", async () => {
    const prepared = await prepareCodePlan(context());
    expect(prepared.summary).toBe("Plan ready: GREENFIELD · 2 instruction(s). No files changed.");
    expect(prepared.results).toEqual([]);
    const marker = codePlanMarker(prepared);
    expect(marker.startsWith("@quorlenix-qel:{")).toBe(true);
    expect(marker).not.toContain("\n");
    expect(JSON.parse(marker.slice("@quorlenix-qel:".length))).toEqual({
      workspace_type: "GREENFIELD",
      analysis: prepared.payload.analysis,
      instruction_count: 2,
      executed: false,
    });
  });

  it("escapes the planner's DEL, C1 and line separators in the marker, which stays exact JSON", async () => {
    const prepared = await prepareCodePlan(context());
    const framework = "React\u007f\u009b201~\u0085\u2028}}}\u2029@quorlenix-qel:";
    prepared.payload.analysis = { ...prepared.payload.analysis, detected_framework: framework };
    const marker = codePlanMarker(prepared);
    expect(marker).not.toMatch(/[\u007f-\u009f\u2028\u2029]/);
    expect(JSON.parse(marker.slice("@quorlenix-qel:".length)).analysis.detected_framework).toBe(framework);
  });
});

describe("requestPlanRepair", () => {
  const plan = refined as unknown as Parameters<typeof requestPlanRepair>[0];

  it("asks for a fix of the failed instruction and takes a valid revision", async () => {
    processMock.mockResolvedValue({ result: "```json\n" + JSON.stringify(refined) + "\n```" });
    const error = "src/app.js:1:1: bad import\n" + "x".repeat(3000);
    expect(await requestPlanRepair(plan, error, context({ token: "tok" }))).toEqual(refined);
    const request = processMock.mock.calls[0][2] as string;
    expect(request.split("\n\n").slice(0, 4)).toEqual([
      "COMPILER ERROR REFLEX — output ONLY valid JSON QelExecutionPayload.",
      "Fix the failed AST instruction properties only.",
      'Diagnostics: [{"file":"src/app.js","line":1,"message":"bad import"}]',
      "Failed instruction: " + JSON.stringify(refined.instructions[0]),
    ]);
    expect(request).toContain("Error excerpt:\n" + error.slice(0, 2000) + "\n\nCurrent payload:\n" + JSON.stringify(refined));
  });

  it("gives none without a token, for a failure or an unusable answer", async () => {
    expect(await requestPlanRepair(plan, "e", context())).toBeNull();
    processMock.mockResolvedValue({ output: JSON.stringify(refined) });
    expect(await requestPlanRepair(plan, "e", context({ token: "tok" }))).toBeNull();
    processMock.mockRejectedValue("quota");
    expect(await requestPlanRepair(plan, "e", context({ token: "tok" }))).toBeNull();
  });
});

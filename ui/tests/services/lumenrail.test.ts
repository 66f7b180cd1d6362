import { afterEach, describe, expect, it } from "vitest";
import type { DirEntry, QuorlenixHttpResponse } from "../../src/api/types";
import {
  collectWebSources,
  formatServiceResult,
  requestLumenrailExecute,
  requestLumenrailPreflight,
  requestLumenrailProcess,
  serviceErrorText,
} from "../../src/services/lumenrail";
import { DEFAULT_LUMENRAIL_URL } from "../../src/store/settingsSlice";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";

afterEach(removeBridge);

const answer = (status: number, body: string): QuorlenixHttpResponse => ({ ok: status >= 200 && status < 300, status, body });

function proxyAnswering(response: QuorlenixHttpResponse) {
  return installFakeBridge({ quorlenix_http_proxy: () => response });
}

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error("the call did not fail");
}

describe("the three calls", () => {
  it("send their bodies as compact JSON through the proxy, with the token unchanged", async () => {
    const fake = proxyAnswering(answer(200, '{"status":"ok"}'));
    expect(await requestLumenrailPreflight(" https://lr.quorlenix.io// ", "tok", "check it", "/home/me/site")).toEqual({ status: "ok" });
    await requestLumenrailProcess("", null, "do it");
    await requestLumenrailExecute(undefined, "", "browser_compatibility_checker", { files: [] });
    await requestLumenrailExecute("https://lr.quorlenix.io", "tok", "m", [1], { source: "quorlenix-buildloft" });
    expect(fake.calls.map((c) => c.args)).toEqual([
      {
        method: "POST",
        url: "https://lr.quorlenix.io/api/lumenrail/preflight",
        token: "tok",
        body: '{"request":"check it","context":{"project_path":"/home/me/site"}}',
      },
      {
        method: "POST",
        url: DEFAULT_LUMENRAIL_URL + "/api/lumenrail/process",
        token: null,
        body: '{"request":"do it","context":{},"execution_mode":"classic"}',
      },
      {
        method: "POST",
        url: DEFAULT_LUMENRAIL_URL + "/api/lumenrail/execute",
        token: "",
        body: '{"module":"browser_compatibility_checker","payload":{"files":[]},"context":{}}',
      },
      {
        method: "POST",
        url: "https://lr.quorlenix.io/api/lumenrail/execute",
        token: "tok",
        body: '{"module":"m","payload":[1],"context":{"source":"quorlenix-buildloft"}}',
      },
    ]);
  });

  const long = "x".repeat(250) + "y".repeat(50);
  const failures: [string, QuorlenixHttpResponse, string, string][] = [
    ["detail of a JSON error", answer(429, '{"detail":"quota"}'), "quota", "quota"],
    ["error before message and detail", answer(400, '{"detail":"d","message":"m","error":"e"}'), "e", "e"],
    ["message when error is empty", answer(400, '{"error":"","message":"m"}'), "m", "m"],
    ["empty body", answer(502, ""), "Lumenrail error (502)", "Lumenrail execute error (502)"],
    ["blank body", answer(503, "  \n"), "Lumenrail error (503)", "Lumenrail execute error (503)"],
    ["JSON without the members", answer(500, '{"ok":false}'), "Lumenrail error (500)", "Lumenrail execute error (500)"],
    ["JSON that is no object", answer(500, '"quota"'), "Lumenrail error (500)", "Lumenrail execute error (500)"],
    ["300 characters of text, trimmed and cut", answer(500, "  " + long + "\n"), long.slice(0, 240), long.slice(0, 240)],
    ["a redirect answered as it came", answer(302, ""), "Lumenrail error (302)", "Lumenrail execute error (302)"],
  ];
  it.each(failures)("fail with the service's text: %s", async (_, response, processText, executeText) => {
    proxyAnswering(response);
    expect(await rejection(requestLumenrailProcess("", "t", "r"))).toBe(processText);
    expect(await rejection(requestLumenrailPreflight("", "t", "r"))).toBe(processText);
    expect(await rejection(requestLumenrailExecute("", "t", "m", {}))).toBe(executeText);
  });

  it("fail with the parser's message when a success is not JSON", async () => {
    proxyAnswering(answer(200, "<html>hi</html>"));
    const text = await rejection(requestLumenrailProcess("", null, "r"));
    expect(typeof text).toBe("string");
    let parserMessage = "";
    try {
      JSON.parse("<html>hi</html>");
    } catch (err) {
      parserMessage = (err as Error).message;
    }
    expect(text).toBe(parserMessage);
  });

  it("pass the proxy's own failure on unchanged", async () => {
    installFakeBridge({
      quorlenix_http_proxy: () => {
        throw "Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host";
      },
    });
    expect(await rejection(requestLumenrailProcess("https://example.org", "t", "r"))).toBe(
      "Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host",
    );
  });
});

describe("serviceErrorText", () => {
  it("cuts by characters, not by UTF-16 units", () => {
    const text = "\u{1F600}".repeat(300);
    expect(serviceErrorText(text)).toBe("\u{1F600}".repeat(240));
  });
});

describe("formatServiceResult", () => {
  const cases: [string, unknown, string][] = [
    ["confidence alone, rounded", { confidence: 0.876 }, "Confidence: 88%"],
    ["no known member: the whole object fenced", { foo: [1] }, '```json\n{\n  "foo": [\n    1\n  ]\n}\n```'],
    [
      "every line in order",
      {
        html: "<p>\u{1F600}</p>",
        markdown: "**md**",
        output: "out",
        result: "res",
        summary: "sum",
        processing_time: 9,
        time_ms: 12.4,
        confidence: 0.5,
        template: { name: "Hero", category: "landing-pages" },
        route: { module: "web", action: "build" },
        module: "m",
        task_id: "t1",
        status: "done",
      },
      [
        "Status: done", "Task: t1", "Module: m", "Route module: web", "Action: build", "Template: Hero",
        "Category: landing-pages", "Confidence: 50%", "Time: 12ms", "", "sum", "", "res", "", "out", "", "**md**", "",
        "[HTML output 8 chars \u2014 open in browser from project if saved]",
      ].join("\n"),
    ],
    ["text route and template, processing time", { route: "r", template: "t", processing_time: 7.6 }, "Route: r\nTemplate: t\nTime: 8ms"],
    ["a result object's own result", { result: { result: { a: 1 }, other: 2 } }, '\n```json\n{\n  "a": 1\n}\n```'],
    ["a result object without one", { status: "ok", result: { b: 2 } }, 'Status: ok\n\n```json\n{\n  "b": 2\n}\n```'],
    ["empty texts and wrong types leave nothing", { summary: "", html: "", confidence: "0.5", route: 3 }, '```json\n{\n  "summary": "",\n  "html": "",\n  "confidence": "0.5",\n  "route": 3\n}\n```'],
  ];
  it.each(cases)("%s", (_, result, text) => {
    expect(formatServiceResult(result)).toBe(text);
  });

  it("cuts the JSON to 12,000 characters", () => {
    const text = formatServiceResult({ result: { data: "a".repeat(20_000) } });
    expect(text.startsWith("\n```json\n{\n")).toBe(true);
    expect(text.length).toBe("\n```json\n".length + 12_000 + "\n```".length);
  });
});

// A folder tree for the fake file commands: folders are objects, files texts,
// null an unreadable file.
type Tree = { [name: string]: Tree | string | null };

function fileBridge(root: string, tree: Tree) {
  const lookup = (rel: string): Tree | string | null | undefined => {
    let node: Tree | string | null | undefined = tree;
    for (const part of rel.split("/").filter(Boolean)) node = node && typeof node === "object" ? node[part] : undefined;
    return node;
  };
  return installFakeBridge({
    list_directory: ({ path }) => {
      const rel = String(path).slice(root.length);
      const node = lookup(rel);
      if (!node || typeof node !== "object") throw "Not a directory: " + path;
      const entries: DirEntry[] = Object.entries(node).map(([name, value]) => ({
        name,
        path: String(path) + "/" + name,
        isDir: value !== null && typeof value === "object",
      }));
      return entries.reverse();
    },
    read_workspace_file: ({ relativePath }) => {
      const node = lookup(String(relativePath));
      if (typeof node !== "string") throw "Could not read " + relativePath;
      return node;
    },
  });
}

describe("collectWebSources (fake file commands)", () => {
  it("walks breadth first in name order and skips build folders and other files", async () => {
    const fake = fileBridge("/p", {
      "z.ts": "z",
      "README.md": "r",
      "Index.HTML": "i",
      a: { "b.css": "b", deep: { "c.vue": "c" } },
      node_modules: { "x.js": "x" },
      dist: { "d.js": "d" },
      "broken.js": null,
    });
    const files = await collectWebSources("/p");
    expect(files).toEqual([
      { path: "Index.HTML", content: "i" },
      { path: "z.ts", content: "z" },
      { path: "a/b.css", content: "b" },
      { path: "a/deep/c.vue", content: "c" },
    ]);
    expect(fake.calls.filter((c) => c.command === "list_directory").map((c) => c.args)).toEqual([
      { path: "/p", limit: 500 },
      { path: "/p/a", limit: 500 },
      { path: "/p/a/deep", limit: 500 },
    ]);
  });

  it("stops descending at depth 8", async () => {
    let tree: Tree = { "leaf.js": "9" };
    for (let depth = 8; depth >= 1; depth--) tree = { [`d${depth}`]: tree, [`f${depth}.js`]: String(depth) };
    fileBridge("/p", tree);
    const files = await collectWebSources("/p");
    // d8 lies at depth 8: its leaf is not read.
    expect(files.map((f) => f.content)).toEqual(["1", "2", "3", "4", "5", "6", "7", "8"]);
  });

  it("counts bytes in UTF-8 and skips the rest of a folder past the limit", async () => {
    const big = "\u00e9".repeat(374_999); // 749,998 bytes
    fileBridge("/p", { a: { "1.js": big, "2.js": "xxx", "3.js": "y" }, b: { "4.js": "zz", "5.js": "" } });
    const files = await collectWebSources("/p");
    expect(files.map((f) => f.path)).toEqual(["a/1.js", "b/4.js"]);
  });
});

// Pairing on the console's emulation over the fake backend: the worker's
// checks and what it stores, with the injected pairing function running in a
// fake Helmsman page whose service is a real HTTP server on 127.0.0.1.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { type AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import PAIRING_FUNCTION from "../../social/inject/pairing.js?raw";
import { BASE } from "../../social/sites.js";
import { callText } from "../../social/emulation.js";
import { createRig, type PageScript, type Rig } from "./consoleRig";

type Worker = typeof import("../../social/worker.js");

const realFetch = globalThis.fetch;
const PAIRING_PAGE = `${BASE}/social-connections`;
const PAIRED = "Browser paired. Open a social account in a normal tab, then choose Connect this account here.";

type Seen = { method: string; url: string; headers: IncomingMessage["headers"]; body: string };
let server: Server;
let serverOrigin: string;
let seen: Seen[] = [];
let answer: (req: IncomingMessage, res: ServerResponse) => void;

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      seen.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers, body });
      answer(req, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverOrigin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise((resolve) => server.close(resolve));
});

function json(res: ServerResponse, status: number, value: unknown) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

// A Helmsman page at `address` whose requests to the service reach the local
// server: the declaration runs with the page's location, document and fetch.
function helmsmanPage({ address = PAIRING_PAGE, csrf = "csrf-1" as string | null } = {}): PageScript {
  const doc = document.implementation.createHTMLDocument("Social connections");
  if (csrf !== null) {
    const meta = doc.createElement("meta");
    meta.name = "companion-csrf";
    meta.content = csrf;
    doc.head.append(meta);
  }
  const location = new URL(address);
  const pageFetch = (url: string, init?: RequestInit) =>
    realFetch(String(url).replace(location.origin, serverOrigin), init);
  return (declaration) =>
    new Function("location", "document", "fetch", `return (${declaration});`)(location, doc, pageFetch)();
}

let fake: Rig;
let worker: Worker;

beforeEach(async () => {
  seen = [];
  answer = (_req, res) => json(res, 200, { device_id: "device-9", token: "secret-token" });
  fake = createRig().install();
  vi.resetModules();
  worker = await import("../../social/worker.js");
});

afterEach(() => {
  fake.dispose();
});

describe("pair", () => {
  it("pairs on the social-connections page, keeps the token out of the file and polls", async () => {
    const tab = fake.openTab(PAIRING_PAGE, helmsmanPage());
    const execute = vi.spyOn(fake.chrome.scripting, "executeScript");
    const heartbeat = vi.spyOn(fake.chrome.alarms, "create");
    await expect(worker.pair(tab.id)).resolves.toEqual({ message: PAIRED });
    // The page function goes to the isolated world as its file's text, untouched.
    expect(execute).toHaveBeenCalledWith({
      target: { tabId: tab.id },
      func: PAIRING_FUNCTION,
      args: ["buildloft"],
      world: "ISOLATED",
    });
    const run = fake.backend.calls.find((c) => (c.data as { method?: string }).method === "Runtime.callFunctionOn");
    expect((run!.data as { params: { functionDeclaration: string } }).params.functionDeclaration).toBe(
      callText(PAIRING_FUNCTION, ["buildloft"]),
    );

    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ method: "POST", url: "/api/vantorell/pair", body: '{"client":"buildloft"}' });
    expect(seen[0].headers["content-type"]).toBe("application/json");
    expect(seen[0].headers["x-csrf-token"]).toBe("csrf-1");

    expect(fake.state).toEqual({ pairing: { device_id: "device-9" }, bindings: {}, inbox: [], workerStatus: expect.any(Object) });
    expect(fake.token).toBe("secret-token");
    expect(heartbeat.mock.calls.map((c) => c[0])).toEqual(["heartbeat"]);
    expect(fake.paths()).toEqual(["poll"]);
  });

  it("finds the pairing page itself when no tab is given", async () => {
    fake.openTab("https://www.instagram.com/");
    fake.openTab(PAIRING_PAGE, helmsmanPage());
    await expect(worker.pair()).resolves.toEqual({ message: PAIRED });
  });

  it.each([
    ["no tab at all", []],
    ["a Helmsman tab elsewhere", [`${BASE}/content-board`]],
    ["the page with a query", [`${PAIRING_PAGE}?tab=1`]],
  ])("without an exact pairing page (%s) says where to go", async (_name, urls) => {
    for (const url of urls) fake.openTab(url);
    await expect(worker.pair()).rejects.toThrow("Open Helmsman here and sign in on Social connections first.");
    expect(fake.actions()).toEqual(["tabs_list"]);
  });

  it.each([
    ["another Helmsman page", `${BASE}/content-board`],
    ["a social site", "https://x.com/home"],
  ])("on %s opens the pairing page and asks to sign in", async (_name, url) => {
    const tab = fake.openTab(url, helmsmanPage({ address: url }));
    await expect(worker.pair(tab.id)).rejects.toThrow(
      "Sign in to Helmsman. On Social connections, open this extension and click Pair this browser again.",
    );
    expect(fake.tabs().map((t) => t.url)).toEqual([url, PAIRING_PAGE]);
    expect(seen).toEqual([]);
    expect(fake.state).toEqual({});
  });

  it("refuses a second pairing without touching the page", async () => {
    fake.paired();
    const tab = fake.openTab(PAIRING_PAGE, helmsmanPage());
    await expect(worker.pair(tab.id)).rejects.toThrow(
      "This browser is already paired. Disconnect it in Helmsman before changing accounts.",
    );
    expect(fake.actions()).not.toContain("cdp");
    expect(seen).toEqual([]);
    expect(fake.token).toBe("token-1");
  });

  it.each([
    {
      name: "no CSRF meta (signed out)",
      page: { csrf: null },
      serve: undefined,
      error: "Sign in to Helmsman first.",
      requests: 0,
    },
    {
      name: "an empty CSRF meta",
      page: { csrf: "" },
      serve: undefined,
      error: "Sign in to Helmsman first.",
      requests: 0,
    },
    {
      name: "a page that is not the pairing page",
      page: { address: `${BASE}/social-connections/other` },
      serve: undefined,
      error: "Wrong pairing page.",
      requests: 0,
    },
    {
      name: "an answer with the service's error",
      page: {},
      serve: (_req: IncomingMessage, res: ServerResponse) => json(res, 403, { error: "Your plan has no social publishing." }),
      error: "Your plan has no social publishing.",
      requests: 1,
    },
    {
      name: "an answer without a token",
      page: {},
      serve: (_req: IncomingMessage, res: ServerResponse) => json(res, 200, { device_id: "device-9" }),
      error: "Pairing failed.",
      requests: 1,
    },
    {
      name: "an answer that is not JSON",
      page: {},
      serve: (_req: IncomingMessage, res: ServerResponse) => {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end("<html>Sign in</html>");
      },
      error: "Pairing failed.",
      requests: 1,
    },
    {
      name: "a redirect",
      page: {},
      serve: (req: IncomingMessage, res: ServerResponse) => {
        if (req.url === "/api/vantorell/pair") {
          res.writeHead(302, { Location: "/login" });
          res.end();
        } else {
          json(res, 200, { device_id: "device-9", token: "from-redirect" });
        }
      },
      error: "Pairing failed.",
      requests: 1,
    },
  ])("fails on $name and stores nothing", async ({ page, serve, error, requests }) => {
    if (serve) answer = serve;
    const tab = fake.openTab(PAIRING_PAGE, helmsmanPage(page));
    await expect(worker.pair(tab.id)).rejects.toThrow(error);
    expect(seen.map((s) => s.url)).toEqual(requests ? ["/api/vantorell/pair"] : []);
    expect(fake.state).toEqual({});
    expect(fake.token).toBeNull();
    expect(fake.requests).toEqual([]);
  });

  it("fails with the backend's text when the tab is gone", async () => {
    await expect(worker.pair(42)).rejects.toBe("The owned publication window is no longer available.");
  });
});

// @vitest-environment node
// Pairing in a real page: the worker's pair, on the console's emulation over
// the fake backend, runs the pairing function (its file's exact text) in
// headless Chromium's isolated world on a fake Helmsman social-connections
// page served under the real host, whose pairing endpoint is scripted.
import fs from "node:fs";
import path from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { HELMSMAN_HOST } from "../../../tests/e2e/lib/site_pages.mjs";
import { BASE } from "../../social/sites.js";
import { html, PageRig } from "./pageRig";
import { createRig as createConsole, scriptCall, type Rig } from "./consoleRig";

type Worker = typeof import("../../social/worker.js");
type Request = { method: string; path: string; headers: Record<string, string | undefined>; body: string };
type Answer = (request: Request, response: import("node:http").ServerResponse) => void;

const PAIRING_FUNCTION = fs.readFileSync(path.resolve(import.meta.dirname, "../../social/inject/pairing.js"), "utf8");
const PAIRING_PAGE = `https://${HELMSMAN_HOST}/social-connections`;
const ENDPOINT = "/api/vantorell/pair";
// Where the redirecting endpoints send the request; it would pair if reached.
const ELSEWHERE = "/api/vantorell/pair/confirm";
const PAIRED = "Browser paired. Open a social account in a normal tab, then choose Connect this account here.";

const rig = new PageRig();
let fake: Rig;
let worker: Worker;
// The declarations the emulation ran in the tab, as scriptCall reads them.
let runs: Array<{ name: string; source: string; args: unknown[] }> = [];
let journalStart = 0;

const json = (status: number, value: unknown): Answer => (_request, response) => {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify(value));
};
const redirect = (status: number, location: string): Answer => (_request, response) => {
  response.writeHead(status, { location });
  response.end();
};

beforeAll(async () => {
  await rig.start();
  const pairs = json(200, { device_id: "device-elsewhere", token: "token-elsewhere" });
  rig.site.on("GET", ELSEWHERE, pairs);
  rig.site.on("POST", ELSEWHERE, pairs);
}, 60_000);
afterAll(() => rig.stop(), 30_000);

beforeEach(async () => {
  runs = [];
  journalStart = rig.site.journal.length;
  fake = createConsole().install();
  vi.resetModules();
  worker = await import("../../social/worker.js");
});

afterEach(() => {
  fake.dispose();
});

// The Helmsman pairing page, signed in when `csrf` is given (a session
// cookie and the CSRF meta), with `answer` behind the pairing endpoint.
async function pairingTab(csrf: string | null, answer: Answer) {
  rig.site.on("POST", ENDPOINT, answer);
  // No favicon fetch: the page's only requests are the function's.
  const icon = `<link rel="icon" href="data:,">`;
  const head = icon + (csrf === null ? "" : `<meta name="companion-csrf" content="${csrf}">`);
  const signIn = csrf === null ? "" : `<script>document.cookie = "session=s-1; Secure; SameSite=Lax; Path=/";</script>`;
  await rig.show(PAIRING_PAGE, html(`<h1>Social connections</h1>${signIn}`, { head }));
  return fake.openTab(PAIRING_PAGE, (declaration) => {
    const call = scriptCall(declaration);
    runs.push(call);
    return rig.tab.executeScript(call.source, call.args);
  });
}

// What the page asked the service after it was loaded.
const sent = () => rig.site.journal.slice(journalStart).filter((r: Request) => !(r.method === "GET" && r.path === "/social-connections"));

async function pairing(tabId: number) {
  return worker.pair(tabId).then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );
}

describe("pair on a real Helmsman page", () => {
  it("is served the fake under the service's own address", () => {
    expect(PAIRING_PAGE).toBe(`${BASE}/social-connections`);
  });

  it.each([
    {
      name: "with the CSRF meta, pairs through the endpoint",
      csrf: "csrf-7" as string | null,
      answer: json(200, { device_id: "device-9", token: "secret-token" }),
      outcome: { value: { message: PAIRED } },
      paths: [ENDPOINT],
    },
    {
      name: "with the CSRF meta and the service's refusal, fails with its text",
      csrf: "csrf-7",
      answer: json(403, { error: "Your plan has no social publishing." }),
      outcome: { error: "Your plan has no social publishing." },
      paths: [ENDPOINT],
    },
    {
      name: "without the CSRF meta, asks to sign in and sends nothing",
      csrf: null,
      answer: json(200, { device_id: "device-9", token: "secret-token" }),
      outcome: { error: "Sign in to Helmsman first." },
      paths: [],
    },
    {
      name: "with an empty CSRF meta, asks to sign in and sends nothing",
      csrf: "",
      answer: json(200, { device_id: "device-9", token: "secret-token" }),
      outcome: { error: "Sign in to Helmsman first." },
      paths: [],
    },
    {
      name: "refuses a 302 redirect of the endpoint",
      csrf: "csrf-7",
      answer: redirect(302, ELSEWHERE),
      outcome: { error: "Pairing failed." },
      paths: [ENDPOINT],
    },
    {
      name: "refuses a 307 redirect, which would repeat the POST",
      csrf: "csrf-7",
      answer: redirect(307, `${BASE}${ELSEWHERE}`),
      outcome: { error: "Pairing failed." },
      paths: [ENDPOINT],
    },
  ])("$name", async ({ csrf, answer, outcome, paths }) => {
    const tab = await pairingTab(csrf, answer);
    expect(await pairing(tab.id)).toEqual(outcome);

    // The function ran once, as the file holds it, with the application's client name.
    expect(runs).toEqual([{ name: "pairHelmsman", source: PAIRING_FUNCTION, args: ["buildloft"] }]);

    const requests = sent();
    expect(requests.map((r: Request) => `${r.method} ${r.path}`)).toEqual(paths.map((p) => `POST ${p}`));
    for (const request of requests) {
      expect(request.body).toBe('{"client":"buildloft"}');
      expect(request.headers).toMatchObject({
        host: HELMSMAN_HOST,
        origin: BASE,
        "content-type": "application/json",
        "x-csrf-token": csrf,
        cookie: "session=s-1",
        "sec-fetch-site": "same-origin",
        "sec-fetch-mode": "cors",
      });
    }

    if ("value" in outcome) {
      expect(fake.state).toEqual({ pairing: { device_id: "device-9" }, bindings: {}, inbox: [], workerStatus: expect.any(Object) });
      expect(fake.token).toBe("secret-token");
      expect(fake.paths()).toEqual(["poll"]);
    } else {
      expect(fake.state).toEqual({});
      expect(fake.token).toBeNull();
      expect(fake.requests).toEqual([]);
    }
  });
});

// The publication runner on the console's emulation over the fake backend,
// with a fake site page and a fake Helmsman: phases and their outcomes,
// limits, resume after a restart, the media transfer (in-page chunks and
// native uploads), native input, the end of a publication and its diagnostics.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSite, IDENTITY, MARKER, mediaBytes, publicationJob, sha256 } from "./publicationFakes";
import { createRig, scriptCall, UPLOAD_ROOT, type NativeAnswer, type Rig } from "./consoleRig";

type Runner = typeof import("../../social/publisher.js");

// The digest of the media runs outside the fake clock: wait for it in real time.
const realTimeout = globalThis.setTimeout;
async function until(condition: () => boolean) {
  for (let i = 0; i < 5000 && !condition(); i += 1) {
    await new Promise((resolve) => realTimeout(resolve, 1));
    await vi.advanceTimersByTimeAsync(0);
  }
  expect(condition()).toBe(true);
}

// Settles a run that waits on the fake clock (the 200 ms event poll): each
// round gives work outside the clock (the digest) a real millisecond, then
// moves the clock to its next timer.
async function drive<T>(run: Promise<T>): Promise<T> {
  let done = false;
  void run.then(
    () => (done = true),
    () => (done = true),
  );
  for (let i = 0; i < 5000 && !done; i += 1) {
    await new Promise((resolve) => realTimeout(resolve, 1));
    await vi.advanceTimersByTimeAsync(0);
    if (!done && vi.getTimerCount() > 0) await vi.advanceTimersToNextTimerAsync();
  }
  return run;
}

const NOW = Date.UTC(2026, 11, 17, 3, 0, 0);
const INTERRUPTED =
  "Publishing was interrupted at submission. Inspect the platform; Helmsman will not click Publish again.";
const NOT_VERIFIED =
  "The active account could not be verified after the page loaded. Open its account menu and reconnect in Quorlenix Social.";

let fake: Rig;
let runner: Runner;
let site: FakeSite;

// The document of a composer with one marked field (node 7, backend node 70)
// whose click opens the file chooser.
const composerDocument: NativeAnswer = ({ method, params, tabId }) => {
  if (method === "DOM.getDocument") return { root: { nodeId: 1 } };
  if (method === "DOM.querySelectorAll") return { nodeIds: [7] };
  if (method === "DOM.describeNode") return { node: { backendNodeId: 70 } };
  if (method === "Input.dispatchMouseEvent" && params.type === "mouseReleased") {
    queueMicrotask(() => fake.backend.raise(tabId, { backendNodeId: 70, mode: "selectSingle" }));
  }
  return undefined;
};

// Download records as a browser shows them, which the backend itself never does.
function showUploads(view: (record: Record_) => Record_ | null) {
  fake.tamper = async (action, _data, through) => {
    const answer = await through();
    if (action !== "download_search") return answer;
    return (answer as Record_[]).map(view).filter((record) => record !== null);
  };
}

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  fake = createRig().install();
  fake.paired();
  fake.native = composerDocument;
  vi.resetModules();
  runner = await import("../../social/publisher.js");
});

afterEach(() => {
  fake.dispose();
  vi.useRealTimers();
});

function open(platform: string, extra: Record<string, unknown> = {}, bytes?: Uint8Array) {
  const job = publicationJob(platform, extra, bytes);
  site = new FakeSite(fake, job, bytes);
  return job;
}

type Record_ = Record<string, unknown>;
const active = () => fake.state.activePublication as Record_ | undefined;

// Starts the publication and stores the record as `seed` changes it.
async function startAt(platform: string, seed: Record_ = {}, extra: Record_ = {}) {
  const job = open(platform, extra);
  await runner.startPublication(job);
  fake.state.activePublication = { ...active(), ...seed };
  return job;
}

// Runs polls until the runner reports none running (at most `limit`).
async function runToEnd(limit = 20) {
  for (let i = 0; i < limit; i += 1) {
    if (!(await runner.runPublication())) return i + 1;
  }
  throw new Error("still running");
}

const last = () => site.reports.at(-1) as Record_;
const history = () => fake.state.publicationHistory as Record_[];

describe("a publication from start to receipt", () => {
  it("publishes a YouTube video in page chunks, pressing once", async () => {
    const job = open("youtube");
    await runner.startPublication(job);
    expect(active()).toMatchObject({ phase: "opening", started: NOW, phaseStarted: NOW, identityAttempts: 0 });
    expect(fake.lastTab().url).toBe("https://studio.youtube.com/");
    const phases: string[] = [];
    while (await runner.runPublication()) phases.push(String(active()!.phase));
    expect(phases).toEqual(["composer", "media", "prepare", "ready", "receipt"]);
    expect(site.actions()).toEqual([
      "start",
      "composer",
      "mediaBegin",
      "mediaChunk",
      "mediaChunk",
      "mediaChunk",
      "mediaEnd",
      "prepare",
      "submit",
      "receipt",
    ]);
    expect(sha256(Buffer.concat(site.chunks.map((c) => Buffer.from(c, "base64"))))).toBe(sha256(site.media));
    expect(site.chunks.slice(0, 2).map((c) => Buffer.from(c, "base64").length)).toEqual([262_144, 262_144]);
    expect(site.presses).toBe(1);
    expect(site.calls.find((c) => c.action === "submit")!.extra).toEqual({ permit: true });
    expect(site.statuses()).toEqual([
      "preparing: Opening the platform composer.",
      "preparing: Platform composer opened.",
      "uploading: Uploading the approved media.",
      "preparing: File handed to the platform. Checking its preview.",
      "preparing: Preparing the approved caption and media.",
      "ready: Post prepared. Checking the active account before publication.",
      "publishing: Submitting the approved post.",
      "published: Publication confirmed.",
    ]);
    expect(site.reports[0]).toMatchObject({ claim_token: "claim-1", payload_sha256: job.payload_sha256, identity: IDENTITY });
    expect(site.reports[3].diagnostic).toEqual({ version: "0.2.25", phase: "media", page: expect.any(Object) });
    expect(last().post_url).toBe("https://www.youtube.com/watch?v=abcdefghijk");
    const media = fake.requests.findIndex((r) => r.path.includes("/media/"));
    expect(fake.requests[media]).toMatchObject({ method: "GET", claim: "claim-1" });
    expect(active()).toBeUndefined();
    expect(history()[0]).toMatchObject({ id: "job-1", status: "published", tabId: fake.lastTab().id });
  });

  it("keeps one history entry per job, newest first, at most 50", async () => {
    const older = Array.from({ length: 55 }, (_, i) => ({ id: i === 3 ? "job-1" : `old-${i}`, status: "published" }));
    await startAt("twitter", { phase: "prepare" }, { media: [] });
    fake.state.publicationHistory = older;
    await runToEnd();
    expect(history()).toHaveLength(50);
    expect(history()[0].id).toBe("job-1");
    expect(history().filter((e) => e.id === "job-1")).toHaveLength(1);
    expect(history()[1].id).toBe("old-0");
  });

  it.each([
    ["instagram", "mediaConfirm"],
    ["facebook", "mediaConfirm"],
    ["tiktok", "mediaConfirm"],
    ["twitter", "prepare"],
    ["youtube", "prepare"],
  ])("%s goes from media to %s", async (platform, next) => {
    await startAt(platform, { phase: "media" });
    site.handlers.mediaBegin = () => ({ ready: true });
    await runner.runPublication();
    expect(active()!.phase).toBe(next);
  });

  it("goes from the composer to prepare when the post has no media", async () => {
    await startAt("twitter", { phase: "composer" }, { media: [] });
    await runner.runPublication();
    expect(active()!.phase).toBe("prepare");
  });

  it("waits in a phase with the page's message and moves on when ready", async () => {
    await startAt("youtube", { phase: "composer" });
    site.handlers.composer = () => ({ waiting: true, message: "Waiting for the platform composer." });
    expect(await runner.runPublication()).toBe(true);
    expect(active()!.phase).toBe("composer");
    expect(last().message).toBe("Waiting for the platform composer.");
    site.handlers.composer = () => ({ waiting: true });
    await runner.runPublication();
    expect(last().message).toBe("Opening the platform composer.");
  });

  it("finishes from the receipt phase when the service answers published", async () => {
    await startAt("youtube", { phase: "receipt" });
    site.handlers.receipt = () => ({ waiting: true, message: "The platform has not returned a confirmed post link yet." });
    expect(await runner.runPublication()).toBe(true);
    expect(last()).toMatchObject({ status: "publishing", message: "The platform has not returned a confirmed post link yet." });
    site.handlers.receipt = () => ({ waiting: true });
    site.answers.publishing = { status: "published", result: { url: "https://example.test/p/1" } };
    expect(await runner.runPublication()).toBe(false);
    expect(site.statuses().slice(-2)).toEqual(["publishing: Waiting for the publication link.", "published: Publication confirmed."]);
    expect(last().result).toEqual({ url: "https://example.test/p/1" });
    expect(site.presses).toBe(0);
  });

  it("finishes on a confirmation without a link", async () => {
    await startAt("instagram", { phase: "receipt" });
    site.handlers.receipt = () => ({ published: true, confirmation: "Your reel has been shared.", evidence: "composer_confirmation_text" });
    expect(await runner.runPublication()).toBe(false);
    expect(last()).toMatchObject({ status: "published", result: { published: true } });
  });
});

describe("failures of a step", () => {
  // The page answers the prepare step so.
  const page = (handler: () => unknown) => () => (site.handlers.prepare = handler as never);
  // The backend fails the page's prepare step with this text.
  const failingStep = (text: string) => () => {
    fake.tamper = (_action, data, through) => {
      const params = (data as { params?: { functionDeclaration?: string } } | undefined)?.params;
      const step = params?.functionDeclaration ? scriptCall(params.functionDeclaration) : null;
      return step?.name === "publicationPage" && step.args[0] === "prepare" ? Promise.reject(text) : through();
    };
  };
  it.each([
    ["a page error", page(() => ({ publicationError: "The publishing tab changed websites." })), "The publishing tab changed websites."],
    ["no result", page(() => undefined), "The platform did not return a result. Inspect its tab before retrying."],
    ["a non-object result", page(() => "done"), "The platform did not return a result. Inspect its tab before retrying."],
    ["an exception in the page", page(() => { throw new TypeError("form is null"); }), "TypeError: form is null"],
    ["a failure without text", failingStep(""), "Browser publishing needs attention."],
    ["a long text", page(() => ({ publicationError: "x".repeat(400) })), "x".repeat(340)],
  ])("%s ends the job as needs_attention", async (_name, arrange, message) => {
    await startAt("twitter", { phase: "prepare" });
    arrange();
    expect(await runner.runPublication()).toBe(false);
    expect(last()).toMatchObject({ status: "needs_attention", message });
    expect(last().diagnostic).toMatchObject({ version: "0.2.25", phase: "prepare" });
    expect(fake.state.lastDiagnostic).toMatchObject({
      version: "0.2.25",
      platform: "twitter",
      phase: "prepare",
      code: "PUBLISHING_NEEDS_ATTENTION",
      message,
    });
    expect(active()).toBeUndefined();
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention" });
  });

  it("collects the page, account, menu and window diagnostics, and the composer's controls", async () => {
    await startAt("tiktok", { phase: "composer", windowRestoreCount: 2 });
    site.handlers.composer = () => ({ publicationError: "TikTok has an unfinished edit." });
    await runner.runPublication();
    expect(last().message).toBe("TikTok has an unfinished edit. Controls: Next, Share");
    const page = (fake.state.lastDiagnostic as Record_).pageDiagnostic as Record_;
    expect(page).toMatchObject({
      path: "/upload",
      account: { code: "ACCOUNT_DETECTED" },
      accountMenu: { menu_visible: false },
      window: { state: "normal", width: 1280, height: 900, restores: 2 },
    });
    expect((last().diagnostic as Record_).page).toEqual(page);
  });

  it("cuts the message with the controls to 340 characters and ignores failing diagnostics", async () => {
    await startAt("twitter", { phase: "composer" });
    site.handlers.composer = () => ({ publicationError: "y".repeat(330) });
    site.handlers.diagnostics = () => ({ controls: ["Post", "Media"] });
    site.inspect = async () => {
      throw "Page unavailable.";
    };
    await runner.runPublication();
    expect(last().message).toBe(`${"y".repeat(330)} Controls:`);
    expect((fake.state.lastDiagnostic as Record_).pageDiagnostic).toEqual({
      controls: ["Post", "Media"],
      window: { state: "normal", width: 1280, height: 900, restores: 0 },
    });
  });

  it("keeps the outcome when its report fails and sends only the report again", async () => {
    await startAt("twitter", { phase: "prepare" });
    site.handlers.prepare = () => ({ publicationError: "Waiting failed." });
    site.answers.needs_attention = { status: 503, json: { error: "Busy." } };
    await expect(runner.runPublication()).rejects.toThrow("Busy.");
    expect(active()).toMatchObject({ phase: "reporting", final: { status: "needs_attention", message: "Waiting failed." } });
    expect(fake.state.publicationHistory).toBeUndefined();
    delete site.answers.needs_attention;
    const steps = site.actions().length;
    expect(await runner.runPublication()).toBe(false);
    expect(site.actions()).toHaveLength(steps);
    expect(last()).toMatchObject({ status: "needs_attention", message: "Waiting failed." });
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention" });
    expect(active()).toBeUndefined();
  });

  it.each([
    ["closed by the user", () => fake.backend.close(fake.lastTab().id), "The publication window was closed."],
    [
      "of an earlier run",
      () => (fake.state.activePublication = { ...active(), tabId: 4242 }),
      "The owned publication window is no longer available.",
    ],
  ])("ends a publication whose window is %s with the window's text", async (_name, gone, message) => {
    await startAt("twitter", { phase: "prepare" });
    gone();
    await runner.runPublication();
    expect(last()).toMatchObject({ status: "needs_attention", message });
  });
});

describe("limits", () => {
  const minute = 60_000;
  type Limit = { name: string; seed: Record_ & { phase: string }; fails: string | null; viewport?: number; identity?: null };
  it.each<Limit>([
    { name: "12 minutes overall, just under", seed: { phase: "prepare", started: NOW - 12 * minute, phaseStarted: NOW }, fails: null },
    {
      name: "12 minutes overall, over",
      seed: { phase: "prepare", started: NOW - 12 * minute - 1, phaseStarted: NOW },
      fails: "The platform did not finish within 12 minutes. Inspect the open tab; nothing will be resent automatically.",
    },
    ...["composer", "mediaConfirm", "prepare", "receipt"].flatMap((phase) => [
      { name: `4 minutes in ${phase}, just under`, seed: { phase, phaseStarted: NOW - 4 * minute }, fails: null },
      {
        name: `4 minutes in ${phase}, over`,
        seed: { phase, phaseStarted: NOW - 4 * minute - 1 },
        fails: "This platform step needs attention. Inspect the open tab and the post status in Helmsman.",
      },
    ]),
    { name: "no phase limit while media waits", seed: { phase: "media", phaseStarted: NOW - 10 * minute }, fails: null },
    { name: "an empty viewport for 15 s", seed: { phase: "prepare", zeroViewportSince: NOW - 15_000 }, viewport: 0, fails: null },
    {
      name: "an empty viewport for longer",
      seed: { phase: "prepare", zeroViewportSince: NOW - 15_001 },
      viewport: 0,
      fails:
        "Chrome did not restore a usable publishing viewport. Keep this browser window open; no publication will be retried automatically.",
    },
    { name: "no identity in opening, just under 25 s", seed: { phase: "opening", identityWaitStarted: NOW - 24_999 }, identity: null, fails: null },
    { name: "no identity in opening for 25 s", seed: { phase: "opening", identityWaitStarted: NOW - 25_000 }, identity: null, fails: NOT_VERIFIED },
    { name: "no identity when ready, just under 20 s", seed: { phase: "ready", phaseStarted: NOW - 19_999 }, identity: null, fails: null },
    {
      name: "no identity when ready for 20 s",
      seed: { phase: "ready", phaseStarted: NOW - 20_000 },
      identity: null,
      fails: "The active account changed or could not be verified before publication.",
    },
  ])("$name", async ({ seed, fails, viewport, identity }) => {
    await startAt("youtube", seed);
    for (const action of ["composer", "mediaBegin", "mediaStatus", "prepare", "receipt"]) {
      site.handlers[action] = () => ({ waiting: true });
    }
    if (viewport === 0) site.viewport = { width: 0, height: 0 };
    if (identity === null) site.identity = null;
    const running = await runner.runPublication();
    if (fails === null) {
      expect(running).toBe(true);
      expect(active()!.phase).toBe(seed.phase);
      expect(site.presses).toBe(0);
    } else {
      expect(running).toBe(false);
      expect(last().status).toBe("needs_attention");
      // The composer's failures name its controls after the text.
      expect(String(last().message).startsWith(fails)).toBe(true);
    }
  });

  it("starts the empty-viewport wait at the first empty answer and clears it when the page shows", async () => {
    await startAt("youtube", { phase: "prepare" });
    site.viewport = { width: 1200, height: 0 };
    expect(await runner.runPublication()).toBe(true);
    expect(active()!.zeroViewportSince).toBe(NOW);
    expect(site.actions()).toEqual([]);
    site.viewport = { width: 1200, height: 800 };
    site.handlers.prepare = () => ({ waiting: true });
    await runner.runPublication();
    expect(active()!.zeroViewportSince).toBeUndefined();
  });

  it.each([
    ["mediaConfirm", "mediaDiagnosticAt", "mediaStatus", 20_000],
    ["prepare", "prepareDiagnosticAt", "prepare", 20_000],
    ["receipt", "receiptDiagnosticAt", "receipt", 45_000],
  ])("%s sends a page diagnostic at most every so often", async (phase, member, action, every) => {
    await startAt("instagram", { phase, [member]: NOW - every + 1 });
    site.handlers[action] = () => ({ waiting: true });
    await runner.runPublication();
    expect(last().diagnostic).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await runner.runPublication();
    expect(last().diagnostic).toEqual({ version: "0.2.25", phase, page: { path: "/upload", controls: ["Next", "Share"] } });
    expect(active()![member]).toBe(NOW + 1);
  });

  it("restores and counts a minimized window before the step", async () => {
    await startAt("youtube", { phase: "prepare" });
    site.handlers.prepare = () => ({ waiting: true });
    const tabId = fake.lastTab().id;
    fake.backend.minimize(tabId);
    await runner.runPublication();
    expect(fake.actions().filter((a) => ["window_get", "window_update", "tabs_update"].includes(a))).toEqual([
      "window_get",
      "window_update",
      "tabs_update",
    ]);
    expect(fake.lastTab()).toMatchObject({ minimized: false, active: true });
    expect(active()).toMatchObject({ windowRestoreCount: 1, windowState: { state: "minimized", width: 1280, height: 900 } });
  });
});

describe("the account in the tab", () => {
  it("names both accounts when another one is signed in", async () => {
    await startAt("instagram");
    site.identity = "@other";
    await runner.runPublication();
    expect(last().message).toBe("This tab is signed in as @other. Switch to @studio before publishing.");
  });

  it("fails at once on a login screen", async () => {
    await startAt("instagram");
    site.identity = null;
    site.code = "LOGIN_OR_VERIFICATION_SCREEN";
    await runner.runPublication();
    expect(last().message).toBe(NOT_VERIFIED);
  });

  it.each([
    ["youtube", ["open", "close"]],
    ["tiktok", ["open", "close"]],
    ["instagram", []],
  ])("%s opens the account menu once while waiting and closes it on a match", async (platform, menu) => {
    await startAt(platform);
    site.identity = null;
    expect(await runner.runPublication()).toBe(true);
    await runner.runPublication();
    expect(active()).toMatchObject({ phase: "opening", identityWaitStarted: NOW, identityAttempts: 2 });
    site.identity = IDENTITY;
    await runner.runPublication();
    expect(active()!.phase).toBe("composer");
    expect(site.menuCalls).toEqual(menu);
  });

  it("checks the account again before submitting", async () => {
    await startAt("youtube", { phase: "ready" });
    site.identity = "@other";
    await runner.runPublication();
    expect(last().message).toBe("The active account changed or could not be verified before publication.");
    expect(site.presses).toBe(0);
  });
});

describe("submission", () => {
  it("stores uncertain, and has it stored, before reporting publishing and pressing", async () => {
    await startAt("youtube", { phase: "ready" });
    const seen: unknown[] = [];
    fake.route(/^publications\/job-1\/progress$/, (body) => {
      seen.push([body.status, (fake.state.activePublication as Record_).phase, site.presses]);
      return { json: { job: { ...site.job, status: body.status, permit: "permit-1" } } };
    });
    await runner.runPublication();
    expect(seen).toEqual([["publishing", "uncertain", 0]]);
    expect(site.presses).toBe(1);
    expect(active()!.phase).toBe("receipt");
  });

  it("presses nothing when uncertain cannot be stored", async () => {
    await startAt("youtube", { phase: "ready" });
    const full = "No space left on device (os error 28)";
    fake.tamper = (action, data, through) => {
      const record = (data as { activePublication?: Record_ } | undefined)?.activePublication;
      return action === "storage_set" && record?.phase === "uncertain" ? Promise.reject(full) : through();
    };
    expect(await runner.runPublication()).toBe(false);
    expect(site.presses).toBe(0);
    expect(site.statuses()).toEqual([`needs_attention: ${full}`]);
  });

  it("presses nothing without a permit", async () => {
    await startAt("youtube", { phase: "ready" });
    site.answers.publishing = { permit: null };
    await runner.runPublication();
    expect(site.presses).toBe(0);
    expect(last().message).toBe("This post was already submitted or its result is uncertain.");
  });

  it("ends a preview-only job as preview_ready without pressing, removing its upload", async () => {
    await startAt("facebook", { phase: "ready", nativeDownloadId: 0 });
    await fake.chrome.downloads.download({
      url: `data:image/png;base64,${Buffer.from("png").toString("base64")}`,
      filename: `Quorlenix Social/Temporary Uploads/${MARKER}.png`,
    });
    const [upload] = [...fake.backend.uploads.values()];
    fake.state.activePublication = {
      ...active(),
      nativeDownloadId: upload.id,
      nativeDownloadName: `Quorlenix Social/Temporary Uploads/${MARKER}.png`,
    };
    site.answers.publishing = { status: "preview_ready", result: { preview: "https://helmsman.test/preview/1" } };
    expect(await runner.runPublication()).toBe(false);
    expect(site.presses).toBe(0);
    expect(last()).toMatchObject({ status: "preview_ready", result: { preview: "https://helmsman.test/preview/1" } });
    expect(upload.exists).toBe(false);
    expect(history()[0].status).toBe("preview_ready");
  });

  it.each(["uncertain", "nativeTransfer", "receipt", "somethingElse"])(
    "a restarted page ends a publication stored in %s without looking up its tab",
    async (phase) => {
      open("youtube");
      fake.state.activePublication = { job: site.job, tabId: 4242, phase, started: NOW, phaseStarted: NOW };
      expect(await runner.runPublication()).toBe(false);
      expect(fake.actions()).not.toContain("tabs_get");
      expect(site.statuses()).toEqual([`needs_attention: ${INTERRUPTED}`]);
      expect(site.presses).toBe(0);
      expect(active()).toBeUndefined();
    },
  );

  it("resumes a restarted page in an earlier phase", async () => {
    const job = open("youtube");
    const tab = fake.openTab("https://studio.youtube.com/", (declaration) => site.page(declaration));
    fake.state.activePublication = { job, tabId: tab.id, phase: "prepare", started: NOW, phaseStarted: NOW };
    await runToEnd();
    expect(site.presses).toBe(1);
    expect(history()[0].status).toBe("published");
  });

  it("reports and downloads under the job's and the asset's own ids", async () => {
    const job = publicationJob("youtube");
    job.id = "job:1@a";
    job.payload.media[0].asset_id = "asset:1";
    site = new FakeSite(fake, job);
    await runner.startPublication(job);
    await runToEnd();
    expect(history()[0]).toMatchObject({ id: "job:1@a", status: "published" });
    expect(new Set(fake.paths())).toEqual(new Set(["publications/job:1@a/progress", "publications/job:1@a/media/asset:1"]));
  });

  it("answers false without a record", async () => {
    expect(await runner.runPublication()).toBe(false);
    expect(fake.requests).toEqual([]);
  });
});

describe("media", () => {
  it.each([
    ["a short answer", { bytes: mediaBytes(599_999) }, "Invalid media size."],
    ["a long answer", { bytes: mediaBytes(600_001) }, "Invalid media size."],
    ["a missing asset", { status: 404, json: { error: "Gone." } }, "The approved media is no longer available."],
  ])("%s ends the job", async (_name, answer, message) => {
    await startAt("youtube", { phase: "media" });
    fake.route(/\/media\//, () => answer);
    await runner.runPublication();
    expect(last()).toMatchObject({ status: "needs_attention", message });
    expect(site.chunks).toEqual([]);
  });

  it("refuses a size above 50 MiB before downloading", async () => {
    await startAt("youtube", { phase: "media" });
    const job = active()!.job as ReturnType<typeof publicationJob>;
    job.payload.media[0].size = 52_428_801;
    fake.state.activePublication = { ...active(), job };
    await runner.runPublication();
    expect(last().message).toBe("Invalid media size.");
    expect(fake.paths().some((p) => p.includes("/media/"))).toBe(false);
  });

  it("waits for the page without storing or timing the phase", async () => {
    await startAt("youtube", { phase: "media" });
    site.handlers.mediaBegin = () => ({ waiting: true });
    const stored = JSON.stringify(active());
    expect(await runner.runPublication()).toBe(true);
    expect(JSON.stringify(active())).toBe(stored);
    expect(site.reports).toEqual([]);
  });
});

describe("native uploads", () => {
  const nativeStart = async (platform: string, seed: Record_ = {}) => {
    await startAt(platform, { phase: "media", ...seed });
    site.handlers.mediaBegin = () => ({ ready: true, nativeTarget: MARKER });
  };

  it.each(["facebook", "instagram"])("%s selects the verified temporary upload in the marked field", async (platform) => {
    await nativeStart(platform);
    const phases: unknown[] = [];
    site.handlers.nativeBegin = () => {
      phases.push(active()!.phase);
      return { ready: true };
    };
    await drive(runner.runPublication());
    expect(phases).toEqual(["nativeTransfer"]);
    expect(site.actions()).toEqual(["mediaBegin", "nativeBegin", "nativeComplete"]);
    const [upload] = [...fake.backend.uploads.values()] as Array<Record_ & { filename: string; id: number }>;
    expect(sha256(fake.backend.files.get(upload.filename)!)).toBe(sha256(site.media));
    expect(upload.filename).toMatch(/^\/.*Quorlenix Social\/Temporary Uploads\/[0-9a-f-]{36}\.png$/);
    expect(active()).toMatchObject({ phase: "mediaConfirm", nativeDownloadId: upload.id });
    expect(upload.filename).toBe(UPLOAD_ROOT + String(active()!.nativeDownloadName));
    const select = fake.nativeCalls().find((c) => c.method === "DOM.setFileInputFiles")!;
    expect(select.params).toEqual(
      platform === "instagram" ? { files: [upload.filename], backendNodeId: 70 } : { files: [upload.filename], nodeId: 7 },
    );
    const query = fake.nativeCalls().find((c) => c.method === "DOM.querySelectorAll")!;
    expect(query.params.selector).toContain(`data-quorlenix-native-upload="${MARKER}"`);
    if (platform === "instagram") {
      expect(fake.nativeCalls().map((c) => `${c.method} ${c.params.type ?? c.params.enabled ?? ""}`.trim())).toEqual([
        "DOM.getDocument",
        "DOM.querySelectorAll",
        "DOM.describeNode",
        "Page.enable",
        "Page.setInterceptFileChooserDialog true",
        "Input.dispatchMouseEvent mouseMoved",
        "Input.dispatchMouseEvent mousePressed",
        "Input.dispatchMouseEvent mouseReleased",
        "DOM.setFileInputFiles",
        "Page.setInterceptFileChooserDialog false",
      ]);
      expect(fake.listening()).toBe(false);
    }
    // Published: the upload goes.
    await runToEnd();
    expect(history()[0].status).toBe("published");
    expect(upload.exists).toBe(false);
    expect(fake.backend.files.size).toBe(0);
  });

  it.each([
    ["a wrong digest", { sha256: "0".repeat(64) }, "The approved media integrity check failed."],
    ["an unsupported type", { mime: "image/gif" }, "Unsupported native upload media type."],
  ])("%s stops before any download", async (_name, media, message) => {
    await nativeStart("facebook");
    const job = active()!.job as ReturnType<typeof publicationJob>;
    Object.assign(job.payload.media[0], media);
    fake.state.activePublication = { ...active(), job };
    await runner.runPublication();
    expect(last().message).toBe(message);
    expect(fake.backend.uploads.size).toBe(0);
  });

  it.each([
    ["an upper-case marker", { nativeTarget: MARKER.toUpperCase() }],
    ["a marker that is not UUID text", { nativeTarget: "marker" }],
  ])("%s is refused", async (_name, begin) => {
    await nativeStart("instagram");
    site.handlers.mediaBegin = () => ({ ready: true, ...begin });
    await runner.runPublication();
    expect(last().message).toBe("Invalid native upload.");
  });

  it("refuses a native target on a site without native uploads", async () => {
    await startAt("tiktok", { phase: "media" });
    site.handlers.mediaBegin = () => ({ ready: true, nativeTarget: MARKER });
    await runner.runPublication();
    expect(last().message).toBe("Invalid native upload.");
  });

  const record = (changes: Record_) => (r: Record_) => ({ ...r, ...changes }) as never;
  it.each([
    ["no record", () => null, "The approved media download is unavailable."],
    ["another extension's record", record({ byExtensionId: "other" }), "The approved media download is unavailable."],
    ["an interrupted download", record({ state: "interrupted" }), "Chrome interrupted the approved media download."],
    ["another size", record({ fileSize: 1 }), "Chrome has not cleared the approved media download."],
    ["a removed file", record({ exists: false }), "Chrome has not cleared the approved media download."],
    ["a dangerous file", record({ danger: "dangerous" }), "Chrome has not cleared the approved media download."],
    ["an accepted file", record({ danger: "accepted" }), null],
    ["a deep-scanned file", record({ danger: "deepScannedSafe" }), null],
  ])("download_search with %s", async (_name, view, message) => {
    await nativeStart("facebook");
    showUploads(view as never);
    await runner.runPublication();
    if (message === null) expect(active()!.phase).toBe("mediaConfirm");
    else expect(last()).toMatchObject({ status: "needs_attention", message });
  });

  it.each([
    [89_500, null],
    [Infinity, "The approved media download did not finish."],
  ])("waits for a download that completes after %s ms", async (completesAfter, message) => {
    await nativeStart("facebook");
    let from: number | null = null;
    showUploads((r) => {
      from ??= Date.now();
      return Date.now() - from >= completesAfter ? r : { ...r, state: "in_progress" };
    });
    const run = runner.runPublication();
    await until(() => from !== null);
    await vi.advanceTimersByTimeAsync(95_000);
    expect(await run).toBe(message === null);
    if (message === null) expect(active()!.phase).toBe("mediaConfirm");
    else expect(last().message).toBe(message);
    if (message !== null) expect(Date.now() - from!).toBeGreaterThanOrEqual(90_000);
  });

  it.each([
    ["the tab left the site", () => fake.backend.navigate(fake.lastTab().id, "https://www.instagram.com.evil.test/"), "The upload tab changed websites."],
    ["another account", () => (site.identity = "@other"), "The upload account changed."],
    [
      "two marked fields",
      () => (fake.native = (call) => (call.method === "DOM.querySelectorAll" ? { nodeIds: [7, 8] } : composerDocument(call))),
      "The native upload field changed.",
    ],
  ])("after the download: %s", async (_name, change, message) => {
    await nativeStart("facebook");
    site.handlers.nativeBegin = () => {
      change();
      return { ready: true };
    };
    await runner.runPublication();
    expect(last().message).toBe(message);
    expect(fake.nativeCalls().some((c) => c.method === "DOM.setFileInputFiles")).toBe(false);
  });

  it.each([
    // The page polls events every 200 ms: one raised 9.7 s after the click arrives within the wait.
    [9_700, 70, null],
    [9_700, 71, "Instagram opened a different upload field."],
    [10_001, 70, "Instagram did not open its native file chooser."],
  ])("Instagram's chooser opening after %s ms for node %s", async (after, backendNodeId, message) => {
    await nativeStart("instagram");
    fake.native = (call) => {
      if (call.method === "Input.dispatchMouseEvent" && call.params.type === "mouseReleased") {
        setTimeout(() => fake.backend.raise(call.tabId, { backendNodeId }), after);
        return {};
      }
      return composerDocument(call);
    };
    const run = runner.runPublication();
    await until(() => fake.nativeCalls().some((c) => c.params.type === "mouseReleased"));
    await vi.advanceTimersByTimeAsync(11_000);
    await run;
    if (message === null) expect(active()!.phase).toBe("mediaConfirm");
    else expect(last().message).toBe(message);
    expect(fake.nativeCalls().at(-1)!.params).toEqual({ enabled: false });
    expect(fake.listening()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("removing the temporary upload", () => {
  const NAME = `Quorlenix Social/Temporary Uploads/${MARKER}.png`;
  it.each([
    { name: "its own complete upload", change: {}, removed: true },
    { name: "a Windows path of it", change: { windows: true }, removed: true },
    { name: "another file", change: { filename: "/tmp/other.png" }, removed: false },
    { name: "another extension's upload", change: { byExtensionId: "other" }, removed: false },
    { name: "an unfinished upload", change: { state: "in_progress" }, removed: false },
    { name: "a record without an integer id", change: { id: "7" }, removed: false },
    { name: "a name outside the upload folder", change: { name: `Downloads/${MARKER}.png` }, removed: false },
  ])("after publishing: $name removed $removed", async ({ change, removed }) => {
    await startAt("facebook", { phase: "receipt" });
    const id = await fake.chrome.downloads.download({ url: `data:image/png;base64,${Buffer.from("png").toString("base64")}`, filename: NAME });
    const upload = fake.backend.uploads.get(id)! as Record_ & { filename: string };
    const { windows, filename, byExtensionId, state, id: recordId, name } = change as Record_;
    if (windows) upload.filename = upload.filename.replaceAll("/", "\\");
    if (typeof filename === "string") upload.filename = filename;
    showUploads((r) => ({ ...r, ...(byExtensionId ? { byExtensionId } : {}), ...(state ? { state } : {}) }));
    fake.state.activePublication = { ...active(), nativeDownloadId: recordId ?? id, nativeDownloadName: name ?? NAME };
    expect(await runner.runPublication()).toBe(false);
    expect(history()[0].status).toBe("published");
    expect(upload.exists).toBe(!removed);
  });

  it("keeps the upload of a job that needs attention", async () => {
    await startAt("facebook", { phase: "receipt" });
    const id = await fake.chrome.downloads.download({ url: `data:image/png;base64,${Buffer.from("png").toString("base64")}`, filename: NAME });
    fake.state.activePublication = { ...active(), nativeDownloadId: id, nativeDownloadName: NAME };
    site.handlers.receipt = () => ({ publicationError: "Publication was not submitted from this job." });
    await runner.runPublication();
    expect(history()[0].status).toBe("needs_attention");
    expect(fake.backend.uploads.get(id)!.exists).toBe(true);
  });
});

describe("native caption and Next", () => {
  const keys = () =>
    fake
      .nativeCalls()
      .filter((c) => c.method.startsWith("Input.") || c.method === "DOM.focus")
      .map((c) =>
        c.method === "Input.insertText"
          ? `text ${c.params.text}`
          : c.method === "DOM.focus"
            ? "focus"
            : `${c.params.type} ${c.params.key}${c.params.modifiers ? `+${c.params.modifiers}` : ""}`,
      );

  it.each([
    ["instagram", []],
    ["tiktok", ["keyDown Backspace", "keyUp Backspace"]],
  ])("%s types the caption as trusted input", async (platform, backspace) => {
    await startAt(platform, { phase: "prepare" });
    let calls = 0;
    site.handlers.prepare = () => (++calls === 1 ? { waiting: true, nativeCaption: MARKER } : { ready: true });
    await runner.runPublication();
    expect(keys()).toEqual([
      "focus",
      "keyDown a+2",
      "keyUp a+2",
      ...backspace,
      "text First line",
      "keyDown Enter+8",
      "keyUp Enter+8",
      "keyDown Enter+8",
      "keyUp Enter+8",
      "text Third line",
    ]);
    const query = fake.nativeCalls().find((c) => c.method === "DOM.querySelectorAll")!.params.selector;
    expect(query).toBe(
      platform === "tiktok"
        ? `[data-quorlenix-native-caption="${MARKER}"]`
        : `[role="dialog"] [data-quorlenix-native-caption="${MARKER}"]`,
    );
    expect(fake.actions()).toContain("debugger_attach");
  });

  it.each([
    ["a caption over 5,000 characters", () => ({ caption: "c".repeat(5001) }), "Invalid native caption."],
    ["another account", () => ((site.identity = "@other"), {}), "The caption destination changed."],
  ])("refuses %s", async (_name, change, message) => {
    await startAt("facebook", { phase: "prepare" });
    const job = active()!.job as Record_;
    Object.assign(job.payload as Record_, change());
    fake.state.activePublication = { ...active(), job };
    site.handlers.prepare = () => ({ waiting: true, nativeCaption: MARKER });
    await runner.runPublication();
    expect(last().message).toBe(message);
    expect(keys()).toEqual([]);
  });

  it("TikTok opens its account menu when no identity shows", async () => {
    await startAt("tiktok", { phase: "prepare" });
    site.handlers.prepare = () => {
      site.identity = null;
      site.inspect = (async () => {
        const shown = site.menuCalls.includes("open") ? IDENTITY : null;
        return { identity: shown, diagnostic: { code: "ACCOUNT_CONTROL_NOT_FOUND" } };
      }) as never;
      return { waiting: true, nativeCaption: MARKER };
    };
    const run = runner.runPublication();
    await vi.advanceTimersByTimeAsync(600);
    expect(await run).toBe(true);
    expect(site.menuCalls).toEqual(["open", "close"]);
    expect(keys()[0]).toBe("focus");
  });

  it.each([
    [true, null],
    [false, "The Next control did not receive its native Enter key."],
  ])("Facebook's Next gets a trusted Enter (reached: %s)", async (reached, message) => {
    await startAt("facebook", { phase: "prepare" });
    site.nextEvidence = reached;
    site.handlers.prepare = () => ({ waiting: true, nativeNext: MARKER, message: "Reviewing Facebook’s final publication settings." });
    const running = await runner.runPublication();
    expect(keys()).toEqual(["focus", "keyDown Enter", "keyUp Enter"]);
    expect(fake.nativeCalls().find((c) => c.method === "DOM.querySelectorAll")!.params.selector).toBe(
      "[data-quorlenix-native-keynext]",
    );
    if (message === null) {
      expect(running).toBe(true);
      expect(last().message).toBe("Reviewing Facebook’s final publication settings.");
    } else {
      expect(last().message).toBe(message);
    }
  });
});

describe("starting", () => {
  const TOO_LARGE = "This job is too large to keep on this computer. Nothing was opened or published.";
  const huge = "x".repeat(10 * 1024 * 1024);

  it.each([
    ["a caption of 10 MB", { caption: huge }, TOO_LARGE],
    ["media of 500 MB", { media: [{ asset_id: "asset-1", mime: "video/mp4", size: 500 * 1024 * 1024, sha256: "0".repeat(64), name: "clip" }] }, "Invalid media size."],
    ["an unknown platform", { platform: "myspace" }, "Browser publishing needs attention."],
  ])("reports a job with %s as not done, opening no window and keeping a small history line", async (_name, extra, reason) => {
    const job = open("twitter", extra);
    await runner.startPublication(job);
    expect(fake.actions()).not.toContain("tabs_create");
    expect(site.reports).toHaveLength(1);
    expect(last()).toMatchObject({ status: "needs_attention", message: reason, claim_token: "claim-1", identity: IDENTITY });
    expect(active()).toBeUndefined();
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention", message: reason });
    expect(JSON.stringify(history()).length).toBeLessThan(70_000);
    expect(await runner.runPublication()).toBe(false);
  });

  it("keeps a refused job until its report goes through", async () => {
    const job = open("twitter", { caption: huge });
    site.drop.add("needs_attention");
    await expect(runner.startPublication(job)).rejects.toThrow("Helmsman could not be reached. Check the connection and retry.");
    expect(active()).toMatchObject({ phase: "reporting", tabId: null, final: { status: "needs_attention", message: TOO_LARGE } });
    expect(JSON.stringify(active()).length).toBeLessThan(2_000);
    expect(await runner.runPublication()).toBe(false);
    expect(site.reports.map((r) => r.status)).toEqual(["needs_attention", "needs_attention"]);
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention" });
    expect(fake.actions()).not.toContain("tabs_create");
  });

  // A start whose room check passed but whose record could not be stored.
  const FULL = "Publication history exceeded the local state limit.";
  const refuseRecord = (refused: (record: Record_) => boolean) => {
    fake.tamper = async (action, data, through) => {
      const record = (data as { activePublication?: Record_ } | null)?.activePublication;
      if (action === "storage_set" && record !== undefined && refused(record)) throw FULL;
      return through();
    };
  };
  it.each([
    ["no record can be stored", () => refuseRecord(() => true), 1],
    ["only the small record fits, the report's answer lost once", () => {
      refuseRecord((record) => record.phase !== "reporting");
      site.drop.add("needs_attention");
    }, 2],
  ])("a start whose record is not stored (%s): the window closes, the job is reported not done with why", async (_name, arrange, reports) => {
    const job = open("twitter");
    arrange();
    await expect(runner.startPublication(job)).rejects.toThrow(FULL);
    expect(fake.tabs().map((t) => t.open)).toEqual([false]);
    expect(fake.actions()).toContain("tabs_remove");
    if (reports === 2) {
      expect(active()).toMatchObject({ phase: "reporting", tabId: null, final: { status: "needs_attention", message: FULL } });
      expect(await runner.runPublication()).toBe(false);
    }
    expect(site.reports.map((r) => [r.status, r.message])).toEqual(Array(reports).fill(["needs_attention", FULL]));
    expect(last()).toMatchObject({ claim_token: "claim-1", identity: IDENTITY });
    expect(active()).toBeUndefined();
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention", message: FULL, tabId: null });
    expect(site.actions()).toEqual([]);
  });

  it("a poll whose handed-out job's record is not stored shows the failure as the worker's state", async () => {
    const worker = await import("../../social/worker.js");
    const job = open("twitter");
    fake.route(/^poll$/, () => ({ json: { publication: job } }));
    refuseRecord(() => true);
    await worker.poll();
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message: FULL });
    expect(site.reports.map((r) => [r.status, r.message])).toEqual([["needs_attention", FULL]]);
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention", message: FULL });
    expect(fake.tabs().map((t) => t.open)).toEqual([false]);
  });
});

// The state folder full when a poll hands out a job: the job is started
// or reported not done with the reason, never dropped, and the worker's
// state says so though it cannot be stored.
describe("a poll that hands out a job while the state cannot be written", () => {
  const FULL_DISK = "No space left on device (os error 28)";
  it.each([
    ["no write at all", () => true, "reported"],
    ["only the worker's state", (data: Record_) => "workerStatus" in data, "started"],
  ])("refused: %s", async (_name, refused, fate) => {
    const worker = await import("../../social/worker.js");
    const job = open("twitter");
    fake.route(/^poll$/, () => ({ json: { publication: job } }));
    const before = fake.state.workerStatus;
    fake.tamper = async (action, data, through) => {
      if (action === "storage_set" && refused((data ?? {}) as Record_)) throw FULL_DISK;
      return through();
    };
    await worker.poll();
    expect(worker.latestWorkerStatus()).toEqual({ at: NOW, status: "needs_attention", message: FULL_DISK });
    expect(fake.state.workerStatus).toEqual(before);
    if (fate === "reported") {
      expect(site.reports.map((r) => [r.status, r.message])).toEqual([["needs_attention", FULL_DISK]]);
      expect(last()).toMatchObject({ claim_token: "claim-1", identity: IDENTITY });
      expect(fake.tabs().map((t) => t.open)).toEqual([false]);
    } else {
      expect(active()).toMatchObject({ phase: "opening", job: { id: "job-1" } });
      expect(fake.tabs().map((t) => t.open)).toEqual([true]);
    }
  });
});

describe("a final report whose answer is lost", () => {
  const UNREACHABLE = "Helmsman could not be reached. Check the connection and retry.";
  const RECEIPT = "https://www.youtube.com/watch?v=abcdefghijk";

  it.each([
    ["needs_attention", "prepare", () => (site.handlers.prepare = () => ({ publicationError: "Waiting failed." })), null],
    ["published", "receipt", () => {}, RECEIPT],
    ["preview_ready", "ready", () => (site.answers.publishing = { status: "preview_ready" }), null],
  ])("%s: kept with its outcome, reported again on the next poll, never pressed again", async (status, phase, arrange, postUrl) => {
    await startAt("twitter", { phase });
    arrange();
    site.drop.add(status);
    await expect(runner.runPublication()).rejects.toThrow(UNREACHABLE);
    expect(active()).toMatchObject({ phase: "reporting", final: { status } });
    expect(fake.state.publicationHistory).toBeUndefined();
    const steps = site.actions().length;
    expect(await runner.runPublication()).toBe(false);
    expect(site.actions()).toHaveLength(steps);
    expect(site.reports.filter((r) => r.status === status)).toHaveLength(2);
    expect(site.reports.map((r) => r.status)).not.toContain(status === "needs_attention" ? "published" : "needs_attention");
    expect(history()[0]).toMatchObject({ id: "job-1", status, ...(postUrl ? { post_url: postUrl } : {}) });
    expect(active()).toBeUndefined();
    expect(site.presses).toBe(0);
  });

  it("a refusal for good settles the outcome here", async () => {
    await startAt("twitter", { phase: "receipt" });
    site.answers.published = { status: 409, json: { error: "This job is already finished." } };
    expect(await runner.runPublication()).toBe(false);
    expect(history()[0]).toMatchObject({ id: "job-1", status: "published", post_url: RECEIPT });
    expect(active()).toBeUndefined();
  });

  it("a restart while the report is owed sends the report, nothing else", async () => {
    await startAt("twitter", { phase: "receipt" });
    site.drop.add("published");
    await expect(runner.runPublication()).rejects.toThrow(UNREACHABLE);
    vi.resetModules();
    runner = await import("../../social/publisher.js");
    const steps = site.actions().length;
    expect(await runner.runPublication()).toBe(false);
    expect(site.actions()).toHaveLength(steps);
    expect(history()[0]).toMatchObject({ status: "published", post_url: RECEIPT });
  });

  it("no second job starts while the first one's report is owed", async () => {
    const worker = await import("../../social/worker.js");
    await startAt("twitter", { phase: "prepare" });
    site.handlers.prepare = () => ({ publicationError: "Waiting failed." });
    site.drop.add("needs_attention");
    const second = { ...publicationJob("twitter"), id: "job-2" };
    fake.route(/^poll$/, () => ({ json: { publication: second } }));
    await worker.poll();
    expect(fake.paths()).not.toContain("poll");
    expect(fake.state.workerStatus).toMatchObject({ status: "needs_attention", message: UNREACHABLE });
    expect(active()).toMatchObject({ phase: "reporting", job: { id: "job-1" } });
    await worker.poll();
    expect(fake.paths().filter((p) => p === "poll")).toHaveLength(1);
    expect(history()[0]).toMatchObject({ id: "job-1", status: "needs_attention" });
    expect(active()).toMatchObject({ phase: "opening", job: { id: "job-2" } });
  });
});

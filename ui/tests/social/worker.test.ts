// The worker loop on the console's emulation over the fake backend and a
// device API: heartbeat and poll, drafts, cleanups, and the device API
// client's failures.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRig, deferred, DEVICE_API, type Rig } from "./consoleRig";

type Worker = typeof import("../../social/worker.js");

const NOW = Date.UTC(2026, 11, 17, 3, 0, 0);
const EXPIRED = "Pairing expired or disconnected. Open Helmsman to pair again.";
const UNAVAILABLE = "Helmsman is temporarily unavailable.";

let fake: Rig;
let worker: Worker;

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  fake = createRig().install();
  vi.resetModules();
  worker = await import("../../social/worker.js");
});

afterEach(() => {
  fake.dispose();
  vi.useRealTimers();
});

// The device paths the page asked the backend for, reached or refused.
const asks = () =>
  fake.backend.calls
    .filter((c) => c.action === "http")
    .map((c) => String((c.data as { url: string }).url).slice(DEVICE_API.length));

const draft = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  platform: "instagram",
  content: "Launch day",
  ...extra,
});

describe("heartbeat and poll", () => {
  it("sends nothing before pairing, not even on the heartbeat", async () => {
    await worker.init();
    await worker.poll();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(fake.actions().filter((a) => a !== "storage_get")).toEqual([]);
    await expect(worker.api("poll", {})).rejects.toThrow("Open Helmsman and pair this browser first.");
    expect(fake.requests).toEqual([]);
  });

  it.each([
    [false, false, "New jobs paused"],
    [undefined, false, "New jobs paused"],
    ["true", false, "New jobs paused"],
    [true, true, "Checking approved schedule"],
  ])("claims jobs only while running (stored choice %s)", async (stored, enabled, message) => {
    fake.paired(stored === undefined ? {} : { scheduleEnabled: stored });
    await worker.poll();
    expect(fake.requests).toEqual([
      {
        path: "poll",
        method: "POST",
        claim: null,
        body: {
          claim_jobs: enabled,
          protocol: 2,
          cleanup_protocol: 1,
          version: "0.2.25",
          platforms: ["instagram", "facebook", "twitter", "tiktok", "youtube"],
        },
      },
    ]);
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "connected", message });
  });

  it("polls on every 30-second heartbeat once initialised", async () => {
    fake.paired();
    await worker.init();
    await worker.init();
    // One timer, firing under the name the worker listens for.
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fake.paths()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.paths()).toEqual(["poll"]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fake.paths()).toEqual(["poll", "poll"]);
  });

  it("runs one poll when the heartbeat and a press come together", async () => {
    fake.paired();
    const held = deferred<{ json: unknown }>();
    fake.route(/^poll$/, () => held.promise);
    await worker.init();
    await vi.advanceTimersByTimeAsync(30_000);
    const pressed = worker.poll();
    await pressed;
    expect(fake.paths()).toEqual(["poll"]);
    held.resolve({ json: { job: draft("d1") } });
    await vi.waitFor(() => expect(fake.paths()).toEqual(["poll", "jobs/d1/result"]));
    // The flag is cleared afterwards: the next press polls again.
    await worker.poll();
    expect(fake.paths()).toEqual(["poll", "jobs/d1/result", "poll", "jobs/d1/result"]);
  });
});

describe("idle and onPolled", () => {
  it("idle resolves at once with no poll running, else once the running poll stored its outcome", async () => {
    await worker.idle();
    fake.paired({ scheduleEnabled: true });
    const held = deferred<{ status: number }>();
    fake.route(/^poll$/, () => held.promise);
    await worker.init();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fake.paths()).toEqual(["poll"]);
    // A press meanwhile returns at once; idle waits for the heartbeat's poll.
    await worker.poll();
    let idle = false;
    void worker.idle().then(() => (idle = true));
    await vi.advanceTimersByTimeAsync(100);
    expect(idle).toBe(false);
    expect(fake.state.pairing).toBeDefined();
    held.resolve({ status: 401 });
    await worker.idle();
    expect(fake.state).toMatchObject({ scheduleEnabled: false, workerStatus: { status: "needs_attention", message: EXPIRED } });
    expect(fake.state.pairing).toBeUndefined();
    expect(fake.paths()).toEqual(["poll"]);
  });

  const stored = (key: string) => (data: unknown) =>
    data !== null && typeof data === "object" && key in (data as Record<string, unknown>);
  it.each([
    ["unpaired", () => {}, undefined],
    ["answered", () => fake.paired(), { status: "connected", message: "New jobs paused" }],
    ["failed", () => {
      fake.paired();
      fake.route(/^poll$/, () => ({ status: 503 }));
    }, { status: "needs_attention", message: UNAVAILABLE }],
    ["failed, its status not stored", () => {
      fake.paired();
      fake.route(/^poll$/, () => ({ status: 503 }));
      fake.tamper = (action, data, through) =>
        action === "storage_set" && stored("workerStatus")(data) ? Promise.reject("Report store unavailable.") : through();
    }, undefined],
    ["with the storage unreadable", () => {
      fake.paired();
      fake.tamper = (action, _data, through) => (action === "storage_get" ? Promise.reject("Report store unavailable.") : through());
    }, undefined],
  ])("the listener runs after every poll, %s, once its outcome is stored", async (_name, arrange, status) => {
    arrange();
    const seen: unknown[] = [];
    worker.onPolled(() => seen.push(fake.state.workerStatus));
    await worker.poll();
    expect(seen).toHaveLength(1);
    if (status === undefined) expect(seen[0]).toBeUndefined();
    else expect(seen[0]).toMatchObject(status);
    // On the heartbeat too.
    await worker.init();
    await vi.advanceTimersByTimeAsync(30_000);
    await worker.idle();
    expect(seen).toHaveLength(2);
  });

  it("a listener that throws fails no poll and stops none that follows", async () => {
    fake.paired();
    const listener = vi.fn(() => {
      throw new Error("view gone");
    });
    worker.onPolled(listener);
    await expect(worker.poll()).resolves.toBeUndefined();
    await expect(worker.poll()).resolves.toBeUndefined();
    expect(fake.paths()).toEqual(["poll", "poll"]);
    expect(listener).toHaveBeenCalledTimes(2);
  });
});

describe("drafts", () => {
  const inboxOf = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ ...draft(`old-${i}`), received_at: NOW - 1000 - i }));

  it.each([
    {
      name: "a valid draft goes to the front and is reported ready",
      job: draft("d_1.x~"),
      inbox: inboxOf(2),
      expectInbox: [{ ...draft("d_1.x~"), received_at: NOW }, ...inboxOf(2)],
      paths: ["poll", "jobs/d_1.x~/result"],
      status: "connected",
    },
    {
      name: "an id the path escapes is kept, and the backend refuses its report",
      job: draft("d/1"),
      inbox: inboxOf(2),
      expectInbox: [{ ...draft("d/1"), received_at: NOW }, ...inboxOf(2)],
      paths: ["poll"],
      asked: ["poll", "jobs/d%2F1/result"],
      status: "needs_attention",
      message: "Invalid device request path.",
    },
    {
      name: "5,000 characters are accepted",
      job: draft("d2", { content: "x".repeat(5000) }),
      inbox: [],
      expectInbox: [{ ...draft("d2", { content: "x".repeat(5000) }), received_at: NOW }],
      paths: ["poll", "jobs/d2/result"],
      status: "connected",
    },
    {
      name: "5,001 characters are refused",
      job: draft("d3", { content: "x".repeat(5001) }),
      inbox: inboxOf(1),
      expectInbox: inboxOf(1),
      paths: ["poll"],
      status: "needs_attention",
      message: "Invalid draft.",
    },
    {
      name: "an unknown platform is refused",
      job: draft("d4", { platform: "myspace" }),
      inbox: [],
      expectInbox: [],
      paths: ["poll"],
      status: "needs_attention",
      message: "Invalid draft.",
    },
    {
      name: "content that is not a text is refused",
      job: draft("d5", { content: 42 }),
      inbox: [],
      expectInbox: [],
      paths: ["poll"],
      status: "needs_attention",
      message: "Invalid draft.",
    },
    {
      name: "a duplicate is kept once but still reported",
      job: draft("old-1", { content: "changed" }),
      inbox: inboxOf(3),
      expectInbox: inboxOf(3),
      paths: ["poll", "jobs/old-1/result"],
      status: "connected",
    },
    {
      name: "the 101st draft pushes the oldest out",
      job: draft("new"),
      inbox: inboxOf(100),
      expectInbox: [{ ...draft("new"), received_at: NOW }, ...inboxOf(99)],
      paths: ["poll", "jobs/new/result"],
      status: "connected",
    },
  ])("$name", async ({ job, inbox, expectInbox, paths, asked, status, message }) => {
    fake.paired({ inbox });
    fake.route(/^poll$/, () => ({ json: { job } }));
    await worker.poll();
    expect(fake.state.inbox).toEqual(expectInbox);
    expect(fake.paths()).toEqual(paths);
    expect(asks()).toEqual(asked ?? paths);
    expect(fake.requests.slice(1).map((r) => r.body)).toEqual(paths.length > 1 ? [{ status: "ready_for_review" }] : []);
    expect((fake.state.workerStatus as { status: string }).status).toBe(status);
    if (message) expect(fake.state.workerStatus).toEqual({ at: NOW, status, message });
  });
});

describe("draft cleanups", () => {
  const preview = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    status: "needs_attention",
    payload: { platform: "tiktok", preview_only: true },
    ...extra,
  });
  const cleanup = (id: string, inbox_ids: unknown[], publication_ids: unknown[]) => ({ id, inbox_ids, publication_ids });

  it.each([
    { name: "an eligible preview", history: [preview("p1")], acked: true },
    { name: "a failed preview", history: [preview("p1", { status: "failed" })], acked: true },
    { name: "a cancelled preview", history: [preview("p1", { status: "cancelled" })], acked: true },
    { name: "a published entry", history: [preview("p1", { status: "published" })], acked: false },
    { name: "an entry with a post link", history: [preview("p1", { post_url: "https://x.com/a/1" })], acked: false },
    {
      name: "an entry that was not a preview",
      history: [preview("p1", { payload: { platform: "tiktok", preview_only: false } })],
      acked: false,
    },
    { name: "the active publication", history: [preview("p1")], active: "p1", acked: false },
  ])("$name: removed and acknowledged $acked", async ({ history, active, acked }) => {
    if (active) {
      // A record left by a publication whose end could not be reported: the runner answers none running.
      vi.doMock("../../social/publisher.js", () => ({ runPublication: async () => false, startPublication: async () => {} }));
      vi.resetModules();
      worker = await import("../../social/worker.js");
    }
    const inbox = [draft("d1"), draft("d2")];
    const others = [preview("keep")];
    fake.paired({
      inbox,
      publicationHistory: [...history, ...others],
      ...(active ? { activePublication: { job: { id: active }, phase: "prepare" } } : {}),
    });
    fake.route(/^poll$/, () => ({ json: { cleanup: [cleanup("c-1", ["d1"], ["p1"])] } }));
    await worker.poll();
    if (acked) {
      expect(fake.paths()).toEqual(["poll", "cleanups/c-1/ack"]);
      expect(fake.requests[1].body).toEqual({});
      expect(fake.state.inbox).toEqual([draft("d2")]);
      expect(fake.state.publicationHistory).toEqual(others);
    } else {
      expect(fake.paths()).toEqual(["poll"]);
      expect(fake.state.inbox).toEqual(inbox);
      expect(fake.state.publicationHistory).toEqual([...history, ...others]);
    }
    expect((fake.state.workerStatus as { status: string }).status).toBe("connected");
    vi.doUnmock("../../social/publisher.js");
  });

  it("acknowledges each eligible entry in order and skips the others", async () => {
    fake.paired({ inbox: [draft("d1"), draft("d2")], publicationHistory: [preview("p1"), preview("p2", { status: "published" })] });
    fake.route(/^poll$/, () => ({
      json: { cleanup: [cleanup("a", ["d1"], []), cleanup("b", ["d2"], ["p2"]), cleanup("c", [], ["p1"])] },
    }));
    await worker.poll();
    expect(fake.paths()).toEqual(["poll", "cleanups/a/ack", "cleanups/c/ack"]);
    expect(fake.state.inbox).toEqual([draft("d2")]);
    expect(fake.state.publicationHistory).toEqual([preview("p2", { status: "published" })]);
  });

  it.each([
    ["not a list", { ids: [] }, "Invalid draft cleanup."],
    ["11 entries", Array.from({ length: 11 }, (_, i) => cleanup(`c${i}`, [], [])), "Invalid draft cleanup."],
    ["an id that is not a text", [cleanup(7 as never, [], [])], "Invalid draft selection."],
    ["missing publication ids", [{ id: "c", inbox_ids: [] }], "Invalid draft selection."],
    ["101 inbox ids", [cleanup("c", Array.from({ length: 101 }, (_, i) => `d${i}`), [])], "Invalid draft selection."],
    ["an id of 101 characters", [cleanup("c", [], ["p".repeat(101)])], "Invalid draft selection."],
    ["an id that is a number", [cleanup("c", [1], [])], "Invalid draft selection."],
  ])("refuses %s", async (_name, list, message) => {
    fake.paired({ inbox: [draft("d1")] });
    fake.route(/^poll$/, () => ({ json: { cleanup: list } }));
    await worker.poll();
    expect(fake.paths()).toEqual(["poll"]);
    expect(fake.state.inbox).toEqual([draft("d1")]);
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message });
  });

  it("removes the entries of a cleanup whose id the path escapes, and the backend refuses its ack", async () => {
    fake.paired({ inbox: [draft("d1"), draft("d2")] });
    fake.route(/^poll$/, () => ({ json: { cleanup: [cleanup("c 1", ["d1"], []), cleanup("c2", ["d2"], [])] } }));
    await worker.poll();
    expect(asks()).toEqual(["poll", "cleanups/c%201/ack"]);
    expect(fake.state.inbox).toEqual([draft("d2")]);
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message: "Invalid device request path." });
  });

  it("takes 100 ids of 100 characters and an empty list as nothing to do", async () => {
    const ids = Array.from({ length: 100 }, (_, i) => `${i}`.padStart(100, "d"));
    fake.paired({ inbox: [{ id: ids[5] }, draft("d1")] });
    fake.route(/^poll$/, () => ({ json: { cleanup: [cleanup("c", ids, [])] } }));
    await worker.poll();
    expect(fake.paths()).toEqual(["poll", "cleanups/c/ack"]);
    expect(fake.state.inbox).toEqual([draft("d1")]);
  });
});

describe("device API failures", () => {
  // A window whose page shows the signed-in "maker".
  const accountTab = () =>
    fake.openTab("https://www.instagram.com/", () => ({
      platform: "instagram",
      identity: "maker",
      diagnostic: { code: "ACCOUNT_DETECTED" },
    }));

  it.each([
    ["poll", () => ({})],
    ["jobs/d1/result", () => ({ json: { job: draft("d1") } })],
    ["cleanups/c/ack", () => ({ json: { cleanup: [{ id: "c", inbox_ids: [], publication_ids: [] }] } })],
  ])("a 401 from %s ends the pairing", async (path, pollAnswer) => {
    fake.paired({ bindings: { a1: { platform: "instagram" } }, inbox: [draft("x")], scheduleEnabled: true });
    fake.route(/^poll$/, pollAnswer);
    fake.route(new RegExp(`^${path.replace(/\//g, "\\/")}$`), () => ({ status: 401, json: { error: "gone" } }));
    await worker.poll();
    expect(fake.paths().at(-1)).toBe(path);
    const { pairing, bindings, inbox, scheduleEnabled, workerStatus } = fake.state;
    expect({ pairing, bindings, inbox }).toEqual({});
    expect(scheduleEnabled).toBe(false);
    expect(workerStatus).toEqual({ at: NOW, status: "needs_attention", message: EXPIRED });
    expect(fake.token).toBeNull();
    // Unpaired now: the next heartbeat sends nothing.
    await worker.poll();
    expect(fake.paths().at(-1)).toBe(path);
  });

  it("a 401 from account ends the pairing and fails connect", async () => {
    fake.paired({ scheduleEnabled: true });
    fake.route(/^account$/, () => ({ status: 401 }));
    await expect(worker.connect(accountTab().id)).rejects.toThrow(EXPIRED);
    expect(fake.state.pairing).toBeUndefined();
    expect(fake.state.bindings).toBeUndefined();
    expect(fake.state.scheduleEnabled).toBe(false);
    expect(fake.token).toBeNull();
  });

  it.each([
    ["an error member", { status: 409, json: { error: "Plan limit reached." } }, "Plan limit reached."],
    ["no error member", { status: 503, json: { detail: "down" } }, UNAVAILABLE],
    ["an error that is not a text", { status: 500, json: { error: { code: 1 } } }, UNAVAILABLE],
    ["a body that is not JSON", { status: 502, text: "<html>Bad gateway</html>" }, UNAVAILABLE],
    ["a 2xx body that is not JSON", { status: 200, text: "<html>portal</html>" }, UNAVAILABLE],
  ])("a failed answer with %s", async (_name, answer, message) => {
    fake.paired();
    fake.route(/^poll$/, () => answer);
    await worker.poll();
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message });
    expect(fake.state.pairing).toEqual({ device_id: "device-1" });
    await expect(worker.api("poll", {})).rejects.toThrow(message);
  });

  it("keeps the backend's own text, and a long one cut to 300 characters", async () => {
    fake.paired();
    const unreachable = "Helmsman could not be reached. Check the connection and retry.";
    fake.route(/^poll$/, () => null);
    await worker.poll();
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message: unreachable });
    fake.route(/^poll$/, () => ({ status: 400, json: { error: "e".repeat(400) } }));
    await worker.poll();
    expect(fake.state.workerStatus).toEqual({ at: NOW, status: "needs_attention", message: "e".repeat(300) });
  });

  it("sends the data as JSON with its content type, and {} for none", async () => {
    fake.paired();
    const url = "https://helmsman.quorlenix.io/api/vantorell/device/jobs/x/result";
    await worker.api("jobs/x/result", undefined);
    expect(fake.fetch).toHaveBeenCalledWith(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    expect(fake.backend.calls.filter((c) => c.action === "http")).toEqual([
      { action: "http", data: { url, method: "POST", body: "{}", claim: null } },
    ]);
  });
});

describe("publications in the loop", () => {
  it("hands a publication to the runner and polls again in 3.5 seconds", async () => {
    const runner = { runPublication: vi.fn(async () => false), startPublication: vi.fn(async () => {}) };
    vi.doMock("../../social/publisher.js", () => runner);
    vi.resetModules();
    worker = await import("../../social/worker.js");
    fake.paired();
    const job = { id: "pub-1", payload: { platform: "youtube" } };
    fake.route(/^poll$/, () => ({ json: { publication: job, job: draft("ignored") } }));
    await worker.poll();
    expect(runner.startPublication).toHaveBeenCalledWith(job);
    expect(fake.paths()).toEqual(["poll"]);
    expect(fake.state.inbox).toEqual([]);

    // While the runner reports a running publication, the poll waits on it.
    runner.runPublication.mockResolvedValue(true);
    await vi.advanceTimersByTimeAsync(3499);
    expect(runner.runPublication).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(runner.runPublication).toHaveBeenCalledTimes(2);
    expect(fake.paths()).toEqual(["poll"]);
    await vi.advanceTimersByTimeAsync(3500);
    expect(runner.runPublication).toHaveBeenCalledTimes(3);
    vi.doUnmock("../../social/publisher.js");
  });

  it("reports a publication it cannot run yet", async () => {
    fake.paired();
    fake.route(/^poll$/, () => ({ json: { publication: { id: "pub-1" } } }));
    await worker.poll();
    expect(fake.state.workerStatus).toEqual({
      at: NOW,
      status: "needs_attention",
      message: "Browser publishing needs attention.",
    });
  });
});

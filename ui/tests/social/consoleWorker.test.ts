// The console page on the real worker, over the fake backend and a device
// API: what a press says when the worker's own poll was running.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { createRig, deferred, type Rig } from "./consoleRig";

const markup = readFileSync(join(import.meta.dirname, "..", "..", "social", "index.html"), "utf8");
const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));
const EXPIRED = "Pairing expired or disconnected. Open Helmsman to pair again.";
const ENABLED =
  "Approved schedule enabled. You may close this console. Keep Buildloft and your computer running; the setting resumes when Buildloft restarts.";

const realFetch = globalThis.fetch;
let rig: Rig;
let stopPage = () => {};

const $ = (id: string) => document.getElementById(id) as HTMLButtonElement;
const status = () => ({ text: $("status").textContent, role: $("status").getAttribute("role") });
async function settle() {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

beforeEach(async () => {
  vi.useFakeTimers({ now: Date.UTC(2026, 11, 17, 3, 0, 0) });
  document.body.innerHTML = body;
  rig = createRig();
  rig.paired();
  window.__BUILDLOFT__ = {
    invoke: (command: string, args?: Record<string, unknown>) =>
      command === "social_host" ? rig.backend.host(args!.action as string, args!.data) : Promise.reject("unknown"),
    listen: vi.fn(),
    convertFileSrc: (p: string) => p,
  } as never;
  vi.resetModules();
  const page = await import("../../social/console.js");
  stopPage = (await import("../../social/extension.js")).emulation.stop;
  expect(await page.started).toBe(true);
  await settle();
});

afterEach(() => {
  stopPage();
  rig.dispose();
  vi.clearAllTimers();
  vi.useRealTimers();
  delete window.__BUILDLOFT__;
  delete (globalThis as { chrome?: unknown }).chrome;
  globalThis.fetch = realFetch;
});

it.each([
  ["a 401 that ends the pairing", { status: 401 }, { text: EXPIRED, role: "alert" }, "Not paired"],
  ["an answer", { json: {} }, { text: ENABLED, role: "status" }, "Paired with Helmsman"],
])("run pressed while a heartbeat's poll waits answers once that poll is done: %s", async (_name, answer, shown, pairState) => {
  const held = deferred<typeof answer>();
  rig.route(/^poll$/, () => held.promise);
  await vi.advanceTimersByTimeAsync(30_000);
  const polls = rig.paths().length;
  $("run").click();
  await vi.advanceTimersByTimeAsync(1000);
  // The press's own poll returned at once: the heartbeat's is still out.
  expect(status()).toEqual({ text: "Working…", role: "status" });
  expect(rig.paths()).toHaveLength(polls);
  held.resolve(answer);
  await vi.waitFor(() => expect(status()).toEqual(shown));
  expect($("pair-state").textContent).toBe(pairState);
});

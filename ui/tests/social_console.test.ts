import { readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const markup = readFileSync(join(import.meta.dirname, "..", "social", "index.html"), "utf8");
const body = markup.slice(markup.indexOf("<body>") + 6, markup.indexOf("</body>"));

const NEEDS_CHROMIUM =
  "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.";

// The console's start against a backend that answers `info` with `info` and
// storage_get with {}; `refuse` rejects every call with that text.
async function startConsole(info: Record<string, unknown>, refuse?: string) {
  const calls: Array<[string, unknown]> = [];
  window.__BUILDLOFT__ = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (refuse) throw refuse;
      return (args as { action: string }).action === "info" ? info : {};
    }),
    listen: vi.fn(),
    convertFileSrc: (p: string) => p,
  } as never;
  vi.resetModules();
  await import("../social/console.js");
  return calls;
}

describe("social console start", () => {
  beforeEach(() => {
    document.body.innerHTML = body;
  });
  afterEach(() => {
    delete window.__BUILDLOFT__;
  });

  const info = { product: "Quorlenix Buildloft", version: "2.2.2", supported: true, adapterVersion: "0.2.25", platform: "linux" };

  it("shows the product and what to do first", async () => {
    const calls = await startConsole(info);
    await waitFor(() => expect(document.getElementById("product")!.textContent).toBe("Quorlenix Buildloft 2.2.2"));
    expect(document.getElementById("status")!.textContent).toBe(
      "Open Helmsman, sign in and pair this app. Then connect each social account.",
    );
    expect(calls).toEqual([
      ["social_host", { action: "info", data: {} }],
      ["social_host", { action: "storage_get", data: {} }],
    ]);
    expect((document.getElementById("run") as HTMLButtonElement).disabled).toBe(true);
  });

  it("says why when the publication browser is missing", async () => {
    await startConsole({ ...info, supported: false });
    await waitFor(() => expect(document.getElementById("status")!.textContent).toBe(NEEDS_CHROMIUM));
  });

  it("leaves the markup as it is when the backend refuses the page", async () => {
    const calls = await startConsole(info, "Only the packaged social console can use the local publisher.");
    await waitFor(() => expect(calls).toHaveLength(1));
    // Every reaction to the refusal has run once the next task starts.
    await new Promise((r) => setTimeout(r, 0));
    expect(document.getElementById("product")!.textContent).toBe("");
    expect(document.getElementById("status")!.textContent).toBe("");
  });
});

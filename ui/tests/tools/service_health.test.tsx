import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkService, HEALTH_SERVICES, setLastHealthCheck, type HealthService } from "../../src/tools/health";
import { ServiceHealthPanel } from "../../src/tools/ServiceHealthPanel";
import { stripSgr } from "../../src/tools/sgr";
import { installFakeBridge, removeBridge, type FakeBridge } from "../support/fakeBridge";

type Answer = { ok: boolean; status: number; body: string } | { refused: string };

// A proxy that answers each address as the table says; a refused port
// rejects with the transport's text, as the backend does.
function proxy(answers: Record<string, Answer>): FakeBridge {
  return installFakeBridge({
    quorlenix_http_proxy: (args) => {
      const answer = answers[String(args.url)] ?? { ok: true, status: 200, body: "{}" };
      if ("refused" in answer) throw answer.refused;
      return answer;
    },
  });
}

const byId = (id: string): HealthService => HEALTH_SERVICES.find((s) => s.id === id) as HealthService;

beforeEach(() => setLastHealthCheck(null));
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("stripSgr", () => {
  it.each([
    ["\u001b[32mok\u001b[0m", "ok"],
    ["  \u001b[1;31mError:\u001b[0m no repo \n", "Error: no repo"],
    ["\u001b[m\u001b[0m", ""],
    // Only colour sequences go; other escapes stay.
    ["a\u001b[2Kb", "a\u001b[2Kb"],
    ["plain", "plain"],
  ])("%j → %j", (input, expected) => {
    expect(stripSgr(input)).toBe(expected);
  });
});

describe("checkService", () => {
  it.each<[string, Answer, string, number | undefined]>([
    ["a 200 answer", { ok: true, status: 200, body: "{}" }, "healthy", 200],
    ["401", { ok: false, status: 401, body: "" }, "protected", 401],
    ["403", { ok: false, status: 403, body: "" }, "protected", 403],
    ["404", { ok: false, status: 404, body: "" }, "unhealthy", 404],
    ["502", { ok: false, status: 502, body: "" }, "unhealthy", 502],
    ["a refused port", { refused: "Couldn't connect to server" }, "unhealthy", undefined],
  ])("%s", async (_name, answer, state, status) => {
    const service = byId("lumenrail");
    const fake = proxy({ [service.url]: answer });
    const result = await checkService(service);
    expect(result).toMatchObject({ ...service, state });
    expect(result.status).toBe(status);
    expect(Number.isInteger(result.latencyMs) && result.latencyMs >= 0).toBe(true);
    expect(fake.calls).toEqual([
      { command: "quorlenix_http_proxy", args: { method: "GET", url: service.url, token: null, body: null } },
    ]);
  });
});

describe("ServiceHealthPanel", () => {
  it("lists the six services unchecked before a run", () => {
    proxy({});
    render(<ServiceHealthPanel />);
    expect(screen.getByRole("status").textContent).toBe("No checks run in this session.");
    const rows = screen.getAllByRole("listitem");
    expect(rows.map((r) => r.querySelector("strong")?.textContent)).toEqual([
      "Devstudio account",
      "Helmsman Assistant",
      "Lumenrail",
      "Template Service",
      "Community repositories",
      "Buildloft updates",
    ]);
    for (const row of rows) expect(within(row).getByText("Not checked yet")).toBeTruthy();
    expect(screen.getByText("Technical details for Lumenrail").closest("details")?.textContent).toContain(
      "https://lumenrail.quorlenix.io/health0.4 · public health",
    );
  });

  it("runs all six at once and shows each state, hint and detail", async () => {
    const user = userEvent.setup();
    const releases: (() => void)[] = [];
    const fake = installFakeBridge({
      quorlenix_http_proxy: (args) =>
        new Promise((resolve, reject) => {
          releases.push(() => {
            if (args.url === byId("devstudio").url) resolve({ ok: false, status: 403, body: "" });
            else if (args.url === byId("community").url) reject("Couldn't connect to server");
            else if (args.url === byId("updates").url) resolve({ ok: false, status: 500, body: "" });
            else resolve({ ok: true, status: 200, body: "{}" });
          });
        }),
    });
    render(<ServiceHealthPanel />);
    await user.click(screen.getByRole("button", { name: "Check service connections" }));

    // Every check is asked for before any answer comes.
    await waitFor(() => expect(fake.calls).toHaveLength(6));
    expect(screen.getByRole("button", { name: "Checking connections…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("status").textContent).toBe("Checking services…");
    // Each row says it is being checked, not that it was never checked.
    for (const row of screen.getAllByRole("listitem")) {
      expect(row.querySelector(".health-state")?.textContent).toBe("Checking…");
      expect(row.textContent).not.toContain("Not checked yet");
    }
    releases.forEach((release) => release());

    await waitFor(() => expect(screen.getByRole("status").textContent).toMatch(/^Last checked: /));
    expect(screen.getByRole("button", { name: "Check service connections" })).toHaveProperty("disabled", false);

    const row = (id: string) => screen.getByTestId(`health-${id}`);
    expect(within(row("devstudio")).getByText("Access not verified")).toBeTruthy();
    expect(row("devstudio").textContent).toContain(
      "This server requires access. Verify the relevant account connection; this check cannot confirm your permissions.",
    );
    expect(row("devstudio").textContent).toMatch(/HTTP 403 · \d+ ms/);
    expect(within(row("community")).getByText("Connection issue")).toBeTruthy();
    expect(row("community").textContent).toContain(
      "Check your network and retry. If it continues, export a support file below.",
    );
    expect(row("community").textContent).toMatch(/Network error · \d+ ms/);
    expect(within(row("updates")).getByText("Connection issue")).toBeTruthy();
    expect(row("updates").textContent).toMatch(/HTTP 500 · \d+ ms/);
    expect(within(row("helmsman")).getByText("Server reachable")).toBeTruthy();
    expect(row("helmsman").textContent).not.toContain("Check your network");
  });

  it("a run again shows its rows checking, not the last run's states, also when shown anew meanwhile", async () => {
    const user = userEvent.setup();
    let release = () => {};
    let held = false;
    installFakeBridge({
      quorlenix_http_proxy: () =>
        held
          ? new Promise((resolve) => {
              const before = release;
              release = () => {
                before();
                resolve({ ok: true, status: 200, body: "{}" });
              };
            })
          : { ok: false, status: 403, body: "" },
    });
    const first = render(<ServiceHealthPanel />);
    await user.click(screen.getByRole("button", { name: "Check service connections" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toMatch(/^Last checked: /));
    held = true;
    await user.click(screen.getByRole("button", { name: "Check service connections" }));
    first.unmount();
    render(<ServiceHealthPanel />);
    const state = () => screen.getByTestId("health-lumenrail").querySelector(".health-state")?.textContent;
    expect(state()).toBe("Checking…");
    expect(screen.getByTestId("health-lumenrail").textContent).not.toMatch(/HTTP 403/);
    expect(screen.getByRole("button", { name: "Checking connections…" })).toHaveProperty("disabled", true);
    release();
    await waitFor(() => expect(state()).toBe("Server reachable"));
  });

  it("shows the last run again when shown anew", async () => {
    const user = userEvent.setup();
    vi.spyOn(Date.prototype, "toLocaleString").mockReturnValue("17/12/2026, 03:00:00");
    proxy({ [byId("templates").url]: { ok: false, status: 403, body: "" } });
    const first = render(<ServiceHealthPanel />);
    await user.click(screen.getByRole("button", { name: "Check service connections" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Last checked: 17/12/2026, 03:00:00"));
    first.unmount();

    render(<ServiceHealthPanel />);
    expect(screen.getByRole("status").textContent).toBe("Last checked: 17/12/2026, 03:00:00");
    expect(within(screen.getByTestId("health-templates")).getByText("Access not verified")).toBeTruthy();
  });
});

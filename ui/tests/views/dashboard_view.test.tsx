import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppFrame } from "../../src/AppFrame";
import type { MediaJob } from "../../src/api/types";
import { resetAppStore } from "../../src/store/appStore";
import { activityReport, socialSummary } from "../support/fixtures";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const social = socialSummary;
const report = activityReport;

const job = (id: string, status: string): MediaJob => ({
  request: { id, profileId: "p", kind: "image", model: "flux", prompt: "a lighthouse", options: {} },
  workspace: "/p",
  status,
  files: [],
});

function backend(extra: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    workspace_list: () => [],
    detect_quorlenix_cli: () => null,
    settings_get: () => ({ theme: "quorlenix-dark", showReportPanel: true }),
    app_version: () => "2.2.2",
    ecosystem_account: () => ({ authenticated: false }),
    ecosystem_activity: () => report(),
    ecosystem_readiness: () => ({ cliVersion: "1.13.45", social: social() }),
    media_profiles: () => [],
    ...extra,
  });
}

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);

async function show(id: string) {
  render(<AppFrame />);
  await screen.findByRole("main");
  fireEvent.click(screen.getByTestId(`nav-${id}`));
  return screen.getByRole("main");
}

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe("settings view", () => {
  const signedIn = { authenticated: true, userId: "u1", email: "ada@example.com", plan: "Pro" };

  it.each([
    [{ historyAvailable: false, history: { transactions: [] } }, null],
    [{ historyAvailable: true, history: { transactions: [] } }, "No monetary transactions returned for this account."],
    [
      { history: { transactions: [{ id: "t", description: "Top-up", created_at: "2026-01-02", amount: 50 }] } },
      "+50 credits",
    ],
  ])("shows the wallet's transactions by its history (%#)", async (history, text) => {
    backend({
      ecosystem_account: () => signedIn,
      ecosystem_wallet: () => ({ balance: { balance: 1250, purchasedBalance: 1000, subscriptionBalance: 250 }, ...history }),
    });
    const main = await show("account");
    await within(main).findByText("1000 purchased · 250 subscription credits");
    expect(screen.getByRole("button", { name: "ada@example.com" })).toBeTruthy();
    const panel = within(main).queryByRole("heading", { name: "Recent monetary transactions" });
    if (text === null) expect(panel).toBeNull();
    else expect(within(panel!.parentElement!).getByText(text)).toBeTruthy();
  });

  it.each([
    ["carries the packaged archive", { available: true }, "Install the coding runtime in Updates."],
    [
      "carries no packaged archive",
      { available: false },
      "Install the Quorlenix CLI from https://releases.quorlenix.io/#product-cli, then check again in Updates.",
    ],
  ])("without the command-line tool, a build that %s points where the tool comes from", async (_name, bundled, text) => {
    backend({
      ecosystem_readiness: () => ({ cliVersion: null, social: social() }),
      get_bundled_cli_status: () => ({ version: "1.13.45", installed: false, current: false, ...bundled }),
    });
    const main = await show("account");
    const line = await within(main).findByText((_, e) => e?.tagName === "DD" && e.textContent === text);
    const link = line.querySelector("a");
    expect(link?.getAttribute("href") ?? null).toBe(bundled.available ? null : "https://releases.quorlenix.io/#product-cli");
  });

  it.each([
    ["a text", "not a list", []],
    ["an object", { id: "t", description: "Top-up", amount: 50 }, []],
    ["a list of null", [null], []],
    ["a record with an object description", [{ id: "t", description: { text: "Top-up" }, created_at: "2026-01-02", amount: 50 }], ["2026-01-02", "+50 credits"]],
    [
      "records beside other values",
      [null, "x", 7, [1], { id: { n: 1 }, description: "Top-up", created_at: 1767312000, amount: "50" }, { description: "Refund", amount: -5 }],
      ["Top-up", "Refund", "-5 credits"],
    ],
  ])("shows what it can read of a wallet whose transactions are %s", async (_name, transactions, texts) => {
    backend({
      ecosystem_account: () => signedIn,
      ecosystem_wallet: () => ({
        balance: { balance: 1250, purchasedBalance: { n: 1 }, subscriptionBalance: 250 },
        history: { transactions },
      }),
    });
    const main = await show("account");
    await within(main).findByText("0 purchased · 250 subscription credits");
    expect(within(main).getByText("1,250")).toBeTruthy();
    const panel = within(main).getByRole("heading", { name: "Recent monetary transactions" }).parentElement!;
    if (texts.length === 0) expect(within(panel).getByText("No monetary transactions returned for this account.")).toBeTruthy();
    for (const text of texts) expect(within(panel).getByText(text)).toBeTruthy();
    expect(panel.textContent).not.toContain("[object Object]");
    expect(within(panel).queryByText(/undefined/)).toBeNull();
    expect(main.textContent).toContain("Quit Buildloft");
  });

  it("shows identity members only when they are texts", async () => {
    backend({
      ecosystem_account: () => ({ authenticated: true, userId: "u1", email: 42, name: { first: "Ada" }, plan: { tier: "pro" } }),
      ecosystem_wallet: () => ({ credits: 12 }),
    });
    for (const id of ["home", "account", "activity", "ecosystem", "campaigns"]) {
      const main = await show(id);
      expect(main.textContent).not.toContain("[object Object]");
      cleanup();
    }
    const main = await show("account");
    expect(await within(main).findByText("Not signed in")).toBeTruthy();
    expect(main.textContent).toContain("Portal plan: Not connected");
  });

  it("shows a wallet failure in the credits panel, not the notice line", async () => {
    backend({ ecosystem_account: () => signedIn, ecosystem_wallet: () => { throw "Wallet service unavailable"; } });
    const main = await show("account");
    expect((await within(main).findByRole("alert")).textContent).toBe("Wallet service unavailable");
    expect(screen.getByTestId("notice").textContent).toBe("");
  });

  it("disconnects the Portal account and drops the wallet", async () => {
    const fake = backend({
      ecosystem_account: () => signedIn,
      ecosystem_wallet: () => ({ balance: { balance: 5 } }),
      ecosystem_disconnect: () => null,
    });
    const main = await show("account");
    fireEvent.click(await within(main).findByRole("button", { name: "Disconnect Portal account" }));
    await within(main).findByText("Sign in and refresh to read your monetary wallet.");
    expect(calls(fake, "ecosystem_disconnect")).toHaveLength(1);
    expect(within(main).getByText("Not signed in")).toBeTruthy();
  });

  it("quit leaves the question to the program, as the window's close does: no box of the web engine", async () => {
    const fake = backend({ ecosystem_quit: () => null });
    const main = await show("account");
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(within(main).getByRole("button", { name: "Quit Buildloft" }));
    expect(confirm).not.toHaveBeenCalled();
    expect(calls(fake, "ecosystem_quit")).toHaveLength(1);
    confirm.mockRestore();
  });
});

describe("campaigns and creative views", () => {
  it.each(["home", "activity", "campaigns", "creative"])(
    "the %s view calls the rail's Create page by its name",
    async (id) => {
      backend({ ecosystem_activity: () => report() });
      const main = await show(id);
      await waitFor(() => expect(main.textContent).not.toBe(""));
      // "Creative V2" is the planning workflow's own name.
      expect(main.textContent?.replace(/Creative V2/g, "")).not.toMatch(/Creative/);
      expect(screen.getByTestId("nav-creative").textContent).toContain("Create");
    },
  );

  it("shows windows_required and the Vantorell text when publishing is not supported", async () => {
    backend({ ecosystem_activity: () => report({ social: social({ supported: false }) }) });
    const main = await show("campaigns");
    await within(main).findByText("windows required");
    expect(
      within(main).getByText(
        "Native publishing is available in the Windows application. Use Helmsman with Vantorell on this system.",
      ),
    ).toBeTruthy();
  });

  it("without workspaces offers to choose a project folder and cannot filter by project", async () => {
    backend();
    const main = await show("creative");
    expect(within(main).getByRole("heading", { name: "Choose a project for your media" })).toBeTruthy();
    fireEvent.click(screen.getByTestId("nav-activity"));
    const option = screen.getByRole("option", { name: "Current project" }) as HTMLOptionElement;
    expect(option.disabled).toBe(true);
  });
});

describe("media refresh timer", () => {
  it("refreshes processing jobs in turn, one every 12 seconds", async () => {
    vi.useFakeTimers();
    const fake = backend({
      ecosystem_activity: () => report({ media: [job("a", "processing"), job("b", "completed"), job("c", "processing")] }),
      media_refresh: (args) => job(String(args.id), "processing"),
    });
    render(<AppFrame />);
    await act(() => vi.advanceTimersByTimeAsync(100));
    for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(12_000));
    expect(calls(fake, "media_refresh").map((c) => c.args.id)).toEqual(["a", "c", "a"]);
  });

  it("starts no refresh while the last one still runs", async () => {
    vi.useFakeTimers();
    const fake = backend({
      ecosystem_activity: () => report({ media: [job("a", "processing")] }),
      media_refresh: () => new Promise(() => undefined),
    });
    render(<AppFrame />);
    await act(() => vi.advanceTimersByTimeAsync(100));
    await act(() => vi.advanceTimersByTimeAsync(36_000));
    expect(calls(fake, "media_refresh")).toHaveLength(1);
  });
});

describe("activity view", () => {
  it("filters by the current project, keeps the filter between visits and opens a conversation", async () => {
    const ws = { id: "w1", name: "Game", rootPath: "/p", preset: "agentSolo", layout: { direction: "horizontal", panes: [] }, quorlenix: { debugMode: false, autoApprove: false, autoSave: true }, updatedAt: "0" };
    backend({
      workspace_list: () => [ws],
      ecosystem_activity: () =>
        report({
          runs: [
            { id: "r1", title: "Here", workspace: "/p", status: "complete", summary: "", updatedAt: 0, session: "s" },
            { id: "r2", title: "Elsewhere", workspace: "/q", status: "complete", summary: "", updatedAt: 0, session: "s" },
          ],
          assistant: {
            conversations: [
              { id: "c1", title: "Plan", workspaceId: "w1", updatedAt: 1, status: "complete", summary: "ok", route: "helmsman" },
            ],
          },
        }),
    });
    const main = await show("activity");
    await within(main).findByText("Elsewhere");
    fireEvent.change(within(main).getByRole("combobox", { name: "Activity project filter" }), { target: { value: "project" } });
    await waitFor(() => expect(within(main).queryByText("Elsewhere")).toBeNull());
    expect(within(main).getByText("Here")).toBeTruthy();

    fireEvent.click(screen.getByTestId("nav-home"));
    fireEvent.click(screen.getByTestId("nav-activity"));
    const again = screen.getByRole("main");
    expect((within(again).getByRole("combobox", { name: "Activity project filter" }) as HTMLSelectElement).value).toBe("project");
    expect(within(again).queryByText("Elsewhere")).toBeNull();
    fireEvent.click(within(again).getByRole("button", { name: "Open conversation" }));
    expect(sessionStorage.getItem("buildloft-assistant-selection")).toBe("c1");
    expect(screen.getByTestId("breadcrumb-current").textContent).toBe("Assistant");
  });
});

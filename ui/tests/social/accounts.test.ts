// Connecting the signed-in account of a publication window, on the console's
// emulation over the fake backend: identification attempts, the account menu,
// the stored diagnostic and bindings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRig, scriptCall, type Rig } from "./consoleRig";

type Worker = typeof import("../../social/worker.js");
type Result = Record<string, unknown> | null;

const NOW = Date.UTC(2026, 11, 17, 3, 0, 0);
// What the account pages answer to the identification functions run in them.
const identify = {
  inspect: vi.fn<(tabId: number, platform: string, withDiagnostics: boolean) => Promise<Result>>(),
  accountMenu: vi.fn<(tabId: number, platform: string, action: string) => Promise<Result>>(),
};

let fake: Rig;
let worker: Worker;

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  identify.inspect.mockReset();
  identify.accountMenu.mockReset();
  identify.accountMenu.mockImplementation(async (_tab, _platform, action) =>
    action === "open" ? { opened: true } : action === "close" ? { closed: true } : { menu_visible: true, avatar_controls: 1 },
  );
  fake = createRig().install();
  fake.paired();
  fake.route(/^account$/, () => ({ json: { account_id: "acct-7" } }));
  vi.resetModules();
  worker = await import("../../social/worker.js");
});

afterEach(() => {
  fake.dispose();
  vi.useRealTimers();
});

const found = (platform: string, identity: string, extra: Record<string, unknown> = {}) => ({
  platform,
  identity,
  source: "account_navigation",
  diagnostic: { host: "www.instagram.com", language: "en", code: "ACCOUNT_DETECTED", navigation_candidates: 1 },
  ...extra,
});
// A window at `url` whose page answers the identification functions.
const accountTab = (url: string) =>
  fake.openTab(url, (declaration, tab) => {
    const { name, args } = scriptCall(declaration);
    if (name === "inspectAccount") return identify.inspect(tab.id, args[0] as string, args[1] as boolean);
    if (name === "accountMenuControl") return identify.accountMenu(tab.id, args[0] as string, args[1] as string);
    throw new Error(`Unexpected page function ${name}`);
  });

const none = (code: string) => ({ platform: "x", identity: null, source: null, diagnostic: { host: "h", code } });

// Runs connect while letting the fake clock run through its pauses.
async function connecting(tabId: number) {
  const outcome = worker.connect(tabId).then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );
  await vi.advanceTimersByTimeAsync(12 * 750);
  return outcome;
}

describe("connect", () => {
  it.each([
    ["a Helmsman tab", "https://helmsman.quorlenix.io/social-connections"],
    ["YouTube's bare domain", "https://youtube.com/"],
    ["a plain-http page of an approved host", "http://x.com/home"],
  ])("refuses %s", async (_name, url) => {
    const tab = accountTab(url);
    expect(await connecting(tab.id)).toEqual({
      error: "Open TikTok, Instagram, Facebook, X or YouTube in a normal browser tab first.",
    });
    expect(identify.inspect).not.toHaveBeenCalled();
  });

  it("binds the identified account, replacing older bindings of the same account or identity", async () => {
    const tab = accountTab("https://www.instagram.com/");
    fake.state.bindings = {
      "acct-7": { platform: "instagram", tabId: 1, account_id: "acct-7", identity: "old-name", display_name: "" },
      "acct-x": { platform: "instagram", tabId: 1, account_id: "acct-7", identity: "older", display_name: "" },
      instagram: { platform: "instagram", tabId: 1, account_id: "legacy", identity: "maker", display_name: "" },
      "acct-y": { platform: "instagram", tabId: 1, account_id: "acct-y", identity: "maker", display_name: "" },
      "acct-z": { platform: "youtube", tabId: 2, account_id: "acct-z", identity: "@maker", display_name: "Maker" },
    };
    const result = found("instagram", "maker", { display_name: "The Maker" });
    identify.inspect.mockResolvedValue(result);

    expect(await connecting(tab.id)).toEqual({
      value: {
        message:
          "Account connected: The Maker · maker. Create and schedule posts in Helmsman. Keep this browser online.",
      },
    });
    expect(identify.inspect).toHaveBeenCalledTimes(1);
    expect(identify.inspect).toHaveBeenCalledWith(tab.id, "instagram", true);
    expect(fake.requests[0]).toEqual({ path: "account", method: "POST", claim: null, body: result });
    expect(fake.state.bindings).toEqual({
      "acct-y": { platform: "instagram", tabId: 1, account_id: "acct-y", identity: "maker", display_name: "" },
      "acct-z": { platform: "youtube", tabId: 2, account_id: "acct-z", identity: "@maker", display_name: "Maker" },
      "acct-7": { platform: "instagram", tabId: tab.id, account_id: "acct-7", identity: "maker", display_name: "The Maker" },
    });
    expect(fake.state.lastDiagnostic).toEqual({ version: "0.2.25", platform: "instagram", ...result.diagnostic });
    // Then the worker polls.
    expect(fake.paths()).toEqual(["account", "poll"]);
  });

  it("names only the identity when there is no display name (tab id given as the select's text)", async () => {
    const tab = accountTab("https://x.com/home");
    identify.inspect.mockResolvedValue(found("twitter", "maker_x"));
    expect(await connecting(String(tab.id) as never)).toEqual({
      value: { message: "Account connected: maker_x. Create and schedule posts in Helmsman. Keep this browser online." },
    });
    expect((fake.state.bindings as Record<string, unknown>)["acct-7"]).toMatchObject({ tabId: tab.id, display_name: "" });
  });

  it.each([
    ["no account_id", { json: { ok: true } }],
    ["a numeric account_id", { json: { account_id: 7 } }],
    ["an empty answer", { text: "" }],
  ])("an account answer with %s stores nothing", async (_name, answer) => {
    fake.route(/^account$/, () => answer);
    const tab = accountTab("https://www.facebook.com/");
    identify.inspect.mockResolvedValue(found("facebook", "profile:12345"));
    const before = JSON.parse(JSON.stringify(fake.state.bindings));
    expect(await connecting(tab.id)).toEqual({ error: "Helmsman is temporarily unavailable." });
    expect(fake.state.bindings).toEqual(before);
    expect(fake.paths()).toEqual(["account"]);
  });

  it("stops at a login screen", async () => {
    const tab = accountTab("https://www.youtube.com/");
    identify.inspect.mockResolvedValue(none("LOGIN_OR_VERIFICATION_SCREEN"));
    expect(await connecting(tab.id)).toEqual({
      error:
        "The platform is still showing a login or verification screen. Finish it in the website, then connect. [LOGIN_OR_VERIFICATION_SCREEN]",
    });
    expect(identify.inspect).toHaveBeenCalledTimes(1);
    expect(identify.accountMenu.mock.calls.map((c) => c[2])).toEqual(["diagnostics"]);
    expect(fake.requests).toEqual([]);
  });

  it.each([
    [
      "instagram",
      "https://www.instagram.com/",
      "Your Instagram account was not identified. Keep your current login. Open Instagram Home with its side menu, or your own Edit profile page, then connect again. [INSTAGRAM_NAVIGATION_NOT_FOUND]",
      "INSTAGRAM_NAVIGATION_NOT_FOUND",
    ],
    [
      "facebook",
      "https://m.facebook.com/",
      "Your active Facebook identity could not be verified. Refresh Facebook after switching profiles, then connect again. Your saved accounts are unchanged. [FACEBOOK_VIEWER_UNVERIFIED]",
      "FACEBOOK_VIEWER_UNVERIFIED",
    ],
    ["twitter", "https://x.com/home", "Open the account navigation, then connect again. [AMBIGUOUS_ACCOUNT_CONTROL]", "AMBIGUOUS_ACCOUNT_CONTROL"],
  ])("gives up on %s after 12 attempts 750 ms apart, without the menu", async (platform, url, message, code) => {
    const tab = accountTab(url);
    const times: number[] = [];
    identify.inspect.mockImplementation(async () => {
      times.push(Date.now() - NOW);
      return none(code);
    });
    expect(await connecting(tab.id)).toEqual({ error: message });
    expect(times).toEqual(Array.from({ length: 12 }, (_, i) => i * 750));
    expect(identify.accountMenu).not.toHaveBeenCalled();
    expect(fake.state.lastDiagnostic).toEqual({ version: "0.2.25", platform, host: "h", code });
    expect(fake.requests).toEqual([]);
  });

  it.each([
    [
      "youtube",
      "https://studio.youtube.com/",
      "YouTube’s active channel menu could not be read. Open the top-right channel avatar, keep its menu visible and connect again. [NO_RESULT]",
    ],
    [
      "tiktok",
      "https://www.tiktok.com/tiktokstudio",
      "TikTok’s active account menu could not be read. Open the top-right avatar in TikTok Studio and connect again. [NO_RESULT]",
    ],
  ])("on %s opens the account menu once and keeps it open when nothing is found", async (platform, url, message) => {
    const tab = accountTab(url);
    identify.inspect.mockResolvedValue(null);
    expect(await connecting(tab.id)).toEqual({ error: message });
    expect(identify.inspect).toHaveBeenCalledTimes(12);
    expect(identify.accountMenu.mock.calls.map((c) => c[2])).toEqual(["open", "diagnostics"]);
    expect(fake.state.lastDiagnostic).toEqual({
      version: "0.2.25",
      platform,
      code: "NO_RESULT",
      account_menu: { menu_visible: true, avatar_controls: 1 },
    });
  });

  it("closes the menu it opened once the identity shows", async () => {
    const tab = accountTab("https://www.youtube.com/");
    identify.inspect
      .mockResolvedValueOnce(none("ACCOUNT_CONTROL_NOT_FOUND"))
      .mockResolvedValueOnce(none("ACCOUNT_CONTROL_NOT_FOUND"))
      .mockResolvedValue(found("youtube", "@maker"));
    expect(await connecting(tab.id)).toMatchObject({ value: { message: expect.stringContaining("@maker") } });
    expect(identify.inspect).toHaveBeenCalledTimes(3);
    expect(identify.accountMenu.mock.calls.map((c) => c[2])).toEqual(["open", "diagnostics", "close"]);
  });

  it("leaves a menu the user opened alone", async () => {
    const tab = accountTab("https://www.tiktok.com/");
    identify.accountMenu.mockImplementation(async (_t, _p, action) =>
      action === "open" ? { opened: false, visible: true } : { menu_visible: true, avatar_controls: 1 },
    );
    identify.inspect.mockResolvedValueOnce(none("ACCOUNT_CONTROL_NOT_FOUND")).mockResolvedValue(found("tiktok", "@maker"));
    expect(await connecting(tab.id)).toMatchObject({ value: expect.anything() });
    expect(identify.accountMenu.mock.calls.map((c) => c[2])).toEqual(["open", "diagnostics"]);
  });

  it("fails with the backend's text when the window is gone", async () => {
    expect(await connecting(4242)).toEqual({ error: "The owned publication window is no longer available." });
  });
});

// @vitest-environment node
// Connecting an account on real pages: the worker's connect, on the console's
// emulation over the fake backend and device API, identifies the account in
// headless Chromium with the real page functions, working the account menu
// where the site needs it.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { html, PageRig } from "./pageRig";
import { createRig as createConsole, scriptCall, type Rig } from "./consoleRig";

type Worker = typeof import("../../social/worker.js");

const rig = new PageRig();
let fake: Rig;
let worker: Worker;

beforeAll(() => rig.start(), 60_000);
afterAll(() => rig.stop(), 30_000);

beforeEach(async () => {
  // Real time passes (the page answers in it); the worker's own timers are cleared after each case.
  vi.useFakeTimers({ shouldAdvanceTime: true });
  fake = createConsole().install();
  fake.paired();
  fake.route(/^account$/, () => ({ json: { account_id: "acct-7" } }));
  vi.resetModules();
  worker = await import("../../social/worker.js");
});

afterEach(() => {
  vi.clearAllTimers();
  fake.dispose();
  vi.useRealTimers();
});

// A publication window showing `url`, whose scripts run in the rig's tab.
async function windowOn(url: string, page: string) {
  await rig.show(url, page);
  return fake.openTab(url, (declaration) => {
    const { source, args } = scriptCall(declaration);
    return rig.tab.executeScript(source, args);
  });
}

async function connecting(tabId: number) {
  return worker.connect(tabId).then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );
}

const accountRequests = () => fake.requests.filter((r) => r.path === "account").map((r) => r.body);

describe("connect on real pages", () => {
  it("opens TikTok Studio's account menu, binds the account it shows and closes the menu again", async () => {
    const tab = await windowOn(
      "https://www.tiktok.com/tiktokstudio/upload",
      html(`<header style="height:56px"><button data-e2e="profile-icon" aria-label="Profile">A</button></header>
        <div id="menu" role="menu" style="display:none"><a href="/@maker.tt">View profile</a></div>
        <script>
          window.escapes = 0;
          document.querySelector("header button").addEventListener("click", () => { document.getElementById("menu").style.display = "block"; });
          document.addEventListener("keydown", (e) => { if (e.key === "Escape") { window.escapes += 1; document.getElementById("menu").style.display = "none"; } });
        </script>`),
    );
    expect(await connecting(tab.id)).toEqual({
      value: { message: "Account connected: @maker.tt. Create and schedule posts in Helmsman. Keep this browser online." },
    });
    expect(await rig.tab.evaluate("window.escapes")).toBe(1);
    expect(accountRequests()).toEqual([
      expect.objectContaining({ platform: "tiktok", identity: "@maker.tt", source: "studio_account_menu" }),
    ]);
    expect(fake.state.bindings).toEqual({
      "acct-7": { platform: "tiktok", tabId: tab.id, account_id: "acct-7", identity: "@maker.tt", display_name: "" },
    });
    expect(fake.state.lastDiagnostic).toMatchObject({
      platform: "tiktok",
      host: "www.tiktok.com",
      code: "ACCOUNT_DETECTED",
      account_menu: { menu_visible: true, avatar_controls: 1 },
    });
  });

  it("binds Facebook's viewer record with its name", async () => {
    const record = { ACCOUNT_ID: "100012345678", USER_ID: "100012345678", NAME: "Ann Maker" };
    const tab = await windowOn(
      "https://www.facebook.com/",
      html(`<script type="application/json">{"define":[["CurrentUserInitialData",[],${JSON.stringify(record)},270]]}</script>`),
    );
    expect(await connecting(tab.id)).toEqual({
      value: {
        message: "Account connected: Ann Maker · profile:100012345678. Create and schedule posts in Helmsman. Keep this browser online.",
      },
    });
    expect(accountRequests()).toEqual([
      {
        platform: "facebook",
        identity: "profile:100012345678",
        source: "current_viewer_record",
        display_name: "Ann Maker",
        identity_kind: "profile",
        diagnostic: {
          host: "www.facebook.com",
          language: "en",
          code: "ACCOUNT_DETECTED",
          navigation_candidates: 0,
          viewer_record: true,
        },
      },
    ]);
  });

  it("stops at Instagram's login screen without asking the service", async () => {
    const tab = await windowOn("https://www.instagram.com/accounts/login/", html(`<input type="password" name="password">`));
    expect(await connecting(tab.id)).toEqual({
      error:
        "The platform is still showing a login or verification screen. Finish it in the website, then connect. [LOGIN_OR_VERIFICATION_SCREEN]",
    });
    expect(accountRequests()).toEqual([]);
    expect(fake.state.lastDiagnostic).toMatchObject({ code: "LOGIN_OR_VERIFICATION_SCREEN", host: "www.instagram.com" });
  });
});

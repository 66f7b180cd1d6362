// @vitest-environment node
// Account identification in real pages: the console's identify module runs
// its injected functions (the files' exact text) in headless Chromium's
// isolated world, on fixture pages of each site served under the real hosts.
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { accountMenu, inspect } from "../../social/identify.js";
import { html, PageRig, TAB_ID } from "./pageRig";

const INJECT = path.resolve(import.meta.dirname, "../../social/inject");
const rig = new PageRig();

beforeAll(() => rig.start(), 60_000);
afterAll(() => rig.stop(), 30_000);
beforeEach(() => rig.install());

type Expected = { identity: string | null; code: string; source?: string | null; extra?: Record<string, unknown> };

async function identify(url: string, page: string, platform: string) {
  await rig.show(url, page);
  return (await inspect(TAB_ID, platform)) as Record<string, unknown> & {
    identity: string | null;
    source: string | null;
    diagnostic: Record<string, unknown>;
  };
}

function expectOutcome(result: Awaited<ReturnType<typeof identify>>, expected: Expected) {
  expect({ identity: result.identity, code: result.diagnostic.code }).toEqual({
    identity: expected.identity,
    code: expected.code,
  });
  if (expected.source !== undefined) expect(result.source).toBe(expected.source);
  if (expected.identity === null) expect(result.source).toBeNull();
  if (expected.extra) expect(result).toMatchObject(expected.extra);
}

describe("the injected texts", () => {
  it("reach executeScript byte for byte as the files hold them, in the isolated world", async () => {
    await rig.show("https://www.instagram.com/", html(""));
    await inspect(TAB_ID, "instagram");
    await accountMenu(TAB_ID, "youtube", "diagnostics");
    expect(rig.injected.map((i) => [i.func, i.args, i.world])).toEqual([
      [fs.readFileSync(path.join(INJECT, "inspectAccount.js"), "utf8"), ["instagram", true], "ISOLATED"],
      [fs.readFileSync(path.join(INJECT, "accountMenuControl.js"), "utf8"), ["youtube", "diagnostics"], "ISOLATED"],
    ]);
  });
});

// --- Instagram ---

const IG = "https://www.instagram.com";
const avatar = (name: string) => `<img alt="${name}'s profile picture" width="24" height="24" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">`;
const igLink = (href: string, inner: string, attrs = "") =>
  `<a href="${href}" ${attrs} style="display:block;height:40px">${inner}</a>`;
const sideNav = (profile: string, extra = "") => `
  <div style="position:fixed;left:0;top:0;width:240px;height:100vh">
    ${igLink("/", "<svg width='24' height='24' aria-label='Home'></svg> Home")}
    ${igLink("/explore/", "<svg width='24' height='24' aria-label='Explore'></svg> Explore")}
    ${igLink("/reels/", "<svg width='24' height='24' aria-label='Reels'></svg> Reels")}
    ${igLink("/direct/inbox/", "<svg width='24' height='24' aria-label='Messages'></svg> Messages")}
    ${profile}${extra}
  </div>`;
const feedPost = (author: string) => `
  <main style="margin-left:300px;width:900px;height:1200px">
    <article style="padding:200px 0 0 200px">${igLink(`/${author}/`, `${avatar(author)} ${author}`)}<p>Post</p></article>
  </main>`;

describe("Instagram", () => {
  const cases: Array<[string, string, string, Expected]> = [
    [
      "side navigation beside a feed whose post authors are not the account",
      "/",
      sideNav(igLink("/maker.one/", `${avatar("maker.one")} Profile`)) + feedPost("someone_else"),
      { identity: "maker.one", code: "ACCOUNT_DETECTED", source: "account_navigation" },
    ],
    [
      "bottom bar of the narrow layout",
      "/",
      `<div style="position:fixed;left:0;bottom:0;width:100%;height:50px;display:flex">
        ${["/", "/explore/", "/reels/", "/direct/inbox/"].map((h) => `<a href="${h}" style="width:60px" aria-label="x"><svg width="24" height="24"></svg></a>`).join("")}
        <a href="/maker.one/" style="width:60px">${avatar("maker.one")}</a></div>`,
      { identity: "maker.one", code: "ACCOUNT_DETECTED" },
    ],
    [
      "wide column lined up with home and explore, labelled Profil",
      "/",
      `<div style="position:relative;width:1000px;height:800px">
        <a href="/" aria-label="Start" style="position:absolute;left:10px;top:10px;width:30px;height:30px"><svg width="24" height="24"></svg></a>
        <a href="/explore/" aria-label="Entdecken" style="position:absolute;left:12px;top:100px;width:30px;height:30px"><svg width="24" height="24"></svg></a>
        <a href="/maker.one/" aria-label="Profil" style="position:absolute;left:14px;top:700px;width:30px;height:30px"><svg width="24" height="24"></svg></a>
        <main style="position:absolute;left:300px;top:0;width:600px;height:800px">
          <a href="/author/" style="position:absolute;left:0;top:400px;width:30px;height:30px">${avatar("author")}</a>
        </main></div>`,
      { identity: "maker.one", code: "ACCOUNT_DETECTED" },
    ],
    [
      "a display-contents link with a visible picture",
      "/",
      sideNav(`<a href="/maker.one/" style="display:contents">${avatar("maker.one")}</a>`),
      { identity: "maker.one", code: "ACCOUNT_DETECTED" },
    ],
    [
      "reserved paths with pictures and labels are no identity",
      "/",
      sideNav(
        ["/accounts/", "/stories/", "/p/", "/notifications/", "/Explore/"]
          .map((h) => igLink(h, `<svg width="24" height="24"></svg>`, 'aria-label="Profile"'))
          .join(""),
      ),
      { identity: null, code: "INSTAGRAM_NAVIGATION_NOT_FOUND" },
    ],
    [
      "two profile links in the navigation",
      "/",
      sideNav(igLink("/maker.one/", avatar("maker.one")), igLink("/maker.two/", avatar("maker.two"))),
      { identity: null, code: "AMBIGUOUS_ACCOUNT_CONTROL" },
    ],
    [
      "a hidden navigation",
      "/",
      `<div style="display:none">${sideNav(igLink("/maker.one/", avatar("maker.one")))}</div>`,
      { identity: null, code: "INSTAGRAM_NAVIGATION_NOT_FOUND" },
    ],
    [
      "a hidden password field does not make a login screen",
      "/",
      sideNav(igLink("/maker.one/", avatar("maker.one"))) + `<input type="password" style="display:none">`,
      { identity: "maker.one", code: "ACCOUNT_DETECTED" },
    ],
    [
      "the login page, even with profile links",
      "/accounts/login/",
      sideNav(igLink("/maker.one/", avatar("maker.one"))),
      { identity: null, code: "LOGIN_OR_VERIFICATION_SCREEN" },
    ],
    [
      "a visible password field",
      "/",
      sideNav(igLink("/maker.one/", avatar("maker.one"))) + `<input type="password" name="pass">`,
      { identity: null, code: "LOGIN_OR_VERIFICATION_SCREEN" },
    ],
    [
      "a visible security-code field",
      "/",
      sideNav(igLink("/maker.one/", avatar("maker.one"))) + `<input name="security_code" autocomplete="one-time-code">`,
      { identity: null, code: "LOGIN_OR_VERIFICATION_SCREEN" },
    ],
    [
      "the own Edit profile page",
      "/accounts/edit/",
      `<form><input name="username" value="maker.one"></form>`,
      { identity: "maker.one", code: "ACCOUNT_DETECTED", source: "own_account_settings" },
    ],
    [
      "an Edit profile page with an impossible user name",
      "/accounts/edit/",
      `<form><input name="username" value="maker one"></form>`,
      { identity: null, code: "INSTAGRAM_NAVIGATION_NOT_FOUND" },
    ],
    [
      "an identity of 150 characters",
      "/",
      sideNav(igLink(`/${"a".repeat(150)}/`, avatar("long"))),
      { identity: "a".repeat(150), code: "ACCOUNT_DETECTED" },
    ],
    [
      "an identity of 151 characters is none, the code as the rule left it",
      "/",
      sideNav(igLink(`/${"a".repeat(151)}/`, avatar("long"))),
      { identity: null, code: "ACCOUNT_DETECTED" },
    ],
  ];
  it.each(cases)("%s", async (_name, pagePath, body, expected) => {
    expectOutcome(await identify(IG + pagePath, html(body), "instagram"), expected);
  });

  it("describes the navigation it saw", async () => {
    const result = await identify(IG + "/", html(sideNav(igLink("/maker.one/", `${avatar("maker.one")} Profile`)), { lang: "en-GB-x-a-very-long-language-tag" }), "instagram");
    expect(result.diagnostic).toEqual({
      host: "www.instagram.com",
      language: "en-GB-x-a-very-long-",
      code: "ACCOUNT_DETECTED",
      navigation_candidates: 1,
      viewer_record: false,
      navigation_layout: { homeLinks: 1, secondaryLinks: 3, profileLabels: 1, avatarLinks: 1, boxedLinks: 1 },
    });
    expect(result.platform).toBe("instagram");
  });

  it("refuses another site's page", async () => {
    const result = await identify("https://www.facebook.com/", html(sideNav(igLink("/maker.one/", avatar("m")))), "instagram");
    expectOutcome(result, { identity: null, code: "WRONG_SITE" });
    expect(result.diagnostic.host).toBe("www.facebook.com");
  });
});

// --- Facebook ---

const FB = "https://www.facebook.com/";
type Viewer = Record<string, unknown>;
const viewerScript = (...records: Viewer[]) =>
  `<script type="application/json">${JSON.stringify({
    require: [["ScheduledServerJS", "handle", null, [{ __bbox: { define: records.map((r) => ["CurrentUserInitialData", [], r, 270]) } }]]],
  })}</script>`;
const ann = { ACCOUNT_ID: "100012345678", USER_ID: "100012345678", NAME: "Ann Maker", SHORT_NAME: "Ann" };

describe("Facebook", () => {
  const cases: Array<[string, string, Expected]> = [
    [
      "one viewer record",
      viewerScript(ann),
      {
        identity: "profile:100012345678",
        code: "ACCOUNT_DETECTED",
        source: "current_viewer_record",
        extra: { display_name: "Ann Maker", identity_kind: "profile", diagnostic: { viewer_record: true } },
      },
    ],
    ["the same user twice", viewerScript(ann) + viewerScript(ann), { identity: "profile:100012345678", code: "ACCOUNT_DETECTED" }],
    [
      "two users",
      viewerScript(ann, { ...ann, ACCOUNT_ID: "100099999999", USER_ID: "100099999999", NAME: "Bo" }),
      { identity: null, code: "AMBIGUOUS_ACCOUNT_CONTROL" },
    ],
    [
      "a user id with a leading zero",
      viewerScript({ ...ann, ACCOUNT_ID: "0123456", USER_ID: "0123456" }),
      { identity: null, code: "FACEBOOK_VIEWER_UNVERIFIED", extra: { diagnostic: { viewer_record: true } } },
    ],
    [
      "a switched profile without a name",
      viewerScript({ ACCOUNT_ID: "100012345678", USER_ID: "61550000000001" }),
      { identity: null, code: "FACEBOOK_SWITCH_UNVERIFIED" },
    ],
    [
      "a switched profile with its name",
      viewerScript({ ACCOUNT_ID: "100012345678", USER_ID: "61550000000001", NAME: "Ann's Bakery" }),
      {
        identity: "profile:61550000000001",
        code: "ACCOUNT_DETECTED",
        extra: { display_name: "Ann's Bakery", identity_kind: "switched_profile" },
      },
    ],
    [
      "a messenger-call guest",
      viewerScript({ ...ann, IS_MESSENGER_CALL_GUEST_USER: true }),
      { identity: null, code: "FACEBOOK_VIEWER_UNVERIFIED" },
    ],
    [
      "braces and quotes inside the record's strings",
      viewerScript({ ...ann, NAME: 'Ann } { "Maker" ]' }),
      { identity: "profile:100012345678", code: "ACCOUNT_DETECTED", extra: { display_name: 'Ann } { "Maker" ]' } },
    ],
    [
      "a name with a control character",
      viewerScript({ ...ann, NAME: "Ann\u0007" }),
      { identity: null, code: "FACEBOOK_VIEWER_UNVERIFIED" },
    ],
    [
      "no record: the Your profile link",
      `<a href="/profile.php?id=100012345678" aria-label="Your profile">Ann</a>`,
      { identity: "profile:100012345678", code: "ACCOUNT_DETECTED", source: "account_navigation" },
    ],
    [
      "no record: the German profile link",
      `<a href="https://www.facebook.com/ann.maker" aria-label="Dein Profil">Ann</a>`,
      { identity: "ann.maker", code: "ACCOUNT_DETECTED", source: "account_navigation" },
    ],
    [
      "no record: two profile links",
      `<a href="/ann.maker" aria-label="Your profile">A</a><a href="/bo.maker">See your profile</a>`,
      { identity: null, code: "AMBIGUOUS_ACCOUNT_CONTROL" },
    ],
    [
      "no record: the expanded account menu",
      `<div role="button" aria-label="Account" aria-expanded="true">A</div>
       <div role="dialog"><a href="/ann.maker">Ann Maker</a><a href="/settings">Settings</a></div>`,
      { identity: "ann.maker", code: "ACCOUNT_DETECTED", source: "own_account_menu" },
    ],
    [
      "no record: a closed account menu",
      `<div role="button" aria-label="Account" aria-expanded="false">A</div>
       <div role="dialog" style="display:none"><a href="/ann.maker">Ann Maker</a></div>`,
      { identity: null, code: "FACEBOOK_ACCOUNT_MENU_NOT_FOUND" },
    ],
  ];
  it.each(cases)("%s", async (_name, body, expected) => {
    expectOutcome(await identify(FB, html(body), "facebook"), expected);
  });

  it.each([
    ["https://www.facebook.com/login.php", ""],
    ["https://m.facebook.com/checkpoint/828281030927956/", ""],
    ["https://web.facebook.com/", `<input name="approvals_code">`],
  ])("a login or verification page: %s", async (url, body) => {
    expectOutcome(await identify(url, html(viewerScript(ann) + body), "facebook"), {
      identity: null,
      code: "LOGIN_OR_VERIFICATION_SCREEN",
    });
  });

  // The blocks are read up to 8,000,000 characters in all: a filler block,
  // then a block whose record's closing brace is the last character read or
  // the first one not read.
  const filler = (length: number) => `<script type="application/json">"${"x".repeat(length - 2)}"</script>`;
  const record = `{"require":[["CurrentUserInitialData",[],${JSON.stringify(ann)}`;
  const capped = (shift: number) =>
    html(filler(8_000_000 - record.length + shift) + `<script type="application/json">${record}]]}</script>`);

  it("finds a record that ends with the last character read", async () => {
    expectOutcome(await identify(FB, capped(0), "facebook"), { identity: "profile:100012345678", code: "ACCOUNT_DETECTED" });
  });

  it("does not see a record that ends beyond the reading limit", async () => {
    expectOutcome(await identify(FB, capped(1), "facebook"), {
      identity: null,
      code: "FACEBOOK_ACCOUNT_MENU_NOT_FOUND",
      extra: { diagnostic: { viewer_record: false } },
    });
  });
});

// --- YouTube ---

const header = (content: string) => `<ytd-active-account-header-renderer style="display:block">${content}</ytd-active-account-header-renderer>`;

describe("YouTube", () => {
  const cases: Array<[string, string, string, Expected]> = [
    [
      "the active account header's handle",
      "https://www.youtube.com/",
      header(`<div id="account-name">Maker</div><div id="channel-handle">@maker</div>`),
      { identity: "@maker", code: "ACCOUNT_DETECTED", source: "active_account_menu" },
    ],
    [
      "two handles in the channel menu",
      "https://www.youtube.com/",
      header(`<div id="channel-handle">@maker</div><a href="https://www.youtube.com/@othermaker">Other</a>`),
      { identity: null, code: "AMBIGUOUS_ACCOUNT_CONTROL" },
    ],
    [
      "a hidden header",
      "https://www.youtube.com/",
      `<div style="display:none">${header(`<div id="channel-handle">@maker</div>`)}</div>`,
      { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" },
    ],
    [
      "a Studio menu with sign-out and your channel",
      "https://studio.youtube.com/",
      `<div role="menu"><div>Maker</div><div>@studio.maker</div><div>Your channel</div><div>Switch account</div><div>Sign out</div></div>`,
      { identity: "@studio.maker", code: "ACCOUNT_DETECTED" },
    ],
    [
      "a Studio menu without sign-out is no account menu",
      "https://studio.youtube.com/",
      `<div role="menu"><div>@studio.maker</div><div>Your channel</div></div>`,
      { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" },
    ],
  ];
  it.each(cases)("%s", async (_name, url, body, expected) => {
    expectOutcome(await identify(url, html(body), "youtube"), expected);
  });
});

// --- TikTok ---

describe("TikTok", () => {
  const studioMenu = (style: string) =>
    `<header style="height:60px"><button aria-label="Account">A</button>
      <div role="menu" style="${style}"><a href="https://www.tiktok.com/@maker.tt">View profile</a><a href="/logout">Log out</a></div></header>`;
  const cases: Array<[string, string, string, Expected]> = [
    [
      "the studio header menu",
      "https://www.tiktok.com/tiktokstudio/upload",
      studioMenu(""),
      { identity: "@maker.tt", code: "ACCOUNT_DETECTED", source: "studio_account_menu" },
    ],
    [
      "a closed studio menu",
      "https://www.tiktok.com/tiktokstudio/upload",
      studioMenu("display:none"),
      { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" },
    ],
    [
      "the navigation profile link outside the studio",
      "https://www.tiktok.com/foryou",
      `<nav><a href="/foryou">For You</a><a data-e2e="nav-profile" href="/@maker.tt">Profile</a></nav>`,
      { identity: "@maker.tt", code: "ACCOUNT_DETECTED", source: "account_navigation" },
    ],
  ];
  it.each(cases)("%s", async (_name, url, body, expected) => {
    expectOutcome(await identify(url, html(body), "tiktok"), expected);
  });
});

// --- X ---

describe("X", () => {
  const tab = (name: string) => `<nav><a data-testid="AppTabBar_Profile_Link" href="/${name}">Profile</a></nav>`;
  const composer = (avatarName: string, linkName: string) => `
    <div><div><div data-testid="UserAvatar-Container-${avatarName}" style="width:40px;height:40px"><a href="/${linkName}">
      <img width="40" height="40" src="data:image/gif;base64,R0lGODlhAQABAAAAACw="></a></div>
      <div><div role="textbox" data-testid="tweetTextarea_0" contenteditable="true" style="height:40px"></div></div></div></div>`;
  const cases: Array<[string, string, Expected]> = [
    ["the profile tab", tab("maker_x"), { identity: "maker_x", code: "ACCOUNT_DETECTED", source: "account_navigation_or_composer" }],
    ["the composer's avatar alone", composer("maker_x", "maker_x"), { identity: "maker_x", code: "ACCOUNT_DETECTED" }],
    ["tab and composer differing only in case", tab("Maker_X") + composer("maker_x", "maker_x"), { identity: "Maker_X", code: "ACCOUNT_DETECTED" }],
    ["tab and composer of two users", tab("maker_x") + composer("other_x", "other_x"), { identity: null, code: "AMBIGUOUS_ACCOUNT_CONTROL" }],
    ["an avatar whose link names someone else", composer("maker_x", "other_x"), { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" }],
    ["a reply composer inside a post", `<article data-testid="tweet">${composer("maker_x", "maker_x")}</article>`, { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" }],
    ["the home path is no identity", `<nav><a data-testid="AppTabBar_Profile_Link" href="/home">Home</a></nav>`, { identity: null, code: "ACCOUNT_CONTROL_NOT_FOUND" }],
  ];
  it.each(cases)("%s", async (_name, body, expected) => {
    expectOutcome(await identify("https://x.com/home", html(body), "twitter"), expected);
  });
});

// --- Account menu ---

// A masthead whose avatar button opens a menu; the page counts the Escape
// keys it receives and closes the menu on one.
const menuPage = (avatarButtons: string, menu: string) =>
  html(`<header style="height:56px">${avatarButtons}</header>
    <div id="menu" style="display:none">${menu}</div>
    <script>
      window.escapes = 0;
      for (const button of document.querySelectorAll("header button"))
        button.addEventListener("click", () => { document.getElementById("menu").style.display = "block"; });
      document.addEventListener("keydown", (event) => {
        if (event.key !== "Escape") return;
        window.escapes += 1;
        document.getElementById("menu").style.display = "none";
      });
    </script>`);
const YT_AVATAR = `<button id="avatar-btn" aria-label="Account menu"><img alt="Avatar image" width="32" height="32"></button>`;
const YT_MENU = header(`<div id="channel-handle">@maker</div>`);
const TT_AVATAR = `<button data-e2e="profile-icon" aria-label="Profile"><img class="avatar" width="32" height="32"></button>`;
const TT_MENU = `<div role="menu"><a href="/@maker.tt">View profile</a></div>`;

describe("account menu", () => {
  it.each([
    ["youtube", "https://www.youtube.com/", YT_AVATAR, YT_MENU, "@maker"],
    ["youtube", "https://studio.youtube.com/", YT_AVATAR, YT_MENU, "@maker"],
    ["tiktok", "https://www.tiktok.com/tiktokstudio/upload", TT_AVATAR, TT_MENU, "@maker.tt"],
  ])("%s on %s: opens the one avatar menu, identifies, then closes what it opened", async (platform, url, buttons, menu, identity) => {
    await rig.show(url, menuPage(buttons, menu));
    expect(await accountMenu(TAB_ID, platform, "diagnostics")).toEqual({ menu_visible: false, avatar_controls: 1 });
    expect((await inspect(TAB_ID, platform))?.identity).toBeNull();
    expect(await accountMenu(TAB_ID, platform, "open")).toEqual({ opened: true });
    expect(await accountMenu(TAB_ID, platform, "diagnostics")).toEqual({ menu_visible: true, avatar_controls: 1 });
    expect((await inspect(TAB_ID, platform))?.identity).toBe(identity);
    // The flag lives in the console's world, not in the page's.
    expect(await rig.tab.evaluate("typeof window.__quorlenixOpenedAccountMenu")).toBe("undefined");
    expect(await accountMenu(TAB_ID, platform, "close")).toEqual({ closed: true });
    expect(await rig.tab.evaluate("window.escapes")).toBe(1);
    expect(await accountMenu(TAB_ID, platform, "diagnostics")).toEqual({ menu_visible: false, avatar_controls: 1 });
    // A second close sends nothing: the flag was cleared.
    expect(await accountMenu(TAB_ID, platform, "close")).toEqual({ closed: true });
    expect(await rig.tab.evaluate("window.escapes")).toBe(1);
  });

  it("leaves a menu the user opened alone: open reports it, close sends no key", async () => {
    await rig.show("https://www.youtube.com/", menuPage(YT_AVATAR, YT_MENU));
    await rig.tab.evaluate('document.getElementById("avatar-btn").click()');
    expect(await accountMenu(TAB_ID, "youtube", "open")).toEqual({ opened: false, visible: true });
    expect(await accountMenu(TAB_ID, "youtube", "close")).toEqual({ closed: true });
    expect(await rig.tab.evaluate("window.escapes")).toBe(0);
    expect(await accountMenu(TAB_ID, "youtube", "diagnostics")).toEqual({ menu_visible: true, avatar_controls: 1 });
  });

  it("opens nothing with two avatar controls", async () => {
    await rig.show("https://www.youtube.com/", menuPage(YT_AVATAR + `<button aria-label="Switch account"></button>`, YT_MENU));
    expect(await accountMenu(TAB_ID, "youtube", "open")).toEqual({ opened: false });
    expect(await accountMenu(TAB_ID, "youtube", "diagnostics")).toEqual({ menu_visible: false, avatar_controls: 2 });
  });

  it.each([
    ["instagram", "https://www.instagram.com/"],
    ["youtube", "https://www.tiktok.com/tiktokstudio/upload"],
    ["tiktok", "https://m.facebook.com/"],
  ])("does nothing for %s on %s", async (platform, url) => {
    await rig.show(url, menuPage(YT_AVATAR + TT_AVATAR, ""));
    for (const action of ["open", "close", "diagnostics"]) {
      expect(await accountMenu(TAB_ID, platform, action)).toEqual({ opened: false });
    }
    expect(await rig.tab.evaluate('document.getElementById("menu").style.display')).toBe("none");
  });
});

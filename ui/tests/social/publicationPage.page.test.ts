// @vitest-environment node
// The publication page steps in real pages: the console's pageSteps module
// runs the injected functions (the files' exact text) in headless Chromium's
// isolated world on fixture pages of each site under the real hosts, and the
// native input the runner sends goes through DevTools as it does there.
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { controlPoint as nativeControlPoint, nextFocus as nativeNextFocus, pageAction as pageStep } from "../../social/pageSteps.js";
import { html, PageRig, TAB_ID } from "./pageRig";

const INJECT = path.resolve(import.meta.dirname, "../../social/inject");
const rig = new PageRig();

beforeAll(() => rig.start(), 60_000);
afterAll(() => rig.stop(), 30_000);
beforeEach(() => rig.install());

const BYTES = Buffer.from("fixture media bytes, not a real video. ".repeat(40));
const SHA = createHash("sha256").update(BYTES).digest("hex");
const CAPTION = "First line\nSecond line with #tag";

type Result = Record<string, unknown>;

function makeJob(platform: string, { media = {}, settings = {}, id = "job-1", caption = CAPTION } = {} as {
  media?: Record<string, unknown>;
  settings?: Record<string, unknown>;
  id?: string;
  caption?: string;
}) {
  return {
    id,
    payload_sha256: `sha-${id}`,
    payload: {
      platform,
      identity: "maker",
      caption,
      media: [{ asset_id: "a1", mime: "video/mp4", size: BYTES.length, sha256: SHA, name: "clip.mp4", ...media }],
      settings: { title: "A title", made_for_kids: false, paid_promotion: false, synthetic_media: false, visibility: "public", ...settings },
    },
  };
}

let job = makeJob("twitter");
const step = (action: string, extra: unknown = null) => pageStep(TAB_ID, action, job, extra) as Promise<Result>;
// Runs `body` in the page functions' isolated world (where the page state lives).
const inWorld = (body: string) => rig.tab.executeScript(`function () { ${body} }`);
// Moves a recorded time of the page state back by `ms`, as if that long had passed.
const age = (member: string, ms: number) => inWorld(`window.__quorlenixPublication.${member} -= ${ms};`);
const presses = () => rig.tab.evaluate("window.presses || 0");

async function sendChunks(size = 4096) {
  let last: Result = {};
  for (let offset = 0; offset < BYTES.length; offset += size) {
    last = await step("mediaChunk", BYTES.subarray(offset, offset + size).toString("base64"));
  }
  return last;
}

// The runner's native caption input: focus, Ctrl+A, then each line, Shift+Enter between.
async function typeCaption(marker: string, text: string, { backspace = false } = {}) {
  const { root } = await rig.tab.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await rig.tab.send("DOM.querySelector", { nodeId: root.nodeId, selector: `[data-quorlenix-native-caption="${marker}"]` });
  expect(nodeId).toBeGreaterThan(0);
  await rig.tab.send("DOM.focus", { nodeId });
  const key = (params: Record<string, unknown>) =>
    rig.tab.send("Input.dispatchKeyEvent", { type: "keyDown", ...params }).then(() =>
      rig.tab.send("Input.dispatchKeyEvent", { type: "keyUp", ...params, text: undefined }),
    );
  await key({ key: "a", code: "KeyA", windowsVirtualKeyCode: 65, modifiers: 2 });
  if (backspace) await key({ key: "Backspace", code: "Backspace", windowsVirtualKeyCode: 8 });
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i += 1) {
    if (i > 0) await key({ key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, modifiers: 8, text: "\r" });
    if (lines[i]) await rig.tab.send("Input.insertText", { text: lines[i] });
  }
}

async function click(x: number, y: number) {
  for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
    await rig.tab.send("Input.dispatchMouseEvent", { type, x, y, button: type === "mouseMoved" ? "none" : "left", clickCount: 1 });
  }
}

async function backendNodeOf(selector: string) {
  const { root } = await rig.tab.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await rig.tab.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { node } = await rig.tab.send("DOM.describeNode", { nodeId });
  return node.backendNodeId as number;
}

// The text a page function's failure is answered with.
const pageError = async (promise: Promise<unknown>) => ((await promise) as { publicationError?: string }).publicationError;
// The text of a thrown failure, as the console's executeScript rejects with it.
const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => null,
    (e: Error) => e.message.split("\n")[0].replace(/^Error: /, ""),
  );

// A counter every publish control of the fixtures increments.
const COUNTER = `<script>window.presses = 0; function pressed() { window.presses += 1; document.body.dataset.presses = window.presses; }</script>`;

describe("the injected texts", () => {
  it("reach executeScript byte for byte as the files hold them, in the isolated world", async () => {
    job = makeJob("twitter");
    await rig.show("https://x.com/compose/post", html(""));
    await step("diagnostics");
    expect(await nativeControlPoint(TAB_ID, "https://x.com", "x", "next")).toEqual({ publicationError: "Invalid native control." });
    expect(await nativeNextFocus(TAB_ID, "https://x.com", "x", false)).toEqual({ publicationError: "Invalid Next target." });
    expect(rig.injected.map((i) => [i.func, i.world])).toEqual(
      ["publicationPage.js", "nativeControlPoint.js", "nativeNextFocus.js"].map((f) => [fs.readFileSync(path.join(INJECT, f), "utf8"), "ISOLATED"]),
    );
    expect(rig.injected[0].args).toEqual(["diagnostics", job, null, true]);
  });
});

describe("checks before every step", () => {
  it.each([
    ["another site", "twitter", "https://www.instagram.com/", html(""), "composer", "The publishing tab changed websites."],
    ["a login path", "instagram", "https://www.instagram.com/accounts/login/", html("<p>Log in</p>"), "start", "Complete the platform login or verification in this tab, then review the job in Helmsman."],
    ["a password field", "facebook", "https://www.facebook.com/", html('<input type="password" style="width:100px;height:20px">'), "start", "Complete the platform login or verification in this tab, then review the job in Helmsman."],
    ["a one-time code field", "twitter", "https://x.com/home", html('<input autocomplete="one-time-code" style="width:100px;height:20px">'), "diagnostics", "Complete the platform login or verification in this tab, then review the job in Helmsman."],
    ["TikTok's Try again", "tiktok", "https://www.tiktok.com/tiktokstudio/upload", html("<p>Something went wrong</p><button>Try again</button>"), "start", "TikTok could not load the video editor. Its page shows “Try again”. This job has stopped; nothing was published."],
    ["an unknown action", "twitter", "https://x.com/home", html(""), "publishTwice", "Unsupported publication operation."],
    ["a step without start", "twitter", "https://x.com/home", html(""), "composer", "The page was reloaded during production. Inspect the platform before retrying."],
  ])("%s", async (_name, platform, url, page, action, text) => {
    job = makeJob(platform);
    await rig.show(url, page);
    expect(await step(action)).toEqual({ publicationError: text });
  });

  it("Try again does not block TikTok's diagnostics", async () => {
    job = makeJob("tiktok");
    await rig.show("https://www.tiktok.com/tiktokstudio/upload", html("<p>Something went wrong</p><button>Try again</button>"));
    expect(await step("diagnostics")).toMatchObject({ path: "/tiktokstudio/upload" });
  });

  it("a reload between two steps loses the page state; another job is refused while one runs", async () => {
    job = makeJob("twitter");
    await rig.show("https://x.com/compose/post", html('<textarea aria-label="Post text" data-testid="tweetTextarea_0"></textarea>'));
    expect(await step("start")).toEqual({ started: true });
    expect(await step("composer")).toEqual({ ready: true });
    const other = makeJob("twitter", { id: "job-2" });
    expect(await pageStep(TAB_ID, "start", other, null)).toEqual({ publicationError: "Another post is already being prepared in this tab." });
    expect(await pageStep(TAB_ID, "composer", { ...job, payload_sha256: "changed" }, null)).toEqual({
      publicationError: "The page was reloaded during production. Inspect the platform before retrying.",
    });
    await rig.tab.reload();
    expect(await step("composer")).toEqual({ publicationError: "The page was reloaded during production. Inspect the platform before retrying." });
    expect(await step("start")).toEqual({ started: true });
  });
});

// X: in-page transfer to the file field, caption filled in the page, one press.
const xPage = (receiptLink: string, { oldLink = "" } = {}) =>
  html(`${COUNTER}${oldLink}
    <textarea data-testid="tweetTextarea_0" aria-label="Post text" style="width:400px;height:80px"></textarea>
    <input type="file" accept="image/jpeg,video/mp4" id="media">
    <button data-testid="tweetButtonInline" style="width:80px;height:30px" onclick="pressed(); document.body.insertAdjacentHTML('beforeend', toast)">Post</button>
    <script>const toast = ${JSON.stringify(`<div role="alert">Your post was sent. <a href="${receiptLink}">View</a></div>`)};</script>`);

describe("X", () => {
  it("transfers the media, fills the caption, presses once and reads the new post link", async () => {
    job = makeJob("twitter");
    await rig.show("https://x.com/compose/post", xPage("/maker/status/1234567890?s=20"));
    expect(await step("start")).toEqual({ started: true });
    expect(await step("composer")).toEqual({ ready: true });
    expect(await step("mediaChunk", "AAAA")).toEqual({ publicationError: "Invalid media transfer." });
    expect(await step("mediaBegin")).toEqual({ ready: true });
    expect(await step("mediaChunk", "x".repeat(750_001))).toEqual({ publicationError: "Invalid media transfer." });
    expect(await sendChunks()).toEqual({ bytes: BYTES.length });
    expect(await step("mediaEnd")).toEqual({ transferred: true, accepted: true });
    const file = await rig.tab.evaluate(
      "(async () => { const f = document.getElementById('media').files[0]; return [f.name, f.type, f.size, await f.text()]; })()",
    );
    expect(file).toEqual(["clip.mp4", "video/mp4", BYTES.length, BYTES.toString()]);
    expect(await step("mediaStatus")).toEqual({ accepted: true });
    expect(await step("submit", { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await step("receipt")).toEqual({ publicationError: "Publication was not submitted from this job." });
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("document.querySelector('textarea').value")).toBe(CAPTION);
    expect(await step("receipt")).toEqual({ publicationError: "Publication was not submitted from this job." });
    expect(await step("submit", {})).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await step("submit", { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await presses()).toBe(1);
    expect(await step("receipt")).toEqual({ post_url: "https://x.com/maker/status/1234567890", evidence: "composer_confirmation" });
    expect(await presses()).toBe(1);
  });

  it("does not take a post link that was on the page at start", async () => {
    job = makeJob("twitter");
    await rig.show("https://x.com/compose/post", xPage("/maker/status/42", { oldLink: '<a href="/maker/status/42">old</a>' }));
    await step("start");
    await step("mediaBegin");
    await sendChunks(BYTES.length);
    await step("mediaEnd");
    await step("prepare");
    await step("submit", { permit: true });
    expect(await step("receipt")).toEqual({ waiting: true, message: "The platform has not returned a confirmed post link yet." });
  });

  it.each([
    ["a chunk total one byte above the approved size", { size: BYTES.length - 1 }, "mediaChunk", "The media exceeds its approved size."],
    ["a total short of the approved size", { size: BYTES.length + 1 }, "mediaEnd", "Media upload interrupted."],
    ["another digest", { sha256: "0".repeat(64) }, "mediaEnd", "The media integrity check failed."],
  ])("%s", async (_name, media, failing, text) => {
    job = makeJob("twitter", { media });
    await rig.show("https://x.com/compose/post", xPage("/maker/status/1"));
    await step("start");
    await step("mediaBegin");
    const sent = await sendChunks(BYTES.length);
    expect(failing === "mediaChunk" ? sent : await step("mediaEnd")).toEqual({ publicationError: text });
  });

  it("a pasted caption reaches a rich editor, and an editor that ignores the paste is reported", async () => {
    job = makeJob("twitter");
    const editor = (handler: string) =>
      html(`<div role="textbox" contenteditable="true" data-testid="tweetTextarea_0" style="width:300px;height:60px"
        onpaste="${handler}"></div><button data-testid="tweetButtonInline" style="width:60px;height:30px">Post</button>`);
    await rig.show("https://x.com/compose/post", editor("event.preventDefault(); this.innerText = event.clipboardData.getData('text/plain')"));
    await step("start");
    expect(await pageStep(TAB_ID, "prepare", { ...job, payload: { ...job.payload, media: [] } }, null)).toEqual({ ready: true });
    await rig.show("https://x.com/compose/post", editor("event.preventDefault()"));
    await step("start");
    expect(await pageStep(TAB_ID, "prepare", { ...job, payload: { ...job.payload, media: [] } }, null)).toEqual({
      publicationError: "The caption editor did not accept the approved text.",
    });
  });
});

// Instagram: the composer dialog, the native chooser, the native caption.
const igDialog = (inner: string) => `<div role="dialog" id="composer" style="position:fixed;left:200px;top:50px;width:700px;height:600px">${inner}</div>`;
const igUpload = (extraField = "", select = "selectInput") => `
  <h1>Create new post</h1><p>Drag photos and videos here</p>
  <input type="file" accept="video/mp4,image/jpeg" id="upload" style="display:none" onchange="accepted()">${extraField}
  <button style="width:200px;height:40px" onclick="${select}()">Select from computer</button>`;
const IG_SCRIPT = `<script>
  function selectInput() { document.getElementById("upload").click(); }
  function selectOther() { document.getElementById("other").click(); }
  function accepted() {
    document.getElementById("composer").innerHTML = '<h1>New reel</h1><video style="width:300px;height:300px"></video>' +
      '<div role="textbox" contenteditable="true" aria-label="Write a caption..." style="width:300px;height:80px"></div>' +
      '<button style="width:80px;height:30px" onclick="pressed(); shared()">Share</button>';
  }
  function shared() { document.getElementById("composer").innerHTML = '<h2>Reel shared</h2><p>Your reel has been shared.</p>'; }
</script>`;

describe("Instagram", () => {
  const IG = "https://www.instagram.com/";

  it("opens the composer, hands the file over through the intercepted chooser and types the caption natively", async () => {
    job = makeJob("instagram");
    const page = html(`${COUNTER}${IG_SCRIPT}
      <a href="#" role="link" style="display:block;width:100px;height:30px" aria-label="New post"
        onclick="document.body.insertAdjacentHTML('beforeend', window.dialogHtml); return false">New post</a>
      <script>window.dialogHtml = ${JSON.stringify(igDialog(igUpload()))};</script>`);
    await rig.show(IG, page);
    await step("start");
    expect(await step("composer")).toEqual({ waiting: true, message: "Waiting for Instagram’s Post option or upload window." });
    expect(await step("composer")).toEqual({ ready: true });
    const begun = await step("mediaBegin");
    expect(begun).toEqual({ ready: true, nativeTarget: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    const marker = begun.nativeTarget as string;
    expect(await step("mediaBegin")).toEqual({ ready: true, nativeTarget: expect.any(String) });
    const again = (await step("mediaBegin")).nativeTarget as string;
    expect(await step("nativeBegin", { marker })).toEqual({ publicationError: "The native upload field changed." });
    expect(await step("nativeComplete")).toEqual({ publicationError: "Native media selection was not started." });
    expect(await step("nativeBegin", { marker: again })).toEqual({ ready: true });
    expect(await step("mediaBegin")).toEqual({ publicationError: "Native media selection was already started. Inspect the composer before retrying." });

    // The runner's chooser: a trusted click on the point the page finds, the
    // chooser's node checked against the marked field.
    const point = (await nativeControlPoint(TAB_ID, "https://www.instagram.com", again, "chooser")) as { x: number; y: number };
    await rig.tab.send("Page.setInterceptFileChooserDialog", { enabled: true });
    const opened = rig.tab.once("Page.fileChooserOpened");
    await click(point.x, point.y);
    const chooser = await opened;
    expect(chooser.backendNodeId).toBe(await backendNodeOf(`[data-quorlenix-native-upload="${again}"]`));
    const file = path.join(rig.dir, "clip.mp4");
    fs.writeFileSync(file, BYTES);
    await rig.tab.send("DOM.setFileInputFiles", { files: [file], backendNodeId: chooser.backendNodeId });
    await rig.tab.send("Page.setInterceptFileChooserDialog", { enabled: false });
    expect(await step("nativeComplete")).toEqual({ transferred: true });
    expect(await step("mediaStatus")).toEqual({ accepted: true });

    const first = await step("prepare");
    expect(first).toEqual({ waiting: true, nativeCaption: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    await typeCaption(first.nativeCaption as string, "First line");
    const retry = await step("prepare");
    expect(retry).toEqual({ waiting: true, nativeCaption: expect.any(String), message: "Replacing the incomplete caption after the editor settled." });
    await typeCaption(retry.nativeCaption as string, CAPTION);
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await step("submit", { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await step("receipt")).toEqual({ published: true, confirmation: "Your reel has been shared.", evidence: "composer_confirmation_text" });
    expect(await presses()).toBe(1);
  });

  it("the chooser of another field has another backend node", async () => {
    job = makeJob("instagram");
    await rig.show(IG, html(`${IG_SCRIPT}<input type="file" id="other" style="display:none">${igDialog(igUpload("", "selectOther"))}`));
    await step("start");
    const marker = (await step("mediaBegin")).nativeTarget as string;
    const point = (await nativeControlPoint(TAB_ID, "https://www.instagram.com", marker, "chooser")) as { x: number; y: number };
    await rig.tab.send("Page.setInterceptFileChooserDialog", { enabled: true });
    const opened = rig.tab.once("Page.fileChooserOpened");
    await click(point.x, point.y);
    const chooser = await opened;
    await rig.tab.send("Page.setInterceptFileChooserDialog", { enabled: false });
    expect(chooser.backendNodeId).toBe(await backendNodeOf("#other"));
    expect(chooser.backendNodeId).not.toBe(await backendNodeOf(`[data-quorlenix-native-upload="${marker}"]`));
  });

  it("an overlay over the control leaves no hittable point", async () => {
    job = makeJob("instagram");
    await rig.show(IG, html(`${IG_SCRIPT}${igDialog(igUpload())}<div id="veil" style="position:fixed;inset:0;z-index:9"></div>`));
    await step("start");
    const marker = (await step("mediaBegin")).nativeTarget as string;
    const error = await pageError(nativeControlPoint(TAB_ID, "https://www.instagram.com", marker, "chooser"));
    expect(error).toMatch(/^Native control is not hittable: button "Select from computer"/);
    expect(error).toContain("hit div#veil");
    expect(error!.length).toBeLessThanOrEqual(260);
    expect(await pageError(nativeControlPoint(TAB_ID, "https://www.instagram.com", "NOT-A-UUID", "chooser"))).toBe("Invalid native control.");
    expect(await pageError(nativeControlPoint(TAB_ID, "https://x.com", marker, "chooser"))).toBe("Invalid native control.");
    expect(await pageError(nativeControlPoint(TAB_ID, "https://www.instagram.com", crypto.randomUUID(), "chooser"))).toBe(
      "The native control changed.",
    );
  });

  it("two file fields in the composer are refused", async () => {
    job = makeJob("instagram");
    await rig.show(IG, html(`${IG_SCRIPT}${igDialog(igUpload('<input type="file" accept="video/*" style="display:none">'))}`));
    await step("start");
    expect(await step("mediaBegin")).toEqual({ publicationError: "A unique media upload field was not found inside the active composer." });
  });

  it("rechecks the selection after 20 s and stops after 120 s while the prompt stays", async () => {
    job = makeJob("instagram");
    await rig.show(IG, html(`<script>function selectInput() {}</script>${igDialog(igUpload().replace('onchange="accepted()"', ""))}`));
    await step("start");
    const marker = (await step("mediaBegin")).nativeTarget as string;
    await step("nativeBegin", { marker });
    const file = path.join(rig.dir, "clip.mp4");
    fs.writeFileSync(file, BYTES);
    await rig.tab.send("DOM.setFileInputFiles", { files: [file], backendNodeId: await backendNodeOf("#upload") });
    await step("nativeComplete");
    await rig.tab.evaluate("window.changes = 0; document.getElementById('upload').addEventListener('change', () => window.changes++)");
    const waiting = { waiting: true, message: "Waiting for Instagram to accept the video." };
    expect(await step("mediaStatus")).toEqual(waiting);
    await age("transferredAt", 19_000);
    expect(await step("mediaStatus")).toEqual(waiting);
    await age("transferredAt", 1_500);
    expect(await step("mediaStatus")).toEqual({ waiting: true, message: "Rechecking the selected video with Instagram’s upload handler." });
    expect(await rig.tab.evaluate("window.changes")).toBe(1);
    expect(await step("mediaStatus")).toEqual(waiting);
    await age("transferredAt", 99_000);
    expect(await step("mediaStatus")).toEqual(waiting);
    await age("transferredAt", 1_000);
    expect(await step("mediaStatus")).toEqual({ publicationError: "Instagram still shows Select from computer. The video has not been accepted." });
    expect(await rig.tab.evaluate("window.changes")).toBe(1);
  });
});

// The runner's native hand-over to a marked field (Facebook's way).
async function nativeUpload() {
  const marker = (await step("mediaBegin")).nativeTarget as string;
  expect(marker).toMatch(/^[0-9a-f-]{36}$/);
  expect(await step("nativeBegin", { marker })).toEqual({ ready: true });
  const file = path.join(rig.dir, "clip.mp4");
  fs.writeFileSync(file, BYTES);
  await rig.tab.send("DOM.setFileInputFiles", { files: [file], backendNodeId: await backendNodeOf(`[data-quorlenix-native-upload="${marker}"]`) });
  expect(await step("nativeComplete")).toEqual({ transferred: true });
}

// Facebook's composer dialog with its Next control; choosing a file shows
// its preview. The script that follows makes Next do something.
const FB_COMPOSER = `
    <div role="dialog" style="position:fixed;left:100px;top:20px;width:700px;height:700px;overflow:auto">
      <h2 id="heading">Create post</h2>
      <div id="editor" role="textbox" contenteditable="true" aria-label="What's on your mind?" style="width:400px;height:60px"></div>
      <input type="file" accept="video/*,image/*" style="display:none" onchange="preview()">
      <div id="media"></div>
      <div id="controls"><div role="button" tabindex="0" id="next" style="width:80px;height:30px"><span>Next</span></div></div>
    </div>
    <script>
      function preview() { document.getElementById("media").innerHTML = '<video style="width:200px;height:100px"></video><div role="button" aria-label="Remove video" style="width:20px;height:20px"></div>'; }
    </script>`;

// Facebook: a composer dialog whose Next control walks through `screens`
// (headings by index); the screen `post` shows the Post control.
const fbPage = (screens: string[], post: number) =>
  html(`${COUNTER}${FB_COMPOSER}
    <script>
      const screens = ${JSON.stringify(screens)};
      let screen = -1;
      function advance() {
        screen += 1;
        document.getElementById("heading").textContent = screens[screen];
        document.getElementById("editor").style.display = "none";
        if (screen === ${post}) document.getElementById("controls").innerHTML =
          '<div role="button" style="width:80px;height:30px" onclick="pressed(); document.body.insertAdjacentHTML(\\'beforeend\\', window.toast)">Post</div>';
      }
      window.toast = '<div role="alert">Your post has been shared. <a href="https://www.facebook.com/maker.page/posts/pfbid0abc?__cft__=1">View</a></div>';
      const next = document.getElementById("next");
      next.addEventListener("click", advance);
      next.addEventListener("keydown", (event) => { if (event.key === "Enter") advance(); });
    </script>`);

// Facebook on `page` through the caption, up to the first Next answer.
async function facebookUntilNext(page: string) {
  job = makeJob("facebook");
  await rig.show("https://www.facebook.com/", page);
  await step("start");
  expect(await step("composer")).toEqual({ ready: true });
  await nativeUpload();
  expect(await step("mediaStatus")).toEqual({ accepted: true });
  const marked = await step("prepare");
  await typeCaption(marked.nativeCaption as string, CAPTION);
  expect(await step("prepare")).toEqual({ waiting: true, message: "Waiting for the media upload to finish." });
  await age("facebookUploadSettledAt", 1_000);
  const next = await step("prepare");
  expect(next).toEqual({ waiting: true, nativeNext: expect.stringMatching(/^[0-9a-f-]{36}$/), message: "Reviewing Facebook’s final publication settings." });
  return next.nativeNext as string;
}

describe("Facebook", () => {
  const ORIGIN = "https://www.facebook.com";

  const untilNext = (screens: string[], post: number) => facebookUntilNext(fbPage(screens, post));

  const pressNext = () => rig.tab.evaluate("document.getElementById('next').click()");

  it("presses Next with a trusted Enter on its focus target, then posts once from the review screen", async () => {
    const marker = await untilNext(["Post settings", "Review"], 1);
    const point = await nativeControlPoint(TAB_ID, ORIGIN, marker, "next");
    expect(point).toEqual({ x: expect.any(Number), y: expect.any(Number) });
    expect(await pageError(nativeNextFocus(TAB_ID, ORIGIN, marker, true))).toBe("The Next control did not retain focus.");
    expect(await nativeNextFocus(TAB_ID, ORIGIN, marker, false)).toEqual({ marked: true });
    const { root } = await rig.tab.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await rig.tab.send("DOM.querySelector", { nodeId: root.nodeId, selector: `[data-quorlenix-native-keynext="${marker}"]` });
    expect(await rig.tab.evaluate("document.querySelector('[data-quorlenix-native-keynext]').id")).toBe("next");
    await rig.tab.send("DOM.focus", { nodeId });
    expect(await nativeNextFocus(TAB_ID, ORIGIN, marker, true)).toEqual({ focused: true });
    for (const type of ["keyDown", "keyUp"]) {
      await rig.tab.send("Input.dispatchKeyEvent", { type, key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: type === "keyDown" ? "\r" : undefined });
    }
    expect(await nativeNextFocus(TAB_ID, ORIGIN, marker, "evidence")).toEqual({ enter: true, click: false });
    expect(await rig.tab.evaluate("document.getElementById('heading').textContent")).toBe("Post settings");
    const second = await step("prepare");
    expect(second.nativeNext).toEqual(expect.any(String));
    await pressNext();
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await step("submit", { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await step("receipt")).toEqual({ post_url: "https://www.facebook.com/maker.page/posts/pfbid0abc", evidence: "composer_confirmation" });
    expect(await presses()).toBe(1);
  });

  it("too many screens, a return to an earlier one and a screen that does not advance each stop the post", async () => {
    await untilNext(["One", "Two", "Three", "Four", "Five"], 99);
    for (let i = 0; i < 3; i += 1) {
      await pressNext();
      expect((await step("prepare")).nativeNext).toEqual(expect.any(String));
    }
    await pressNext();
    expect(await step("prepare")).toEqual({ publicationError: "Facebook showed too many publication steps. Inspect its current screen before continuing." });

    await untilNext(["Settings", "Create post"], 99);
    await pressNext();
    expect((await step("prepare")).nativeNext).toEqual(expect.any(String));
    await pressNext();
    await rig.tab.evaluate("document.getElementById('editor').style.display = ''");
    expect(await step("prepare")).toEqual({ publicationError: "Facebook returned to an earlier publication screen." });

    await untilNext([], 99);
    const wait = { waiting: true, message: "Reviewing Facebook’s final publication settings." };
    const ageStage = (ms: number) => inWorld(`window.__quorlenixPublication.facebookNextStages.at(-1).at -= ${ms};`);
    expect(await step("prepare")).toEqual(wait);
    await ageStage(9_000);
    expect(await step("prepare")).toEqual(wait);
    await ageStage(1_000);
    expect((await step("prepare")).nativeNext).toEqual(expect.any(String));
    await ageStage(10_000);
    expect(await step("prepare")).toEqual({ publicationError: "Facebook did not advance after two Next attempts. Nothing was published." });
    expect(await presses()).toBe(0);
  });
});

// Facebook's composer (as fbPage's) whose Next runs `change` and stays on
// the composer; every control named Share counts its presses.
const fbComposerChanging = (change: string) =>
  html(`${COUNTER}${FB_COMPOSER}
    <script>
      const SHARE = '<div role="button" class="share" style="width:80px;height:30px">Share</div>';
      const controls = document.getElementById("controls");
      document.addEventListener("click", (event) => {
        const next = event.target.closest("#next");
        if (next && next.textContent.trim() === "Next") { ${change} }
        else if (event.target.closest(".share, #next")) pressed();
      }, true);
    </script>`);

describe("Facebook's composer changing after Next without a review screen", () => {
  it.each([
    ["an upload control and Share appear, Next goes", `controls.innerHTML = '<div role="button" style="width:120px;height:30px">Add photo/video</div>' + SHARE;`],
    ["Next's label toggles to Share", `next.querySelector("span").textContent = "Share";`],
    ["Share appears beside Next, which goes later", `controls.insertAdjacentHTML("beforeend", SHARE); setTimeout(() => next.remove(), 0);`],
    ["the heading changes, the caption field stays", `document.getElementById("heading").textContent = "Create post · Uploading"; controls.innerHTML = SHARE;`],
    ["the caption field goes, the heading stays", `document.getElementById("editor").style.display = "none"; controls.innerHTML = SHARE;`],
  ])("%s: Share is never ready nor pressed", async (_name, change) => {
    await facebookUntilNext(fbComposerChanging(change));
    await rig.tab.evaluate("document.getElementById('next').click()");
    for (let i = 0; i < 3; i += 1) {
      const answer = await step("prepare");
      expect(answer.ready).toBeUndefined();
      await inWorld("const s = window.__quorlenixPublication.facebookNextStages.at(-1); s.at -= 10000;");
    }
    expect((await step("diagnostics")).nextNavigation).toMatchObject({ reviewEntered: false });
    expect(await step("submit", { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await presses()).toBe(0);
  });

  it("the review screen itself (its heading changed, the caption field gone) offers Share: pressed once", async () => {
    await facebookUntilNext(fbComposerChanging(
      `document.getElementById("heading").textContent = "Review your post"; document.getElementById("editor").style.display = "none"; controls.innerHTML = SHARE;`,
    ));
    await rig.tab.evaluate("document.getElementById('next').click()");
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await presses()).toBe(1);
  });
});

// Facebook's Next walking `screens` Next screens to its Post screen, the
// Next node at each step `kept`, `replaced` by a new one, or `removed` from
// the Post screen (replaced before it). Enter on Next advances.
const fbFlow = (screens: number, next: "kept" | "replaced" | "removed") =>
  html(`${COUNTER}${FB_COMPOSER}
    <script>
      const NEXT = '<div role="button" tabindex="0" id="next" style="width:80px;height:30px"><span>Next</span></div>';
      const POST = '<div role="button" style="width:80px;height:30px" onclick="pressed(); document.body.insertAdjacentHTML(\\'beforeend\\', window.toast)">Post</div>';
      let screen = 0;
      window.toast = '<div role="alert">Your post has been shared. <a href="https://www.facebook.com/maker.page/posts/pfbid0abc?__cft__=1">View</a></div>';
      const controls = document.getElementById("controls");
      controls.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" || !event.target.closest("#next")) return;
        screen += 1;
        const last = screen === ${screens};
        document.getElementById("heading").textContent = last ? "Review your post" : "Post settings " + screen;
        document.getElementById("editor").style.display = "none";
        if ("${next}" === "kept") {
          if (last) controls.insertAdjacentHTML("beforeend", POST);
        } else {
          controls.innerHTML = (last && "${next}" === "removed" ? "" : NEXT) + (last ? POST : "");
        }
      });
    </script>`);

describe("Facebook's Next flows", () => {
  const ORIGIN = "https://www.facebook.com";

  // The runner's native Next: the point, the focus target, the trusted
  // Enter, then what reached the control.
  async function enterOnNext(marker: string) {
    expect(await nativeControlPoint(TAB_ID, ORIGIN, marker, "next")).toEqual({ x: expect.any(Number), y: expect.any(Number) });
    expect(await nativeNextFocus(TAB_ID, ORIGIN, marker, false)).toEqual({ marked: true });
    const { root } = await rig.tab.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await rig.tab.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-quorlenix-native-keynext]" });
    await rig.tab.send("DOM.focus", { nodeId });
    expect(await nativeNextFocus(TAB_ID, ORIGIN, marker, true)).toEqual({ focused: true });
    for (const type of ["keyDown", "keyUp"]) {
      await rig.tab.send("Input.dispatchKeyEvent", { type, key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: type === "keyDown" ? "\r" : undefined });
    }
    return nativeNextFocus(TAB_ID, ORIGIN, marker, "evidence");
  }

  it.each([
    [1, "kept"],
    [1, "replaced"],
    [1, "removed"],
    [2, "kept"],
    [2, "replaced"],
    [2, "removed"],
  ] as const)("%i Next screen(s), Next %s: each Enter counts and the Post screen is ready", async (screens, next) => {
    let answer: Result = { nativeNext: await facebookUntilNext(fbFlow(screens, next)) };
    const headings: string[] = [];
    for (let i = 0; i < screens; i += 1) {
      expect(answer.nativeNext).toEqual(expect.stringMatching(/^[0-9a-f-]{36}$/));
      expect(await enterOnNext(answer.nativeNext as string)).toEqual({ enter: true, click: false });
      headings.push(await rig.tab.evaluate("document.getElementById('heading').textContent"));
      answer = await step("prepare");
    }
    expect(headings.at(-1)).toBe("Review your post");
    expect(answer).toEqual({ ready: true });
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await step("receipt")).toEqual({ post_url: "https://www.facebook.com/maker.page/posts/pfbid0abc", evidence: "composer_confirmation" });
    expect(await presses()).toBe(1);
  });
});

// TikTok: the select-video area takes a drop; the caption box shows after.
const tiktokPage = ({ accepts = true, intro = "" } = {}) =>
  html(`${intro}
    <div data-e2e="select_video_container" id="area" style="width:500px;height:300px">
      <input type="file" accept="video/*" style="display:none"><button style="width:120px;height:30px">Select video</button>
    </div>
    <div id="details"></div>
    <script>
      const area = document.getElementById("area");
      area.addEventListener("dragover", (event) => event.preventDefault());
      area.addEventListener("drop", (event) => {
        event.preventDefault();
        const file = event.dataTransfer.files[0];
        window.dropped = [file.name, file.type, file.size];
        if (!${accepts}) return;
        area.remove();
        document.getElementById("details").innerHTML = '<div contenteditable="true" style="width:300px;height:60px"></div><button style="width:60px;height:30px">Post</button>';
      });
    </script>`);

describe("TikTok", () => {
  const TT = "https://www.tiktok.com/tiktokstudio/upload";

  it("closes an introductory prompt once, drops the file on the select area and waits for the details", async () => {
    job = makeJob("tiktok");
    const intro = `<div role="dialog" style="width:300px;height:100px">Automatic content checks <button style="width:60px;height:20px" onclick="window.closes = (window.closes || 0) + 1">Got it</button></div>`;
    await rig.show(TT, tiktokPage({ intro }));
    await step("start");
    expect(await step("composer")).toEqual({ waiting: true, message: "Closing TikTok’s introductory setup." });
    expect(await step("composer")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("window.closes")).toBe(1);
    expect(await step("mediaBegin")).toEqual({ ready: true });
    await sendChunks();
    expect(await step("mediaEnd")).toEqual({ transferred: true, accepted: false });
    expect(await rig.tab.evaluate("window.dropped")).toEqual(["clip.mp4", "video/mp4", BYTES.length]);
    expect(await step("mediaStatus")).toEqual({ accepted: true });
    const marked = await step("prepare");
    expect(marked).toEqual({ waiting: true, nativeCaption: expect.any(String) });
    await typeCaption(marked.nativeCaption as string, CAPTION, { backspace: true });
    expect(await step("prepare")).toEqual({ ready: true });
  });

  it("stops when Select video still shows 30 s after the drop", async () => {
    job = makeJob("tiktok");
    await rig.show(TT, tiktokPage({ accepts: false }));
    await step("start");
    await step("mediaBegin");
    await sendChunks(BYTES.length);
    await step("mediaEnd");
    const wait = { waiting: true, message: "Waiting for TikTok’s video preview and details." };
    expect(await step("mediaStatus")).toEqual(wait);
    await age("transferredAt", 29_000);
    expect(await step("mediaStatus")).toEqual(wait);
    await age("transferredAt", 1_000);
    expect(await step("mediaStatus")).toEqual({ publicationError: "TikTok still shows Select video. The video has not been accepted." });
  });

  it("an unfinished edit with Discard stops the composer", async () => {
    job = makeJob("tiktok");
    await rig.show(TT, html('<div role="dialog" style="width:300px;height:100px">You have an unfinished edit <button style="width:60px;height:20px">Discard</button></div><input type="file">'));
    await step("start");
    expect(await step("composer")).toEqual({
      publicationError: "TikTok has an unfinished edit. Save it or choose Discard / Verwerfen in that tab, then retry this post in Helmsman. No new video was uploaded.",
    });
  });
});

// YouTube Studio: the details form, its choices and the visibility screen.
const RADIO = (name: string, text: string) =>
  `<tp-yt-paper-radio-button name="${name}" role="radio" aria-checked="false" style="display:block;width:100px;height:20px">${text}</tp-yt-paper-radio-button>`;
const youtubePage = () =>
  html(`${COUNTER}
    <input type="file" accept="video/*" style="display:none">
    <div id="step1">
      <div id="title-textarea"><div id="textbox" contenteditable="true" style="width:300px;height:30px"></div></div>
      <div id="description-textarea"><div id="textbox" contenteditable="true" style="width:300px;height:60px"></div></div>
      ${RADIO("VIDEO_MADE_FOR_KIDS_MFK", "Yes, it's made for kids")}${RADIO("VIDEO_MADE_FOR_KIDS_NOT_MFK", "No, it's not made for kids")}
      <div><h3>Altered content</h3>${RADIO("a", "Yes")}${RADIO("b", "No")}</div>
    </div>
    <div id="step2" style="display:none">${RADIO("PRIVATE", "Private")}${RADIO("PUBLIC", "Public")}</div>
    <button id="next-button" style="width:60px;height:30px" onclick="step1.style.display = 'none'; step2.style.display = 'block'; this.remove()">Next</button>
    <button id="done-button" style="width:60px;height:30px" onclick="pressed(); document.body.insertAdjacentHTML('beforeend', window.done)">Publish</button>
    <script>
      document.addEventListener("click", (event) => {
        const radio = event.target.closest("tp-yt-paper-radio-button");
        if (!radio) return;
        radio.parentElement.querySelectorAll("tp-yt-paper-radio-button").forEach((r) => r.setAttribute("aria-checked", String(r === radio)));
      });
      window.done = '<div role="dialog">Video published <a href="https://youtu.be/abcdefghijk">https://youtu.be/abcdefghijk</a></div>';
    </script>`);

describe("YouTube", () => {
  it("fills the details in the page, makes the choices, goes on to visibility and reads the short link", async () => {
    job = makeJob("youtube", { settings: { synthetic_media: true, visibility: "public" } });
    await rig.show("https://studio.youtube.com/channel/UC1/videos/upload", youtubePage());
    await step("start");
    expect(await step("composer")).toEqual({ ready: true });
    expect(await step("mediaBegin")).toEqual({ ready: true });
    await sendChunks();
    expect(await step("mediaEnd")).toEqual({ transferred: true, accepted: true });
    expect(await step("prepare")).toEqual({ waiting: true, message: "Waiting for upload processing and required post settings." });
    const checked = () =>
      rig.tab.evaluate("[...document.querySelectorAll('[aria-checked=true]')].map((r) => r.textContent)");
    expect(await checked()).toEqual(["No, it's not made for kids", "Yes"]);
    const typed = "step1.style.display = ''; const texts = [...document.querySelectorAll('#textbox')].map((t) => t.innerText); step1.style.display = 'none'; texts";
    expect(await rig.tab.evaluate(typed)).toEqual(["A title", CAPTION]);
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await checked()).toEqual(["No, it's not made for kids", "Yes", "Public"]);
    expect(await step("submit", { permit: true })).toEqual({ submitted: true });
    expect(await step("receipt")).toEqual({ post_url: "https://youtu.be/abcdefghijk", evidence: "composer_confirmation" });
    expect(await presses()).toBe(1);
  });
});

describe("the page diagnostic", () => {
  it("stays within 4,200 characters, dropping file-field entries first", async () => {
    job = makeJob("twitter");
    const fields = Array.from({ length: 120 }, (_, i) => `<input type="file" accept="video/mp4,video/quicktime,image/jpeg-${i}">`).join("");
    await rig.show("https://x.com/compose/post", html(`<h2>Überschrift ${"é".repeat(40)}</h2><div role="alert">Upload failed</div>${fields}`));
    const report = await step("diagnostics");
    const size = JSON.stringify(report).replace(/[^\x00-\x7f]/g, "xxxxxx").length;
    expect(size).toBeLessThanOrEqual(4200);
    expect(size).toBeGreaterThan(3800);
    expect((report.fileInputs as unknown[]).length).toBeGreaterThan(0);
    expect((report.fileInputs as unknown[]).length).toBeLessThan(120);
    expect(report.alerts).toEqual(["Upload failed"]);
    expect(report.headings).toEqual([`Überschrift ${"é".repeat(40)}`]);
  });
});

describe("the AI label", () => {
  it("TikTok switches on its AI-content label and confirms it with Turn on", async () => {
    job = makeJob("tiktok", { settings: { synthetic_media: true } });
    await rig.show(
      "https://www.tiktok.com/tiktokstudio/upload",
      html(`<div contenteditable="true" style="width:300px;height:60px"></div><button style="width:60px;height:30px">Post</button>
        <section><h3>AI-generated content</h3><div role="switch" id="ai" aria-checked="false" style="width:30px;height:20px"
          onclick="document.body.insertAdjacentHTML('beforeend', confirmHtml)"></div></section>
        <script>const confirmHtml = '<div role="dialog" style="width:200px;height:80px"><button style="width:60px;height:20px" onclick="ai.setAttribute(\\'aria-checked\\', \\'true\\'); this.parentElement.remove()">Turn on</button></div>';</script>`),
    );
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), uploaded: true });");
    const marked = await step("prepare");
    await typeCaption(marked.nativeCaption as string, CAPTION, { backspace: true });
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("ai.getAttribute('aria-checked')")).toBe("true");
  });

  it("Facebook sets it through its AI label controls and stops when the label is off again", async () => {
    job = makeJob("facebook", { settings: { synthetic_media: true } });
    await rig.show(
      "https://www.facebook.com/",
      html(`<div role="dialog" id="dialog" style="position:fixed;left:0;top:0;width:600px;height:500px">
          <div role="textbox" contenteditable="true" style="width:300px;height:60px"></div>
          <div id="label"><div role="button" style="width:100px;height:20px" onclick="settings()">AI label off</div></div>
          <div role="button" style="width:60px;height:20px">Post</div>
        </div>
        <script>
          function settings() { label.innerHTML = '<div role="switch" aria-label="Add AI label" aria-checked="false" style="width:30px;height:20px" onclick="labelOn()"></div><div role="button" style="width:60px;height:20px" onclick="back()">Back</div>'; }
          function labelOn() { label.innerHTML = '<div role="button" style="width:100px;height:20px">AI label on</div><div role="button" style="width:60px;height:20px" onclick="back()">Back</div>'; }
          function back() { label.innerHTML = '<div role="button" style="width:100px;height:20px">AI label on</div>'; window.backs = (window.backs || 0) + 1; }
        </script>`),
    );
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), uploaded: true });");
    const marked = await step("prepare");
    await typeCaption(marked.nativeCaption as string, CAPTION);
    const wait = { waiting: true, message: "Waiting for upload processing and required post settings." };
    expect(await step("prepare")).toEqual(wait);
    expect(await step("prepare")).toEqual(wait);
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("window.backs")).toBe(1);
    await rig.tab.evaluate(`label.innerHTML = '<div role="button" style="width:100px;height:20px">AI label off</div>'`);
    expect(await step("prepare")).toEqual({ publicationError: "Facebook’s AI label changed before publication." });
  });
});

describe("the account menu", () => {
  it("clicks the visible account avatar", async () => {
    job = makeJob("youtube");
    await rig.show(
      "https://studio.youtube.com/",
      html(`<header><button id="avatar-btn" style="width:30px;height:30px" onclick="window.opened = true"><img alt="" style="width:24px;height:24px"></button></header>`),
    );
    expect(await step("accountMenu")).toEqual({ waiting: true });
    expect(await rig.tab.evaluate("window.opened")).toBe(true);
  });
});

describe("receipts", () => {
  const PAGES: Record<string, string> = {
    instagram: "https://www.instagram.com/",
    facebook: "https://www.facebook.com/",
    twitter: "https://x.com/home",
    tiktok: "https://www.tiktok.com/tiktokstudio/upload",
    youtube: "https://studio.youtube.com/channel/UC1/videos/upload",
  };
  // [platform, confirmation text, link, the post address taken or null]
  const cases: Array<[string, string, string, string | null]> = [
    ["instagram", "Your post was shared.", "https://www.instagram.com/p/C0abc_-1/?igsh=1", "https://www.instagram.com/p/C0abc_-1/"],
    ["instagram", "Your reel was shared.", "https://instagram.com/maker/reel/C0abc/", "https://instagram.com/maker/reel/C0abc/"],
    ["instagram", "Your post was shared.", "https://www.instagram.com/maker/", null],
    ["facebook", "Your post has been published.", "https://www.facebook.com/maker.page/videos/1234/", "https://www.facebook.com/maker.page/videos/1234/"],
    ["facebook", "Dein Beitrag wurde veröffentlicht.", "https://facebook.com/reel/987654", "https://facebook.com/reel/987654"],
    ["facebook", "Your post has been published.", "https://www.facebook.com/reel/abc", null],
    ["twitter", "Your post was sent.", "https://x.com/maker/status/12345", "https://x.com/maker/status/12345"],
    ["twitter", "Your post was sent.", "https://x.com/maker/likes", null],
    ["twitter", "Something else happened.", "https://x.com/maker/status/12345", null],
    ["tiktok", "Your video has been uploaded.", "https://www.tiktok.com/@maker.one/video/7312345678901234567?lang=en", "https://www.tiktok.com/@maker.one/video/7312345678901234567"],
    ["tiktok", "Your video has been uploaded.", "https://tiktok.com/@maker.one/video/731", null],
    ["youtube", "Published", "https://www.youtube.com/watch?v=abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk"],
    ["youtube", "Video published", "https://youtu.be/abcdefghij", null],
  ];
  it.each(cases)("%s: %s %s", async (platform, text, href, taken) => {
    job = makeJob(platform);
    await rig.show(PAGES[platform], html(`<div id="slot"></div>`));
    await step("start");
    await inWorld("window.__quorlenixPublication.clicked = true;");
    await rig.tab.evaluate(`slot.innerHTML = ${JSON.stringify(`<div role="alert" style="width:300px;height:40px"><span>${text}</span> <a href="${href}">View</a></div>`)}`);
    const answer = await step("receipt");
    expect(answer).toEqual(
      taken === null
        ? { waiting: true, message: "The platform has not returned a confirmed post link yet." }
        : { post_url: taken, evidence: "composer_confirmation" },
    );
  });

  it("an Instagram Reels notice is confirmed with OK; without a caption field Instagram's Next is pressed", async () => {
    job = makeJob("instagram");
    await rig.show(
      "https://www.instagram.com/",
      html(`<div role="dialog" id="composer" style="position:fixed;left:0;top:0;width:600px;height:500px">
          <video style="width:200px;height:100px"></video><button style="width:60px;height:20px" onclick="window.nexts = (window.nexts || 0) + 1">Next</button></div>
        <div role="dialog" id="notice" style="position:fixed;left:650px;top:0;width:300px;height:100px">Video posts are now shared as reels
          <button style="width:40px;height:20px" onclick="notice.remove()">OK</button></div>`),
    );
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), transferMode: 'native_file' });");
    expect(await step("mediaStatus")).toEqual({ waiting: true, message: "Waiting for Instagram’s video preview." });
    expect(await rig.tab.evaluate("document.getElementById('notice')")).toBeNull();
    expect(await step("mediaStatus")).toEqual({ accepted: true });
    expect(await step("prepare")).toEqual({ waiting: true, message: "Waiting for Instagram to finish processing the uploaded media." });
    expect(await rig.tab.evaluate("window.nexts")).toBe(1);
  });
});

describe("outside the application", () => {
  it("a failure is thrown with its text instead of answered", async () => {
    job = makeJob("twitter");
    await rig.show("https://www.instagram.com/", html(""));
    const text = fs.readFileSync(path.join(INJECT, "publicationPage.js"), "utf8");
    expect(await failure(rig.tab.executeScript(text, ["composer", job, null, false]))).toBe("The publishing tab changed websites.");
  });
});

describe("YouTube's AI-use choice", () => {
  it("is found by the form's named choices after expanding Show more once, before the form counts as ready", async () => {
    job = makeJob("youtube", { settings: { synthetic_media: true, visibility: "unlisted" } });
    await rig.show(
      "https://studio.youtube.com/channel/UC1/videos/upload",
      html(`<div id="title-textarea"><div id="textbox" contenteditable="true" style="width:300px;height:30px"></div></div>
        <div id="description-textarea"><div id="textbox" contenteditable="true" style="width:300px;height:60px"></div></div>
        <div id="more" hidden>${RADIO("VIDEO_HAS_ALTERED_CONTENT_YES", "Yes")}${RADIO("VIDEO_HAS_ALTERED_CONTENT_NO", "No")}</div>
        ${RADIO("UNLISTED", "Unlisted")}
        <button style="width:80px;height:20px" onclick="more.hidden = false; window.expands = (window.expands || 0) + 1">Show more</button>
        <button id="done-button" style="width:60px;height:30px">Save</button>
        <script>document.addEventListener("click", (e) => { const r = e.target.closest("tp-yt-paper-radio-button"); if (r) r.setAttribute("aria-checked", "true"); });</script>`),
    );
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), uploaded: true });");
    expect(await step("prepare")).toEqual({ waiting: true, message: "Waiting for upload processing and required post settings." });
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("window.expands")).toBe(1);
    expect(await rig.tab.evaluate("[...document.querySelectorAll('[aria-checked=true]')].map((r) => r.getAttribute('name'))")).toEqual([
      "VIDEO_HAS_ALTERED_CONTENT_YES",
      "UNLISTED",
    ]);
  });
});

describe("the native caption", () => {
  it("gets one more marked attempt, then stops when the editor keeps another text", async () => {
    job = makeJob("tiktok");
    await rig.show("https://www.tiktok.com/tiktokstudio/upload", html(`<div contenteditable="true" style="width:300px;height:60px"></div><button style="width:60px;height:30px">Post</button>`));
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), uploaded: true });");
    const first = await step("prepare");
    await typeCaption(first.nativeCaption as string, "First line");
    const second = await step("prepare");
    expect(second.message).toBe("Replacing the incomplete caption after the editor settled.");
    expect(second.nativeCaption).not.toBe(first.nativeCaption);
    await typeCaption(second.nativeCaption as string, "Second line only", { backspace: true });
    expect(await step("prepare")).toEqual({ publicationError: "The platform did not retain the exact approved caption after native text entry." });
  });
});

describe("Instagram's AI label", () => {
  it("expands the advanced settings once to find the switch, then switches it on", async () => {
    job = makeJob("instagram", { settings: { synthetic_media: true } });
    await rig.show(
      "https://www.instagram.com/",
      html(`<div role="dialog" style="position:fixed;left:0;top:0;width:600px;height:600px">
          <video style="width:200px;height:100px"></video>
          <div role="textbox" contenteditable="true" style="width:300px;height:60px"></div>
          <button style="width:120px;height:20px" onclick="advanced.hidden = false; window.expands = (window.expands || 0) + 1">Advanced settings</button>
          <div id="advanced" hidden><label>Add AI label <input type="checkbox" id="ai"></label></div>
          <button style="width:60px;height:20px">Share</button>
        </div>`),
    );
    await step("start");
    await inWorld("Object.assign(window.__quorlenixPublication, { transferredAt: Date.now(), uploaded: true });");
    const marked = await step("prepare");
    await typeCaption(marked.nativeCaption as string, CAPTION);
    expect(await step("prepare")).toEqual({ waiting: true, message: "Waiting for upload processing and required post settings." });
    expect(await step("prepare")).toEqual({ ready: true });
    expect(await rig.tab.evaluate("[window.expands, ai.checked]")).toEqual([1, true]);
  });
});

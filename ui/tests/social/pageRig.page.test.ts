// @vitest-environment node
// The page rig itself: only the fixtures' hosts resolve, their certificate is
// accepted through the pinned key, and a function runs in an isolated world
// that lasts as long as the page's loader.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { html, PageRig } from "./pageRig";

const rig = new PageRig();
beforeAll(() => rig.start(), 60_000);
afterAll(() => rig.stop(), 30_000);

const COUNT = "function () { window.calls = (window.calls || 0) + 1; return [window.calls, typeof document.body.dataset.page]; }";

describe("page rig", () => {
  it("serves a site under its real name and refuses every other host", async () => {
    await rig.show("https://x.com/home", html("<p>home</p>"));
    expect(await rig.tab.evaluate("location.href + ' ' + document.body.textContent")).toBe("https://x.com/home home");
    await expect(rig.tab.navigate("https://example.org/")).rejects.toThrow("ERR_NAME_NOT_RESOLVED");
  });

  it("keeps the isolated world while the loader holds and makes a new one after a reload", async () => {
    await rig.show("https://www.youtube.com/", html(`<script>window.calls = 100; document.body.dataset.page = "1";</script>`));
    expect(await rig.tab.executeScript(COUNT)).toEqual([1, "string"]);
    expect(await rig.tab.executeScript(COUNT)).toEqual([2, "string"]);
    expect(await rig.tab.evaluate("window.calls")).toBe(100);
    await rig.tab.reload();
    expect(await rig.tab.executeScript(COUNT)).toEqual([1, "string"]);
  });

  it("passes JSON arguments and awaits a promise; a throw rejects with its description", async () => {
    await rig.show("https://www.tiktok.com/", html(""));
    const echo = "async function (a, b) { await new Promise((r) => setTimeout(r, 10)); return { a, b }; }";
    expect(await rig.tab.executeScript(echo, ["x\"}", { n: [1, null] }])).toEqual({ a: "x\"}", b: { n: [1, null] } });
    await expect(rig.tab.executeScript('function () { throw new TypeError("bad page"); }')).rejects.toThrow("TypeError: bad page");
  });
});

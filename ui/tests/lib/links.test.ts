// What a link may open, the rule the backend applies too, and the pane's
// links (OSC 8), which take the rendered texts' way to the browser.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import LINK_RULE from "../../src/lib/link-rule.json";
import { isWebLink, mayOpen } from "../../src/lib/links";
import { createEmulator, PANE_LINKS } from "../../src/terminal/emulator";
import { installFakeBridge, removeBridge, type FakeBridge } from "../support/fakeBridge";

vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../support/xtermFake")).FakeTerminal }));
vi.mock("@xterm/addon-fit", async () => ({ FitAddon: (await import("../support/xtermFake")).FakeFitAddon }));
vi.mock("@xterm/addon-webgl", async () => ({ WebglAddon: (await import("../support/xtermFake")).FakeWebglAddon }));

// The same table as the backend's rule test: [address, may open, web link].
const CASES: ReadonlyArray<readonly [string, boolean, boolean]> = [
  ["https://x.y", true, true],
  ["HTTP://EXAMPLE.COM/", true, true],
  ["Https://x.y/p", true, true],
  ["MAILTO:a@b", true, false],
  ["Tel:123", true, false],
  ["https://[::1]:8080/", true, true],
  ["https://[fd00::1]/", true, true],
  ["https://раураl.com/", true, true],
  ["javascript:alert(1)", false, false],
  ["JAVASCRIPT:alert(1)", false, false],
  ["data:text/html,x", false, false],
  ["file:///etc/passwd", false, false],
  ["FILE:///etc/passwd", false, false],
  ["https://", false, false],
  ["https:///etc/passwd", false, false],
  [" https://x.y", false, false],
  ["javascript:x\nhttps://x.y", false, false],
  ["", false, false],
];

describe("the opener's rule", () => {
  it.each(CASES)("%j: may open %s, a web link %s", (address, allowed, web) => {
    expect(mayOpen(address)).toBe(allowed);
    expect(isWebLink(address)).toBe(web);
  });

  it("is the file the backend reads", () => {
    expect(Object.keys(LINK_RULE).sort()).toEqual(["opener", "web"]);
  });
});

describe("a pane's links", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge({ "plugin:shell|open": () => null });
  });
  afterEach(() => {
    removeBridge();
    vi.restoreAllMocks();
  });
  const opened = () => bridge.calls.filter((c) => c.command === "plugin:shell|open").map((c) => String(c.args.path));

  it("are the emulator's links", () => {
    const { term } = createEmulator();
    expect(term.options.linkHandler).toBe(PANE_LINKS);
  });

  // The backend shows the address and asks; the page asks nothing itself.
  it("hand web addresses to the opener and leave the others as text, never asking in the page", () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    for (const address of ["https://docs.quorlenix.io@evil.example/", "HTTP://LOUD.example/", "http://127.0.0.1:8101/",
      "mailto:a@b", "javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"]) {
      const event = new MouseEvent("click", { cancelable: true });
      PANE_LINKS.activate(event, address, { start: { x: 1, y: 1 }, end: { x: 2, y: 1 } });
      expect(event.defaultPrevented, address).toBe(true);
    }
    expect(opened()).toEqual(["https://docs.quorlenix.io@evil.example/", "HTTP://LOUD.example/", "http://127.0.0.1:8101/"]);
    expect(confirm).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();
  });
});

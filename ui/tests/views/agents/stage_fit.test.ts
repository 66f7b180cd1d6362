import { describe, expect, it } from "vitest";
import { fontSizeFor, MIN_COLS } from "../../../src/terminal/sizing";
import { WORKSPACE_PRESETS } from "../../../src/store/presets";
import {
  COLUMN_SCROLLBAR_PX,
  DIVIDER_PX,
  fitStage,
  FOLDED_SIDEBAR_PX,
  GRID_PADDING_PX,
  gridWidth,
  paneMinimum,
  SIDEBAR_PX,
  TOOLS_BESIDE_PX,
  TOOLS_MIN_PX,
  type StageInput,
} from "../../../src/views/agents/stageFit";

// Panes of 30 columns of JetBrains Mono: 6 px cells at 10 px, 7.8 px at 13 px.
const widths = { legible: 205, comfortable: 259 };
// The rail beside the agents view (app.css) at the window widths checked.
const rail = (windowWidth: number) => (windowWidth <= 960 ? 180 : windowWidth <= 1200 ? 195 : 236);
const input = (windowWidth: number, panes: number, fields: Partial<StageInput> = {}): StageInput => ({
  viewWidth: windowWidth - rail(windowWidth),
  windowWidth,
  panes,
  direction: "horizontal",
  tools: true,
  sidebar: "auto",
  widths,
  ...fields,
});

// The room the panes are left: the view less the sidebar and the tools panel (or its strip).
function panesRoom(i: StageInput): number {
  const fit = fitStage(i);
  const sidebar = fit.sidebarFolded ? FOLDED_SIDEBAR_PX : i.windowWidth <= 1200 ? 220 : SIDEBAR_PX;
  const tools = !i.tools ? 0 : fit.toolsFolded ? 36 + TOOLS_BESIDE_PX : Math.max(TOOLS_MIN_PX, 0.32 * (i.viewWidth - sidebar)) + TOOLS_BESIDE_PX;
  return Math.max(i.viewWidth - sidebar - COLUMN_SCROLLBAR_PX - tools, fit.panesMinPx);
}

describe("sharing the agents view's width", () => {
  const presets = WORKSPACE_PRESETS.map((p) => [p.id, p.panes({}).length] as const);

  it.each(presets.flatMap(([id, panes]) => [1400, 1280].map((w) => [id, w, panes] as const)))(
    "%s at %i px keeps the tools panel and every pane at its legible width",
    (_id, windowWidth, panes) => {
      const i = input(windowWidth, panes);
      const fit = fitStage(i);
      expect(fit.toolsFolded).toBe(false);
      expect(panesRoom(i)).toBeGreaterThanOrEqual(gridWidth(panes, "horizontal", widths.legible));
      // The tools panel gives way before the panes: the panes may push it down to its least width only.
      const main = i.viewWidth - (fit.sidebarFolded ? FOLDED_SIDEBAR_PX : SIDEBAR_PX) - COLUMN_SCROLLBAR_PX;
      expect(main - fit.panesMinPx).toBeGreaterThanOrEqual(
        TOOLS_MIN_PX + TOOLS_BESIDE_PX,
      );
    },
  );

  it.each([
    ["one pane beside the open sidebar", input(1400, 1), { sidebarFolded: false, toolsFolded: false }],
    ["two panes beside the open sidebar at the default size", input(1400, 2), { sidebarFolded: false, toolsFolded: false }],
    ["three panes fold the sidebar", input(1400, 3), { sidebarFolded: true, toolsFolded: false }],
    ["two panes fold it in a smaller window", input(1280, 2), { sidebarFolded: true, toolsFolded: false }],
    ["three panes at the minimum size fold the tools too", input(960, 3), { sidebarFolded: true, toolsFolded: true }],
    ["without the tools panel three panes keep the sidebar", input(1400, 3, { tools: false }), { sidebarFolded: false, toolsFolded: false }],
    ["a sidebar the user opened stays open", input(960, 3, { sidebar: "open" }), { sidebarFolded: false, toolsFolded: true }],
    ["a sidebar the user folded stays folded", input(1400, 1, { sidebar: "folded" }), { sidebarFolded: true, toolsFolded: false }],
    ["without panes nothing folds", input(960, 0), { sidebarFolded: false, toolsFolded: false }],
    ["before the view is measured nothing folds", input(1400, 3, { viewWidth: 0 }), { sidebarFolded: false, toolsFolded: false }],
    ["stacked panes need one pane's width", input(1280, 3, { direction: "vertical" }), { sidebarFolded: false, toolsFolded: false }],
  ])("%s", (_name, i, expected) => {
    const { sidebarFolded, toolsFolded } = fitStage(i);
    expect({ sidebarFolded, toolsFolded }).toEqual(expected);
  });

  it("makes the tools panel narrow first, only as far as the panes need", () => {
    // Three panes at 1400 px: the panes ask for their comfortable width, the tools panel keeps the rest.
    const fit = fitStage(input(1400, 3));
    expect(fit.panesMinPx).toBe(gridWidth(3, "horizontal", widths.comfortable));
    // Where the comfortable width does not fit, the panes take all but the tools panel's least width.
    const small = input(1280, 3);
    expect(fitStage(small).panesMinPx).toBe(small.viewWidth - FOLDED_SIDEBAR_PX - COLUMN_SCROLLBAR_PX - TOOLS_MIN_PX - TOOLS_BESIDE_PX);
    expect(fitStage(input(1400, 3, { tools: false })).panesMinPx).toBe(0);
  });
});

describe("the least width of a pane", () => {
  const grid = (share: number, count: number) => count * share + (count - 1) * DIVIDER_PX + GRID_PADDING_PX;
  it.each([
    ["an equal share of a roomy grid, up to the comfortable width", grid(400, 3), 3, widths.comfortable],
    ["an equal share between the two widths", grid(230, 3), 3, 230],
    ["never below the legible width", grid(150, 3), 3, widths.legible],
    ["a single pane: the legible width", 900, 1, widths.legible],
    ["an unmeasured grid: the legible width", 0, 3, widths.legible],
  ])("%s", (_name, width, count, expected) => {
    expect(paneMinimum(width, count, "horizontal", widths)).toBe(expected);
  });
});

describe("the font size of a pane", () => {
  // JetBrains Mono's cells: 0.6 em.
  const cell = (size: number) => size * 0.6;
  it.each([
    ["a wide pane keeps the default size", 600, 13],
    ["the default size's 30 columns exactly", 30 * 7.8, 13],
    ["a pixel less takes the next size", 30 * 7.8 - 1, 12],
    ["the smallest size's 30 columns", 180, 10],
    ["narrower still, the smallest size", 120, 10],
  ])("%s", (_name, room, expected) => {
    const size = fontSizeFor(room, cell);
    expect(size).toBe(expected);
    if (room >= 180) expect(Math.floor(room / cell(size))).toBeGreaterThanOrEqual(MIN_COLS);
  });
});

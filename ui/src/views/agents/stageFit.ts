// How the agents view shares its width between the workspace sidebar, the
// terminal panes and the project tools panel. The panes come first: the tools
// panel narrows to its least width, then the sidebar folds to a strip, then
// the terminals take smaller fonts, then the tools panel folds to a strip;
// only then does the pane grid scroll.
import { DEFAULT_FONT_SIZE, SMALLEST_FONT_SIZE, terminalCellWidth } from "../../terminal/emulator";
import { minPaneWidth } from "../../terminal/sizing";

// The open sidebar (app.css), narrower in a window at most NARROW_WINDOW_PX wide.
export const SIDEBAR_PX = 260;
export const NARROW_SIDEBAR_PX = 220;
export const NARROW_WINDOW_PX = 1200;
export const FOLDED_SIDEBAR_PX = 40;
// The main column's scroll bar (agents.css), kept free whether shown or not.
export const COLUMN_SCROLLBAR_PX = 10;
// The tools panel: its least width, and the row gap and margin beside it (tools.css).
export const TOOLS_MIN_PX = 280;
export const TOOLS_BESIDE_PX = 12 + 8;
// The pane grid's padding (2 x 8 px) and a divider with its margins (agents.css).
export const GRID_PADDING_PX = 16;
export const DIVIDER_PX = 10;

// The least height of panes side by side: a terminal's floor of rows below the
// pane's header, with room to spare.
export const PANE_MIN_HEIGHT_PX = 140;

export type Direction = "horizontal" | "vertical";
export type SidebarChoice = "auto" | "open" | "folded";

// The narrowest pane: MIN_COLS columns at the smallest font size, and at the
// default size.
export interface PaneWidths {
  legible: number;
  comfortable: number;
}

export function measuredPaneWidths(): PaneWidths {
  return {
    legible: minPaneWidth(terminalCellWidth(SMALLEST_FONT_SIZE)),
    comfortable: minPaneWidth(terminalCellWidth(DEFAULT_FONT_SIZE)),
  };
}

// The width `count` panes of `paneWidth` take along the grid, padding and dividers included.
export function gridWidth(count: number, direction: Direction, paneWidth: number): number {
  const along = direction === "horizontal" ? count : Math.min(count, 1);
  return along * paneWidth + Math.max(0, along - 1) * DIVIDER_PX + GRID_PADDING_PX;
}

export interface StageInput {
  // The agents view's width, and the window's (the sidebar narrows with the window).
  viewWidth: number;
  windowWidth: number;
  // The active workspace's panes; 0 without a workspace or project folder.
  panes: number;
  direction: Direction;
  tools: boolean;
  sidebar: SidebarChoice;
  widths: PaneWidths;
}

export interface StageFit {
  sidebarFolded: boolean;
  toolsFolded: boolean;
  // The least width of the panes beside the tools panel: the tools panel
  // narrows (down to its least width) before the panes do.
  panesMinPx: number;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(high, value));

export function fitStage({ viewWidth, windowWidth, panes, direction, tools, sidebar, widths }: StageInput): StageFit {
  const openSidebar = windowWidth <= NARROW_WINDOW_PX ? NARROW_SIDEBAR_PX : SIDEBAR_PX;
  const toolsRoom = tools ? TOOLS_MIN_PX + TOOLS_BESIDE_PX : 0;
  const legible = panes > 0 ? gridWidth(panes, direction, widths.legible) : 0;
  const comfortable = panes > 0 ? gridWidth(panes, direction, widths.comfortable) : 0;
  // Unmeasured (0), nothing folds.
  const fits = (need: number, room: number) => viewWidth <= 0 || need <= room;
  const sidebarFolded =
    sidebar === "folded" ||
    (sidebar === "auto" && panes > 0 && !fits(comfortable + toolsRoom, viewWidth - openSidebar - COLUMN_SCROLLBAR_PX));
  const main = viewWidth - (sidebarFolded ? FOLDED_SIDEBAR_PX : openSidebar) - COLUMN_SCROLLBAR_PX;
  const toolsFolded = tools && panes > 0 && !fits(legible + toolsRoom, main);
  const panesMinPx = tools && !toolsFolded && viewWidth > 0 ? clamp(main - toolsRoom, legible, comfortable) : 0;
  return { sidebarFolded, toolsFolded, panesMinPx };
}

// The least width of each pane in a grid `width` pixels wide: an equal share
// of it, but at least the legible and at most the comfortable width.
export function paneMinimum(width: number, count: number, direction: Direction, widths: PaneWidths): number {
  if (direction !== "horizontal" || count <= 1 || !(width > 0)) return widths.legible;
  const share = Math.floor((width - GRID_PADDING_PX - (count - 1) * DIVIDER_PX) / count);
  return clamp(share, widths.legible, widths.comfortable);
}

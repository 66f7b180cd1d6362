// The panes of one workspace, side by side (or stacked) with draggable
// dividers between them. Each pane owns its terminal session. A pane is never
// narrower than its terminal's floor of columns at the smallest font size,
// and, where the grid has room, takes an equal share of it up to the floor's
// width at the default size; where the panes do not fit, the grid scrolls.
import { Fragment, useEffect, useRef, useState, type CSSProperties } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import type { PaneDefinition, WorkspaceDefinition } from "../../api/types";
import { MainAgentPane } from "../../terminal/MainAgentPane";
import { MIN_PANE_PX } from "../../terminal/sizing";
import { TerminalPane } from "../../terminal/TerminalPane";
import {
  DIVIDER_PX,
  GRID_PADDING_PX,
  gridWidth,
  measuredPaneWidths,
  PANE_MIN_HEIGHT_PX,
  paneMinimum,
  type PaneWidths,
} from "./stageFit";

export { DIVIDER_PX, MIN_PANE_PX };
// Late layout passes after mounting: the terminals refit once the grid has settled.
const SETTLE_RESIZES_MS = [50, 300];

export function preferredPercent(pane: PaneDefinition): string {
  return `${Math.round(pane.sizeWeight * 100)}%`;
}

function PaneView({ pane, workspace }: { pane: PaneDefinition; workspace: WorkspaceDefinition }) {
  return pane.role === "mainAgent" ? (
    <MainAgentPane pane={pane} workspace={workspace} />
  ) : (
    <TerminalPane pane={pane} workspace={workspace} />
  );
}

const dispatchResize = () => window.dispatchEvent(new Event("resize"));

// The narrowest panes (stageFit), measured again once the page's fonts have loaded.
export function usePaneWidths(): PaneWidths {
  const [widths, setWidths] = useState(measuredPaneWidths);
  useEffect(() => {
    let live = true;
    void document.fonts?.ready.then(
      () => live && setWidths(measuredPaneWidths()),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return widths;
}

// The least room the panes take: each pane's minimum along the split, the
// terminals' minimum width (or panes' least height) across it, dividers between.
export function gridMinimum(panes: number, orientation: "horizontal" | "vertical", paneWidth: number): CSSProperties {
  const along = (size: number) => panes * size + (panes - 1) * DIVIDER_PX;
  return orientation === "horizontal"
    ? { minWidth: gridWidth(panes, orientation, paneWidth) - GRID_PADDING_PX, minHeight: PANE_MIN_HEIGHT_PX }
    : { minWidth: paneWidth, minHeight: along(MIN_PANE_PX) };
}

export function PaneGrid({ workspace }: { workspace: WorkspaceDefinition }) {
  const hostRef = useRef<HTMLDivElement>(null);
  const { direction, panes } = workspace.layout;
  const orientation = direction === "vertical" ? "vertical" : "horizontal";
  const widths = usePaneWidths();
  const [width, setWidth] = useState(0);
  const minimum = gridMinimum(panes.length, orientation, widths.legible);
  const paneWidth = paneMinimum(width, panes.length, orientation, widths);

  // A change of the host's size reaches the panes as a window resize in the next frame.
  useEffect(() => {
    const host = hostRef.current;
    if (!host || typeof ResizeObserver === "undefined") return undefined;
    let frame: number | null = null;
    const observer = new ResizeObserver(() => {
      setWidth(host.clientWidth);
      if (frame !== null) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = null;
        dispatchResize();
      });
    });
    observer.observe(host);
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => {
    const timers = SETTLE_RESIZES_MS.map((ms) => setTimeout(dispatchResize, ms));
    return () => timers.forEach(clearTimeout);
  }, [workspace.id, workspace.rootPath, panes.length]);

  return (
    <div className="pane-grid" ref={hostRef} data-testid="pane-grid" data-direction={orientation}>
      {panes.length === 1 ? (
        <div className="pane-grid-single" style={minimum}>
          <PaneView pane={panes[0]} workspace={workspace} />
        </div>
      ) : (
        <Group orientation={orientation} className="pane-grid-group" style={minimum}>
          {panes.map((pane, index) => (
            <Fragment key={pane.id}>
              {index > 0 && <Separator className="pane-grid-divider" />}
              <Panel
                id={pane.id}
                defaultSize={preferredPercent(pane)}
                minSize={orientation === "horizontal" ? paneWidth : MIN_PANE_PX}
                data-testid={`pane-${pane.id}`}
              >
                <PaneView pane={pane} workspace={workspace} />
              </Panel>
            </Fragment>
          ))}
        </Group>
      )}
    </div>
  );
}

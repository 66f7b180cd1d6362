// The panes of one workspace, side by side (or stacked) with draggable
// dividers between them. Each pane owns its terminal session.
import { Fragment, useEffect, useRef } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import type { PaneDefinition, WorkspaceDefinition } from "../../api/types";
import { MainAgentPane } from "../../terminal/MainAgentPane";
import { TerminalPane } from "../../terminal/TerminalPane";

export const MIN_PANE_PX = 180;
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

export function PaneGrid({ workspace }: { workspace: WorkspaceDefinition }) {
  const hostRef = useRef<HTMLDivElement>(null);
  const { direction, panes } = workspace.layout;
  const orientation = direction === "vertical" ? "vertical" : "horizontal";

  // A change of the host's size reaches the panes as a window resize in the next frame.
  useEffect(() => {
    const host = hostRef.current;
    if (!host || typeof ResizeObserver === "undefined") return undefined;
    let frame: number | null = null;
    const observer = new ResizeObserver(() => {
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
        <div className="pane-grid-single">
          <PaneView pane={panes[0]} workspace={workspace} />
        </div>
      ) : (
        <Group orientation={orientation} className="pane-grid-group">
          {panes.map((pane, index) => (
            <Fragment key={pane.id}>
              {index > 0 && <Separator className="pane-grid-divider" />}
              <Panel id={pane.id} defaultSize={preferredPercent(pane)} minSize={MIN_PANE_PX} data-testid={`pane-${pane.id}`}>
                <PaneView pane={pane} workspace={workspace} />
              </Panel>
            </Fragment>
          ))}
        </Group>
      )}
    </div>
  );
}

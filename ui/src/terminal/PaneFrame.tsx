// The frame around a pane: its header (title, a star on the main pane, the raw
// role as a badge) above the pane's body.
import type { ReactNode } from "react";
import type { PaneDefinition } from "../api/types";

export function PaneFrame({ pane, children }: { pane: PaneDefinition; children: ReactNode }) {
  return (
    <div className={"terminal-pane" + (pane.isMain ? " terminal-pane-main" : "")}>
      <div className="terminal-pane-header">
        <span className="terminal-pane-title">{(pane.isMain ? "★ " : "") + pane.title}</span>
        <span className="terminal-pane-role">{pane.role}</span>
      </div>
      {children}
    </div>
  );
}

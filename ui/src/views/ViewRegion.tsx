// The main region every view renders into.
import type { ReactNode } from "react";
import type { ViewId } from "../navigation";
import { VIEW_NAMES } from "../navigation";

// A view's scrolling main region; it takes focus without being in the tab order.
export function ViewRegion({ id, hidden, children }: { id: ViewId; hidden?: boolean; children: ReactNode }) {
  return (
    <main
      id={`view-${id}`}
      className={`view view-${id}`}
      data-testid={`view-${id}`}
      aria-label={VIEW_NAMES[id]}
      tabIndex={-1}
      hidden={hidden}
    >
      {children}
    </main>
  );
}

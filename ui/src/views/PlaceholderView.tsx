// A view whose contents are not built yet: only its region and heading.
import type { ViewId } from "../navigation";
import { VIEW_NAMES } from "../navigation";
import { ViewRegion } from "./ViewRegion";

// A view whose contents come later: its region and heading.
export function PlaceholderView({ id, hidden }: { id: ViewId; hidden: boolean }) {
  return (
    <ViewRegion id={id} hidden={hidden}>
      <header className="page-heading">
        <h1>{VIEW_NAMES[id]}</h1>
      </header>
    </ViewRegion>
  );
}

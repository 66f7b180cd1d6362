import type { ViewId } from "../navigation";
import { VIEW_NAMES } from "../navigation";

interface PlaceholderViewProps {
  id: ViewId;
  hidden: boolean;
}

// A dashboard view without contents yet: its region and heading.
export function PlaceholderView({ id, hidden }: PlaceholderViewProps) {
  const name = VIEW_NAMES[id];
  return (
    <main
      id={`view-${id}`}
      className="view"
      data-testid={`view-${id}`}
      aria-label={name}
      tabIndex={-1}
      hidden={hidden}
    >
      <header className="page-heading">
        <h1>{name}</h1>
      </header>
    </main>
  );
}

// The top level of the active workspace's project folder, for the sidebar.
import { useEffect, useState } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import type { DirEntry } from "../../api/types";
import { SHOWN_CHARS, shownName } from "../../lib/text";
import { useActiveWorkspace } from "../../store/appStore";
import { isBlankRoot } from "../projectRoot";

export const PROJECT_FILES_LIMIT = 120;

// The last answered listing and the root it belongs to.
interface Listing {
  root: string;
  entries: DirEntry[];
}

export function ProjectFilesList() {
  const workspace = useActiveWorkspace();
  const root = workspace && !isBlankRoot(workspace.rootPath) ? workspace.rootPath : null;
  const updatedAt = workspace?.updatedAt;
  const [listing, setListing] = useState<Listing | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (root === null) return undefined;
    // Cleared by the next run: an answer for a replaced root or stamp is dropped.
    let current = true;
    setLoading(true);
    setError(null);
    commands.listDirectory(root, PROJECT_FILES_LIMIT).then(
      (list) => {
        if (!current) return;
        setListing({ root, entries: Array.isArray(list) ? list : [] });
        setLoading(false);
      },
      (err: unknown) => {
        if (!current) return;
        setListing({ root, entries: [] });
        setError(errorText(err));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [root, updatedAt]);

  if (root === null) return null;
  // Entries of another root are never shown under this one, not even while it loads.
  const entries = listing?.root === root ? listing.entries : [];
  return (
    <section className="ws-section project-files" aria-label="Project files" data-testid="project-files">
      <h2 className="ws-title">Project files</h2>
      <p className="project-files-root">
        <bdi>{shownName(root, SHOWN_CHARS)}</bdi>
      </p>
      {loading && <p className="ws-muted">Loading…</p>}
      {error !== null && <p className="project-files-error">{error}</p>}
      <ul className="project-files-list">
        {entries.map((entry) => (
          <li key={entry.path} className={entry.isDir ? "project-files-dir" : undefined}>
            {entry.isDir ? "📁" : "📄"} <bdi>{shownName(entry.name)}</bdi>
          </li>
        ))}
      </ul>
    </section>
  );
}

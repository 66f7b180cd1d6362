// The top level of the active workspace's project folder, for the sidebar.
import { useEffect, useState } from "react";
import * as commands from "../../api/commands";
import { errorText } from "../../api/errorText";
import type { DirEntry } from "../../api/types";
import { useActiveWorkspace } from "../../store/appStore";
import { isBlankRoot } from "../WorkspaceSidebar";

export const PROJECT_FILES_LIMIT = 120;

export function ProjectFilesList() {
  const workspace = useActiveWorkspace();
  const root = workspace && !isBlankRoot(workspace.rootPath) ? workspace.rootPath : null;
  const updatedAt = workspace?.updatedAt;
  const [entries, setEntries] = useState<DirEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (root === null) return undefined;
    let current = true;
    setLoading(true);
    setError(null);
    commands.listDirectory(root, PROJECT_FILES_LIMIT).then(
      (list) => {
        if (!current) return;
        setEntries(Array.isArray(list) ? list : []);
        setLoading(false);
      },
      (err: unknown) => {
        if (!current) return;
        setEntries([]);
        setError(errorText(err));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [root, updatedAt]);

  if (root === null) return null;
  return (
    <section className="project-files" aria-label="Project files" data-testid="project-files">
      <h3>Project files</h3>
      <p className="project-files-root">{root}</p>
      {loading && <p>Loading…</p>}
      {error !== null && <p className="project-files-error">{error}</p>}
      <ul className="project-files-list">
        {entries.map((entry) => (
          <li key={entry.path} className={entry.isDir ? "project-files-dir" : undefined}>
            {entry.isDir ? "📁" : "📄"} {entry.name}
          </li>
        ))}
      </ul>
    </section>
  );
}

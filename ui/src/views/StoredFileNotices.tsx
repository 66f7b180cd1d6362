// What the window tells about the user's own files: a file the start-up
// could not use, and a save that failed.
import type { LoadNotice } from "../api/types";
import { asSentence } from "../lib/text";
import { appStore, useAppStore } from "../store/appStore";

function fileName(path: string): string {
  const parts = path.split("/").filter((s) => s !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// Until the user acts: what the page uses in the file's place.
function inUse(name: string): string {
  if (name === "settings.json") return "Default settings are in use until you change one.";
  if (name === "workspaces.json") return "No saved workspaces are listed; a workspace you create starts a new list.";
  return "Defaults are in use until you change them.";
}

export function loadNoticeText(notice: LoadNotice): string {
  const name = fileName(notice.file);
  const where =
    notice.keptAs !== null
      ? `Its text is kept in ${notice.keptAs}.`
      : `It is left as it is at ${notice.file}` +
        (notice.notKept ? ` (it could not be moved aside: ${notice.notKept.trimEnd()})` : "") +
        " and is moved aside before anything is saved in its place.";
  return `${name} could not be read: ${asSentence(notice.reason)} ${where} ${inUse(name)}`;
}

export function LoadNotices() {
  const notices = useAppStore((s) => s.loadNotices);
  return (
    <>
      {notices.map((notice) => (
        <div key={notice.file} className="notice notice-warning" role="alert" data-testid="load-notice">
          <span className="notice-text">{loadNoticeText(notice)}</span>
          <button
            type="button"
            className="notice-dismiss"
            aria-label={`Dismiss the notice about ${fileName(notice.file)}`}
            onClick={() => appStore.getState().dismissLoadNotice(notice.file)}
          >
            ×
          </button>
        </div>
      ))}
    </>
  );
}

export function SaveFailureNotice({ className = "notice notice-warning" }: { className?: string }) {
  const failure = useAppStore((s) => s.saveFailure);
  if (failure === null) return null;
  return (
    <div className={className} role="alert" data-testid="save-failure">
      <span className="notice-text">{failure}</span>
      <button
        type="button"
        className="notice-dismiss"
        aria-label="Dismiss the failed save"
        onClick={() => appStore.getState().dismissSaveFailure()}
      >
        ×
      </button>
    </div>
  );
}

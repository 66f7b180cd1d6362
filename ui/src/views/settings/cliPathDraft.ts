// The command-line tool path field's pending edit: typing only changes the
// field; the edit is saved on blur, Enter or a pause, so that one change of
// the path restarts the terminal panes once.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { appStore, useAppStore } from "../../store/appStore";
import { CLI_PATH_COMMIT_DELAY_MS } from "./settingsModel";

export interface CliPathDraft {
  // What the field shows: the pending edit, else the saved setting.
  value: string;
  change(text: string): void;
  // Saves the pending edit, if any (an empty field removes the setting).
  commit(): Promise<void>;
  // Forgets the pending edit without saving it.
  drop(): void;
}

export function useCliPathDraftState(): CliPathDraft {
  const saved = useAppStore((s) => s.settings.quorlenixCliPath ?? "");
  const [draft, setDraft] = useState<string | null>(null);
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopTimer = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const drop = useCallback(() => {
    stopTimer();
    pending.current = null;
    setDraft(null);
  }, [stopTimer]);

  const commit = useCallback(async () => {
    stopTimer();
    const text = pending.current;
    pending.current = null;
    setDraft(null);
    if (text === null) return;
    const state = appStore.getState();
    if (text === (state.settings.quorlenixCliPath ?? "")) return;
    await state.updateSettings({ quorlenixCliPath: text === "" ? undefined : text });
  }, [stopTimer]);

  const change = useCallback(
    (text: string) => {
      pending.current = text;
      setDraft(text);
      stopTimer();
      timer.current = setTimeout(() => void commit(), CLI_PATH_COMMIT_DELAY_MS);
    },
    [commit, stopTimer],
  );

  // An edit still pending when the dialog goes away is kept.
  useEffect(() => () => void commit(), [commit]);

  return useMemo(() => ({ value: draft ?? saved, change, commit, drop }), [draft, saved, change, commit, drop]);
}

export const CliPathDraftContext = createContext<CliPathDraft | null>(null);

export function useCliPathDraft(): CliPathDraft {
  const draft = useContext(CliPathDraftContext);
  if (!draft) throw new Error("useCliPathDraft outside the settings dialog");
  return draft;
}

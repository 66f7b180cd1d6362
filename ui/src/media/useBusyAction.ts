import { useState } from "react";
import { failureText } from "./mediaRequest";

// One action at a time: `busy` while it runs, its failure shown as the notice.
export function useBusyAction(setNotice: (text: string) => void) {
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setNotice("");
    try {
      await action();
    } catch (err) {
      setNotice(failureText(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, run };
}

// Run receipts: one main-agent run as a record of the activity history. Writes
// reach the backend one at a time, in the order queued.
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { emitActivityError } from "../api/events";
import type { LocalRun } from "../api/types";
import { deckEventType } from "../agent/agentRun";

export const MAX_RECEIPT_TITLE = 500;
export const MAX_RECEIPT_SUMMARY = 12_000;
export const RECEIPT_FAILED = "Could not save the execution receipt: ";

// At most `maxChars` characters and `maxBytes` UTF-8 bytes, never splitting a
// character (the backend counts bytes).
export function cutText(text: string, maxChars: number, maxBytes = maxChars): string {
  let out = "";
  let chars = 0;
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (chars + 1 > maxChars || bytes + size > maxBytes) break;
    out += ch;
    chars += 1;
    bytes += size;
  }
  return out;
}

let currentReceipt: LocalRun | null = null;
let receiptQueue: Promise<void> = Promise.resolve();

export function currentRunReceipt(): LocalRun | null {
  return currentReceipt ? { ...currentReceipt } : null;
}

// Resolves when this write has settled; a failed write is reported as a page
// event and does not stop later ones.
export function queueRunReceipt(receipt: LocalRun): Promise<void> {
  const run = { ...receipt };
  receiptQueue = receiptQueue
    .then(() => commands.recordLocalRun(run))
    .then(
      () => undefined,
      (err: unknown) => emitActivityError(RECEIPT_FAILED + errorText(err)),
    );
  return receiptQueue;
}

export function interruptRunReceipt(summary: string): void {
  if (currentReceipt?.status === "running") {
    void queueRunReceipt({ ...currentReceipt, status: "interrupted", summary: cutText(summary, MAX_RECEIPT_SUMMARY) });
  }
  currentReceipt = null;
}

export function trackRunReceipt(event: unknown, workspaceRoot: string, title: string, reportMarkdown: string): void {
  const type = deckEventType(event);
  const fields = (typeof event === "object" && event !== null ? event : {}) as Record<string, unknown>;
  if (type === "agent_start") {
    interruptRunReceipt("A new agent run started before a completion receipt arrived.");
    currentReceipt = {
      id: crypto.randomUUID(),
      title: cutText(title, MAX_RECEIPT_TITLE) || "Agent task",
      workspace: workspaceRoot,
      status: "running",
      summary: "Agent execution started.",
    };
  }
  if (!currentReceipt || currentReceipt.workspace !== workspaceRoot) return;
  if (type === "run_complete" || type === "run_summary") {
    const eventTitle = typeof fields.title === "string" ? fields.title : "";
    const tools = typeof fields.tools === "number" ? fields.tools : 0;
    const summary =
      reportMarkdown !== ""
        ? reportMarkdown
        : eventTitle !== ""
          ? eventTitle
          : `${tools} tools reported. Inspect the project and report for validation results.`;
    currentReceipt = {
      ...currentReceipt,
      status: fields.success === false ? "failed" : "complete",
      summary: cutText(summary, MAX_RECEIPT_SUMMARY),
    };
  }
  if (type === "agent_start" || type === "run_complete" || type === "run_summary") {
    void queueRunReceipt(currentReceipt);
  }
}

// Waits for every queued write (tests and teardown).
export function receiptsSettled(): Promise<void> {
  return receiptQueue;
}

export function resetRunReceipts(): void {
  currentReceipt = null;
  receiptQueue = Promise.resolve();
}

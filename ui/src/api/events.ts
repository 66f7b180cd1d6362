// Backend events the page listens to, the folder dialog, and the events views
// send each other on the page's window (never to the backend).
import { listen, openFolderDialog, type UnlistenFn } from "../bridge";
import type { PtyExitEvent, PtyOutputEvent } from "./types";

export function onPtyOutput(handler: (event: PtyOutputEvent) => void): Promise<UnlistenFn> {
  return listen<PtyOutputEvent>("pty-output", (e) => handler(e.payload));
}

export function onPtyExit(handler: (event: PtyExitEvent) => void): Promise<UnlistenFn> {
  return listen<PtyExitEvent>("pty-exit", (e) => handler(e.payload));
}

export function onEcosystemAccountChanged(handler: (event: { error: string | null }) => void): Promise<UnlistenFn> {
  return listen<{ error: string | null }>("ecosystem-account-changed", (e) => handler(e.payload));
}

export function onAssistantChanged(handler: (event: { conversationId: string }) => void): Promise<UnlistenFn> {
  return listen<{ conversationId: string }>("assistant-changed", (e) => handler(e.payload));
}

export function onAssistantStorageError(handler: (event: { message: string }) => void): Promise<UnlistenFn> {
  return listen<{ message: string }>("assistant-storage-error", (e) => handler(e.payload));
}

// Resolves with the chosen folder, or null when the dialog gave no path.
export function pickFolder(defaultPath?: string): Promise<string | null> {
  return openFolderDialog(undefined, defaultPath);
}

export const ACTIVITY_ERROR_EVENT = "buildloft:activity-error";
export const MEDIA_UPDATED_EVENT = "buildloft:media-updated";
export const SHOW_AGENT_EVENT = "buildloft:show-agent";

function on(name: string, handler: (event: Event) => void): () => void {
  window.addEventListener(name, handler);
  return () => window.removeEventListener(name, handler);
}

export function emitActivityError(text: string): void {
  window.dispatchEvent(new CustomEvent<string>(ACTIVITY_ERROR_EVENT, { detail: text }));
}

export function onActivityError(handler: (text: string) => void): () => void {
  return on(ACTIVITY_ERROR_EVENT, (e) => handler(String((e as CustomEvent<unknown>).detail ?? "")));
}

export function emitMediaUpdated(): void {
  window.dispatchEvent(new Event(MEDIA_UPDATED_EVENT));
}

export function onMediaUpdated(handler: () => void): () => void {
  return on(MEDIA_UPDATED_EVENT, () => handler());
}

export function emitShowAgent(): void {
  window.dispatchEvent(new Event(SHOW_AGENT_EVENT));
}

export function onShowAgent(handler: () => void): () => void {
  return on(SHOW_AGENT_EVENT, () => handler());
}

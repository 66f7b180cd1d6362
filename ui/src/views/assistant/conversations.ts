// Keeping the conversation records the view already holds when a new answer
// of the backend carries the same values, so that unchanged conversations
// and messages keep their identity and nothing that shows them re-renders.
import type { AssistantAsset, AssistantMessage, Conversation } from "../../api/types";

const sameAssets = (a: AssistantAsset[], b: AssistantAsset[]) =>
  a.length === b.length && a.every((x, i) => x.kind === b[i].kind && x.url === b[i].url);

export function sameMessage(a: AssistantMessage, b: AssistantMessage): boolean {
  return (
    a === b ||
    (a.id === b.id &&
      a.requestId === b.requestId &&
      a.role === b.role &&
      a.content === b.content &&
      a.status === b.status &&
      a.progress === b.progress &&
      sameAssets(a.assets, b.assets))
  );
}

// `next` with every message equal to one of `before` (same id) replaced by
// that one; `before` itself when nothing changed.
export function shareConversation(before: Conversation | undefined, next: Conversation): Conversation {
  if (!before || before === next) return next;
  const old = new Map(before.messages.map((m) => [m.id, m]));
  const messages = next.messages.map((m) => {
    const kept = old.get(m.id);
    return kept && sameMessage(kept, m) ? kept : m;
  });
  const sameList = messages.length === before.messages.length && messages.every((m, i) => m === before.messages[i]);
  if (
    sameList &&
    before.id === next.id &&
    before.title === next.title &&
    before.route === next.route &&
    (before.workspaceId ?? null) === (next.workspaceId ?? null) &&
    before.workspaceName === next.workspaceName &&
    before.updatedAt === next.updatedAt &&
    before.owner === next.owner
  )
    return before;
  return { ...next, messages: sameList ? before.messages : messages };
}

// The list `next` sharing what it can with `before`; `before` itself when
// the two hold the same conversations in the same order.
export function shareConversations(before: Conversation[], next: Conversation[]): Conversation[] {
  const old = new Map(before.map((c) => [c.id, c]));
  const list = next.map((c) => shareConversation(old.get(c.id), c));
  return list.length === before.length && list.every((c, i) => c === before[i]) ? before : list;
}

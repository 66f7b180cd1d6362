// The messages of one conversation. A message re-renders only when one of
// its values changes, and its body's Markdown only when its content does:
// typing in the composer or a list reload that brings nothing new renders
// none of them.
import { memo, type MouseEvent } from "react";
import type { AssistantMessage } from "../../api/types";
import { Markdown } from "../../lib/MarkdownView";
import { sameMessage } from "./conversations";

const blanks = (status: string) => status.replace(/_/g, " ");

const MessageBody = memo(function MessageBody({ content }: { content: string }) {
  return <Markdown className="assistant-body" text={content} flavour="assistant" />;
});

interface ItemProps {
  message: AssistantMessage;
  onOpenAsset(url: string): void;
}

const MessageItem = memo(
  function MessageItem({ message: m, onOpenAsset }: ItemProps) {
    return (
      <article className={`assistant-message ${m.role}`} data-status={m.status}>
        <h3 className="assistant-author">{m.role === "user" ? "You" : "Assistant"}</h3>
        <MessageBody content={m.content} />
        {m.role === "assistant" && (
          <>
            <p className="assistant-progress">{blanks(m.status) + " · " + m.progress}</p>
            {m.assets.map((a) => (
              <button key={a.kind + a.url} type="button" className="button" onClick={() => onOpenAsset(a.url)}>
                {"Open " + a.kind + " result"}
              </button>
            ))}
          </>
        )}
      </article>
    );
  },
  (a, b) => a.onOpenAsset === b.onOpenAsset && sameMessage(a.message, b.message),
);

// Links inside message bodies are never followed by the page: a link the
// backend may open goes to `onOpenAsset`; one without an address (the
// sanitizer removed it) does nothing.
export function bodyLinkClick(e: MouseEvent<HTMLElement>, onOpenAsset: (url: string) => void): void {
  const target = e.target as Element;
  const link = target.closest?.(".assistant-body a");
  if (!link || !e.currentTarget.contains(link)) return;
  e.preventDefault();
  if (!link.hasAttribute("href")) return;
  onOpenAsset((link as HTMLAnchorElement).href);
}

interface TranscriptProps {
  messages: AssistantMessage[];
  onOpenAsset(url: string): void;
}

export const Transcript = memo(function Transcript({ messages, onOpenAsset }: TranscriptProps) {
  return (
    <div className="assistant-transcript" onClick={(e) => bodyLinkClick(e, onOpenAsset)}>
      {messages.map((m) => (
        <MessageItem key={m.id} message={m} onOpenAsset={onOpenAsset} />
      ))}
    </div>
  );
});

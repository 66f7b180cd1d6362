// The messages of one conversation. A message re-renders only when one of
// its values changes, and its body's Markdown only when its content does:
// typing in the composer or a list reload that brings nothing new renders
// none of them.
import { memo } from "react";
import type { AssistantMessage } from "../../api/types";
import { Markdown } from "../../lib/MarkdownView";
import { sameMessage } from "./conversations";
import { clipped, STATUS_CHARS } from "../../lib/text";

const blanks = (status: string) => clipped(status, STATUS_CHARS).replace(/_/g, " ");

// Links in a body go to `onOpenLink` (the backend decides whether it opens
// the address); links without a web address are text.
const MessageBody = memo(function MessageBody({ content, onOpenLink }: { content: string; onOpenLink(url: string): void }) {
  return <Markdown className="assistant-body" text={content} flavour="assistant" onOpenLink={onOpenLink} />;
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
        <MessageBody content={m.content} onOpenLink={onOpenAsset} />
        {m.role === "assistant" && (
          <>
            <p className="assistant-progress">{blanks(m.status) + " · " + clipped(m.progress)}</p>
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

interface TranscriptProps {
  messages: AssistantMessage[];
  onOpenAsset(url: string): void;
}

export const Transcript = memo(function Transcript({ messages, onOpenAsset }: TranscriptProps) {
  return (
    <div className="assistant-transcript">
      {messages.map((m) => (
        <MessageItem key={m.id} message={m} onOpenAsset={onOpenAsset} />
      ))}
    </div>
  );
});

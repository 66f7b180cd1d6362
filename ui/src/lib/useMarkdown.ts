// The HTML of a Markdown text for a view: short texts at once, longer ones
// shown as plain text until the worker has rendered them (or for good, when
// it could not in time).
import { useEffect, useMemo, useState } from "react";
import {
  markdownHtml,
  markdownSource,
  needsWorker,
  renderAssistantMarkdown,
  renderInWorker,
  renderMarkdown,
  type MarkdownFlavour,
} from "./markdown";

interface Done {
  source: string;
  flavour: MarkdownFlavour;
  html: string;
}

export function useMarkdown(text: string | null | undefined, flavour: MarkdownFlavour): string {
  const source = markdownSource(text, flavour);
  const offThread = needsWorker(source, flavour);
  const [done, setDone] = useState<Done | null>(null);
  useEffect(() => {
    if (!offThread) return;
    let live = true;
    void renderInWorker(source, flavour).then((rendered) => {
      if (live) setDone({ source, flavour, html: markdownHtml(rendered) });
    });
    return () => {
      live = false;
    };
  }, [source, flavour, offThread]);
  const atOnce = useMemo(() => {
    if (offThread) return markdownHtml({ plain: source });
    return flavour === "report" ? renderMarkdown(source) : renderAssistantMarkdown(source);
  }, [source, flavour, offThread]);
  if (offThread && done !== null && done.source === source && done.flavour === flavour) return done.html;
  return atOnce;
}

// A Markdown text in a view, the one renderer of every place that shows one:
// short texts at once, longer ones shown as plain text until the worker has
// rendered them (or for good, when it could not in time), inserted a few
// blocks per frame. While the worker renders a text that grew from the one
// shown (a streamed answer), the rendering shown stays until the new one
// comes, which then replaces only the blocks that changed.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type HTMLAttributes, type MouseEvent } from "react";
import { isWebLink } from "./links";
import { markdownSource, needsWorker, renderAtOnce, renderInWorker, type MarkdownFlavour, type RenderedMarkdown } from "./markdown";
import { MarkdownSlicer } from "./markdownSlices";

interface Shown {
  source: string;
  flavour: MarkdownFlavour;
  rendered: RenderedMarkdown;
}

const same = (a: Shown | null, source: string, flavour: MarkdownFlavour) =>
  a !== null && a.source === source && a.flavour === flavour;

function useRendered(source: string, flavour: MarkdownFlavour): RenderedMarkdown {
  const offThread = needsWorker(source, flavour);
  const [done, setDone] = useState<Shown | null>(null);
  const shown = useRef<Shown | null>(null);
  useEffect(() => {
    if (!offThread) return;
    let live = true;
    void renderInWorker(source, flavour).then((rendered) => {
      if (live) setDone({ source, flavour, rendered });
    });
    return () => {
      live = false;
    };
  }, [source, flavour, offThread]);
  const atOnce = useMemo(() => (offThread ? null : renderAtOnce(source, flavour)), [source, flavour, offThread]);
  const plain = useMemo(() => ({ plain: source }), [source]);
  let rendered: RenderedMarkdown;
  if (atOnce !== null) rendered = atOnce;
  else if (same(done, source, flavour)) rendered = done!.rendered;
  else {
    const before = shown.current;
    const grown = before !== null && before.flavour === flavour && "blocks" in before.rendered && source.startsWith(before.source);
    rendered = grown ? before.rendered : plain;
  }
  useLayoutEffect(() => {
    if (rendered !== plain && !("blocks" in rendered && shown.current?.rendered === rendered)) shown.current = { source, flavour, rendered };
  });
  return rendered;
}

// A link in a rendered text is never followed by the page: a click on one
// with an http(s) address the opener allows hands that address, exactly as
// written, to `open` (the user's browser once the user has seen it, or what
// the sink opens it with); any other link is text.
export function markdownLinkClick(event: MouseEvent<HTMLElement>, open: (url: string) => void): void {
  const link = (event.target as Element).closest?.("a");
  if (!link || !event.currentTarget.contains(link)) return;
  event.preventDefault();
  const address = link.getAttribute("href") ?? "";
  if (isWebLink(address)) open(address);
}

type MarkdownProps = {
  text: string | null | undefined;
  flavour: MarkdownFlavour;
  // Opens an http(s) address of a link that was clicked.
  onOpenLink(url: string): void;
  "data-testid"?: string;
} & Omit<HTMLAttributes<HTMLDivElement>, "children" | "dangerouslySetInnerHTML" | "onClick" | "onAuxClick">;

export function Markdown({ text, flavour, onOpenLink, ...attributes }: MarkdownProps) {
  const rendered = useRendered(markdownSource(text, flavour), flavour);
  const host = useRef<HTMLDivElement>(null);
  const slicer = useRef<MarkdownSlicer | null>(null);
  useLayoutEffect(() => {
    if (host.current === null) return;
    slicer.current ??= new MarkdownSlicer(host.current);
    slicer.current.show(rendered, flavour);
    return () => slicer.current?.stop();
  }, [rendered, flavour]);
  // A middle click would open the link in a new window.
  return (
    <div
      ref={host}
      {...attributes}
      onClick={(event) => markdownLinkClick(event, onOpenLink)}
      onAuxClick={(event) => {
        if ((event.target as Element).closest?.("a")) event.preventDefault();
      }}
    />
  );
}

// True when a text renders to nothing at all.
export const emptyMarkdown = (text: string | null | undefined, flavour: MarkdownFlavour) => markdownSource(text, flavour) === "";

// A Markdown text in a view, the one renderer of every place that shows one:
// short texts at once, longer ones shown as plain text until the worker has
// rendered them (or for good, when it could not in time), inserted a few
// blocks per frame. While the worker renders a text that grew from the one
// shown (a streamed answer), the rendering shown stays until the new one
// comes, which then replaces only the blocks that changed.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type HTMLAttributes } from "react";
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

type MarkdownProps = { text: string | null | undefined; flavour: MarkdownFlavour; "data-testid"?: string } & Omit<
  HTMLAttributes<HTMLDivElement>,
  "children" | "dangerouslySetInnerHTML"
>;

export function Markdown({ text, flavour, ...attributes }: MarkdownProps) {
  const rendered = useRendered(markdownSource(text, flavour), flavour);
  const host = useRef<HTMLDivElement>(null);
  const slicer = useRef<MarkdownSlicer | null>(null);
  useLayoutEffect(() => {
    if (host.current === null) return;
    slicer.current ??= new MarkdownSlicer(host.current);
    slicer.current.show(rendered, flavour);
    return () => slicer.current?.stop();
  }, [rendered, flavour]);
  return <div ref={host} {...attributes} />;
}

// True when a text renders to nothing at all.
export const emptyMarkdown = (text: string | null | undefined, flavour: MarkdownFlavour) => markdownSource(text, flavour) === "";

// Puts a rendered Markdown text into an element a few blocks at a time, so
// that a long text never holds the page's thread for long: what fits in a
// short slice goes in at once, the rest in later animation frames. The nodes
// are the same as inserting the whole sanitized HTML would give. Shown again
// with a changed rendering (a streamed answer growing), the blocks it shares
// with what is shown stay; only the ones after them are replaced.
import { plainParts, sanitizeMarkdownFragment, type MarkdownFlavour, type RenderedMarkdown } from "./markdown";
import { scrollAtOnce } from "./scroll";

// What one slice may take before the rest waits for the next frame.
export const SLICE_MS = 6;
// A slice always goes on until this many characters of HTML are in: a short
// text, or the changed end of a streamed one, goes in at once.
export const SLICE_MIN_CHARS = 4 * 1024;
// And never takes more than this many: laying its elements out comes after.
export const SLICE_MAX_CHARS = 8 * 1024;
// Each slice of HTML blocks goes into an element of its own: laying out a
// slice then costs what its own elements do, not what every element of the
// text before it does.
export const SLICE_CLASS = "markdown-slice";
// The event a slice's element gets (it bubbles) once the slice is in.
export const MARKDOWN_SHOWN = "markdown-shown";
// An element's end this close below a scroller's view counts as in it.
const AT_END_PX = 4;

type Schedule = (step: () => void) => () => void;

const nextFrame: Schedule = (step) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(() => step());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(step, 16);
  return () => clearTimeout(id);
};

// A block, or the whole plain text; `kind` is the flavour it is sanitized
// for, or "plain".
interface Piece {
  kind: string;
  text: string;
  nodes(): DocumentFragment;
}

function plainNodes(text: string): DocumentFragment {
  const fragment = document.createDocumentFragment();
  const box = document.createElement("div");
  box.className = "markdown-plain";
  for (const part of plainParts(text)) {
    const p = document.createElement("p");
    p.className = "markdown-part";
    p.textContent = part;
    box.append(p);
  }
  fragment.append(box);
  return fragment;
}

function piecesOf(rendered: RenderedMarkdown, flavour: MarkdownFlavour): Piece[] {
  if ("plain" in rendered) {
    const text = rendered.plain;
    return [{ kind: "plain", text, nodes: () => plainNodes(text) }];
  }
  return rendered.blocks.map((block) => ({
    kind: flavour,
    text: block,
    nodes: () => sanitizeMarkdownFragment(block),
  }));
}

const samePiece = (a: Piece, b: Piece) => a.kind === b.kind && a.text === b.text;

function scrollerOf(element: HTMLElement): HTMLElement | null {
  for (let at = element.parentElement; at !== null; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

function endNotBelow(element: HTMLElement, scroller: HTMLElement): boolean {
  return element.getBoundingClientRect().bottom <= scroller.getBoundingClientRect().bottom + AT_END_PX;
}

export class MarkdownSlicer {
  private shown: { piece: Piece; nodes: Node[] }[] = [];
  private pending: Piece[] = [];
  private cancel: (() => void) | null = null;

  constructor(
    private readonly host: HTMLElement,
    private readonly schedule: Schedule = nextFrame,
    private readonly clock: () => number = () => performance.now(),
  ) {}

  // Shows `rendered`: the first slice now, the rest in later frames.
  show(rendered: RenderedMarkdown, flavour: MarkdownFlavour): void {
    this.stop();
    const pieces = piecesOf(rendered, flavour);
    let kept = 0;
    while (kept < pieces.length && kept < this.shown.length && samePiece(pieces[kept], this.shown[kept].piece)) kept++;
    for (const stale of this.shown.splice(kept))
      for (const node of stale.nodes) {
        const parent = node.parentNode;
        parent?.removeChild(node);
        if (parent instanceof HTMLElement && parent !== this.host && parent.firstChild === null) parent.remove();
      }
    this.pending = pieces.slice(kept);
    this.step(true);
  }

  // True while blocks wait for a later frame.
  get busy(): boolean {
    return this.pending.length > 0;
  }

  // Stops inserting; what is in stays.
  stop(): void {
    this.cancel?.();
    this.cancel = null;
  }

  // Inserts one slice; answers whether more is to come. The first slice of a
  // rendering goes in as a whole insertion would; while later ones go in, an
  // element whose end is in view or above it keeps its end where it is: a
  // view that shows a message's end above its composer goes on showing it
  // there, and what shows below a message still going in stays put.
  step(first = false): boolean {
    this.cancel = null;
    if (this.pending.length === 0) return false;
    const scroller = first ? null : scrollerOf(this.host);
    const end = scroller !== null && endNotBelow(this.host, scroller) ? this.host.getBoundingClientRect().bottom : null;
    const start = this.clock();
    let chars = 0;
    let taken = 0;
    let slice: HTMLElement | null = null;
    while (
      taken < this.pending.length &&
      (chars < SLICE_MIN_CHARS || (this.clock() - start < SLICE_MS && chars + this.pending[taken].text.length <= SLICE_MAX_CHARS))
    ) {
      const piece = this.pending[taken++];
      const fragment = piece.nodes();
      this.shown.push({ piece, nodes: [...fragment.childNodes] });
      if (piece.kind === "plain") this.host.append(fragment);
      else {
        if (slice === null) {
          slice = document.createElement("div");
          slice.className = SLICE_CLASS;
          this.host.append(slice);
        }
        slice.append(fragment);
      }
      chars += piece.text.length;
    }
    this.pending = this.pending.slice(taken);
    if (end !== null && scroller !== null) scrollAtOnce(scroller, this.host.getBoundingClientRect().bottom - end);
    this.host.dispatchEvent(new Event(MARKDOWN_SHOWN, { bubbles: true }));
    if (this.pending.length === 0) return false;
    this.cancel = this.schedule(() => void this.step());
    return true;
  }
}

// WebKitGTK paints the page's overlay scroll bars above the top layer, so
// they would cross an open modal dialog whatever the page's style says.
// While the dialog is open, the page's scroll areas do not scroll: an area
// that cannot scroll has no scroll bar to paint. Only areas whose bars take
// no room are held, so nothing behind the dialog moves or changes size.

const SCROLLS = /auto|scroll/;
const px = (value: string) => parseFloat(value) || 0;

// Holds every scroll area of the page outside `dialog`; the function it
// answers lets them scroll again, as they were.
export function holdPageScrolling(dialog: Element): () => void {
  const held: { el: HTMLElement; x: string; y: string }[] = [];
  for (const el of document.body.querySelectorAll<HTMLElement>("*")) {
    if (dialog.contains(el)) continue;
    const style = getComputedStyle(el);
    if (!SCROLLS.test(style.overflowX) && !SCROLLS.test(style.overflowY)) continue;
    const bordersX = px(style.borderLeftWidth) + px(style.borderRightWidth);
    const bordersY = px(style.borderTopWidth) + px(style.borderBottomWidth);
    if (el.offsetWidth - el.clientWidth - bordersX > 0.5 || el.offsetHeight - el.clientHeight - bordersY > 0.5) continue;
    held.push({ el, x: el.style.overflowX, y: el.style.overflowY });
    el.style.overflowX = "hidden";
    el.style.overflowY = "hidden";
  }
  return () => {
    for (const { el, x, y } of held) {
      el.style.overflowX = x;
      el.style.overflowY = y;
    }
  };
}

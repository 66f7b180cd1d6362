// Moves a scroller by `delta` now, even where its style scrolls smoothly:
// code that reads the position next reads where it ends.
export function scrollAtOnce(scroller: HTMLElement, delta: number): void {
  if (delta === 0) return;
  if (typeof scroller.scrollBy === "function") {
    try {
      scroller.scrollBy({ top: delta, behavior: "instant" });
      return;
    } catch {
      // An engine without "instant": the style below does the same.
    }
  }
  const behavior = scroller.style.scrollBehavior;
  scroller.style.scrollBehavior = "auto";
  void getComputedStyle(scroller).scrollBehavior;
  scroller.scrollTop += delta;
  scroller.style.scrollBehavior = behavior;
}

// Runs in Facebook's page: marks the keyboard focus target of the marked Next control, checks it kept the focus and watches for the trusted Enter, or tells what reached it.
function nativeNextFocus(origin, marker, verify) {
  const DIALOGS = '[role="dialog"], dialog[open], [aria-modal="true"]';
  const WATCH = 2000;
  const MAX_ERROR = 340;

  function shown(element) {
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      if (node.getAttribute("aria-hidden") === "true" || node.hasAttribute("inert")) return false;
      const style = getComputedStyle(node);
      if (style.display === "none" || Number(style.opacity) === 0) return false;
    }
    const style = getComputedStyle(element);
    if (style.visibility === "hidden" || style.visibility === "collapse") return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function focusable(element) {
    if (element.disabled || element.getAttribute("aria-disabled") === "true") return false;
    if (element.tabIndex < 0) return false;
    return element.matches('button, a[href], [role="button"][tabindex], [tabindex]');
  }

  function focusTarget() {
    if (
      typeof origin !== "string" || location.origin !== origin ||
      typeof marker !== "string" || !/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(marker)
    ) {
      throw new Error("Invalid Next target.");
    }
    const state = window.__quorlenixPublication;
    // What reached the control: asked after the Enter, when the dialog may
    // have moved on and replaced or removed it.
    if (verify === "evidence") {
      const evidence = state && state.nativeNextEvidence;
      if (!evidence || evidence.marker !== marker) throw new Error("The publication state changed.");
      return { enter: Boolean(evidence.enter), click: Boolean(evidence.click) };
    }
    const marked = Array.from(document.querySelectorAll(`[data-quorlenix-native-next="${marker}"]`)).filter((node) => node.closest(DIALOGS));
    if (marked.length !== 1) throw new Error("The Next target changed.");
    let button = marked[0];
    while (button && !focusable(button)) button = button.parentElement && button.parentElement.closest(DIALOGS) ? button.parentElement : null;
    if (!button) throw new Error("The Next control is not keyboard accessible.");
    if (!shown(button)) throw new Error("The Next control is hidden.");

    if (!verify) {
      document.querySelectorAll("[data-quorlenix-native-keynext]").forEach((node) => node.removeAttribute("data-quorlenix-native-keynext"));
      button.setAttribute("data-quorlenix-native-keynext", marker);
      return { marked: true };
    }
    if (document.activeElement !== button) throw new Error("The Next control did not retain focus.");
    if (!state || typeof state !== "object" || !state.nativeNextEvidence || state.nativeNextEvidence.marker !== marker) {
      throw new Error("The publication state changed.");
    }
    const evidence = state.nativeNextEvidence;
    evidence.enter = false;
    evidence.until = Date.now() + WATCH;
    const reached = (event) => event.isTrusted && (event.target === button || button.contains(event.target));
    const onKey = (event) => {
      if (event.key === "Enter" && reached(event)) evidence.enter = true;
    };
    const onClick = (event) => {
      if (reached(event)) evidence.click = true;
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("click", onClick, true);
    setTimeout(() => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("click", onClick, true);
    }, WATCH);
    return { focused: true };
  }

  try {
    return focusTarget();
  } catch (error) {
    const text = error && typeof error.message === "string" && error.message ? error.message : "The Next target changed.";
    return { publicationError: text.slice(0, MAX_ERROR) };
  }
}

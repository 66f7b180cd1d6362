// Runs in a social site's page: finds the screen point where a trusted click reaches a marked native control.
async function nativeControlPoint(origin, marker, purpose) {
  const NAMES = {
    chooser: ["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"],
    next: ["Next", "Weiter"],
  };
  const ATTRIBUTES = { chooser: "data-quorlenix-native-select", next: "data-quorlenix-native-next" };
  const DIALOGS = '[role="dialog"], dialog[open], [aria-modal="true"]';
  const BUTTONS = 'button, [role="button"], a[href], [role="link"]';
  const MARGIN = 12;
  const FRAME_WAIT = 250;
  const WATCH = 2000;
  const MAX_ERROR = 260;

  function collapse(text) {
    return String(text == null ? "" : text).replace(/\r/g, "").replace(/\u00a0/g, " ").trim().replace(/\s+/g, " ");
  }

  function label(element) {
    const aria = element.getAttribute("aria-label");
    if (aria && collapse(aria)) return collapse(aria);
    const ids = element.getAttribute("aria-labelledby");
    if (ids) {
      const text = ids.split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean).map((node) => node.textContent).join(" ");
      if (collapse(text)) return collapse(text);
    }
    return collapse(element.textContent);
  }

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

  function scrollIntoView(element) {
    for (let node = element.parentElement; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      const scrollable = /(auto|scroll|overlay)/.test(style.overflowY + style.overflowX) || node === document.scrollingElement;
      if (!scrollable) continue;
      const box = element.getBoundingClientRect();
      const frame = node === document.scrollingElement
        ? { top: 0, bottom: innerHeight, left: 0, right: innerWidth }
        : node.getBoundingClientRect();
      if (box.bottom + MARGIN > frame.bottom) node.scrollTop += box.bottom + MARGIN - frame.bottom;
      else if (box.top - MARGIN < frame.top) node.scrollTop -= frame.top - (box.top - MARGIN);
      if (box.right + MARGIN > frame.right) node.scrollLeft += box.right + MARGIN - frame.right;
      else if (box.left - MARGIN < frame.left) node.scrollLeft -= frame.left - (box.left - MARGIN);
    }
  }

  function settle() {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, FRAME_WAIT);
      requestAnimationFrame(() => requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }));
    });
  }

  function describe(element) {
    if (!element) return "none";
    const box = element.getBoundingClientRect();
    const id = element.id ? `#${element.id}` : "";
    return `${element.tagName.toLowerCase()}${id} "${label(element).slice(0, 40)}" at ${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}`;
  }

  async function locate() {
    const names = NAMES[purpose];
    if (
      typeof origin !== "string" || location.origin !== origin || !names ||
      typeof marker !== "string" || !/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(marker)
    ) {
      throw new Error("Invalid native control.");
    }
    const marked = Array.from(document.querySelectorAll(`[${ATTRIBUTES[purpose]}="${marker}"]`)).filter((node) => node.closest(DIALOGS));
    if (marked.length !== 1) throw new Error("The native control changed.");
    const control = marked[0];
    const disabled = control.disabled || control.hasAttribute("disabled") || control.getAttribute("aria-disabled") === "true";
    if (!names.includes(label(control)) || disabled || !shown(control)) throw new Error("The native control is not ready.");
    if (purpose === "next") scrollIntoView(control);
    await settle();

    const name = label(control);
    const reaches = (hit) => {
      if (!hit) return false;
      if (hit === control || control.contains(hit)) return true;
      const around = hit.closest(BUTTONS);
      return Boolean(around && around.contains(control) && label(around) === name);
    };
    const targets = [control].concat(Array.from(control.querySelectorAll('span, button, [role="button"]')));
    let lastHit = null;
    for (const target of targets) {
      const box = target.getBoundingClientRect();
      if (box.width <= 0 || box.height <= 0) continue;
      for (const share of [0.5, 0.25, 0.75]) {
        const x = box.left + box.width * share;
        const y = box.top + box.height / 2;
        if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
        const hit = document.elementFromPoint(x, y);
        lastHit = hit;
        if (!reaches(hit)) continue;
        if (purpose === "next") {
          const evidence = { marker, click: false, trusted: false, until: Date.now() + WATCH };
          const state = window.__quorlenixPublication;
          if (state) state.nativeNextEvidence = evidence;
          const listener = (event) => {
            if (event.target === control || control.contains(event.target)) {
              evidence.click = true;
              evidence.trusted = evidence.trusted || event.isTrusted;
            }
          };
          document.addEventListener("click", listener, true);
          setTimeout(() => document.removeEventListener("click", listener, true), WATCH);
        }
        return { x: Math.round(x), y: Math.round(y) };
      }
    }
    const box = control.getBoundingClientRect();
    const text = `Native control is not hittable: ${describe(control)}; box ${Math.round(box.left)},${Math.round(box.top)},${Math.round(box.right)},${Math.round(box.bottom)}; viewport ${innerWidth}x${innerHeight}; hit ${describe(lastHit)}`;
    throw new Error(text.slice(0, MAX_ERROR));
  }

  try {
    return await locate();
  } catch (error) {
    const text = error && typeof error.message === "string" && error.message ? error.message : "The native control is not ready.";
    return { publicationError: text.slice(0, MAX_ERROR) };
  }
}

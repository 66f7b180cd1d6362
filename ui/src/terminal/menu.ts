// A terminal's context menu: Copy (with a selection), Paste and Select All,
// nothing that edits. It opens at the pointer (inside the window), takes the
// keys of a menu (arrows, Home, End, Enter, Escape and each item's
// underlined letter) and closes on a choice, a click elsewhere, Escape, a
// scroll or a resize of the window.

export interface TerminalMenuActions {
  canCopy: boolean;
  copy: () => void;
  paste: () => void;
  selectAll: () => void;
  // Runs when the menu closes without a choice.
  done: () => void;
}

interface Item {
  label: string;
  // The underlined letter, lower case.
  key: string;
  enabled: boolean;
  run: () => void;
}

export const TERMINAL_MENU_LABELS = Object.freeze(["Copy", "Paste", "Select All"]);

let open: (() => void) | null = null;

function itemElement(item: Item): HTMLButtonElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "terminal-menu-item";
  button.setAttribute("role", "menuitem");
  button.disabled = !item.enabled;
  button.dataset.key = item.key;
  const at = item.label.toLowerCase().indexOf(item.key);
  const mnemonic = document.createElement("u");
  mnemonic.textContent = item.label.charAt(at);
  button.append(item.label.slice(0, at), mnemonic, item.label.slice(at + 1));
  button.setAttribute("aria-label", item.label);
  return button;
}

// Opens the menu for a contextmenu event; answers the function that closes it.
export function openTerminalMenu(event: MouseEvent, actions: TerminalMenuActions): () => void {
  open?.();
  const items: Item[] = [
    { label: "Copy", key: "c", enabled: actions.canCopy, run: actions.copy },
    { label: "Paste", key: "p", enabled: true, run: actions.paste },
    { label: "Select All", key: "a", enabled: true, run: actions.selectAll },
  ];
  const menu = document.createElement("div");
  menu.className = "terminal-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "Terminal");
  menu.dataset.testid = "terminal-menu";
  menu.tabIndex = -1;
  const buttons = items.map(itemElement);
  menu.append(...buttons);

  let closed = false;
  const close = (chosen: boolean) => {
    if (closed) return;
    closed = true;
    if (open === dismiss) open = null;
    document.removeEventListener("mousedown", onOutside, true);
    document.removeEventListener("contextmenu", onOutside, true);
    window.removeEventListener("blur", dismiss);
    window.removeEventListener("resize", dismiss);
    document.removeEventListener("scroll", onScroll, true);
    menu.remove();
    if (!chosen) actions.done();
  };
  const dismiss = () => close(false);
  const choose = (index: number) => {
    const item = items[index];
    if (!item?.enabled) return;
    close(true);
    item.run();
  };
  const enabled = () => buttons.filter((b) => !b.disabled);
  const move = (by: number) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    list[(at + by + list.length) % list.length]?.focus();
  };
  const onOutside = (e: Event) => {
    if (!menu.contains(e.target as Node)) dismiss();
  };
  // The text field that had the focus scrolls back as it loses it to the
  // menu: that scroll moves nothing the menu is for.
  const focused = document.activeElement;
  const onScroll = (e: Event) => {
    if (e.target !== focused) dismiss();
  };

  menu.addEventListener("click", (e) => {
    const index = buttons.indexOf((e.target as Element).closest("button") as HTMLButtonElement);
    if (index >= 0) choose(index);
  });
  menu.addEventListener("contextmenu", (e) => e.preventDefault());
  menu.addEventListener("keydown", (e) => {
    const list = enabled();
    const byKey = items.findIndex((item) => item.enabled && item.key === e.key.toLowerCase());
    if (e.key === "Escape") dismiss();
    else if (e.key === "ArrowDown") move(1);
    else if (e.key === "ArrowUp") move(-1);
    else if (e.key === "Home") list[0]?.focus();
    else if (e.key === "End") list.at(-1)?.focus();
    else if (e.key === "Enter" || e.key === " ") choose(buttons.indexOf(document.activeElement as HTMLButtonElement));
    else if (byKey >= 0 && !e.ctrlKey && !e.altKey && !e.metaKey) choose(byKey);
    else if (e.key !== "Tab") return;
    e.preventDefault();
    e.stopPropagation();
  });

  document.body.append(menu);
  // At the pointer, moved back inside the window where it would leave it; a
  // menu opened from the keyboard opens at the text field.
  let { clientX: x, clientY: y } = event;
  if (x === 0 && y === 0 && event.target instanceof Element) {
    const box = event.target.getBoundingClientRect();
    x = box.left;
    y = box.bottom;
  }
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - width))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - height))}px`;
  (enabled()[0] ?? menu).focus();

  document.addEventListener("mousedown", onOutside, true);
  document.addEventListener("contextmenu", onOutside, true);
  window.addEventListener("blur", dismiss);
  window.addEventListener("resize", dismiss);
  document.addEventListener("scroll", onScroll, true);
  open = dismiss;
  return dismiss;
}

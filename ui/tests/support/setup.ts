// Test set-up for every page test: waits on a condition are bounded generously,
// so a busy machine (slow lazy imports, slow first renders) only makes them slower.
import { configure } from "@testing-library/react";

// findBy* and waitFor give up after this long (the library's default is one second).
export const WAIT_LIMIT_MS = 15_000;

configure({ asyncUtilTimeout: WAIT_LIMIT_MS });

// jsdom has <dialog> without its modal methods: open and close it as a browser
// does, Escape included (a "cancel" event, then the close unless prevented).
if (typeof HTMLDialogElement !== "undefined" && typeof HTMLDialogElement.prototype.showModal !== "function") {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    if (this.open) return;
    this.setAttribute("open", "");
    const first = this.querySelector<HTMLElement>("button, input, select, textarea, [tabindex]");
    first?.focus();
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.open) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    const dialog = [...document.querySelectorAll("dialog[open]")].pop() as HTMLDialogElement | undefined;
    if (!dialog) return;
    if (dialog.dispatchEvent(new Event("cancel", { cancelable: true }))) dialog.close();
  });
}

// Stand-ins for the terminal emulator and its add-ons: jsdom has no canvas or layout.
// Use from a test file in tests/<folder>/:
//   vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../support/xtermFake")).FakeTerminal }));
export class FakeTerminal {
  static instances: FakeTerminal[] = [];
  cols = 80;
  rows = 24;
  written: string[] = [];
  disposed = false;
  addons: unknown[] = [];
  dataHandlers: ((data: string) => void)[] = [];
  writeParsedHandlers: (() => void)[] = [];
  resizeHandlers: ((size: { cols: number; rows: number }) => void)[] = [];
  element: HTMLElement | undefined;
  textarea: HTMLTextAreaElement | undefined;
  // With `holding`, write callbacks wait until release(): an emulator still busy.
  holding = false;
  pendingCallbacks: (() => void)[] = [];
  parser = { registerCsiHandler: () => ({ dispose() {} }), registerEscHandler: () => ({ dispose() {} }) };
  buffer = { active: { type: "normal" } };
  modes = { mouseTrackingMode: "none" as "none" | "x10" | "vt200" | "drag" | "any", bracketedPasteMode: false };
  keyHandler: ((event: KeyboardEvent) => boolean) | null = null;
  selection = "";
  pasted: string[] = [];
  constructor(public options: Record<string, unknown>) {
    FakeTerminal.instances.push(this);
  }
  attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean) {
    this.keyHandler = handler;
  }
  selectionHandlers: (() => void)[] = [];
  onSelectionChange(handler: () => void) {
    this.selectionHandlers.push(handler);
    return { dispose: () => this.selectionHandlers.splice(this.selectionHandlers.indexOf(handler), 1) };
  }
  // A selection made with the mouse.
  select(text: string) {
    this.selection = text;
    for (const handler of [...this.selectionHandlers]) handler();
  }
  hasSelection() {
    return this.selection !== "";
  }
  getSelection() {
    return this.selection;
  }
  // As the emulator's: line breaks as CR, bracketed in bracketed paste mode, to the data handlers.
  paste(data: string) {
    this.pasted.push(data);
    const text = data.replace(/\r?\n/g, "\r");
    this.type(this.modes.bracketedPasteMode ? `\x1b[200~${text}\x1b[201~` : text);
  }
  // Input as from the keyboard: it reaches the data handlers.
  input(data: string) {
    this.type(data);
  }
  selectAll() {
    this.selection = "(all of the buffer)";
  }
  // Its element stays out of the document, where it would be measured (and
  // found without a size).
  open() {
    this.element = document.createElement("div");
    this.element.className = "xterm";
    this.textarea = document.createElement("textarea");
    this.element.append(this.textarea);
  }
  focus(on: boolean) {
    this.textarea?.dispatchEvent(new FocusEvent(on ? "focus" : "blur"));
  }
  loadAddon(addon: { activate(t: FakeTerminal): void }) {
    addon.activate(this);
    this.addons.push(addon);
  }
  onData(handler: (data: string) => void) {
    this.dataHandlers.push(handler);
    return { dispose() {} };
  }
  onWriteParsed(handler: () => void) {
    this.writeParsedHandlers.push(handler);
    return { dispose: () => this.writeParsedHandlers.splice(this.writeParsedHandlers.indexOf(handler), 1) };
  }
  onResize(handler: (size: { cols: number; rows: number }) => void) {
    this.resizeHandlers.push(handler);
    return { dispose() {} };
  }
  write(data: string, callback?: () => void) {
    this.written.push(data);
    for (const handler of [...this.writeParsedHandlers]) handler();
    if (!callback) return;
    if (this.holding) this.pendingCallbacks.push(callback);
    else callback();
  }
  release() {
    for (const callback of this.pendingCallbacks.splice(0)) callback();
  }
  // As the emulator does, a resize to the size it has changes nothing.
  resize(cols: number, rows: number) {
    if (cols === this.cols && rows === this.rows) return;
    this.cols = cols;
    this.rows = rows;
    for (const handler of this.resizeHandlers) handler({ cols, rows });
  }
  dispose() {
    this.disposed = true;
  }
  type(data: string) {
    for (const handler of this.dataHandlers) handler(data);
  }
  text() {
    return this.written.join("");
  }
}

// `fit` is the size the element fits; null while it has no size (not laid out).
export const fakeState = { fit: { cols: 100, rows: 30 } as { cols: number; rows: number } | null, webglFails: false, webgl: [] as FakeWebglAddon[] };

export class FakeFitAddon {
  term: FakeTerminal | null = null;
  activate(term: FakeTerminal) {
    this.term = term;
  }
  proposeDimensions() {
    return fakeState.fit === null ? undefined : { ...fakeState.fit };
  }
  fit() {
    if (fakeState.fit !== null) this.term?.resize(fakeState.fit.cols, fakeState.fit.rows);
  }
  dispose() {}
}

export class FakeWebglAddon {
  disposed = false;
  private lost: (() => void)[] = [];
  constructor() {
    if (fakeState.webglFails) throw new Error("WebGL2 not supported");
    fakeState.webgl.push(this);
  }
  activate() {}
  onContextLoss(handler: () => void) {
    this.lost.push(handler);
    return { dispose() {} };
  }
  lose() {
    for (const handler of this.lost) handler();
  }
  dispose() {
    this.disposed = true;
  }
}

export function resetXtermFakes(): void {
  FakeTerminal.instances.length = 0;
  fakeState.fit = { cols: 100, rows: 30 };
  fakeState.webglFails = false;
  fakeState.webgl.length = 0;
}

// The terminal panes and the agents view under jsdom: a backend that answers
// their commands, and the per-test resets. The emulator stand-ins are still
// mocked by each test file (see xtermFake.ts), since vi.mock only takes effect
// there.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { resetAppStore } from "../../src/store/appStore";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "./fakeBridge";
import { resetXtermFakes } from "./xtermFake";

let nextPty = 0;

// A terminal's own commands on Linux; every spawn answers a new pty id
// (pty-1, pty-2, ... from the last resetPtyIds()).
export function terminalBackend(extra: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    platform: () => "linux",
    default_shell: () => "/bin/bash",
    pty_spawn: () => `pty-${++nextPty}`,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    ...extra,
  });
}

export function resetPtyIds(): void {
  nextPty = 0;
}

// The terminals' commands and the agents view's: signed in, an empty project folder.
export const agentsBackend = (extra: Record<string, Handler> = {}): FakeBridge =>
  terminalBackend({
    pty_write_agent: () => null,
    quorlenix_auth_status: () => ({ authenticated: true }),
    list_directory: () => [],
    ...extra,
  });

// jsdom has no layout: the split library's size watching never fires.
class NoLayoutObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

// A fresh store, fresh emulator stand-ins and pty ids from 1 for each test.
export function resetAgentsViewEachTest(): void {
  beforeEach(() => {
    vi.stubGlobal("ResizeObserver", NoLayoutObserver);
    resetAppStore();
    resetXtermFakes();
    resetPtyIds();
  });
  afterEach(() => {
    cleanup();
    removeBridge();
    vi.unstubAllGlobals();
  });
}

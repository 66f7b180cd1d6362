// One interactive backend session shown in a terminal emulator. The pane owns
// its session: it spawns it on mount and kills it on unmount, so restarting a
// terminal means remounting (or changing one of the start inputs of) its pane.
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { useEffect, useRef } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import { onPtyExit, onPtyOutput } from "../api/events";
import type { PaneDefinition, PtyExitEvent, PtyOutputEvent, PtySpawnOptions, WorkspaceDefinition } from "../api/types";
import { lineEndingFor } from "../agent/shellLine";
import { flushAgentOutput, initialAgentOutputState, processAgentOutput, v4ExitEvent } from "../agent/pipeline";
import { appStore, requireV4Runtime, useAppStore } from "../store/appStore";
import { interruptRunReceipt } from "../store/receipts";
import { linuxClipboard } from "./clipboard";
import { orderedInput } from "./input";
import {
  blinkCursor, chosenRenderer, colourLine, createEmulator, loadWebglRenderer, SCROLLBACK_LINES, type Emulator,
} from "./emulator";
import { createTerminalOutput, type TerminalOutput } from "./output";
import { PaneFrame } from "./PaneFrame";
import {
  FALLBACK_SIZE,
  fitTerminal,
  floorSize,
  MIN_COLS,
  resizeSession,
  sameSize,
  settleTerminalSize,
  type TermSize,
} from "./sizing";
import { agentEnvironment, buildV4Command, cliPathFor, isV4Pane, providerOf, startupLine, workingFolder } from "./startup";

export const SESSION_ENDED = "[session ended]";
export const START_FAILED = "[terminal failed to start]";
export const START_FAILED_PREFIX = "Terminal failed to start: ";
export const V4_READY_TEXT =
  "V4 task input is ready. Enter a brief below. Configure the separate runtime and gateway in Settings before running a task.";
export const CLOSED_BEFORE_RECEIPT = "The agent terminal was closed or restarted before a completion receipt arrived.";
export const ENDED_BEFORE_RECEIPT = "The agent process ended before a completion receipt arrived.";
export const DEV_NOT_STARTED = "[dev server not started]";
export const DEV_NO_SCRIPT = "This project has no npm dev/start/serve/preview script in package.json.";
export const DEV_USE_AS_SHELL = "Add a script or use this pane as a normal shell.";

const ORANGE = 214;
const RED = 203;
const EMULATOR_NEWLINE = "\r\n";
// Events that arrive before the pane follows its session are kept, up to this
// many characters of output, and replayed in order.
export const MAX_EARLY_CHARS = 1 << 20;
// Input typed before the session runs is kept, up to this many characters,
// and sent after the startup line; input past the limit is dropped.
export const MAX_TYPED_AHEAD = 64 * 1024;
// Processed output is acknowledged at once from this many characters on,
// smaller amounts after a short while.
export const ACK_AT_ONCE = 8 * 1024;
export const ACK_DELAY_MS = 50;

export interface TerminalPaneProps {
  pane: PaneDefinition;
  workspace: WorkspaceDefinition;
  registerMainAgent?: boolean;
}

type Early = { kind: "output"; event: PtyOutputEvent } | { kind: "exit"; event: PtyExitEvent };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const ignore = () => undefined;

// Starts the pane in `host`; answers its teardown.
export function startTerminalPane(host: HTMLElement, props: TerminalPaneProps): () => void {
  const { pane, workspace } = props;
  const registerMain = props.registerMainAgent === true && pane.role === "mainAgent";
  const isMainAgent = pane.role === "mainAgent";
  const v4 = isV4Pane(pane, workspace);
  const store = appStore.getState;

  let cancelled = false;
  let emulator: Emulator | null = null;
  let output: TerminalOutput | null = null;
  let ptyId: string | null = null;
  // Output processed and not acknowledged yet; output of this session dropped before it was known.
  let processed = 0;
  let ackTimer: ReturnType<typeof setTimeout> | null = null;
  const droppedEarly = new Map<string, number>();
  let last: TermSize = { ...FALLBACK_SIZE };
  let lineEnd = "\r";
  let narrowBeforeTyping = false;
  let early: Early[] | null = [];
  let earlyChars = 0;
  // Typed input: kept until the session runs, then sent; dropped when the
  // session ends or fails first, and at teardown.
  let input: "keep" | "send" | "drop" = "keep";
  let typed: string[] = [];
  let typedChars = 0;
  let listening = true;
  let exited = false;
  const unlisteners: (() => void)[] = [];
  let agentState = initialAgentOutputState();
  const cleanups: (() => void)[] = [];
  const timers = new Set<ReturnType<typeof setTimeout>>();
  // Marks the session idle once its output has paused.
  let idleTimer: ReturnType<typeof setTimeout> | null = null;

  const later = (ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (!cancelled) run();
    }, ms);
    timers.add(timer);
    return timer;
  };
  // Every write goes behind the session's output still waiting.
  const write = (text: string) => (output ? output.write(text, 0) : emulator?.term.write(text));

  const sendAck = () => {
    if (ackTimer !== null) {
      clearTimeout(ackTimer);
      timers.delete(ackTimer);
      ackTimer = null;
    }
    if (processed === 0 || ptyId === null) return;
    const length = processed;
    processed = 0;
    void commands.ptyAck(ptyId, length).catch(ignore);
  };
  const acknowledge = (units: number) => {
    if (cancelled || units <= 0) return;
    processed += units;
    if (processed >= ACK_AT_ONCE) sendAck();
    else if (ackTimer === null) ackTimer = later(ACK_DELAY_MS, sendAck);
  };
  // The session's output into the emulator, acknowledged once processed.
  const show = (text: string, units: number) => {
    if (output) output.write(text, units);
    else acknowledge(units);
  };
  const stopped = () => cancelled || exited;

  // Answers whether the session took the input.
  const sendInput = (data: string) =>
    commands.ptyWrite(ptyId as string, data).then(
      () => true,
      (err: unknown) => {
        console.warn(`Terminal input was not delivered: ${errorText(err)}`);
        return false;
      },
    );

  const dropInput = () => {
    input = "drop";
    typed = [];
    typedChars = 0;
  };

  // The emulator's input, typed and pasted (`following`: the characters of
  // the same paste after it, kept all or none); a V4 terminal is read-only.
  // Answers whether the session took it, or keeps it for when it runs.
  const onTyped = async (data: string, following = 0): Promise<boolean> => {
    if (v4 || cancelled || input === "drop") return false;
    if (input === "send") return sendInput(data);
    if (typedChars + data.length + following <= MAX_TYPED_AHEAD) {
      typed.push(data);
      typedChars += data.length;
      return true;
    }
    // Full: anything typed later would arrive with a gap before it.
    typedChars = Number.POSITIVE_INFINITY;
    return false;
  };

  // The session runs and its startup line is written: what was typed so far
  // goes first, in order.
  const startInput = () => {
    if (input !== "keep") return;
    const kept = typed.join("");
    input = "send";
    typed = [];
    typedChars = 0;
    if (kept !== "") void sendInput(kept);
  };

  const handleOutput = (data: string) => {
    const id = ptyId as string;
    if (isMainAgent) {
      const step = processAgentOutput(agentState, data, { isV4: v4, now: Date.now() });
      agentState = step.state;
      for (const event of step.deckEvents) store().handleDeckEvent(event);
      for (const event of step.v4Events) store().handleV4RuntimeEvent(event);
      if (step.visible !== "") show(step.visible, data.length);
      else if (output) output.skip(data.length);
      else acknowledge(data.length);
      if (step.signInChanged) later(750, () => void store().refreshAuth(true));
    } else {
      show(data, data.length);
    }
    store().updateSessionActivity(id, true);
    if (idleTimer !== null) {
      clearTimeout(idleTimer);
      timers.delete(idleTimer);
    }
    idleTimer = later(1_200, () => {
      idleTimer = null;
      store().updateSessionActivity(id, false);
    });
  };

  const releaseMainAgent = (code: number | null) => {
    if (ptyId === null || store().mainAgentPtyId !== ptyId) return;
    if (v4) store().handleDeckEvent(v4ExitEvent(code, Date.now()));
    interruptRunReceipt(ENDED_BEFORE_RECEIPT);
    store().setMainAgentPtyId(null);
  };

  const handleExit = (code: number | null) => {
    exited = true;
    if (input === "keep") dropInput();
    if (isMainAgent) {
      // Lines still held back can no longer complete.
      const rest = flushAgentOutput(agentState);
      agentState = initialAgentOutputState();
      if (rest !== "") write(rest);
    }
    write(EMULATOR_NEWLINE + colourLine(SESSION_ENDED, ORANGE) + EMULATOR_NEWLINE);
    releaseMainAgent(code);
  };

  // Before the spawn answers any session's events are kept, except those of
  // sessions that other panes own; after it only this session's.
  const keepEarly = (queue: Early[], item: Early) => {
    const id = item.event.id;
    if (ptyId !== null ? id !== ptyId : store().activeSessions.some((s) => s.paneId !== pane.id && s.ptyId === id)) return;
    queue.push(item);
    if (item.kind !== "output") return;
    earlyChars += item.event.data.length;
    // Over the limit the oldest output goes; exits are kept.
    while (earlyChars > MAX_EARLY_CHARS) {
      const oldest = queue.findIndex((e) => e.kind === "output");
      if (oldest < 0) break;
      const dropped = queue.splice(oldest, 1)[0];
      if (dropped.kind !== "output") continue;
      earlyChars -= dropped.event.data.length;
      // Never shown, but no longer owed: acknowledged once the session is known.
      droppedEarly.set(dropped.event.id, (droppedEarly.get(dropped.event.id) ?? 0) + dropped.event.data.length);
    }
  };

  const route = (item: Early) => {
    if (cancelled || !listening) return;
    if (early !== null) {
      keepEarly(early, item);
      return;
    }
    if (item.event.id !== ptyId) return;
    if (item.kind === "output") handleOutput(item.event.data);
    else handleExit(item.event.code);
  };

  const subscribe = async (listen: Promise<() => void>) => {
    const unlisten = await listen;
    if (cancelled || !listening) unlisten();
    else unlisteners.push(unlisten);
  };

  const stopListening = () => {
    listening = false;
    early = null;
    earlyChars = 0;
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };

  // Every size the emulator takes is the session's too, told in the same step.
  const tellSize = (size: TermSize) => {
    last = floorSize(size);
    if (ptyId !== null && !exited) void resizeSession(ptyId, last);
  };

  const typeStartupLine = async (line: string) => {
    const { term, fit } = emulator as Emulator;
    await settleTerminalSize(term, fit, host, 200, 3_000, stopped);
    if (stopped()) return;
    if (narrowBeforeTyping) {
      // The session keeps the narrower width until the next resize; `last` stays the full width.
      await sleep(400);
      if (stopped()) return;
      await resizeSession(ptyId as string, { cols: Math.max(MIN_COLS, term.cols - 6), rows: term.rows });
      await sleep(150);
      if (stopped()) return;
    }
    await commands.ptyWrite(ptyId as string, line + lineEnd);
  };

  // The emulator follows its element from the moment it is opened, whatever
  // the pane then does: a change of the element's box (or a window resize)
  // refits it in the next frame and once more a moment later, when late
  // layout has settled.
  const followBox = () => {
    const { term, fit } = emulator as Emulator;
    let frame: number | null = null;
    let trailing: ReturnType<typeof setTimeout> | null = null;
    const refit = () => {
      if (!cancelled) fitTerminal(term, fit, last);
    };
    const onResize = () => {
      if (cancelled) return;
      if (frame === null) {
        frame = requestAnimationFrame(() => {
          frame = null;
          refit();
        });
      }
      if (trailing !== null) {
        clearTimeout(trailing);
        timers.delete(trailing);
      }
      trailing = later(200, () => {
        trailing = null;
        refit();
      });
    };
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(onResize);
      observer.observe(host);
      cleanups.push(() => observer.disconnect());
    }
    window.addEventListener("resize", onResize);
    cleanups.push(() => {
      window.removeEventListener("resize", onResize);
      if (frame !== null) cancelAnimationFrame(frame);
    });
  };

  const start = async () => {
    // A failed earlier start may have left its text in the element.
    host.replaceChildren();
    const platform = await commands.platform();
    if (cancelled) return;
    lineEnd = lineEndingFor(platform);
    narrowBeforeTyping = platform === "windows";

    emulator = createEmulator();
    const { term, fit } = emulator;
    output = createTerminalOutput(term, acknowledge);
    term.open(host);
    const typedInput = orderedInput(term, onTyped);
    cleanups.push(linuxClipboard(term, typedInput.paste), typedInput.dispose);
    // The emulator's size, on its element for anyone looking at the page.
    const showSize = () => {
      host.dataset.cols = String(term.cols);
      host.dataset.rows = String(term.rows);
    };
    showSize();
    term.onResize((size) => {
      showSize();
      tellSize(size);
    });
    // WebGL where the backend says a GPU draws it; the DOM renderer with the
    // page's own cursor blink otherwise, or once WebGL is gone.
    const domRenderer = () => {
      cleanups.push(blinkCursor(term));
    };
    if (platform !== "windows") {
      if (chosenRenderer() === "webgl") loadWebglRenderer(term, domRenderer);
      else domRenderer();
    }
    followBox();
    await settleTerminalSize(term, fit, host, 450, 8_000, () => cancelled);
    if (cancelled) return;

    const shell = await commands.defaultShell();
    if (cancelled) return;
    const state = store();
    const env = isMainAgent ? agentEnvironment(workspace, state.settings, state.quorlenixCliPath) : {};
    const cwd = workingFolder(pane, workspace);
    const provider = providerOf(pane.startupCommand);
    let program = shell;
    let args: string[] | null = null;
    if (v4) {
      const task = store().takeV4Task();
      if (!task || task.workspaceId !== workspace.id || task.root !== workspace.rootPath) {
        write(V4_READY_TEXT + EMULATOR_NEWLINE);
        return;
      }
      const readiness = await commands.ecosystemReadiness();
      if (cancelled) return;
      const runtime = requireV4Runtime(readiness);
      const command = buildV4Command({
        ...runtime,
        workspace: workspace.rootPath,
        provider,
        brief: task.prompt,
        gatewayUrl: store().settings.v4GatewayUrl,
      });
      program = command.program;
      args = command.args;
    }

    // Listen before spawning so that nothing the session prints is lost.
    await Promise.all([
      subscribe(onPtyOutput((event) => route({ kind: "output", event }))),
      subscribe(onPtyExit((event) => route({ kind: "exit", event }))),
    ]);
    if (cancelled) return;

    // The emulator's size now: it follows its element while the start runs.
    const spawnSize = floorSize({ cols: term.cols, rows: term.rows });
    last = spawnSize;
    const options: PtySpawnOptions = {
      cwd,
      shell: program,
      cols: spawnSize.cols,
      rows: spawnSize.rows,
      env,
      textByokAgent: v4 && provider === "byok",
    };
    if (args !== null) options.args = args;
    // A main agent's output is read line by line before it is shown: the
    // backend may leave out nothing of it.
    const id = await commands.ptySpawn(options, true, isMainAgent ? undefined : SCROLLBACK_LINES);
    if (cancelled) {
      void commands.ptyKill(id).catch(ignore);
      return;
    }
    ptyId = id;
    acknowledge(droppedEarly.get(id) ?? 0);
    droppedEarly.clear();
    if (early !== null) {
      early = early.filter((item) => item.event.id === id);
      earlyChars = early.reduce((sum, item) => sum + (item.kind === "output" ? item.event.data.length : 0), 0);
    }
    if (registerMain) store().setMainAgentPtyId(id);

    // The size may have changed while the spawn ran.
    if (!sameSize(spawnSize, { cols: term.cols, rows: term.rows })) tellSize({ cols: term.cols, rows: term.rows });
    for (const delay of [400, 1_200]) later(delay, () => fitTerminal(term, fit, last));

    let line = startupLine(pane, workspace, cliPathFor(workspace, state.settings, state.quorlenixCliPath));
    if (!v4 && pane.role === "dev" && pane.startupCommand === "npm run dev") {
      const found = await commands.packageStartCommand(workspace.rootPath.trim());
      if (cancelled) return;
      if (found === null) {
        write(EMULATOR_NEWLINE + colourLine(DEV_NOT_STARTED, ORANGE) + EMULATOR_NEWLINE);
        write(DEV_NO_SCRIPT + EMULATOR_NEWLINE + DEV_USE_AS_SHELL + EMULATOR_NEWLINE);
        line = "";
      } else {
        line = found;
      }
    }

    const others = store().activeSessions.filter((s) => s.paneId !== pane.id);
    store().setActiveSessions([
      ...others,
      { paneId: pane.id, ptyId: id, role: pane.role, title: pane.title, isMain: pane.isMain, active: false },
    ]);

    const pending = early ?? [];
    early = null;
    earlyChars = 0;
    for (const item of pending) route(item);
    // A session that has already ended gets neither input nor a startup line.
    if (stopped()) return;

    if (v4) {
      store().handleDeckEvent({ type: "agent_start", ts: Date.now() });
      await commands.ptyWrite(id, lineEnd);
    } else if (line !== "") {
      await typeStartupLine(line);
    }
    if (stopped()) return;
    startInput();
  };

  start().catch((err: unknown) => {
    // After an exit the pane shows the ended session, not what failed because of it.
    if (stopped()) return;
    // A session already spawned stays until teardown kills it, but the pane no longer follows it.
    stopListening();
    dropInput();
    releaseMainAgent(null);
    const message = errorText(err);
    if (emulator) write(EMULATOR_NEWLINE + colourLine(START_FAILED, RED) + EMULATOR_NEWLINE + message + EMULATOR_NEWLINE);
    else host.textContent = START_FAILED_PREFIX + message;
  });

  return () => {
    cancelled = true;
    stopListening();
    dropInput();
    for (const cleanup of cleanups.splice(0)) cleanup();
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
    if (registerMain && ptyId !== null && store().mainAgentPtyId === ptyId) {
      interruptRunReceipt(CLOSED_BEFORE_RECEIPT);
      store().setMainAgentPtyId(null);
    }
    if (ptyId !== null) void commands.ptyKill(ptyId).catch(ignore);
    output?.dispose();
    output = null;
    emulator?.term.dispose();
    emulator = null;
  };
}

export function TerminalPane({ pane, workspace, registerMainAgent = false }: TerminalPaneProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const discoveredCliPath = useAppStore((s) => s.quorlenixCliPath);
  // Read at start only; a change of these restarts the session through the keys below.
  const latest = useRef({ pane, workspace, registerMainAgent });
  latest.current = { pane, workspace, registerMainAgent };

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return undefined;
    return startTerminalPane(host, latest.current);
  }, [pane.id, workspace.id, workspace.rootPath, workspace.updatedAt, discoveredCliPath]);

  return (
    <PaneFrame pane={pane}>
      <div className="terminal-pane-body" ref={hostRef} data-testid={`terminal-${pane.id}`} />
    </PaneFrame>
  );
}

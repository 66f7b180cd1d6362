// The output pipeline of one main-agent pane: deck events, the V3 failure
// check, qel lines, reasoning blocks and V4 events come out; what is left goes
// to the terminal. Pure: the pane keeps the state and dispatches the events.
import { deckEventType } from "./agentRun";
import {
  DECK_MARKER,
  EMPTY_MARKER_CARRY,
  EMPTY_QEL_CARRY,
  filterQelLines,
  flushMarkerCarry,
  flushQelLines,
  parseDeckLine,
  splitMarkerLines,
  type DeckEvent,
  type MarkerCarry,
  type QelCarry,
} from "./markers";
import { filterThinkBlocks, type ThinkState } from "./think";
import { detectV3Failure } from "./v3Failure";
import { parseV4EventLine, type V4RuntimeEvent } from "./v4Events";

export const V3_FAILURE_TITLE = "The V3 agent failed. Review the terminal error and any partial files before retrying.";

export interface AgentOutputState {
  deckCarry: MarkerCarry;
  qelCarry: QelCarry;
  think: ThinkState;
  v4Carry: MarkerCarry;
  v3Window: string;
  v3Failed: boolean;
}

export function initialAgentOutputState(): AgentOutputState {
  return {
    deckCarry: EMPTY_MARKER_CARRY,
    qelCarry: EMPTY_QEL_CARRY,
    think: { inside: false, carry: "" },
    v4Carry: EMPTY_MARKER_CARRY,
    v3Window: "",
    v3Failed: false,
  };
}

export interface AgentOutputStep {
  state: AgentOutputState;
  // For the terminal; empty when nothing is left.
  visible: string;
  // For the store's handleDeckEvent, in order (a V3 failure comes last).
  deckEvents: DeckEvent[];
  // For the store's handleV4RuntimeEvent, in order.
  v4Events: V4RuntimeEvent[];
  // The output mentions a sign-in change: re-check the sign-in soon.
  signInChanged: boolean;
}

const SIGN_IN_HINTS = [
  "logged in successfully",
  "logged in as",
  "account:",
  "authentication failed",
  "authentification failed",
  "session expired",
  "log out and login again",
];

export function mentionsSignInChange(text: string): boolean {
  const lower = text.toLowerCase();
  return SIGN_IN_HINTS.some((hint) => lower.includes(hint));
}

export function processAgentOutput(
  state: AgentOutputState,
  text: string,
  options: { isV4: boolean; now: number },
): AgentOutputStep {
  const deckEvents: DeckEvent[] = [];
  let v3Window = state.v3Window;
  let v3Failed = state.v3Failed;

  const deck = splitMarkerLines(text, state.deckCarry, DECK_MARKER, parseDeckLine, (event) => {
    deckEvents.push(event);
    if (deckEventType(event) === "agent_start") {
      v3Window = "";
      v3Failed = false;
    }
  });

  if (!options.isV4 && !v3Failed) {
    const check = detectV3Failure(text, v3Window);
    v3Window = check.window;
    if (check.failed) {
      v3Failed = true;
      deckEvents.push({ type: "run_complete", ts: options.now, success: false, title: V3_FAILURE_TITLE });
    }
  }

  const qel = filterQelLines(deck.visible, state.qelCarry);
  const think = filterThinkBlocks(qel.visible, state.think);
  const v4Events: V4RuntimeEvent[] = [];
  const v4 = splitMarkerLines(think.visible, state.v4Carry, "", parseV4EventLine, (event) => v4Events.push(event));

  return {
    state: { deckCarry: deck.carry, qelCarry: qel.carry, think: think.state, v4Carry: v4.carry, v3Window, v3Failed },
    visible: v4.visible,
    deckEvents,
    v4Events,
    signInChanged: mentionsSignInChange(text),
  };
}

// The end of a session: what the state still holds, as the terminal would show
// it once nothing more can complete it. Held lines come out cleaned; a held qel
// line and an unclosed reasoning block stay hidden.
export function flushAgentOutput(state: AgentOutputState): string {
  const qel = flushQelLines(flushMarkerCarry(state.deckCarry), state.qelCarry);
  const think = filterThinkBlocks(qel, state.think);
  const shown = think.visible + (think.state.inside ? "" : think.state.carry);
  const v4 = splitMarkerLines(shown, state.v4Carry, "", parseV4EventLine, () => undefined);
  return v4.visible + flushMarkerCarry(v4.carry);
}

export const V4_FINISHED_TITLE = "V4 runtime finished. Review its output and task results.";
export const V4_STOPPED_TITLE = "V4 runtime stopped or failed. Check the terminal output.";

// The deck event a V4 pane hands the store when its runtime exits; a null
// code counts as failure.
export function v4ExitEvent(code: number | null, now: number): DeckEvent {
  const success = code === 0;
  return { type: "run_complete", ts: now, success, title: success ? V4_FINISHED_TITLE : V4_STOPPED_TITLE };
}

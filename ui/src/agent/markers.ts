// Machine lines in an agent terminal's output: marker lines ("@quorlenix-" +
// channel + ":" + compact JSON) and bare JSON event lines, possibly split over
// several output events or wrapped by the terminal. The pieces live in their
// own modules; this one is what the rest of the page imports.
export { cleanLine, shownLine, stripCsi } from "./escapes";
export { isBalancedJson } from "./jsonWalk";
export { MAX_HELD_ESCAPE, MAX_PENDING_CHARS } from "./limits";
export {
  DECK_MARKER,
  EMPTY_MARKER_CARRY,
  flushMarkerCarry,
  parseDeckLine,
  splitMarkerLines,
  type DeckEvent,
  type MarkerCarry,
  type MarkerSplit,
} from "./markerLines";
export { EMPTY_QEL_CARRY, filterQelLines, flushQelLines, QEL_MARKER, type QelCarry, type QelSplit } from "./qelLines";

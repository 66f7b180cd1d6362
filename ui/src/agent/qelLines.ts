// Qel marker lines: the lines the page put in front of a brief, dropped when
// the agent echoes them.
import { cleanLine, LineForm, sgrOf, shownLine } from "./escapes";
import { MAX_PENDING_CHARS } from "./limits";
import { PLAN_MARKER_PREFIX } from "./shellLine";

export const QEL_MARKER = PLAN_MARKER_PREFIX;

// What the qel filter keeps between output events.
export interface QelCarry {
  // The start of a line that is or may become a qel line.
  readonly tail: string;
  // The tail is a qel line whatever follows: dropped at its line feed.
  readonly dropping: boolean;
  // Text shown before the tail (or the next event) on the same line.
  readonly mid: boolean;
}

export const EMPTY_QEL_CARRY: QelCarry = Object.freeze({ tail: "", dropping: false, mid: false });

export interface QelSplit {
  visible: string;
  carry: QelCarry;
}

// The part of a line that can make it a qel line: all of it, or, when the
// line continues shown text, what follows the redraw that brought it back to
// its start (none without one).
function qelPart(line: string, mid: boolean): string {
  if (!mid) return line;
  const probe = new LineForm();
  probe.feed(line);
  return probe.textStart === 0 ? "" : line.slice(probe.textStart);
}

// Both the whole cleaned part and what a redrawn line shows.
function qelForms(line: string, mid: boolean): string[] {
  if (!line.includes("@")) return [];
  const part = qelPart(line, mid);
  return part === "" ? [] : [cleanLine(part).trim(), shownLine(part).trim()];
}

const isQelLine = (line: string, mid: boolean) => qelForms(line, mid).some((form) => form.startsWith(QEL_MARKER));

// What a dropped qel line leaves: the shown text before its redraw and its
// colour sequences.
function droppedQelLine(line: string, mid: boolean): string {
  const part = qelPart(line, mid);
  return line.slice(0, line.length - part.length) + sgrOf(part);
}

// Whether shown text leaves its line showing text at the end.
function endsShowing(text: string, mid: boolean): boolean {
  const form = new LineForm();
  form.feed(text);
  return form.cut ? form.segmentShows : mid || form.segmentShows;
}

// Drops the qel marker lines that the page put in front of a brief when the
// agent echoes them (their colour sequences pass). A tail that may still
// become one is held, up to the release limit.
export function filterQelLines(text: string, carry: QelCarry): QelSplit {
  let visible = "";
  let input = text;
  let tail = carry.tail;
  let mid = carry.mid;
  if (carry.dropping) {
    const lf = input.indexOf("\n");
    if (lf < 0) {
      tail += input;
      if (tail.length <= MAX_PENDING_CHARS) return { visible, carry: { tail, dropping: true, mid } };
      return { visible: tail, carry: { tail: "", dropping: false, mid: endsShowing(tail, mid) } };
    }
    visible += sgrOf(tail + input.slice(0, lf));
    input = input.slice(lf + 1);
    tail = "";
    mid = false;
  }
  const lines = (tail + input).split("\n");
  const last = lines.pop() ?? "";
  for (const line of lines) {
    visible += isQelLine(line, mid) ? droppedQelLine(line, mid) : line + "\n";
    mid = false;
  }
  const forms = qelForms(last, mid);
  const mayBecome = forms.some((form) => form !== "" && (QEL_MARKER.startsWith(form) || form.startsWith(QEL_MARKER)));
  if (mayBecome && last.length <= MAX_PENDING_CHARS) {
    return { visible, carry: { tail: last, dropping: !mid && forms[0].startsWith(QEL_MARKER), mid } };
  }
  if (last === "" && !mid) return { visible, carry: EMPTY_QEL_CARRY };
  return { visible: visible + last, carry: { tail: "", dropping: false, mid: endsShowing(last, mid) } };
}

// The end of the output: what the qel filter still shows of the text and its
// carry; a held qel line stays hidden.
export function flushQelLines(text: string, carry: QelCarry): string {
  const step = filterQelLines(text, carry);
  const { tail, mid } = step.carry;
  return tail !== "" && !isQelLine(tail, mid) ? step.visible + tail : step.visible;
}

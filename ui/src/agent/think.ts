// Hides reasoning blocks between "<think>" and "</think>" in a stream of
// output events; a tag may be split between two events.

const OPEN = "<think>";
const CLOSE = "</think>";

export interface ThinkState {
  inside: boolean;
  carry: string;
}

export const INITIAL_THINK_STATE: ThinkState = { inside: false, carry: "" };

// The longest ending (at most 7 characters) that could begin either tag.
function heldEnding(text: string): string {
  for (let k = Math.min(OPEN.length, text.length); k > 0; k--) {
    const ending = text.slice(text.length - k);
    if (OPEN.startsWith(ending) || CLOSE.startsWith(ending)) return ending;
  }
  return "";
}

export function filterThinkBlocks(text: string, state: ThinkState): { visible: string; state: ThinkState } {
  const all = state.carry + text;
  let inside = state.inside;
  let visible = "";
  let pos = 0;
  for (;;) {
    const tag = inside ? CLOSE : OPEN;
    const at = all.indexOf(tag, pos);
    if (at >= 0) {
      if (!inside) visible += all.slice(pos, at);
      pos = at + tag.length;
      inside = !inside;
      continue;
    }
    const rest = all.slice(pos);
    const carry = heldEnding(rest);
    if (!inside) visible += rest.slice(0, rest.length - carry.length);
    return { visible, state: { inside, carry } };
  }
}

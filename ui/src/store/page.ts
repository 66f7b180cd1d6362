// What ties an answer to the page that asked for it: a page reset makes every
// earlier call stale, and tickets make all but the newest call of a kind stale.

// Stale answers: every call that stores an answer takes a ticket; only the
// newest ticket of its kind may store. A reset of the page invalidates all.
let generation = 0;
const tickets = new Map<string, number>();
let nextTicket = 0;

export function takeTicket(kind: string): () => boolean {
  const mine = ++nextTicket;
  const gen = generation;
  tickets.set(kind, mine);
  return () => gen === generation && tickets.get(kind) === mine;
}

export function samePage(): () => boolean {
  const gen = generation;
  return () => gen === generation;
}

// A freshly loaded page: every answer still to come is stale.
export function newPage(): void {
  generation++;
  tickets.clear();
}

export const ignore = () => undefined;

// The publication runner. Until it exists, no publication runs here: a job
// the service hands over ends the poll as a failure.
import { PUBLISHING_NEEDS_ATTENTION } from "./worker/texts.js";

// True while a publication continues (the worker polls again soon).
export async function runPublication() {
  return false;
}

export async function startPublication(_job) {
  throw new Error(PUBLISHING_NEEDS_ATTENTION);
}

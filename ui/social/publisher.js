// The publication runner. Until it exists, no publication runs here: a job
// the service hands over ends the poll as a failure.
const NOT_AVAILABLE = "Browser publishing needs attention.";

// True while a publication continues (the worker polls again soon).
export async function runPublication() {
  return false;
}

export async function startPublication(_job) {
  throw new Error(NOT_AVAILABLE);
}

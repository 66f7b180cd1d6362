// The console's one source of time: every timer and "now" of the page and the
// worker goes through here (looked up at call time, so fake timers apply).
export function now() {
  return Date.now();
}

export function setTimer(run, ms) {
  return globalThis.setTimeout(run, ms);
}

export function clearTimer(id) {
  globalThis.clearTimeout(id);
}

export function setRepeating(run, ms) {
  return globalThis.setInterval(run, ms);
}

export function clearRepeating(id) {
  globalThis.clearInterval(id);
}

export function sleep(ms) {
  return new Promise((resolve) => globalThis.setTimeout(resolve, ms));
}

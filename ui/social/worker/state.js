// The worker's page state: the run/pause choice. The page sets it from the
// stored `scheduleEnabled` at start and from its run button; an expired
// pairing clears it.
let enabled = false;

export function isEnabled() {
  return enabled;
}

export function setEnabled(value) {
  enabled = value === true;
}

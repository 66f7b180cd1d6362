// Runs in a publication window: the inner size of its viewport.
function viewportSize() {
  return { width: window.innerWidth, height: window.innerHeight };
}

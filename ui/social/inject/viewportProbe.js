// The page's viewport in CSS pixels.
function viewportProbe() {
  return { width: window.innerWidth, height: window.innerHeight };
}

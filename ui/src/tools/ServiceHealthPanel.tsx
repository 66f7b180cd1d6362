// The service reachability checks.
export function ServiceHealthPanel() {
  return null;
}

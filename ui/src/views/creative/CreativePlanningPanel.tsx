// Creative planning: production plans asked of the main agent.
export function CreativePlanningPanel() {
  return null;
}

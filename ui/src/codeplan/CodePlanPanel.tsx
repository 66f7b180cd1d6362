// The code-plan tool.
export function CodePlanPanel() {
  return null;
}

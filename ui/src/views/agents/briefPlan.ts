// The read-only code plan a build or repair brief may carry to the main agent.
// Code planning is not wired in yet: no brief asks for a plan, so every brief
// goes to the agent on its own.

// Where and for whom a plan is made.
export interface CodePlanContext {
  lumenrailUrl: string;
  templateUrl: string;
  token: string | null;
  workspaceRoot: string;
  userPrompt: string;
}

// A plan made for reading only: never applied by the prompt.
export interface PreparedCodePlan {
  summary: string;
}

export const PLANNING_NOT_AVAILABLE = "Code planning is not available.";

export function shouldAttachCodePlan(_brief: string): boolean {
  return false;
}

export async function prepareCodePlan(_context: CodePlanContext): Promise<PreparedCodePlan> {
  throw PLANNING_NOT_AVAILABLE;
}

// The marker line that goes in front of the brief.
export function codePlanMarker(_plan: PreparedCodePlan): string {
  return "";
}

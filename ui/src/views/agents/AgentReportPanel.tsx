// The agent report of the current run.
export function AgentReportPanel() {
  return null;
}

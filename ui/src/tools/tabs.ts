// The tools panel's tabs, in the order its selector lists them. The settings
// dialog's "Default tools tab" list is a different one (other labels and order).
import type { ToolsTab } from "../store/state";

export const PROJECT_TOOL_TABS: readonly { id: ToolsTab; label: string }[] = Object.freeze([
  { id: "social", label: "Social automation" },
  { id: "report", label: "Report" },
  { id: "community", label: "Community" },
  { id: "health", label: "Health" },
  { id: "creative", label: "Creative" },
  { id: "qel", label: "QEL" },
  { id: "lumenrail", label: "Lumenrail" },
  { id: "templates", label: "Templates" },
]);

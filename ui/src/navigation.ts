// The page's views: their ids, names and places on the navigation rail.
export type ViewId =
  | "home"
  | "assistant"
  | "creative"
  | "campaigns"
  | "agents"
  | "activity"
  | "ecosystem"
  | "account";

export interface NavItem {
  id: ViewId;
  icon: string;
  label: string;
}

// The rail's main list, in order.
export const NAV_ITEMS: readonly NavItem[] = [
  { id: "home", icon: "◈", label: "Home" },
  { id: "assistant", icon: "✦", label: "Assistant" },
  { id: "creative", icon: "✧", label: "Create" },
  { id: "campaigns", icon: "▦", label: "Campaigns" },
  { id: "agents", icon: "⌘", label: "Projects & agents" },
  { id: "activity", icon: "◷", label: "Activity" },
];

// Views reached from the rail's foot.
export const FOOT_ITEMS: readonly { id: ViewId; label: string }[] = [
  { id: "ecosystem", label: "Apps" },
  { id: "account", label: "Settings" },
];

export const VIEW_NAMES: Readonly<Record<ViewId, string>> = {
  assistant: "Assistant",
  home: "Home",
  creative: "Create",
  campaigns: "Campaigns",
  agents: "Projects & agents",
  activity: "Activity",
  ecosystem: "Apps",
  account: "Settings",
};

export const VIEW_IDS = Object.keys(VIEW_NAMES) as ViewId[];

// Shown while the agents view waits for the store or for its own code.
export const AGENTS_LOADING_TEXT = "Loading Quorlenix Buildloft…";

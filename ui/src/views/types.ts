// What the dashboard views share: their props and formatting of times and credits.
import type { ViewId } from "../navigation";
import type { Dashboard } from "./useDashboard";

export interface DashboardViewProps {
  dash: Dashboard;
  navigate(id: ViewId): void;
  hidden?: boolean;
}

export function localTime(value: string | number): string {
  const date = new Date(typeof value === "string" && /^\d+$/.test(value) ? Number(value) : value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString();
}

export function creditsText(dash: Dashboard): string {
  const balance = dash.wallet?.balance?.balance;
  return typeof balance === "number" ? balance.toLocaleString() : "—";
}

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

function record(value: unknown): Record<string, unknown> | undefined {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
}

function numberOf(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export function creditsText(dash: Dashboard): string {
  const balance = numberOf(record(record(dash.wallet)?.balance)?.balance);
  return balance !== undefined ? balance.toLocaleString() : "—";
}

// The credits line of a wallet; a member that is neither a number nor a text counts as 0.
export function walletBalanceLine(wallet: unknown): string {
  const balance = record(record(wallet)?.balance);
  const shown = (v: unknown) => numberOf(v) ?? (typeof v === "string" ? v : 0);
  return `${shown(balance?.purchasedBalance)} purchased · ${shown(balance?.subscriptionBalance)} subscription credits`;
}

export interface WalletTransaction {
  description?: string;
  createdAt?: string;
  amount?: number;
}

// The wallet's transactions the page can read: the records of a list, each
// with its text and number members only.
export function walletTransactions(wallet: unknown): WalletTransaction[] {
  const list = record(record(wallet)?.history)?.transactions;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item: unknown) => {
    const t = record(item);
    if (!t) return [];
    const text = (v: unknown) => (typeof v === "string" ? v : undefined);
    return [{ description: text(t.description), createdAt: text(t.created_at), amount: numberOf(t.amount) }];
  });
}

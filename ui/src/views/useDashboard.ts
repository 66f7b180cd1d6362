// The frame's own data: account, wallet, activity, readiness and media
// connections, the notice line, the busy flag and the activity filter, with
// the timers that keep them current.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import {
  emitMediaUpdated,
  onActivityError,
  onEcosystemAccountChanged,
  onMediaUpdated,
  pickFolder,
} from "../api/events";
import type { AccountSummary, ActivityReport, MediaProfile, ReadinessReport, SocialWorkerSummary } from "../api/types";
import { accountText } from "../api/types";
import { appStore, useAppStore } from "../store/appStore";

export const ACTIVITY_INTERVAL_MS = 8_000;
export const MEDIA_REFRESH_INTERVAL_MS = 12_000;

// The wallet answer as the service sent it: read through walletBalanceLine,
// walletTransactions and creditsText.
export interface Wallet {
  balance?: unknown;
  historyAvailable?: unknown;
  history?: unknown;
}

export type ActivityFilter = "all" | "project";

export interface Dashboard {
  activity: ActivityReport | null;
  readiness: ReadinessReport | null;
  mediaConnections: MediaProfile[];
  wallet: Wallet | null;
  walletError: string;
  account: AccountSummary;
  notice: string;
  busy: boolean;
  activityFilter: ActivityFilter;
  signedIn: boolean;
  shownEmail: string;
  social: SocialWorkerSummary | null;
  inProgress: number;
  attention: number;
  setNotice(text: string): void;
  setActivityFilter(filter: ActivityFilter): void;
  runBusy(action: () => Promise<unknown>): Promise<void>;
  refreshAccount(): Promise<void>;
  loadActivity(): Promise<void>;
  refreshConnections(): Promise<void>;
  refreshWallet(): Promise<void>;
  disconnectAccount(): Promise<void>;
  quickAddProject(): Promise<void>;
}

// The last non-empty segment of a path, backslashes read as slashes.
export function folderName(path: string): string | null {
  const parts = path.replace(/\\/g, "/").split("/").filter((s) => s !== "");
  return parts.length > 0 ? parts[parts.length - 1] : null;
}

export function countInProgress(activity: ActivityReport | null, social: SocialWorkerSummary | null): number {
  const media = activity?.media?.filter((j) => j.status === "processing" || j.status === "submitting").length ?? 0;
  const runs = activity?.runs?.filter((r) => r.status === "running").length ?? 0;
  const talks =
    activity?.assistant?.conversations?.filter((c) => c.status === "running" || c.status === "stopping").length ?? 0;
  return media + runs + (social?.active ? 1 : 0) + talks;
}

export function countAttention(activity: ActivityReport | null, social: SocialWorkerSummary | null): number {
  const media = activity?.media?.filter((j) => j.status === "needs_attention").length ?? 0;
  const runs = activity?.runs?.filter((r) => r.status === "failed" || r.status === "interrupted").length ?? 0;
  const posts = social?.history?.filter((h) => h.status === "needs_attention").length ?? 0;
  const talks =
    activity?.assistant?.conversations?.filter((c) => c.status === "needs_attention" || c.status === "interrupted")
      .length ?? 0;
  return media + runs + posts + talks;
}

export function useDashboard(): Dashboard {
  const auth = useAppStore((s) => s.auth);
  const bootstrapped = useAppStore((s) => s.bootstrapped);
  const settingsOpen = useAppStore((s) => s.settingsOpen);
  const [activity, setActivity] = useState<ActivityReport | null>(null);
  const [readiness, setReadiness] = useState<ReadinessReport | null>(null);
  const [mediaConnections, setMediaConnections] = useState<MediaProfile[]>([]);
  const [wallet, setWallet] = useState<Wallet | null>(null);
  const [walletError, setWalletError] = useState("");
  const [account, setAccount] = useState<AccountSummary>({ authenticated: false });
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const [activityFilter, setActivityFilter] = useState<ActivityFilter>("all");

  const alive = useRef(true);
  const activityRunning = useRef(false);
  const lastActivity = useRef<ActivityReport | null>(null);
  const walletRequest = useRef(0);
  const mediaRunning = useRef(false);
  const mediaTurn = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const fail = useCallback((err: unknown) => {
    if (alive.current) setNotice(errorText(err));
  }, []);

  const runBusy = useCallback(
    async (action: () => Promise<unknown>) => {
      setBusy(true);
      setNotice("");
      try {
        await action();
      } catch (err) {
        fail(err);
      } finally {
        if (alive.current) setBusy(false);
      }
    },
    [fail],
  );

  const refreshAccount = useCallback(async () => {
    try {
      const summary = await commands.ecosystemAccount();
      if (alive.current) setAccount(summary ?? { authenticated: false });
    } catch (err) {
      if (!alive.current) return;
      setAccount({ authenticated: false });
      fail(err);
    }
  }, [fail]);

  const loadActivity = useCallback(async () => {
    if (activityRunning.current) return;
    activityRunning.current = true;
    try {
      const report = await commands.ecosystemActivity();
      lastActivity.current = report;
      if (alive.current) setActivity(report);
    } catch (err) {
      fail(err);
    } finally {
      activityRunning.current = false;
    }
  }, [fail]);

  const refreshConnections = useCallback(async () => {
    const [ready, profiles] = await Promise.allSettled([commands.ecosystemReadiness(), commands.mediaProfiles()]);
    if (!alive.current) return;
    if (ready.status === "fulfilled") setReadiness(ready.value);
    if (profiles.status === "fulfilled") setMediaConnections(Array.isArray(profiles.value) ? profiles.value : []);
    const failed = [ready, profiles].find((r) => r.status === "rejected");
    if (failed) throw (failed as PromiseRejectedResult).reason;
  }, []);

  const refreshWallet = useCallback(async () => {
    const mine = ++walletRequest.current;
    setWalletError("");
    try {
      const answer = (await commands.ecosystemWallet()) as Wallet;
      if (alive.current && mine === walletRequest.current) setWallet(answer);
    } catch (err) {
      if (alive.current && mine === walletRequest.current) {
        setWallet(null);
        setWalletError(errorText(err));
      }
    }
  }, []);

  const disconnectAccount = useCallback(async () => {
    await commands.ecosystemDisconnect();
    if (!alive.current) return;
    walletRequest.current++;
    setAccount({ authenticated: false });
    setWallet(null);
  }, []);

  const quickAddProject = useCallback(async () => {
    const path = await pickFolder();
    if (!path) return;
    await appStore.getState().addWorkspace(folderName(path) ?? "My project", path, "agentSolo");
  }, []);

  // Account: on start and on every change the backend reports.
  useEffect(() => {
    void refreshAccount();
    let unlisten: (() => void) | null = null;
    let gone = false;
    onEcosystemAccountChanged((event) => {
      const text = event?.error;
      if (typeof text === "string" && text !== "") setNotice(text);
      void refreshAccount();
    }).then(
      (off) => (gone ? off() : (unlisten = off)),
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [refreshAccount]);

  useEffect(() => onActivityError(setNotice), []);

  // Activity: once bootstrapped, every 8 seconds, and on media updates.
  useEffect(() => {
    if (bootstrapped) void loadActivity();
  }, [bootstrapped, loadActivity]);
  useEffect(() => {
    const timer = setInterval(() => void loadActivity(), ACTIVITY_INTERVAL_MS);
    const off = onMediaUpdated(() => void loadActivity());
    return () => {
      clearInterval(timer);
      off();
    };
  }, [loadActivity]);

  // Media jobs still processing: one refresh every 12 seconds, in turn.
  useEffect(() => {
    const timer = setInterval(() => {
      const processing = lastActivity.current?.media?.filter((j) => j.status === "processing") ?? [];
      if (processing.length === 0 || mediaRunning.current) return;
      const job = processing[mediaTurn.current++ % processing.length];
      mediaRunning.current = true;
      commands
        .mediaRefresh(job.request.id)
        .then(() => {
          emitMediaUpdated();
          return loadActivity();
        })
        .catch(fail)
        .finally(() => {
          mediaRunning.current = false;
        });
    }, MEDIA_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [fail, loadActivity]);

  // Connections: after start-up and whenever the settings dialog closes.
  useEffect(() => {
    if (bootstrapped && !settingsOpen) refreshConnections().catch(fail);
  }, [bootstrapped, settingsOpen, refreshConnections, fail]);

  const signedIn = account.authenticated === true || auth.authenticated === true;

  // Wallet: dropped on every sign-in change, then read again when signed in.
  useEffect(() => {
    walletRequest.current++;
    setWallet(null);
    setWalletError("");
    if (signedIn) void refreshWallet();
  }, [auth.authenticated, auth.userId, account.authenticated, account.userId]);

  const social = activity?.social ?? readiness?.social ?? null;
  const shownEmail = (account.authenticated ? accountText(account.email) : auth.email) ?? "";

  return useMemo(
    () => ({
      activity,
      readiness,
      mediaConnections,
      wallet,
      walletError,
      account,
      notice,
      busy,
      activityFilter,
      signedIn,
      shownEmail,
      social,
      inProgress: countInProgress(activity, social),
      attention: countAttention(activity, social),
      setNotice,
      setActivityFilter,
      runBusy,
      refreshAccount,
      loadActivity,
      refreshConnections,
      refreshWallet,
      disconnectAccount,
      quickAddProject,
    }),
    [activity, readiness, mediaConnections, wallet, walletError, account, notice, busy, activityFilter, signedIn, shownEmail, social,
      runBusy, refreshAccount, loadActivity, refreshConnections, refreshWallet, disconnectAccount, quickAddProject],
  );
}

// A fake social site for the publication runner: the page functions a
// publication window runs (dispatched by the injected function's name), among
// them the identification of the account the tab shows, and the Helmsman
// answers to its progress reports.
import { createHash } from "node:crypto";
import { scriptCall, type DeviceAnswer, type Rig } from "./consoleRig";

export type PageResult = Record<string, unknown> | undefined;
export type PageHandler = (extra: unknown, site: FakeSite) => PageResult | Promise<PageResult>;

export const IDENTITY = "@studio";
export const MARKER = "0f8fad5b-d9cb-469f-a165-70867728950e";

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

export function mediaBytes(size: number): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + (i >> 8)) & 0xff;
  return bytes;
}

export function sha256(bytes: Uint8Array): string {
  return createHash("sha256").update(bytes).digest("hex");
}

export function publicationJob(platform: string, extra: Record<string, unknown> = {}, bytes = mediaBytes(600_000)) {
  const mime = platform === "instagram" || platform === "facebook" ? "image/png" : "video/mp4";
  return {
    id: "job-1",
    claim_token: "claim-1",
    payload_sha256: "a".repeat(64),
    status: "claimed",
    payload: {
      platform,
      identity: IDENTITY,
      caption: "First line\n\nThird line",
      media: [{ asset_id: "asset-1", mime, size: bytes.length, sha256: sha256(bytes), name: "clip" }],
      settings: { title: "Launch", visibility: "public" },
      preview_only: false,
      ...extra,
    },
  };
}

export class FakeSite {
  // The page actions by name; unlisted ones answer {ready: true}.
  handlers: Record<string, PageHandler> = {};
  // Every page action, in order, with its extra.
  calls: Array<{ action: string; extra: unknown }> = [];
  chunks: string[] = [];
  presses = 0;
  viewport = { width: 1200, height: 800 };
  // What identification answers: an identity or null, and the diagnostic code.
  identity: string | null = IDENTITY;
  code = "ACCOUNT_DETECTED";
  menuCalls: string[] = [];
  nextEvidence = true;
  // The Helmsman job answers: by reported status.
  answers: Record<string, Record<string, unknown> | NonNullable<DeviceAnswer>> = {};
  reports: Array<Record<string, unknown>> = [];
  // Statuses whose next report reaches Helmsman but whose answer is lost.
  drop = new Set<string>();

  constructor(
    readonly fake: Rig,
    readonly job: ReturnType<typeof publicationJob>,
    readonly media: Uint8Array = mediaBytes(job.payload.media[0]?.size ?? 1),
  ) {
    this.handlers = {
      start: () => ({ started: true }),
      composer: () => ({ ready: true }),
      mediaBegin: () => ({ ready: true }),
      nativeBegin: () => ({ ready: true }),
      nativeComplete: () => ({ transferred: true }),
      mediaChunk: (extra) => {
        this.chunks.push(String(extra));
        return { bytes: this.chunks.length };
      },
      mediaEnd: () => ({ transferred: true, accepted: true }),
      mediaStatus: () => ({ accepted: true }),
      prepare: () => ({ ready: true }),
      submit: () => {
        this.presses += 1;
        return { submitted: true };
      },
      receipt: () => ({ post_url: "https://www.youtube.com/watch?v=abcdefghijk", evidence: "composer_confirmation" }),
      diagnostics: () => ({ path: "/upload", controls: ["Next", "Share"] }),
    };
    fake.newTabPage = (declaration) => this.page(declaration);
    const jobPath = `publications/${job.id}`;
    const asset = job.payload.media[0]?.asset_id;
    fake.route(new RegExp(`^${escaped(`${jobPath}/media/${asset}`)}$`), () => ({ bytes: this.media }));
    fake.route(new RegExp(`^${escaped(`${jobPath}/progress`)}$`), (body) => {
      this.reports.push(body);
      const status = String(body.status);
      if (this.drop.delete(status)) return null;
      const answer = this.answers[status] ?? {};
      if ("status" in answer && typeof answer.status === "number") return answer as NonNullable<DeviceAnswer>;
      const permit = status === "publishing" ? { permit: "permit-1" } : {};
      return { json: { job: { ...this.job, status, ...permit, ...answer } } };
    });
  }

  // Runs a page function of the runner in the site's window.
  async page(declaration: string) {
    const { name, args } = scriptCall(declaration);
    if (name === "inspectAccount") return this.inspect(args[0] as string, args[1] as boolean);
    if (name === "accountMenuControl") return this.accountMenu(args[0] as string, args[1] as string);
    if (name === "viewportSize") return this.viewport;
    if (name === "settleFrames") return true;
    if (name === "nativeControlPoint") return { x: 40, y: 60 };
    if (name === "nativeNextFocus") return args[2] === "evidence" ? { enter: this.nextEvidence } : { ready: true };
    if (name !== "publicationPage") throw new Error(`Unexpected page function ${name}`);
    const [action, , extra] = args as [string, unknown, unknown];
    this.calls.push({ action, extra });
    const handler = this.handlers[action];
    return handler ? handler(extra, this) : { ready: true };
  }

  actions(): string[] {
    return this.calls.map((c) => c.action).filter((a) => a !== "diagnostics");
  }

  statuses(): string[] {
    return this.reports.map((r) => `${r.status}: ${r.message}`);
  }

  inspect = async (_platform?: string, _withDiagnostics?: boolean): Promise<unknown> => ({
    platform: this.job.payload.platform,
    identity: this.identity,
    source: this.identity === null ? null : "account_navigation",
    diagnostic: { code: this.identity === null ? this.code : "ACCOUNT_DETECTED", host: "www.example" },
  });

  accountMenu = async (_platform: string, action: string): Promise<unknown> => {
    this.menuCalls.push(action);
    if (action === "open") return { opened: true, visible: true };
    if (action === "close") return { closed: true };
    return { menu_visible: false, avatar_controls: 1 };
  };
}

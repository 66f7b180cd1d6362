// The activity view: media jobs, assistant conversations, agent runs and publications, by project.
import * as commands from "../api/commands";
import { PageHeading, StatusBadge } from "../components/Parts";
import { clipped, shownName, STATUS_CHARS, SUMMARY_CHARS, TITLE_CHARS } from "../lib/text";
import { MediaOutputPreview } from "../media/MediaOutputPreview";
import { useActiveWorkspace } from "../store/appStore";
import { localTime, type DashboardViewProps } from "./types";
import { ViewRegion } from "./ViewRegion";

export const ASSISTANT_SELECTION_KEY = "buildloft-assistant-selection";

export function ActivityView({ dash, navigate }: DashboardViewProps) {
  const active = useActiveWorkspace();
  // Held by the frame: it outlives this view, which is remounted on every visit.
  const onlyProject = dash.activityFilter === "project" && active !== null;
  const report = dash.activity;
  const media = (report?.media ?? []).filter((j) => !onlyProject || j.workspace === active.rootPath);
  const runs = (report?.runs ?? []).filter((r) => !onlyProject || r.workspace === active.rootPath);
  const talks = (report?.assistant?.conversations ?? []).filter((c) => !onlyProject || c.workspaceId === active.id);
  const posts = dash.social?.history ?? [];

  return (
    <ViewRegion id="activity">
      <PageHeading
        eyebrow="REAL JOBS. TRACEABLE RESULTS."
        title="Activity & recovery"
        description="Follow local agent runs, provider jobs and publication receipts. Interrupted work remains visible."
      />
      <div className="toolbar">
        <select
          className="project-select"
          aria-label="Activity project filter"
          value={onlyProject ? "project" : "all"}
          onChange={(e) => dash.setActivityFilter(e.target.value === "project" ? "project" : "all")}
        >
          <option value="all">All projects</option>
          <option value="project" disabled={active === null}>
            Current project
          </option>
        </select>
        <button type="button" className="button" disabled={dash.busy} onClick={() => void dash.runBusy(dash.loadActivity)}>
          Refresh activity
        </button>
      </div>

      <section className="section">
        <h2 className="section-title">Media generation</h2>
        {media.length === 0 && <p className="muted">No media jobs in this view. Start a generation in Create.</p>}
        {media.map((job) => (
          <article key={job.request.id} className="panel">
            <div className="panel-head">
              <h3>
                <bdi>{shownName(job.request.model)}</bdi>
              </h3>
              <StatusBadge value={job.status} />
            </div>
            <p>{clipped(job.request.prompt, SUMMARY_CHARS)}</p>
            <p className="muted">
              {clipped(job.request.kind, STATUS_CHARS)} · Provider-funded · {clipped(job.workspace)}
            </p>
            {job.message && <p role="status">{clipped(job.message)}</p>}
            <code className="small-code">{job.providerId ?? job.request.id}</code>
            {job.files.map((file, index) => (
              <MediaOutputPreview key={index + ":" + file} requestId={job.request.id} index={index} path={file} />
            ))}
            {job.status !== "completed" && job.status !== "failed" && (
              <button
                type="button"
                className="button"
                onClick={() =>
                  void dash.runBusy(async () => {
                    await commands.mediaRefresh(job.request.id);
                    await dash.loadActivity();
                  })
                }
              >
                Check provider / recover download
              </button>
            )}
          </article>
        ))}
      </section>

      <section className="section">
        <h2 className="section-title">Assistant conversations</h2>
        {report?.assistant?.error && <p role="status">{clipped(report.assistant.error)}</p>}
        {talks.length === 0 ? (
          <p className="muted">Assistant responses and interruptions will appear here.</p>
        ) : (
          talks.map((c) => (
            <article key={c.id} className="panel">
              <div className="panel-head">
                <h3>{clipped(c.title, TITLE_CHARS)}</h3>
                <StatusBadge value={c.status} />
              </div>
              <p>{clipped(c.summary)}</p>
              <p className="muted">
                {localTime(c.updatedAt)} · {c.route === "helmsman" ? "Helmsman" : "Your text provider"}
              </p>
              <button
                type="button"
                className="button"
                onClick={() => {
                  sessionStorage.setItem(ASSISTANT_SELECTION_KEY, c.id);
                  navigate("assistant");
                }}
              >
                Open conversation
              </button>
            </article>
          ))
        )}
      </section>

      <section className="section">
        <h2 className="section-title">Agent runs</h2>
        {runs.length === 0 && <p className="muted">Agent execution receipts will appear here when your next run starts.</p>}
        {runs.map((run) => (
          <article key={run.id} className="panel">
            <div className="panel-head">
              <h3>{clipped(run.title)}</h3>
              <StatusBadge value={run.status} />
            </div>
            <p className="muted">
              {clipped(run.workspace)}
              {run.updatedAt ? ` · ${localTime(run.updatedAt)}` : ""}
            </p>
            <p>{clipped(run.summary, SUMMARY_CHARS)}</p>
          </article>
        ))}
      </section>

      <section className="section">
        <h2 className="section-title">Social publications</h2>
        {posts.length === 0 && <p className="muted">No publication receipts on this device yet.</p>}
        {posts.map((post) => (
          <article key={post.id} className="panel">
            <div className="panel-head">
              <h3>{clipped(post.platform, STATUS_CHARS) || "Social publication"}</h3>
              <StatusBadge value={post.status} />
            </div>
            <p>{clipped(post.caption || post.message, SUMMARY_CHARS) || "Open Helmsman to inspect the complete job."}</p>
            <button type="button" className="button" onClick={() => void dash.runBusy(() => commands.ecosystemOpen("calendar"))}>
              Review in Content Board
            </button>
            {post.url && <p className="muted">Receipt: {clipped(post.url)}</p>}
          </article>
        ))}
      </section>
    </ViewRegion>
  );
}

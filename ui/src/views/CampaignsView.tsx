// The campaigns view: planning and review in the ecosystem, and the local publishing worker.
import * as commands from "../api/commands";
import { ActionCard, PageHeading, StatusBadge } from "../components/Parts";
import { localTime, type DashboardViewProps } from "./types";
import { ViewRegion } from "./ViewRegion";
import { clipped, shownName, STATUS_CHARS } from "../lib/text";

export function CampaignsView({ dash, navigate }: DashboardViewProps) {
  const social = dash.social;
  const supported = social?.supported === true;
  const openConsole = () => void dash.runBusy(() => commands.openSocialConsole());
  return (
    <ViewRegion id="campaigns">
      <PageHeading
        eyebrow="PLAN ONCE. FOLLOW EVERY POST."
        title="Your campaigns"
        description="Helmsman owns your calendar and approved content. Buildloft brings execution to your computer."
      />
      <div className="cards">
        <ActionCard
          icon="01"
          title="Plan your week"
          text="Set the brand, audience and channels. Build a varied plan with captions and media for each platform."
          label="Open campaign planning"
          action={() => void dash.runBusy(() => commands.ecosystemOpen("outreach"))}
        />
        <ActionCard
          icon="02"
          title="Review content & schedule"
          text="Review the real assets and platform captions. Approve dates and the intended publishing accounts."
          label="Open Content Board"
          action={() => void dash.runBusy(() => commands.ecosystemOpen("calendar"))}
        />
        <ActionCard
          icon="03"
          title="Run on this computer"
          text="Connect your social accounts and enable approved jobs. Your run/pause choice survives an app restart."
          label="Manage local publishing"
          action={openConsole}
        />
      </div>

      <section className="panel">
        <div className="panel-head">
          <h2>Local publishing worker</h2>
          <StatusBadge value={supported ? (social?.enabled ? "enabled" : "paused") : "windows_required"} />
        </div>
        <p>
          {supported
            ? "Closing the worker console keeps publishing available. When the worker is enabled, closing the main window minimizes Buildloft to the system tray. Keep this computer online. Quitting Buildloft or putting the computer to sleep stops local execution."
            : "Native publishing is available in the Windows application. Use Helmsman with Vantorell on this system."}
        </p>
        {social?.worker && (
          <p className="muted">
            {clipped(social.worker.message)} · {localTime(social.worker.at)}
          </p>
        )}
        {social && social.accounts?.length > 0 ? (
          <div className="tag-row">
            {social.accounts.map((a) => (
              <span key={a.id} className="tag">
                {clipped(a.platform, STATUS_CHARS)} · <bdi>{shownName(a.name !== "" ? a.name : a.identity)}</bdi>
              </span>
            ))}
          </div>
        ) : (
          <p className="muted">No social accounts connected to this application yet.</p>
        )}
        <div className="button-row">
          <button type="button" className="button primary" onClick={openConsole}>
            Connect accounts & manage worker
          </button>
          <button type="button" className="button" onClick={() => navigate("activity")}>
            View publication receipts
          </button>
        </div>
      </section>

      <section className="panel">
        <h2>A dedicated channel, a consistent identity</h2>
        <p>
          For a YouTube channel, define its niche, style and audience in your campaign brief. Use Create for the
          production plan and assets, then review title, audience settings and publication in Helmsman. Verify the
          connected channel before enabling its schedule.
        </p>
      </section>
    </ViewRegion>
  );
}

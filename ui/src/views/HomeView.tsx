// The home view: the welcome, the page's counts and the ways into the other views.
import { BrandLogo } from "../components/BrandLogo";
import { ActionCard, StatusBadge } from "../components/Parts";
import { useAppStore } from "../store/appStore";
import { creditsText, type DashboardViewProps } from "./types";
import { ViewRegion } from "./ViewRegion";

export function HomeView({ dash, navigate }: DashboardViewProps) {
  const projects = useAppStore((s) => s.workspaces.length);
  const runtime = dash.readiness === null ? "checking_runtime" : dash.readiness.cliVersion ? "runtime_installed" : "runtime_setup_needed";
  const metrics = [
    { caption: "YOUR PROJECTS", value: String(projects), line: "Local workspaces", to: "agents" as const },
    { caption: "IN PROGRESS", value: String(dash.inProgress), line: "Agent, media and publishing jobs", to: "activity" as const },
    { caption: "NEEDS YOUR ATTENTION", value: String(dash.attention), line: "Review before continuing", to: "activity" as const },
    {
      caption: "QUORLENIX CREDITS",
      value: creditsText(dash),
      line: dash.signedIn ? "View wallet & funding" : "Sign in to view your balance",
      to: "account" as const,
    },
  ];
  return (
    <ViewRegion id="home">
      <section className="hero">
        <div className="hero-words">
          <p className="eyebrow">IDEAS. CREATION. ACTION.</p>
          <h1 className="hero-title">
            Your ecosystem.
            <br />
            <em>Working here.</em>
          </h1>
          <p className="page-description">
            Create with your agents, manage your projects and run approved campaigns from your own computer.
          </p>
          <div className="button-row">
            <button type="button" className="button primary" onClick={() => navigate("assistant")}>
              Open Assistant ↗
            </button>
            <button type="button" className="button" onClick={() => navigate("ecosystem")}>
              Explore your ecosystem
            </button>
          </div>
        </div>
        <figure className="orbit" role="img" aria-label="Agents, media and campaigns connected through Buildloft">
          <div className="orbit-core">
            <BrandLogo size={72} alt="" />
            <span>BUILDLOFT</span>
            <span className="orbit-sub">LOCAL EXECUTION</span>
          </div>
          {["⌘ Agents", "✧ Create", "▦ Campaigns", "◎ Your accounts"].map((node, i) => (
            <span key={node} className={`orbit-node orbit-node-${i}`}>
              {node}
            </span>
          ))}
        </figure>
      </section>

      <section className="metrics">
        {metrics.map((m) => (
          <button key={m.caption} type="button" className="metric" onClick={() => navigate(m.to)}>
            <span className="metric-caption">{m.caption}</span>
            <span className="metric-value">{m.value}</span>
            <span className="metric-line">{m.line}</span>
          </button>
        ))}
      </section>

      <section className="section">
        <h2 className="section-title">What would you like to work on?</h2>
        <p className="section-sub">Choose your next step</p>
        <div className="cards">
          <ActionCard
            icon="⌘"
            title="Build with your agents"
            text="Open a local project, work with V3 or V4 and follow each tool and result."
            label="Open projects"
            action={() => navigate("agents")}
          />
          <ActionCard
            icon="✧"
            title="Create something worth sharing"
            text="Plan a film, refine a creative brief or generate media with your own provider."
            label="Start creating"
            action={() => navigate("creative")}
          />
          <ActionCard
            icon="▦"
            title="Turn a plan into a campaign"
            text="Create platform-specific content in Helmsman, then run approved posts locally."
            label="Open campaigns"
            action={() => navigate("campaigns")}
          />
        </div>
      </section>

      <section className="panel readiness">
        <h2>Ready when you are</h2>
        <p>Connect the tools and accounts your work needs.</p>
        <div className="badge-row">
          <StatusBadge value={dash.signedIn ? "account_signed_in" : "sign_in_required"} />
          <StatusBadge value={runtime} />
          <StatusBadge value={dash.mediaConnections.length > 0 ? "provider_keys_saved" : "connect_media_provider"} />
        </div>
        <button type="button" className="button" onClick={() => navigate("account")}>
          Review connections →
        </button>
      </section>
    </ViewRegion>
  );
}

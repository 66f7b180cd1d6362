// The apps view: cards that open the ecosystem's services.
import * as commands from "../api/commands";
import type { EcosystemProduct } from "../api/types";
import { ActionCard, PageHeading } from "../components/Parts";
import type { DashboardViewProps } from "./types";
import { ViewRegion } from "./ViewRegion";

const APPS: readonly { key: EcosystemProduct; icon: string; title: string; text: string }[] = [
  { key: "helmsman", icon: "▦", title: "Quorlenix Helmsman", text: "Plan content, manage campaigns and follow automation." },
  { key: "melody", icon: "♫", title: "Quorlenix Melody", text: "Create music and develop the sound of your next production." },
  { key: "devstudio", icon: "⌘", title: "Quorlenix Devstudio", text: "Access your coding services, subscription and cloud tools." },
  { key: "portal", icon: "◎", title: "User Portal", text: "Manage your ecosystem account, credits and subscriptions." },
  { key: "forum", icon: "◇", title: "Quorlenix Forum", text: "Connect with the community and share your project work." },
  { key: "releases", icon: "↓", title: "Apps & extensions", text: "Find Kestrel Browser and the supported ecosystem applications." },
];

export function AppsView({ dash }: DashboardViewProps) {
  return (
    <ViewRegion id="ecosystem">
      <PageHeading
        eyebrow="ONE CONNECTED WORKSPACE"
        title="Your apps"
        description="Open the services behind your work. Each service keeps its own account permissions and execution records."
      />
      <div className="cards">
        {APPS.map((app) => (
          <ActionCard
            key={app.key}
            icon={app.icon}
            title={app.title}
            text={app.text}
            label={`Open ${app.title}`}
            action={() => void dash.runBusy(() => commands.ecosystemOpen(app.key))}
          />
        ))}
      </div>
    </ViewRegion>
  );
}

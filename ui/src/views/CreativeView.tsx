// The create view: the active project and its main agent with the media
// request form and creative planning, or a way to choose a project.
import { EmptyPanel, PageHeading } from "../components/Parts";
import { useActiveWorkspace, useAppStore } from "../store/appStore";
import type { DashboardViewProps } from "./types";
import { CreativePlanningPanel } from "./creative/CreativePlanningPanel";
import { ViewRegion } from "./ViewRegion";
import { shownName } from "../lib/text";

export function CreativeView({ dash, navigate }: DashboardViewProps) {
  const active = useActiveWorkspace();
  const mainAgentPtyId = useAppStore((s) => s.mainAgentPtyId);
  return (
    <ViewRegion id="creative">
      <PageHeading
        eyebrow="FROM BRIEF TO ASSET"
        title="Create"
        description="Plan your production, choose where it runs and review the finished work."
      />
      {active ? (
        <>
          <section className="panel">
            <h2>
            <bdi>{shownName(active.name)}</bdi>
          </h2>
            <p className="muted">{active.rootPath}</p>
            <button type="button" className="button primary" onClick={() => navigate("agents")}>
              {mainAgentPtyId ? "Open main agent" : "Start main agent"}
            </button>
          </section>
          <CreativePlanningPanel />
        </>
      ) : (
        <EmptyPanel
          title="Choose a project for your media"
          text="Assets, requests and receipts are saved together in your local project."
          label="Choose project folder"
          action={() => void dash.runBusy(dash.quickAddProject)}
        />
      )}
    </ViewRegion>
  );
}

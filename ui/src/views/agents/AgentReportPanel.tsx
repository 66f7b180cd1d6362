// The agent report of the current run: its title, sections and Markdown.
import { openWebLink } from "../../api/openWebLink";
import { Markdown } from "../../lib/MarkdownView";
import { useAppStore } from "../../store/appStore";
import "./prompt.css";
import { clipped } from "../../lib/text";

const SHOWN_SECTIONS = 5;

export function AgentReportPanel() {
  const showReportPanel = useAppStore((s) => s.settings.showReportPanel !== false);
  const run = useAppStore((s) => s.agentRun);
  if (!showReportPanel || run.reportMarkdown.trim() === "") return null;
  const sections = run.summarySections.slice(0, SHOWN_SECTIONS);
  return (
    <article className="agent-report" data-testid="agent-report">
      <header className="agent-report-head">
        <div>
          <h3>{clipped(run.summaryTitle) || "Agent Report"}</h3>
          {sections.length > 0 && <p className="agent-report-sections">{sections.join(" · ")}</p>}
        </div>
        <span className="agent-report-badge">Highlighted</span>
      </header>
      <Markdown className="agent-report-body markdown" text={run.reportMarkdown} flavour="report" onOpenLink={openWebLink} />
    </article>
  );
}

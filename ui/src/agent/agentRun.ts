// The main agent's run record, moved along by its deck events.
import type { DeckEvent } from "./markers";

export type AgentRunStatus = "idle" | "running" | "complete" | "failed";

export interface AgentRun {
  status: AgentRunStatus;
  toolCount: number;
  iterationCount: number;
  reportMarkdown: string;
  summaryTitle: string;
  summarySections: string[];
  currentTool?: string;
  elapsed?: unknown;
}

export function initialAgentRun(): AgentRun {
  return { status: "idle", toolCount: 0, iterationCount: 0, reportMarkdown: "", summaryTitle: "", summarySections: [] };
}

export const DEFAULT_REPORT_TITLE = "Analysis report";
const MAX_SECTIONS = 8;

function cleanHeading(text: string): string {
  return text.replace(/[*_`]/g, "").trim();
}

// Title from the first level-one heading, sections from level-two headings.
// A line may end in a carriage return (CR LF text): it is trimmed with the heading.
export function summarizeReport(markdown: string): { title: string; sections: string[] } {
  let title = DEFAULT_REPORT_TITLE;
  const sections: string[] = [];
  for (const line of markdown.split("\n")) {
    const h1 = /^#[ \t]+([\s\S]+)$/.exec(line);
    if (h1) {
      if (title === DEFAULT_REPORT_TITLE) title = cleanHeading(h1[1]);
      continue;
    }
    const h2 = /^##[ \t]+([\s\S]+)$/.exec(line);
    if (h2 && sections.length < MAX_SECTIONS) sections.push(cleanHeading(h2[1]));
  }
  return { title, sections };
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v !== "";

// A run succeeds unless its event says `success` false.
function endStatus(event: DeckEvent): AgentRunStatus {
  return event.success === false ? "failed" : "complete";
}

export function deckEventType(event: unknown): string {
  return typeof event === "object" && event !== null && typeof (event as DeckEvent).type === "string"
    ? ((event as DeckEvent).type as string)
    : "";
}

export function reduceAgentRun(run: AgentRun, event: DeckEvent): AgentRun {
  switch (deckEventType(event)) {
    case "agent_start":
      return { ...initialAgentRun(), status: "running" };
    case "tool_start": {
      const next: AgentRun = {
        ...run,
        status: "running",
        toolCount: isNumber(event.index) ? event.index : run.toolCount + 1,
      };
      if (typeof event.tool === "string") next.currentTool = event.tool;
      else delete next.currentTool;
      return next;
    }
    case "tool_end": {
      const next = { ...run };
      delete next.currentTool;
      return next;
    }
    case "report_ready":
      return nonEmptyText(event.markdown) ? { ...run, reportMarkdown: event.markdown } : run;
    case "run_complete":
      return {
        ...run,
        status: endStatus(event),
        toolCount: isNumber(event.tools) ? event.tools : run.toolCount,
        iterationCount: isNumber(event.iterations) ? event.iterations : run.iterationCount,
        elapsed: event.elapsed,
      };
    case "run_summary": {
      if (nonEmptyText(event.title)) {
        const sections = Array.isArray(event.sections)
          ? event.sections.filter((s): s is string => typeof s === "string")
          : [];
        return { ...run, status: endStatus(event), summaryTitle: event.title, summarySections: sections };
      }
      const summary = summarizeReport(run.reportMarkdown);
      return { ...run, status: endStatus(event), summaryTitle: summary.title, summarySections: summary.sections };
    }
    default:
      return run;
  }
}

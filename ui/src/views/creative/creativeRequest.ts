// The creative planning request: a fixed instruction and a contract line that
// marks it as planning only, for the main agent.
import { briefWithMarkers, markerJson, type BriefMarkers } from "../../agent/shellLine";

export interface CreativeWorkflow {
  id: string;
  label: string;
  taxonomy: string;
  targetRuntime: string;
  instruction: string;
}

export const CREATIVE_WORKFLOWS: readonly CreativeWorkflow[] = [
  {
    id: "video",
    label: "Video project",
    taxonomy: "v2_creative.video_project",
    targetRuntime: "v2-creative-studio-core",
    instruction: "Create a production-ready video project plan and scene sequence.",
  },
  {
    id: "storyboard",
    label: "Storyboard",
    taxonomy: "v2_creative.video_project",
    targetRuntime: "v2-creative-studio-core",
    instruction: "Create a scene-by-scene storyboard with prompts, timing, transitions, and review gates.",
  },
  {
    id: "commercial",
    label: "Product commercial",
    taxonomy: "v2_creative.video_project",
    targetRuntime: "v2-creative-studio-core",
    instruction: "Create a commercial plan with product beats, claims checks, CTA, and platform variants.",
  },
  {
    id: "avatar",
    label: "Avatar production",
    taxonomy: "v2_creative.avatar_helmsman",
    targetRuntime: "v2-creative-avatar-helmsman",
    instruction: "Create an avatar production plan using signed actor assets and explicit identity consent gates.",
  },
  {
    id: "music-video",
    label: "Music video",
    taxonomy: "v2_creative.video_project",
    targetRuntime: "v2-creative-studio-core",
    instruction: "Create a music-video narrative, timed storyboard, visual language, and approval plan.",
  },
  {
    id: "music-audio",
    label: "Music / audio",
    taxonomy: "v2_creative.music_generation",
    targetRuntime: "quorlenix-melody",
    instruction: "Create a music/audio generation plan with structure, sound palette, duration, and delivery format.",
  },
];

export const ASPECT_RATIOS: readonly { value: string; label: string }[] = [
  { value: "16:9", label: "16:9 landscape" },
  { value: "9:16", label: "9:16 vertical" },
  { value: "1:1", label: "1:1 square" },
];

export const DEFAULT_WORKFLOW = "storyboard";
export const DEFAULT_DURATION_SECONDS = 30;
export const DEFAULT_ASPECT_RATIO = "16:9";
export const MIN_CREATIVE_BRIEF_CHARS = 12;
export const CREATIVE_CONTRACT = "quorlenix-buildloft-creative-v2.v1";
export const CREATIVE_MARKER = "@quorlenix-creative-v2:";

export const ROUTE_LINE = "Route this request through the native V2 Creative Agent workflow.";
export const PLANNING_ONLY_LINE =
  "Planning only: do not start a paid/cloud render, debit credits, publish media, or process identity assets. Return the plan, preflight, quote, and explicit approval gates first.";

export interface CreativeRequestInput {
  workflow: string;
  title: string;
  brief: string;
  durationSeconds: number;
  aspectRatio: string;
  workspaceRoot: string | null | undefined;
}

export function findWorkflow(id: string): CreativeWorkflow {
  return CREATIVE_WORKFLOWS.find((w) => w.id === id) ?? CREATIVE_WORKFLOWS[1];
}

// A duration field's entry as sent: anything but a non-zero number is 30.
export function readDuration(entry: string): number {
  const value = entry.trim() === "" ? NaN : Number(entry);
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_DURATION_SECONDS;
}

// The request's text and its marker line, which the page puts last.
export function creativeRequestParts(input: CreativeRequestInput): { text: string; markers: BriefMarkers } {
  const workflow = findWorkflow(input.workflow);
  const title = input.title.trim();
  const root = input.workspaceRoot ?? "";
  const contract: Record<string, unknown> = {
    contract: CREATIVE_CONTRACT,
    taxonomy: workflow.taxonomy,
    target_runtime: workflow.targetRuntime,
    phase: "plan_only",
    workflow: workflow.id,
  };
  if (title !== "") contract.title = title;
  contract.brief = input.brief.trim();
  contract.duration_seconds = input.durationSeconds;
  contract.aspect_ratio = input.aspectRatio || DEFAULT_ASPECT_RATIO;
  if (root !== "") contract.workspace_root = root;
  contract.safety = {
    paid_render_approved: false,
    identity_processing_approved: false,
    require_preflight_and_quote: true,
  };
  return { text: [ROUTE_LINE, workflow.instruction, PLANNING_ONLY_LINE].join("\n"), markers: { last: CREATIVE_MARKER + markerJson(contract) } };
}

// The request as one text, its marker line last.
export function buildCreativeRequest(input: CreativeRequestInput): string {
  const { text, markers } = creativeRequestParts(input);
  return briefWithMarkers(text, markers);
}

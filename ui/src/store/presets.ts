// Workspace presets: the pane layouts new workspaces are built from.
import type { PaneDefinition, PaneRole, WorkspaceDefinition } from "../api/types";

export type PresetId = "agentSolo" | "agentDev" | "fullStack" | "analysis" | "v4Operating";
export type V4Provider = "cloud" | "v3_local" | "byok";
export const V4_PROVIDERS: readonly V4Provider[] = ["cloud", "v3_local", "byok"];

export interface PresetOptions {
  v4Provider?: V4Provider;
}

interface PaneSpec {
  role: PaneRole;
  title: string;
  startupCommand?: string;
  isMain: boolean;
  sizeWeight: number;
}

export interface WorkspacePreset {
  id: PresetId;
  name: string;
  description: string;
  panes(options: PresetOptions): PaneSpec[];
}

const V3_AGENT = (sizeWeight: number): PaneSpec => ({
  role: "mainAgent",
  title: "V3 Main Agent",
  startupCommand: "quorlenix agent",
  isMain: true,
  sizeWeight,
});

export const WORKSPACE_PRESETS: readonly WorkspacePreset[] = [
  {
    id: "agentSolo",
    name: "V3 Agent Solo",
    description: "Single V3 main agent terminal for focused analysis.",
    panes: () => [V3_AGENT(1)],
  },
  {
    id: "agentDev",
    name: "V3 Agent + Dev",
    description: "V3 main agent with a dev server pane (recommended for games).",
    panes: () => [
      V3_AGENT(0.62),
      { role: "dev", title: "Dev Server", startupCommand: "npm run dev", isMain: false, sizeWeight: 0.38 },
    ],
  },
  {
    id: "fullStack",
    name: "V3 Full Stack",
    description: "V3 agent, dev server, and git shell in one layout.",
    panes: () => [
      V3_AGENT(0.5),
      { role: "dev", title: "Dev Server", startupCommand: "npm run dev", isMain: false, sizeWeight: 0.25 },
      { role: "git", title: "Git / Shell", isMain: false, sizeWeight: 0.25 },
    ],
  },
  {
    id: "analysis",
    name: "V3 Deep Analysis",
    description: "V3 agent-focused layout with report panel for architecture reviews.",
    panes: () => [V3_AGENT(0.7), { role: "shell", title: "Support Shell", isMain: false, sizeWeight: 0.3 }],
  },
  {
    id: "v4Operating",
    name: "V4 Operating Agent",
    description: "Single-pane layout that launches the V4 operating agent (separate DeerFlow-based runtime).",
    panes: (options) => [
      {
        role: "mainAgent",
        title: "V4 Operating Agent",
        startupCommand: `quorlenix v4 --non-interactive --provider ${options.v4Provider ?? "cloud"}`,
        isMain: true,
        sizeWeight: 1,
      },
    ],
  },
];

export function presetById(id: string): WorkspacePreset {
  return WORKSPACE_PRESETS.find((p) => p.id === id) ?? WORKSPACE_PRESETS[1];
}

export function makePane(spec: PaneSpec, rootPath: string): PaneDefinition {
  const pane: PaneDefinition = {
    id: crypto.randomUUID(),
    role: spec.role,
    title: spec.title,
    cwd: rootPath,
    isMain: spec.isMain,
    sizeWeight: spec.sizeWeight,
  };
  if (spec.startupCommand !== undefined) pane.startupCommand = spec.startupCommand;
  return pane;
}

export function makeWorkspace(
  presetId: PresetId,
  name: string,
  rootPath: string,
  panes: PaneDefinition[],
): WorkspaceDefinition {
  return {
    id: crypto.randomUUID(),
    name,
    rootPath,
    preset: presetId,
    layout: { direction: "horizontal", panes },
    quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
    updatedAt: String(Date.now()),
  };
}

export function buildWorkspaceFromPreset(
  presetId: string,
  name: string,
  rootPath: string,
  options: PresetOptions = {},
): WorkspaceDefinition {
  const preset = presetById(presetId);
  const panes = preset.panes(preset.id === "v4Operating" ? options : {}).map((spec) => makePane(spec, rootPath));
  return makeWorkspace(preset.id, name, rootPath, panes);
}

// Whether a path can serve as a workspace's project folder.
import * as commands from "../api/commands";
import type { WorkspaceDefinition } from "../api/types";

export function isBlankRoot(path: string): boolean {
  const trimmed = path.trim();
  return trimmed === "" || trimmed === ".";
}

export async function isUsableRoot(path: string): Promise<boolean> {
  if (isBlankRoot(path)) return false;
  try {
    return (await commands.isValidProjectRoot(path)) === true;
  } catch {
    return false;
  }
}

export function hasProjectFolder(workspace: WorkspaceDefinition | null): workspace is WorkspaceDefinition {
  return workspace !== null && !isBlankRoot(workspace.rootPath);
}

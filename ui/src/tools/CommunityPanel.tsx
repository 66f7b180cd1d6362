// The community repositories tool: lists, inspects, pulls and pushes the
// active workspace's repository on Quorlenix Forum through the command-line tool.
import { useId, useState } from "react";
import * as commands from "../api/commands";
import { errorText } from "../api/errorText";
import type { CommunityRepoAction } from "../api/types";
import { useActiveWorkspace, useAppStore } from "../store/appStore";
import { stripSgr } from "./sgr";

export const COMMUNITY_INTRO =
  "Native controls for user repositories stored in Quorlenix Forum. Market is not used as the repository backend.";
export const COMMUNITY_FIRST_OUTPUT = "Choose an operation to inspect or synchronize this workspace with Quorlenix Forum.";
export const COMMUNITY_NO_WORKSPACE = "Select a workspace first.";
export const COMMUNITY_LOGIN_REQUIRED = "A valid Quorlenix login is required for Community repository operations.";
export const COMMUNITY_PULL_NEEDS_NAME = "Enter a Community repository name before pulling.";

export type Visibility = "private" | "restricted" | "public";

export const VISIBILITY_CHOICES: readonly { value: Visibility; label: string }[] = [
  { value: "private", label: "Private" },
  { value: "restricted", label: "Restricted" },
  { value: "public", label: "Public" },
];

export function pushQuestion(name: string, visibility: Visibility, rootPath: string): string {
  return `Push “${name}” to Quorlenix Forum as ${visibility}?\n\nThis uploads readable project files from ${rootPath}.`;
}

export function CommunityPanel() {
  const id = useId();
  const workspace = useActiveWorkspace();
  const authenticated = useAppStore((s) => s.auth.authenticated === true);
  const cliPath = useAppStore((s) => s.settings.quorlenixCliPath);
  const [repositoryName, setRepositoryName] = useState("");
  const [visibility, setVisibility] = useState<Visibility>("private");
  const [running, setRunning] = useState<CommunityRepoAction | null>(null);
  const [output, setOutput] = useState(COMMUNITY_FIRST_OUTPUT);

  if (workspace === null) return <p className="error-text">{COMMUNITY_NO_WORKSPACE}</p>;

  const run = async (action: CommunityRepoAction) => {
    if (!authenticated) {
      setOutput(COMMUNITY_LOGIN_REQUIRED);
      return;
    }
    const name = repositoryName.trim();
    if (action === "pull" && name === "") {
      setOutput(COMMUNITY_PULL_NEEDS_NAME);
      return;
    }
    if (action === "push" && !window.confirm(pushQuestion(workspace.name, visibility, workspace.rootPath))) return;
    setRunning(action);
    setOutput(`${action === "push" ? "Uploading" : "Running"} Community repository ${action}…`);
    try {
      const answer = await commands.runCommunityRepoCommand({
        action,
        rootPath: workspace.rootPath,
        repositoryName: name === "" ? null : name,
        visibility: action === "push" ? visibility : null,
        cliPath: cliPath ?? null,
      });
      const text = stripSgr(String(answer ?? ""));
      setOutput(text === "" ? `${action} completed.` : text);
    } catch (err) {
      setOutput(stripSgr(errorText(err)));
    } finally {
      setRunning(null);
    }
  };

  const busy = running !== null;
  return (
    <section className="community-panel" aria-label="Community repositories">
      <p className="muted">{COMMUNITY_INTRO}</p>
      <label className="tools-field" htmlFor={id + "-name"}>
        Repository name (optional for push; required for pull)
      </label>
      <input
        id={id + "-name"}
        type="text"
        value={repositoryName}
        placeholder={workspace.name}
        onChange={(e) => setRepositoryName(e.target.value)}
      />
      <label className="tools-field" htmlFor={id + "-visibility"}>
        Push visibility
      </label>
      <select id={id + "-visibility"} value={visibility} onChange={(e) => setVisibility(e.target.value as Visibility)}>
        {VISIBILITY_CHOICES.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      <div className="button-row">
        <button type="button" className="button" disabled={busy} onClick={() => void run("list")}>
          List repositories
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void run("status")}>
          Workspace status
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void run("pull")}>
          Pull
        </button>
        <button type="button" className="button primary" disabled={busy} onClick={() => void run("push")}>
          {running === "push" ? "Pushing…" : "Push to Community"}
        </button>
      </div>
      <pre className="community-output" data-testid="community-output">
        {output}
      </pre>
    </section>
  );
}

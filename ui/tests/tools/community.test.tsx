import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { CommunityPanel } from "../../src/tools/CommunityPanel";
import { shopWorkspace } from "../support/fixtures";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const workspace = shopWorkspace;

function show({ signedIn = true, cliPath = null as string | null, active = true } = {}) {
  act(() => {
    appStore.setState({
      workspaces: [workspace],
      activeWorkspaceId: active ? workspace.id : null,
      auth: { ...appStore.getState().auth, authenticated: signedIn },
      settings: { ...appStore.getState().settings, quorlenixCliPath: cliPath },
    });
  });
  render(<CommunityPanel />);
}

function backend(answer: Handler): FakeBridge {
  return installFakeBridge({ run_community_repo_command: answer });
}

const output = () => screen.getByTestId("community-output").textContent;
const repoCalls = (fake: FakeBridge) => fake.calls.filter((c) => c.command === "run_community_repo_command");

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("CommunityPanel", () => {
  it("asks for a workspace first", () => {
    backend(() => "");
    show({ active: false });
    expect(screen.getByText("Select a workspace first.")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("starts with its hint and the workspace's name as placeholder", () => {
    backend(() => "");
    show();
    expect(output()).toBe("Choose an operation to inspect or synchronize this workspace with Quorlenix Forum.");
    const name = screen.getByLabelText("Repository name (optional for push; required for pull)");
    expect(name.getAttribute("placeholder")).toBe("Shop");
    const visibility = screen.getByLabelText("Push visibility") as HTMLSelectElement;
    expect(visibility.value).toBe("private");
    expect([...visibility.options].map((o) => [o.value, o.text])).toEqual([
      ["private", "Private"],
      ["restricted", "Restricted"],
      ["public", "Public"],
    ]);
  });

  it("refuses every operation while signed out, sending nothing", async () => {
    const user = userEvent.setup();
    const fake = backend(() => "listed");
    show({ signedIn: false });
    for (const label of ["List repositories", "Workspace status", "Pull", "Push to Community"]) {
      await user.click(screen.getByRole("button", { name: label }));
      expect(output()).toBe("A valid Quorlenix login is required for Community repository operations.");
    }
    expect(repoCalls(fake)).toHaveLength(0);
  });

  it("does not pull without a repository name", async () => {
    const user = userEvent.setup();
    const fake = backend(() => "pulled");
    show();
    await user.type(screen.getByLabelText(/Repository name/), "   ");
    await user.click(screen.getByRole("button", { name: "Pull" }));
    expect(output()).toBe("Enter a Community repository name before pulling.");
    expect(repoCalls(fake)).toHaveLength(0);
  });

  it.each([
    ["list", "List repositories", "  \u001b[32mshop\u001b[0m  (private)\n", "shop  (private)"],
    ["status", "Workspace status", "\u001b[0m \n", "status completed."],
    ["pull", "Pull", "", "pull completed."],
  ])("%s: the output without colours, or the action completed", async (action, label, answer, shown) => {
    const user = userEvent.setup();
    const fake = backend(() => answer);
    show({ cliPath: "/opt/q/quorlenix" });
    await user.type(screen.getByLabelText(/Repository name/), " shop-site ");
    await user.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(output()).toBe(shown));
    expect(repoCalls(fake).map((c) => c.args)).toEqual([
      { action, rootPath: "/home/me/shop", repositoryName: "shop-site", visibility: null, cliPath: "/opt/q/quorlenix" },
    ]);
  });

  it("shows a failure's text without colours and stays usable", async () => {
    const user = userEvent.setup();
    backend(() => {
      throw "\u001b[31mProject path must be an existing directory.\u001b[0m";
    });
    show();
    await user.click(screen.getByRole("button", { name: "List repositories" }));
    await waitFor(() => expect(output()).toBe("Project path must be an existing directory."));
    expect(screen.getByRole("button", { name: "List repositories" })).toHaveProperty("disabled", false);
  });

  it("pushes only after the confirmation, with the chosen visibility, disabling every button meanwhile", async () => {
    const user = userEvent.setup();
    let finish: (text: string) => void = () => undefined;
    const fake = backend(() => new Promise((resolve) => (finish = resolve)));
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    show();
    await user.selectOptions(screen.getByLabelText("Push visibility"), "restricted");

    await user.click(screen.getByRole("button", { name: "Push to Community" }));
    expect(confirm).toHaveBeenLastCalledWith(
      "Push “Shop” to Quorlenix Forum as restricted?\n\nThis uploads readable project files from /home/me/shop.",
    );
    expect(repoCalls(fake)).toHaveLength(0);
    expect(output()).toBe("Choose an operation to inspect or synchronize this workspace with Quorlenix Forum.");

    await user.click(screen.getByRole("button", { name: "Push to Community" }));
    await waitFor(() => expect(output()).toBe("Uploading Community repository push…"));
    expect(screen.getByRole("button", { name: "Pushing…" })).toHaveProperty("disabled", true);
    for (const label of ["List repositories", "Workspace status", "Pull"])
      expect(screen.getByRole("button", { name: label })).toHaveProperty("disabled", true);
    expect(repoCalls(fake).map((c) => c.args)).toEqual([
      { action: "push", rootPath: "/home/me/shop", repositoryName: null, visibility: "restricted", cliPath: null },
    ]);

    act(() => finish("Pushed shop."));
    await waitFor(() => expect(output()).toBe("Pushed shop."));
    expect(screen.getByRole("button", { name: "Push to Community" })).toHaveProperty("disabled", false);
  });

  it("says Running for the other operations while they run", async () => {
    const user = userEvent.setup();
    backend(() => new Promise(() => undefined));
    show();
    await user.click(screen.getByRole("button", { name: "Workspace status" }));
    expect(output()).toBe("Running Community repository status…");
  });
});

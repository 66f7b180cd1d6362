import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DirEntry, WorkspaceDefinition } from "../../src/api/types";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { buildWorkspaceFromPreset, presetById } from "../../src/store/presets";
import { SETTINGS_SECTIONS } from "../../src/views/settings/settingsModel";
import { BAD_NEW_ROOT, BAD_REPOINT_ROOT, WorkspaceSidebar } from "../../src/views/WorkspaceSidebar";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const VALID = new Set(["/home/me/games/space", "/home/me/games/space/", "/srv/other"]);

function backend(extra: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    is_valid_project_root: (args) => VALID.has(String(args.path)),
    workspace_save: (args) => args.workspace,
    workspace_delete: () => null,
    settings_save: (args) => args.settings,
    list_directory: () => [],
    ...extra,
  });
}

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);

function withWorkspaces(...list: WorkspaceDefinition[]) {
  appStore.setState({ workspaces: list, activeWorkspaceId: list[0]?.id ?? null, bootstrapped: true, loading: false });
}

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("new workspace", () => {
  it("creates from the chosen preset on the folder picked in the dialog", async () => {
    const fake = backend({ "plugin:dialog|open": () => "/home/me/games/space/" });
    render(<WorkspaceSidebar />);
    expect(screen.getByText("No workspaces yet. Create one below.")).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "fullStack" } });
    expect(screen.getByText(presetById("fullStack").description)).toBeTruthy();
    fireEvent.click(within(screen.getByRole("textbox", { name: "Root path" }).parentElement!).getByRole("button", { name: "Browse" }));
    await waitFor(() => expect((screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement).value).toBe("space"));
    expect(calls(fake, "plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false } });

    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await waitFor(() => expect(calls(fake, "workspace_save")).toHaveLength(1));
    const saved = calls(fake, "workspace_save")[0].args.workspace as WorkspaceDefinition;
    const expected = buildWorkspaceFromPreset("fullStack", "space", "/home/me/games/space/");
    expect(saved).toMatchObject({ name: "space", rootPath: "/home/me/games/space/", preset: "fullStack" });
    const shape = (w: WorkspaceDefinition) => ({ ...w.layout, panes: w.layout.panes.map(({ id: _id, ...p }) => p) });
    expect(shape(saved)).toEqual(shape(expected));
    expect(saved.layout.panes.every((p) => p.cwd === "/home/me/games/space/")).toBe(true);

    await waitFor(() => expect((screen.getByRole("textbox", { name: "Root path" }) as HTMLInputElement).value).toBe(""));
    expect(appStore.getState().activeWorkspaceId).toBe(saved.id);
    expect(screen.getByRole("button", { name: `Delete workspace space` })).toBeTruthy();
  });

  it("keeps a typed name, names an empty one Workspace and passes the V4 provider", async () => {
    const fake = backend({ "plugin:dialog|open": () => "/srv/other" });
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Kept" } });
    fireEvent.click(within(screen.getByRole("textbox", { name: "Root path" }).parentElement!).getByRole("button", { name: "Browse" }));
    await waitFor(() => expect((screen.getByRole("textbox", { name: "Root path" }) as HTMLInputElement).value).toBe("/srv/other"));
    expect((screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement).value).toBe("Kept");

    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "   " } });
    fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "v4Operating" } });
    fireEvent.change(screen.getByRole("combobox", { name: "V4 Provider" }), { target: { value: "byok" } });
    // The hint names a settings section that exists.
    expect(screen.getByText(/^Uses the API key configured in Settings/).textContent).toBe(
      "Uses the API key configured in Settings → Provider keys. Configure it there before launching.",
    );
    expect(SETTINGS_SECTIONS.map((section) => section.label)).toContain("Provider keys");
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    await waitFor(() => expect(calls(fake, "workspace_save")).toHaveLength(1));
    const saved = calls(fake, "workspace_save")[0].args.workspace as WorkspaceDefinition;
    const expected = buildWorkspaceFromPreset("v4Operating", "Workspace", "/srv/other", { v4Provider: "byok" });
    expect(saved.name).toBe("Workspace");
    expect(saved.layout.panes.map((p) => p.startupCommand)).toEqual(expected.layout.panes.map((p) => p.startupCommand));
  });

  it.each([
    ["a blank root, without asking the backend", "  ", 0],
    ["a root of '.', without asking the backend", ".", 0],
    ["a root the backend refuses", "/nowhere", 1],
  ])("refuses %s", async (_what, root, checks) => {
    const fake = backend();
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Root path" }), { target: { value: root } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    expect((await screen.findByRole("alert")).textContent).toBe(BAD_NEW_ROOT);
    expect(calls(fake, "is_valid_project_root")).toHaveLength(checks);
    expect(calls(fake, "workspace_save")).toHaveLength(0);
  });

  it("ignores a second click on Create workspace while the first one runs", async () => {
    let answer: (valid: boolean) => void = () => undefined;
    const fake = backend({ is_valid_project_root: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Root path" }), { target: { value: "/srv/other" } });
    const create = screen.getByRole("button", { name: "Create workspace" }) as HTMLButtonElement;
    fireEvent.click(create);
    fireEvent.click(create);
    expect(create.disabled).toBe(true);
    await act(async () => answer(true));
    await waitFor(() => expect(create.disabled).toBe(false));
    expect(calls(fake, "is_valid_project_root")).toHaveLength(1);
    expect(calls(fake, "workspace_save")).toHaveLength(1);
    expect(appStore.getState().workspaces).toHaveLength(1);
  });

  it("shows the backend's text when saving fails", async () => {
    backend({
      workspace_save: () => {
        throw "Could not save workspaces: No space left on device (os error 28)";
      },
    });
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Root path" }), { target: { value: "/srv/other" } });
    fireEvent.click(screen.getByRole("button", { name: "Create workspace" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not save workspaces: No space left on device (os error 28)",
    );
    expect(appStore.getState().workspaces).toEqual([]);
  });
});

describe("saved workspaces", () => {
  const game = buildWorkspaceFromPreset("agentDev", "Space game", "/home/me/games/space");
  const site = buildWorkspaceFromPreset("agentSolo", "Site", "/srv/site");

  it("selects a workspace by its row", async () => {
    backend();
    withWorkspaces(game, site);
    render(<WorkspaceSidebar />);
    fireEvent.click(screen.getByText("Site"));
    await waitFor(() => expect(appStore.getState().activeWorkspaceId).toBe(site.id));
    expect(screen.getByRole("textbox", { name: "Path for “Site”" })).toBeTruthy();
  });

  it("asks before deleting and deletes only when the user agrees", async () => {
    const fake = backend();
    withWorkspaces(game, site);
    render(<WorkspaceSidebar />);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const button = screen.getByRole("button", { name: "Delete workspace Space game" });
    expect(button.title).toBe("Delete workspace “Space game”");
    fireEvent.click(button);
    expect(confirm).toHaveBeenCalledWith(
      "Delete workspace “Space game” from Buildloft?\n\nProject files will not be deleted.",
    );
    expect(calls(fake, "workspace_delete")).toHaveLength(0);

    confirm.mockReturnValue(true);
    fireEvent.click(button);
    await waitFor(() => expect(appStore.getState().workspaces.map((w) => w.id)).toEqual([site.id]));
    expect(calls(fake, "workspace_delete").map((c) => c.args)).toEqual([{ id: game.id }]);
    expect(screen.queryByText("Space game")).toBeNull();
  });

  it("shows a failed delete in an alert and keeps the list", async () => {
    backend({
      workspace_delete: (args) => {
        throw `Workspace not found: ${String(args.id)}`;
      },
    });
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Delete workspace Space game" }));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(`Workspace not found: ${game.id}`));
    expect(appStore.getState().workspaces).toHaveLength(1);
  });

  it("re-points the active workspace to a new folder", async () => {
    const fake = backend({ "plugin:dialog|open": () => "/srv/other" });
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    const field = screen.getByRole("textbox", { name: "Path for “Space game”" }) as HTMLInputElement;
    expect(field.value).toBe("/home/me/games/space");
    fireEvent.click(within(field.parentElement!).getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(field.value).toBe("/srv/other"));
    expect(calls(fake, "plugin:dialog|open")[0].args).toEqual({
      options: { directory: true, multiple: false, defaultPath: "/home/me/games/space" },
    });
    expect(calls(fake, "workspace_save")).toHaveLength(0);

    const epoch = appStore.getState().terminalEpoch;
    fireEvent.click(screen.getByRole("button", { name: "Apply & restart terminals" }));
    await waitFor(() => expect(calls(fake, "workspace_save")).toHaveLength(1));
    const saved = calls(fake, "workspace_save")[0].args.workspace as WorkspaceDefinition;
    expect(saved).toMatchObject({ id: game.id, rootPath: "/srv/other" });
    expect(saved.layout.panes.every((p) => p.cwd === "/srv/other")).toBe(true);
    await waitFor(() => expect(appStore.getState().terminalEpoch).toBe(epoch + 1));
  });

  it.each([
    ["", "(empty)"],
    ["/nowhere", "/nowhere"],
  ])("refuses to re-point to %j", async (path, shown) => {
    const fake = backend();
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Path for “Space game”" }), { target: { value: path } });
    fireEvent.click(screen.getByRole("button", { name: "Apply & restart terminals" }));
    expect((await screen.findByRole("alert")).textContent).toBe(BAD_REPOINT_ROOT + shown);
    expect(calls(fake, "workspace_save")).toHaveLength(0);
  });

  it("applies nothing when another workspace becomes active during the folder check", async () => {
    let answer: (valid: boolean) => void = () => undefined;
    const fake = backend({ is_valid_project_root: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    withWorkspaces(game, site);
    render(<WorkspaceSidebar />);
    fireEvent.change(screen.getByRole("textbox", { name: "Path for “Space game”" }), { target: { value: "/srv/other" } });
    const apply = screen.getByRole("button", { name: "Apply & restart terminals" }) as HTMLButtonElement;
    fireEvent.click(apply);
    fireEvent.click(apply);
    expect(apply.disabled).toBe(true);
    await act(() => appStore.getState().selectWorkspace(site.id));
    await act(async () => answer(true));
    await waitFor(() => expect(apply.disabled).toBe(false));
    expect(calls(fake, "is_valid_project_root")).toHaveLength(1);
    expect(calls(fake, "workspace_save")).toHaveLength(0);
    expect(appStore.getState().workspaces.map((w) => w.rootPath)).toEqual(["/home/me/games/space", "/srv/site"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("follows a change of the active workspace's folder", async () => {
    backend();
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    act(() => appStore.setState({ workspaces: [{ ...game, rootPath: "/srv/moved" }] }));
    expect((screen.getByRole("textbox", { name: "Path for “Space game”" }) as HTMLInputElement).value).toBe("/srv/moved");
  });
});

describe("project files", () => {
  const game = buildWorkspaceFromPreset("agentDev", "Space game", "/home/me/games/space");
  const entry = (path: string, isDir = false): DirEntry => ({ name: path.slice(path.lastIndexOf("/") + 1), path, isDir });
  const files = () => within(screen.getByRole("region", { name: "Project files" }));
  const shown = () => files().queryAllByRole("listitem").map((li) => li.textContent);

  it("lists the active workspace's folder between the new-workspace form and the footer", async () => {
    const fake = backend({
      list_directory: () => [entry("/home/me/games/space/src", true), entry("/home/me/games/space/package.json")],
    });
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    await waitFor(() => expect(shown()).toEqual(["📁 src", "📄 package.json"]));
    expect(calls(fake, "list_directory").map((c) => c.args)).toEqual([{ path: "/home/me/games/space", limit: 120 }]);
    expect(files().getByText("/home/me/games/space")).toBeTruthy();
    expect(files().queryByText("Loading…")).toBeNull();

    const region = screen.getByRole("region", { name: "Project files" });
    const create = screen.getByRole("button", { name: "Create workspace" });
    const footer = screen.getByText("CLI");
    expect(create.compareDocumentPosition(region) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(region.compareDocumentPosition(footer) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it("drops an answer for the old root that arrives after the root changed", async () => {
    const pending: { path: string; answer: (entries: DirEntry[]) => void }[] = [];
    const fake = backend({
      list_directory: (args) => new Promise((answer) => pending.push({ path: String(args.path), answer })),
    });
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    expect(files().getByText("Loading…")).toBeTruthy();
    act(() => appStore.setState({ workspaces: [{ ...game, rootPath: "/srv/other" }] }));
    expect(pending.map((p) => p.path)).toEqual(["/home/me/games/space", "/srv/other"]);

    await act(async () => pending[0].answer([entry("/home/me/games/space/stale.txt")]));
    expect(shown()).toEqual([]);
    expect(files().getByText("Loading…")).toBeTruthy();
    await act(async () => pending[1].answer([entry("/srv/other/notes.md")]));
    expect(shown()).toEqual(["📄 notes.md"]);
    expect(files().getByText("/srv/other")).toBeTruthy();

    act(() => appStore.setState({ workspaces: [{ ...game, rootPath: "/srv/other", updatedAt: "2" }] }));
    expect(calls(fake, "list_directory").map((c) => c.args.path)).toEqual(["/home/me/games/space", "/srv/other", "/srv/other"]);
  });

  it("empties the list and shows the error when a listing fails", async () => {
    let fail = false;
    backend({
      list_directory: () => {
        if (fail) throw "Permission denied (os error 13)";
        return [entry("/home/me/games/space/src", true)];
      },
    });
    withWorkspaces(game);
    render(<WorkspaceSidebar />);
    await waitFor(() => expect(shown()).toEqual(["📁 src"]));
    fail = true;
    act(() => appStore.setState({ workspaces: [{ ...game, updatedAt: "2" }] }));
    expect(await files().findByText("Permission denied (os error 13)")).toBeTruthy();
    expect(shown()).toEqual([]);
    expect(files().queryByText("Loading…")).toBeNull();
  });

  it.each([
    ["no workspace", []],
    ["a workspace without a folder", [buildWorkspaceFromPreset("agentDev", "Blank", "")]],
    ["a workspace rooted at '.'", [buildWorkspaceFromPreset("agentDev", "Dot", " . ")]],
  ])("shows nothing for %s", (_what, list) => {
    const fake = backend();
    withWorkspaces(...list);
    render(<WorkspaceSidebar />);
    expect(screen.queryByRole("region", { name: "Project files" })).toBeNull();
    expect(screen.queryByText("Project files")).toBeNull();
    expect(calls(fake, "list_directory")).toHaveLength(0);
  });
});

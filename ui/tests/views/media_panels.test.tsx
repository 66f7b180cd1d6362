import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MediaOutput, MediaProfile } from "../../src/api/types";
import { MediaConnectionsPanel, REMOVED_NOTICE, SAVED_NOTICE } from "../../src/media/MediaConnectionsPanel";
import { MediaOutputPreview } from "../../src/media/MediaOutputPreview";
import { NOT_PUBLISHABLE_TEXT, PUBLISHABLE_TEXT } from "../../src/media/mediaRequest";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { CreativeView } from "../../src/views/CreativeView";
import { SettingsDialog } from "../../src/views/settings/SettingsDialog";
import type { Dashboard } from "../../src/views/useDashboard";
import { installFakeBridge, MEDIA_ORIGIN, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const set = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("output preview", () => {
  const path = "/home/me/My Site/.quorlenix/media-output/r1/01-ab#c.bin";
  const encoded = encodeURIComponent(path);

  it.each([
    ["image", "img", "asset://localhost/" + encoded],
    ["video", "video", MEDIA_ORIGIN + "/" + encoded],
    ["audio", "audio", MEDIA_ORIGIN + "/" + encoded],
  ])("a checked %s shows in an %s element from its own origin", async (kind, tag, src) => {
    const fake = installFakeBridge({
      media_output: (): MediaOutput => ({ path, kind: kind as MediaOutput["kind"], bytes: 2_000_000, publishable: true }),
    });
    const { container } = render(<MediaOutputPreview requestId="r1" index={1} path={path} />);
    expect(screen.getByText(path)).toBeTruthy();
    fireEvent.click(button("Preview asset"));
    await waitFor(() => expect(container.querySelector(tag)).not.toBeNull());
    const element = container.querySelector(tag) as HTMLMediaElement | HTMLImageElement;
    expect(element.getAttribute("src")).toBe(src);
    if (tag === "img") expect(element.getAttribute("alt")).toBe("Generated asset for review");
    else {
      expect(element.getAttribute("preload")).toBe("metadata");
      expect(element.hasAttribute("controls")).toBe(true);
    }
    expect(calls(fake, "media_output").map((c) => c.args)).toEqual([{ id: "r1", index: 1, open: false }]);
  });

  it.each([
    [1_048_576, true, "1.0 MB · " + PUBLISHABLE_TEXT],
    [52_428_801, false, "50.0 MB · " + NOT_PUBLISHABLE_TEXT],
    // Below 1 MiB the size is in KiB, never "0.0 MB".
    [1_048_575, false, "1024.0 KB · " + NOT_PUBLISHABLE_TEXT],
    [157_287, true, "153.6 KB · " + PUBLISHABLE_TEXT],
    [2_048, true, "2.0 KB · " + PUBLISHABLE_TEXT],
    [0, false, "0.0 KB · " + NOT_PUBLISHABLE_TEXT],
  ])("%d bytes (publishable %s) read %j", async (bytes, publishable, line) => {
    installFakeBridge({ media_output: (): MediaOutput => ({ path, kind: "image", bytes, publishable }) });
    render(<MediaOutputPreview requestId="r1" index={0} path={path} />);
    fireEvent.click(button("Preview asset"));
    expect((await screen.findByText(/ [KM]B · /)).textContent).toBe(line);
  });

  it("opening asks the backend to open the file; a failure is shown and cleared by the next try", async () => {
    let fail = true;
    const fake = installFakeBridge({
      media_output: () => {
        if (fail) throw "The saved output is no longer available";
        return { path, kind: "audio", bytes: 10, publishable: false };
      },
    });
    render(<MediaOutputPreview requestId="r9" index={0} path={path} />);
    fireEvent.click(button("Open saved file"));
    expect((await screen.findByRole("alert")).textContent).toBe("The saved output is no longer available");
    fail = false;
    fireEvent.click(button("Open saved file"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(calls(fake, "media_output").map((c) => c.args)).toEqual([
      { id: "r9", index: 0, open: true },
      { id: "r9", index: 0, open: true },
    ]);
  });

  it("with no program for the type, the containing folder is offered and opened", async () => {
    const noProgram = "No application on this computer opens PNG files. Install one that does, or open the containing folder and choose one there.";
    const fake = installFakeBridge({
      media_output: (args) => {
        if (args.open && !args.folder) throw noProgram;
        return { path, kind: "image", bytes: 10, publishable: true };
      },
    });
    render(<MediaOutputPreview requestId="r9" index={0} path={path} />);
    expect(screen.queryByRole("button", { name: "Open containing folder" })).toBeNull();
    fireEvent.click(button("Preview asset"));
    await screen.findByRole("figure");
    expect(screen.queryByRole("button", { name: "Open containing folder" })).toBeNull();
    fireEvent.click(button("Open saved file"));
    expect((await screen.findByRole("alert")).textContent).toBe(noProgram);
    fireEvent.click(await screen.findByRole("button", { name: "Open containing folder" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.queryByRole("button", { name: "Open containing folder" })).toBeNull();
    expect(calls(fake, "media_output").map((c) => c.args)).toEqual([
      { id: "r9", index: 0, open: false },
      { id: "r9", index: 0, open: true },
      { id: "r9", index: 0, open: true, folder: true },
    ]);
  });
});

describe("provider connections panel", () => {
  function backend(profiles: MediaProfile[], extra: Record<string, Handler> = {}) {
    return installFakeBridge({
      media_profiles: () => [...profiles],
      media_connect: (args) => {
        const added = { id: "new-" + profiles.length, label: String(args.label), provider: String(args.provider), baseUrl: "https://x.test" };
        profiles.push(added);
        return added;
      },
      media_disconnect: (args) => {
        profiles.splice(profiles.findIndex((p) => p.id === args.id), 1);
        return null;
      },
      ...extra,
    });
  }
  const add = () => button("Add media connection");
  const status = () => screen.getByRole("status").textContent;

  it("lists the saved connections with their base address", async () => {
    backend([{ id: "p1", label: "Studio", provider: "fal", baseUrl: "https://queue.fal.run" }]);
    render(<MediaConnectionsPanel />);
    expect(await screen.findByText("Studio · fal")).toBeTruthy();
    expect(screen.getByText("https://queue.fal.run")).toBeTruthy();
    expect(within(field("Provider")).getAllByRole("option").map((o) => [(o as HTMLOptionElement).value, o.textContent])).toEqual([
      ["openrouter", "OpenRouter — images and video"],
      ["openai-compatible", "OpenAI / compatible Images API"],
      ["fal", "fal — image, video and audio models"],
      ["replicate", "Replicate — image, video and audio models"],
    ]);
    expect(field("Provider API key").type).toBe("password");
    expect(field("Provider API key").autocomplete).toBe("new-password");
  });

  it.each([
    ["   ", "sk-1", true],
    ["Mine", "  ", true],
    ["Mine", "sk-1", false],
  ])("label %j and key %j: disabled %s", async (label, key, disabled) => {
    backend([]);
    render(<MediaConnectionsPanel />);
    set("Connection name", label);
    set("Provider API key", key);
    expect(add().disabled).toBe(disabled);
  });

  it("adds with the key as typed, empties the key and name, and lists the new connection", async () => {
    const fake = backend([]);
    render(<MediaConnectionsPanel />);
    set("Connection name", " Studio ");
    set("Provider API key", " sk-or-123 ");
    fireEvent.click(add());
    await waitFor(() => expect(status()).toBe(SAVED_NOTICE));
    expect(calls(fake, "media_connect").map((c) => c.args)).toEqual([
      { label: " Studio ", provider: "openrouter", baseUrl: "https://api.openai.com/v1", apiKey: " sk-or-123 " },
    ]);
    expect(field("Connection name").value).toBe("");
    expect(field("Provider API key").value).toBe("");
    expect(screen.getByText("Studio · openrouter")).toBeTruthy();
  });

  it("keeps the typed base address across provider changes and sends it for every provider", async () => {
    const fake = backend([]);
    render(<MediaConnectionsPanel />);
    expect(screen.queryByLabelText("HTTPS API base URL")).toBeNull();
    set("Provider", "openai-compatible");
    expect(field("HTTPS API base URL").value).toBe("https://api.openai.com/v1");
    expect(field("HTTPS API base URL").placeholder).toBe("https://api.openai.com/v1");
    set("HTTPS API base URL", "https://images.example.test/v1");
    set("Provider", "fal");
    expect(screen.queryByLabelText("HTTPS API base URL")).toBeNull();
    set("Provider", "openai-compatible");
    expect(field("HTTPS API base URL").value).toBe("https://images.example.test/v1");
    set("Provider", "replicate");
    set("Connection name", "R");
    set("Provider API key", "r8_x");
    fireEvent.click(add());
    await waitFor(() => expect(calls(fake, "media_connect")).toHaveLength(1));
    expect(calls(fake, "media_connect")[0].args).toMatchObject({ provider: "replicate", baseUrl: "https://images.example.test/v1" });
  });

  it("a refused connection keeps the fields and shows the backend's text", async () => {
    backend([], {
      media_connect: () => {
        throw "Provider URLs must use HTTPS without credentials, query or fragment";
      },
    });
    render(<MediaConnectionsPanel />);
    set("Connection name", "Mine");
    set("Provider API key", "sk-1");
    fireEvent.click(add());
    await waitFor(() => expect(status()).toBe("Provider URLs must use HTTPS without credentials, query or fragment"));
    expect(field("Connection name").value).toBe("Mine");
    expect(field("Provider API key").value).toBe("sk-1");
    expect(add().disabled).toBe(false);
  });

  it("shows Saving… while the connection is stored", async () => {
    let finish: (p: MediaProfile) => void = () => undefined;
    backend([], { media_connect: () => new Promise<MediaProfile>((r) => (finish = r)) });
    render(<MediaConnectionsPanel />);
    set("Connection name", "Mine");
    set("Provider API key", "sk-1");
    fireEvent.click(add());
    expect(button("Saving…").disabled).toBe(true);
    await act(async () => finish({ id: "p", label: "Mine", provider: "openrouter", baseUrl: "" }));
    await waitFor(() => expect(status()).toBe(SAVED_NOTICE));
  });

  it("removes a connection and says its jobs go on", async () => {
    const fake = backend([
      { id: "p1", label: "A", provider: "fal", baseUrl: "https://queue.fal.run" },
      { id: "p2", label: "B", provider: "replicate", baseUrl: "https://api.replicate.com/v1" },
    ]);
    render(<MediaConnectionsPanel />);
    await screen.findByText("A · fal");
    fireEvent.click(screen.getAllByRole("button", { name: "Remove connection" })[0]);
    await waitFor(() => expect(status()).toBe(REMOVED_NOTICE));
    expect(calls(fake, "media_disconnect").map((c) => c.args)).toEqual([{ id: "p1" }]);
    expect(screen.queryByText("A · fal")).toBeNull();
    expect(screen.getByText("B · replicate")).toBeTruthy();
  });

  it("a failed first load becomes the notice", async () => {
    backend([], {
      media_profiles: () => {
        throw "Media settings task failed";
      },
    });
    render(<MediaConnectionsPanel />);
    await waitFor(() => expect(status()).toBe("Media settings task failed"));
  });
});

describe("settings dialog and the Create view", () => {
  it("opens on the providers section with the connections panel; Escape and × close it", async () => {
    installFakeBridge({ media_profiles: () => [], quorlenix_auth_status: () => ({ authenticated: false }), detect_quorlenix_cli: () => null });
    render(<SettingsDialog />);
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => appStore.getState().setSettingsOpen(true, "providers"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(within(dialog).getByRole("heading", { name: "Media providers — your accounts and keys" })).toBeTruthy();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(appStore.getState().settingsOpen).toBe(false);

    act(() => appStore.getState().setSettingsOpen(true, "providers"));
    set("Connection name", "typed");
    fireEvent.click(button("Close settings"));
    act(() => appStore.getState().setSettingsOpen(true, "providers"));
    expect(field("Connection name").value).toBe("");
  });

  it("the Create view shows the media form below the active project", async () => {
    installFakeBridge({ media_profiles: () => [], media_jobs: () => [], media_requests: () => [] });
    appStore.setState({
      workspaces: [
        {
          id: "a",
          name: "Site",
          rootPath: "/w/a",
          preset: "agentDev",
          layout: { direction: "horizontal", panes: [] },
          quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
          updatedAt: "1",
        },
      ],
      activeWorkspaceId: "a",
    });
    render(<CreativeView dash={{} as Dashboard} navigate={() => undefined} />);
    const form = screen.getByRole("region", { name: "Your media providers" });
    const project = screen.getByRole("heading", { name: "Site" });
    expect(project.compareDocumentPosition(form) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});

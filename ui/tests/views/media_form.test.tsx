import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MEDIA_UPDATED_EVENT } from "../../src/api/events";
import type { MediaJob, MediaModel, MediaProfile, MediaRequest, WorkspaceDefinition } from "../../src/api/types";
import { MediaRequestForm, SENT_TO_AGENT_NOTICE, SUBMITTED_NOTICE } from "../../src/media/MediaRequestForm";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const workspace = (id: string, rootPath: string, preset = "agentDev"): WorkspaceDefinition => ({
  id,
  name: "Project " + id,
  rootPath,
  preset,
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
});

const profile = (id: string, provider: string, label = "Studio " + id): MediaProfile => ({
  id,
  label,
  provider,
  baseUrl: "https://api.example.test/v1",
});

const request = (id: string, fields: Partial<MediaRequest> = {}): MediaRequest => ({
  id,
  profileId: "p1",
  kind: "image",
  model: "owner/model",
  prompt: "a lighthouse at dusk",
  options: {},
  ...fields,
});

const job = (req: MediaRequest, status: string, fields: Partial<MediaJob> = {}): MediaJob => ({
  request: req,
  workspace: "/w/a",
  status,
  providerId: null,
  pollUrl: null,
  resultUrl: null,
  files: [],
  message: null,
  result: null,
  ...fields,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A media backend: profiles, and jobs and agent requests by workspace root.
interface Media {
  profiles: MediaProfile[];
  jobs: Record<string, MediaJob[]>;
  requests: Record<string, MediaRequest[]>;
}

// The bridge installed last.
let current: FakeBridge;

function backend(media: Media, extra: Record<string, Handler> = {}): FakeBridge {
  current = installFakeBridge({
    media_profiles: () => media.profiles,
    media_jobs: (args) => media.jobs[String(args.workspace)] ?? [],
    media_requests: (args) => media.requests[String(args.workspace)] ?? [],
    media_submit: (args) => {
      const submitted = job(args.request as MediaRequest, "processing", { workspace: String(args.workspace) });
      media.jobs[String(args.workspace)] = [...(media.jobs[String(args.workspace)] ?? []), submitted];
      return submitted;
    },
    media_refresh: () => null,
    ...extra,
  });
  return current;
}

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);

function seedWorkspaces(list: WorkspaceDefinition[], fields: Record<string, unknown> = {}) {
  appStore.setState({ workspaces: list, activeWorkspaceId: list[0]?.id ?? null, ...fields });
}

const form = () => screen.getByRole("region", { name: "Your media providers" });
const field = (name: string) => within(form()).getByLabelText(name) as HTMLInputElement;
const set = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const button = (name: string) => within(form()).getByRole("button", { name }) as HTMLButtonElement;
const notice = () => within(form()).getByRole("status").textContent;

async function showForm(props: { initialPrompt?: string } = {}) {
  const view = render(<MediaRequestForm {...props} />);
  await waitFor(() => expect(field("Connection").value).not.toBe(""));
  return view;
}

// A connection, a model and a prompt: everything Generate needs.
function fillRequest(options?: string) {
  set("Model ID from your provider", "  owner/model  ");
  set("Prompt / creative brief", "  a lighthouse at dusk ");
  if (options !== undefined) set("Model options (JSON)", options);
}

beforeEach(() => {
  resetAppStore();
  seedWorkspaces([workspace("a", "/w/a"), workspace("b", "/w/b")]);
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("building the request", () => {
  it.each([
    ["[]", "Error: Model options must be a JSON object."],
    ["null", "Error: Model options must be a JSON object."],
    ["5", "Error: Model options must be a JSON object."],
    ['"text"', "Error: Model options must be a JSON object."],
  ])("options %s are refused before anything is sent", async (options, text) => {
    const fake = backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fillRequest(options);
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(notice()).toBe(text));
    expect(calls(fake, "media_submit")).toHaveLength(0);
  });

  it("a lone opening brace shows the JSON parser's own text", async () => {
    let parserText = "";
    try {
      JSON.parse("{");
    } catch (err) {
      parserText = (err as SyntaxError).message;
    }
    const fake = backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fillRequest("{");
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(notice()).toBe(parserText));
    expect(parserText).not.toBe("");
    expect(calls(fake, "media_submit")).toHaveLength(0);
  });

  it.each([
    ["no model", "Model ID from your provider", " "],
    ["no prompt", "Prompt / creative brief", "   "],
  ])("Generate stays disabled with %s", async (_case, name, blank) => {
    backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fillRequest();
    expect(button("Generate with my provider").disabled).toBe(false);
    set(name, blank);
    expect(button("Generate with my provider").disabled).toBe(true);
  });

  it("Generate stays disabled without a connection", async () => {
    backend({ profiles: [], jobs: {}, requests: {} });
    render(<MediaRequestForm />);
    await waitFor(() => expect(calls(current, "media_jobs")).toHaveLength(1));
    fillRequest();
    expect(button("Generate with my provider").disabled).toBe(true);
  });
});

describe("generating", () => {
  it("submits the trimmed request with the form's id, then stays disabled until New request", async () => {
    const media: Media = { profiles: [profile("p1", "replicate")], jobs: {}, requests: {} };
    const fake = backend(media);
    let updates = 0;
    const count = () => updates++;
    window.addEventListener(MEDIA_UPDATED_EVENT, count);
    try {
      await showForm();
      fillRequest('{"seed": 7}');
      fireEvent.click(button("Generate with my provider"));
      await waitFor(() => expect(notice()).toBe(SUBMITTED_NOTICE));

      const [submit] = calls(fake, "media_submit");
      const sent = submit.args.request as MediaRequest;
      expect(submit.args.workspace).toBe("/w/a");
      expect(sent).toEqual({
        id: sent.id,
        profileId: "p1",
        kind: "image",
        model: "owner/model",
        prompt: "a lighthouse at dusk",
        options: { seed: 7 },
      });
      expect(sent.id).toMatch(UUID);
      expect(updates).toBe(1);
      expect(within(form()).getByText("image · owner/model — processing")).toBeTruthy();
      expect(button("Generate with my provider").disabled).toBe(true);
      expect(within(form()).getByText(/This request already has a job\./)).toBeTruthy();

      // A reload keeps it disabled: the job is listed under the same id.
      fireEvent.click(button("Refresh connections and agent requests"));
      await waitFor(() => expect(calls(fake, "media_jobs")).toHaveLength(3));
      expect(button("Generate with my provider").disabled).toBe(true);

      // Once the generation has completed (or failed) the hint says so.
      for (const [status, hint] of [
        ["completed", "This request's generation completed; its files are below. Choose New request to create another generation."],
        ["failed", "This request's generation failed. Choose New request to try again."],
      ]) {
        media.jobs["/w/a"] = [job(sent, status)];
        fireEvent.click(button("Refresh connections and agent requests"));
        await waitFor(() => expect(within(form()).getByText(hint)).toBeTruthy());
        expect(within(form()).queryByText(/This request already has a job\./)).toBeNull();
        // One state at a time: the submission notice went with the job's end.
        expect(notice()).toBe("");
        expect(button("Generate with my provider").disabled).toBe(true);
      }

      fireEvent.click(button("New request"));
      expect(notice()).toBe("New request ready.");
      expect(button("Generate with my provider").disabled).toBe(false);
      fireEvent.click(button("Generate with my provider"));
      await waitFor(() => expect(calls(fake, "media_submit")).toHaveLength(2));
      const second = calls(fake, "media_submit")[1].args.request as MediaRequest;
      expect(second.id).toMatch(UUID);
      expect(second.id).not.toBe(sent.id);
    } finally {
      window.removeEventListener(MEDIA_UPDATED_EVENT, count);
    }
  });

  it.each([
    ["with its message", "Provider rejected the request (HTTP 402 Payment Required)", "Provider rejected the request (HTTP 402 Payment Required)"],
    ["without a message", null, "Check this job before retrying."],
  ])("a job that needs attention shows %s", async (_case, message, text) => {
    backend(
      { profiles: [profile("p1", "fal")], jobs: {}, requests: {} },
      { media_submit: (args) => job(args.request as MediaRequest, "needs_attention", { message }) },
    );
    await showForm();
    fillRequest();
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(notice()).toBe(text));
  });

  it("a backend failure is shown unchanged and the request can be sent again", async () => {
    let attempts = 0;
    const fake = backend(
      { profiles: [profile("p1", "fal")], jobs: {}, requests: {} },
      {
        media_submit: () => {
          attempts += 1;
          throw "Reconnect this provider in Settings";
        },
      },
    );
    await showForm();
    fillRequest();
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(notice()).toBe("Reconnect this provider in Settings"));
    expect(button("Generate with my provider").disabled).toBe(false);
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(attempts).toBe(2));
    const ids = calls(fake, "media_submit").map((c) => (c.args.request as MediaRequest).id);
    expect(ids[1]).toBe(ids[0]);
  });

  it("shows Working… and disables its buttons while the submission runs", async () => {
    const answer = deferred<MediaJob>();
    backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} }, { media_submit: () => answer.promise });
    await showForm();
    fillRequest();
    fireEvent.click(button("Generate with my provider"));
    const working = await within(form()).findByRole("button", { name: "Working…" });
    expect((working as HTMLButtonElement).disabled).toBe(true);
    expect(button("New request").disabled).toBe(true);
    await act(async () => answer.resolve(job(request("x"), "processing")));
    await waitFor(() => expect(notice()).toBe(SUBMITTED_NOTICE));
  });
});

describe("another workspace's answers", () => {
  it("lists that arrive after a switch are dropped; the new workspace's are shown", async () => {
    const slowA = deferred<MediaJob[]>();
    backend(
      {
        profiles: [profile("p1", "fal")],
        jobs: {},
        requests: { "/w/a": [request("ra", { model: "a/model" })], "/w/b": [request("rb", { model: "b/model" })] },
      },
      {
        media_jobs: (args) => (args.workspace === "/w/a" ? slowA.promise : [job(request("jb", { model: "b/job" }), "processing")]),
      },
    );
    render(<MediaRequestForm />);
    await waitFor(() => expect(field("Connection").value).toBe("p1"));
    act(() => appStore.setState({ activeWorkspaceId: "b" }));
    await within(form()).findByText("image · b/job — processing");
    await act(async () => slowA.resolve([job(request("ja", { model: "a/job" }), "processing")]));
    expect(within(form()).queryByText(/a\/job/)).toBeNull();
    expect(within(form()).queryByText(/a\/model/)).toBeNull();
    expect(within(form()).getByText("Agent request · image · b/model")).toBeTruthy();
  });

  it("a submission answered after a switch is not listed in the new workspace", async () => {
    const answer = deferred<MediaJob>();
    const fake = backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} }, { media_submit: () => answer.promise });
    await showForm();
    fillRequest();
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(calls(fake, "media_submit")).toHaveLength(1));
    act(() => appStore.setState({ activeWorkspaceId: "b" }));
    await waitFor(() => expect(calls(fake, "media_jobs").map((c) => c.args.workspace)).toContain("/w/b"));
    await act(async () => answer.resolve(job(calls(fake, "media_submit")[0].args.request as MediaRequest, "processing")));
    await waitFor(() => expect(button("New request").disabled).toBe(false));
    expect(within(form()).queryByText(/— processing/)).toBeNull();
    expect(notice()).toBe("");
    expect(calls(fake, "media_submit")[0].args.workspace).toBe("/w/a");
  });
});

describe("connections", () => {
  it("a reload keeps the chosen connection while listed, else takes the first, else none", async () => {
    const media: Media = { profiles: [profile("p1", "fal"), profile("p2", "replicate")], jobs: {}, requests: {} };
    backend(media);
    await showForm();
    expect(field("Connection").value).toBe("p1");
    set("Connection", "p2");
    act(() => window.dispatchEvent(new Event(MEDIA_UPDATED_EVENT)));
    await waitFor(() => expect(calls(current, "media_profiles").length).toBeGreaterThan(1));
    expect(field("Connection").value).toBe("p2");

    for (const [left, expected] of [
      [[profile("p1", "fal"), profile("p3", "fal")], "p1"],
      [[], ""],
    ] as const) {
      media.profiles = [...left];
      act(() => window.dispatchEvent(new Event(MEDIA_UPDATED_EVENT)));
      await waitFor(() => expect(field("Connection").value).toBe(expected));
    }
    expect(within(field("Connection")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Choose a connection"]);
  });

  it.each([
    ["openai-compatible", ["Image"], "Exact model ID"],
    ["openrouter", ["Image", "Video"], "Exact model ID"],
    ["fal", ["Image", "Video", "Audio / music"], "fal-ai/flux/schnell"],
    ["replicate", ["Image", "Video", "Audio / music"], "owner/model"],
  ])("a %s connection offers %j", async (provider, kinds, placeholder) => {
    backend({ profiles: [profile("p1", provider, "Mine")], jobs: {}, requests: {} });
    await showForm();
    const options = within(field("Connection")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["Choose a connection", "Mine · " + provider]);
    expect(within(field("Media type")).getAllByRole("option").map((o) => o.textContent)).toEqual(kinds);
    expect(field("Model ID from your provider").placeholder).toBe(placeholder);
    expect(within(form()).queryByRole("button", { name: "Browse available models" }) !== null).toBe(provider === "openrouter");
  });

  it("choosing a connection resets the media type to image", async () => {
    backend({ profiles: [profile("p1", "fal"), profile("p2", "replicate")], jobs: {}, requests: {} });
    await showForm();
    set("Media type", "audio");
    set("Connection", "p2");
    expect(field("Media type").value).toBe("image");
  });

  it("Manage provider connections opens the settings at its providers section", async () => {
    backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fireEvent.click(button("Manage provider connections"));
    expect(appStore.getState()).toMatchObject({ settingsOpen: true, settingsSection: "providers" });
  });
});

describe("agent requests", () => {
  it("lists those without a job; reviewing one loads its fields and id for Generate", async () => {
    const agentRequest = request("4f6c1c1e-7b1a-4d37-9a39-2f5b6a0e0c11", {
      profileId: "p2",
      kind: "video",
      model: "owner/video",
      prompt: "a drone shot over the harbour",
      options: { duration: 5, aspect_ratio: "16:9" },
    });
    const done = request("done", { model: "owner/done" });
    const fake = backend({
      profiles: [profile("p1", "fal"), profile("p2", "replicate")],
      jobs: { "/w/a": [job(done, "completed")] },
      requests: { "/w/a": [agentRequest, done] },
    });
    await showForm();
    await within(form()).findByText("Agent request · video · owner/video");
    expect(within(form()).queryByText("Agent request · image · owner/done")).toBeNull();

    fireEvent.click(button("Review request"));
    expect(notice()).toBe("Agent request loaded for review. Generate uses the fields shown here.");
    expect(field("Connection").value).toBe("p2");
    expect(field("Media type").value).toBe("video");
    expect(field("Model ID from your provider").value).toBe("owner/video");
    expect(field("Prompt / creative brief").value).toBe("a drone shot over the harbour");
    expect(field("Model options (JSON)").value).toBe('{\n  "duration": 5,\n  "aspect_ratio": "16:9"\n}');

    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(calls(fake, "media_submit")).toHaveLength(1));
    expect(calls(fake, "media_submit")[0].args.request).toEqual(agentRequest);
    await waitFor(() => expect(within(form()).queryByText("Agent request · video · owner/video")).toBeNull());
  });
});

describe("video formats from the catalogue", () => {
  const catalogue: MediaModel[] = [
    {
      id: "vendor/clip-1",
      name: "Clip One",
      parameters: {},
      durations: [5, 10],
      resolutions: ["720p", "1080p"],
      aspectRatios: [],
      pricing: {},
    },
    { id: "vendor/still", name: "Still", parameters: {}, durations: [], resolutions: [], aspectRatios: [], pricing: {} },
  ];

  async function showCatalogue() {
    const fake = backend(
      { profiles: [profile("p1", "openrouter")], jobs: {}, requests: {} },
      { media_models: () => catalogue },
    );
    await showForm();
    set("Media type", "video");
    fireEvent.click(button("Browse available models"));
    await waitFor(() => expect(notice()).toBe("2 models available. Choose a model above or enter its exact ID."));
    expect(calls(fake, "media_models")[0].args).toEqual({ profileId: "p1", kind: "video" });
    return fake;
  }

  it("offers the catalogue as suggestions and a selector per non-empty format list", async () => {
    await showCatalogue();
    const suggestions = document.getElementById(field("Model ID from your provider").getAttribute("list") ?? "");
    expect([...(suggestions?.querySelectorAll("option") ?? [])].map((o) => [o.value, o.label])).toEqual([
      ["vendor/clip-1", "Clip One"],
      ["vendor/still", "Still"],
    ]);
    expect(within(form()).queryByLabelText("Duration (seconds)")).toBeNull();
    set("Model ID from your provider", "vendor/clip-1");
    expect(within(field("Duration (seconds)")).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Provider default",
      "5",
      "10",
    ]);
    expect(field("Resolution")).toBeTruthy();
    expect(within(form()).queryByLabelText("Aspect ratio")).toBeNull();
  });

  it("a choice writes its option into the options text; Provider default removes it", async () => {
    await showCatalogue();
    set("Model ID from your provider", "vendor/clip-1");
    set("Model options (JSON)", '{"seed": 1}');
    set("Duration (seconds)", "10");
    set("Resolution", "720p");
    expect(JSON.parse(field("Model options (JSON)").value)).toEqual({ seed: 1, duration: 10, resolution: "720p" });
    expect(field("Model options (JSON)").value).toBe('{\n  "seed": 1,\n  "duration": 10,\n  "resolution": "720p"\n}');
    expect(field("Duration (seconds)").value).toBe("10");
    set("Duration (seconds)", "");
    expect(JSON.parse(field("Model options (JSON)").value)).toEqual({ seed: 1, resolution: "720p" });
  });

  it.each(["{", "[1]"])("with options %s a choice changes nothing and says why", async (options) => {
    await showCatalogue();
    set("Model ID from your provider", "vendor/clip-1");
    set("Model options (JSON)", options);
    set("Duration (seconds)", "5");
    expect(field("Model options (JSON)").value).toBe(options);
    expect(notice()).toBe("Correct the advanced options before selecting a format.");
  });

  it("a change of kind empties the catalogue", async () => {
    await showCatalogue();
    set("Media type", "image");
    expect(field("Model ID from your provider").getAttribute("list")).toBeNull();
  });
});

describe("preparing with the main agent", () => {
  const prepare = () => button("Prepare with Main Agent");

  it.each([
    ["a V4 project without a running agent", "v4Operating", null, false, true],
    ["a V4 project while its agent runs", "v4Operating", "pty-1", true, false],
    ["a project without a main agent", "agentDev", null, true, false],
    ["a project whose user is signed out", "agentDev", "pty-1", false, false],
    ["a signed-in project with its main agent", "agentDev", "pty-1", true, true],
  ])("%s: enabled %s", async (_case, preset, ptyId, signedIn, enabled) => {
    seedWorkspaces([workspace("a", "/w/a", preset)], {
      mainAgentPtyId: ptyId,
      auth: { ...appStore.getState().auth, authenticated: signedIn },
    });
    backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fillRequest();
    expect(prepare().disabled).toBe(!enabled);
  });

  it("hands the agent the request and the typed brief, without submitting", async () => {
    seedWorkspaces([workspace("a", "/w/a")], {
      mainAgentPtyId: "pty-1",
      auth: { ...appStore.getState().auth, authenticated: true },
    });
    const fake = backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} }, { pty_write_agent: () => null });
    await showForm();
    fillRequest('{"seed": 3}');
    fireEvent.click(prepare());
    await waitFor(() => expect(notice()).toBe(SENT_TO_AGENT_NOTICE));
    expect(calls(fake, "media_submit")).toHaveLength(0);
    const payload = calls(fake, "pty_write_agent")[0].args.payload as { id: string; data: string };
    expect(payload.id).toBe("pty-1");
    const lines = payload.data.split("\r");
    expect(lines[0]).toBe("{{{");
    expect(lines[3]).toBe("}}}");
    const id = /media-requests\/([0-9a-f-]+)\.json/.exec(lines[1])?.[1] ?? "";
    expect(id).toMatch(UUID);
    expect(lines[1]).toBe(
      "Prepare this media generation for the user's project. Refine the prompt for their brief and platform, keeping " +
        "the chosen connection, model, media type and request ID. Use write_file to save one JSON object to " +
        `.quorlenix/media-requests/${id}.json under the current workspace. Request schema and initial values: ` +
        JSON.stringify({ id, profileId: "p1", kind: "image", model: "owner/model", prompt: "a lighthouse at dusk", options: { seed: 3 } }),
    );
    expect(lines[2]).toBe(
      "Do not request, read or include API keys. Do not call the provider directly. Buildloft's Creative panel imports " +
        "this request for the user's review and generation. After the user generates it, read " +
        `.quorlenix/media-results/${id}.json for status and output files; do not claim it completed without a ` +
        "completed receipt. Brief:   a lighthouse at dusk ",
    );
  });

  it("a failure to hand it over is shown as an error of the page", async () => {
    seedWorkspaces([workspace("a", "/w/a", "v4Operating")], {
      pendingV4Task: { workspaceId: "a", root: "/w/a", prompt: "earlier" },
    });
    backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    await showForm();
    fillRequest();
    fireEvent.click(prepare());
    await waitFor(() => expect(notice()).toBe("Error: Wait for the current V4 task to finish, or stop it first."));
  });
});

describe("jobs", () => {
  it("refreshes only unsettled jobs, then reloads every mounted form", async () => {
    const media: Media = {
      profiles: [profile("p1", "fal")],
      jobs: {
        "/w/a": [
          job(request("r1", { model: "m/one" }), "processing", { providerId: "prov-77" }),
          job(request("r2", { model: "m/two" }), "needs_attention", { message: "The previous submission was interrupted." }),
          job(request("r3", { model: "m/three" }), "completed"),
          job(request("r4", { model: "m/four" }), "failed"),
        ],
      },
      requests: {},
    };
    const fake = backend(media);
    render(
      <>
        <MediaRequestForm />
        <MediaRequestForm />
      </>,
    );
    const forms = await screen.findAllByRole("region", { name: "Your media providers" });
    const first = forms[0];
    await within(first).findByText("image · m/one — processing");
    expect(within(first).getByText("image · m/two — needs attention")).toBeTruthy();
    expect(within(first).getByText("Provider job: prov-77")).toBeTruthy();
    expect(within(first).getByText("The previous submission was interrupted.")).toBeTruthy();
    const refreshButtons = within(first).getAllByRole("button", { name: "Refresh job / retry download" });
    expect(refreshButtons).toHaveLength(2);

    const before = calls(fake, "media_jobs").length;
    media.jobs["/w/a"][0] = job(request("r1", { model: "m/one" }), "completed", { files: ["/w/a/.quorlenix/media-output/r1/01-ab.png"] });
    fireEvent.click(refreshButtons[0]);
    await waitFor(() => expect(calls(fake, "media_refresh").map((c) => c.args)).toEqual([{ id: "r1" }]));
    // Both forms reload on the page-wide signal.
    await waitFor(() => expect(calls(fake, "media_jobs").length).toBe(before + 2));
    for (const f of forms) await within(f).findByText("image · m/one — completed");
    expect(within(first).getAllByRole("button", { name: "Preview asset" })).toHaveLength(1);
  });

  it("a failed automatic reload becomes the notice", async () => {
    backend(
      { profiles: [profile("p1", "fal")], jobs: {}, requests: {} },
      {
        media_jobs: () => {
          throw "Media jobs task failed";
        },
      },
    );
    render(<MediaRequestForm />);
    await waitFor(() => expect(notice()).toBe("Media jobs task failed"));
  });
});

describe("the prompt handed in", () => {
  it("a new non-empty prompt replaces the typed one and starts a new request", async () => {
    const fake = backend({ profiles: [profile("p1", "fal")], jobs: {}, requests: {} });
    const view = await showForm({ initialPrompt: "first brief" });
    expect(field("Prompt / creative brief").value).toBe("first brief");
    set("Model ID from your provider", "owner/model");
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(button("Generate with my provider").disabled).toBe(true));

    view.rerender(<MediaRequestForm initialPrompt="" />);
    expect(field("Prompt / creative brief").value).toBe("first brief");
    expect(button("Generate with my provider").disabled).toBe(true);

    view.rerender(<MediaRequestForm initialPrompt="second brief" />);
    expect(field("Prompt / creative brief").value).toBe("second brief");
    expect(button("Generate with my provider").disabled).toBe(false);
    fireEvent.click(button("Generate with my provider"));
    await waitFor(() => expect(calls(fake, "media_submit")).toHaveLength(2));
    const [a, b] = calls(fake, "media_submit").map((c) => c.args.request as MediaRequest);
    expect(b.id).not.toBe(a.id);
    expect(b.prompt).toBe("second brief");
  });
});

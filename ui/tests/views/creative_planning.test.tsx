import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { WorkspaceDefinition } from "../../src/api/types";
import { appStore, DEFAULT_AUTH, resetAppStore } from "../../src/store/appStore";
import { CreativePlanningPanel } from "../../src/views/creative/CreativePlanningPanel";
import { buildCreativeRequest, CREATIVE_WORKFLOWS, readDuration } from "../../src/views/creative/creativeRequest";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const workspace = (id: string, preset = "agentDev"): WorkspaceDefinition => ({
  id,
  name: id,
  rootPath: "/home/me/" + id,
  preset,
  layout: { direction: "horizontal", panes: [] },
  quorlenix: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: "1",
});

let fake: FakeBridge;
function backend(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({
    media_profiles: () => [],
    media_jobs: () => [],
    media_requests: () => [],
    pty_write_agent: () => null,
    ecosystem_readiness: () => ({ v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" }),
    ...handlers,
  });
}
const writes = () => fake.calls.filter((c) => c.command === "pty_write_agent").map((c) => c.args.payload as { data: string });

function show(fields: Partial<ReturnType<typeof appStore.getState>> = {}) {
  act(() =>
    appStore.setState({
      workspaces: [workspace("a"), workspace("v", "v4Operating")],
      activeWorkspaceId: "a",
      auth: { ...DEFAULT_AUTH, cliInstalled: true, hasToken: true, authenticated: true },
      mainAgentPtyId: "pty-main",
      ...fields,
    }),
  );
  render(<CreativePlanningPanel />);
  return {
    user: userEvent.setup(),
    brief: screen.getByRole("textbox", { name: "Creative brief" }) as HTMLTextAreaElement,
    button: () => screen.getByRole("button", { name: /Plan with Creative V2|Routing…/ }) as HTMLButtonElement,
  };
}

beforeEach(() => {
  resetAppStore();
  backend();
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("the creative request", () => {
  it("is the route, the instruction, the planning rule and the contract line", () => {
    const text = buildCreativeRequest({
      workflow: "avatar",
      title: "  Spring launch ",
      brief: " A founder explains the product. ",
      durationSeconds: 45,
      aspectRatio: "9:16",
      workspaceRoot: "/home/me/a",
    });
    expect(text.split("\n")).toEqual([
      "Route this request through the native V2 Creative Agent workflow.",
      "Create an avatar production plan using signed actor assets and explicit identity consent gates.",
      "Planning only: do not start a paid/cloud render, debit credits, publish media, or process identity assets. Return the plan, preflight, quote, and explicit approval gates first.",
      '@quorlenix-creative-v2:{"contract":"quorlenix-buildloft-creative-v2.v1","taxonomy":"v2_creative.avatar_helmsman",' +
        '"target_runtime":"v2-creative-avatar-helmsman","phase":"plan_only","workflow":"avatar","title":"Spring launch",' +
        '"brief":"A founder explains the product.","duration_seconds":45,"aspect_ratio":"9:16","workspace_root":"/home/me/a",' +
        '"safety":{"paid_render_approved":false,"identity_processing_approved":false,"require_preflight_and_quote":true}}',
    ]);
  });

  it("leaves out an empty title and a missing root", () => {
    const line = buildCreativeRequest({ workflow: "music-audio", title: " ", brief: "b", durationSeconds: 30, aspectRatio: "", workspaceRoot: null })
      .split("\n")
      .at(-1)!;
    const contract = JSON.parse(line.slice("@quorlenix-creative-v2:".length));
    expect(Object.keys(contract)).toEqual([
      "contract", "taxonomy", "target_runtime", "phase", "workflow", "brief", "duration_seconds", "aspect_ratio", "safety",
    ]);
    expect(contract).toMatchObject({ taxonomy: "v2_creative.music_generation", target_runtime: "quorlenix-melody", aspect_ratio: "16:9" });
  });

  it.each([
    ["0", 30],
    ["", 30],
    ["abc", 30],
    ["900", 900],
    ["12.5", 12.5],
  ])("a duration entry of %j is sent as %d", (entry, sent) => {
    expect(readDuration(entry)).toBe(sent);
  });

  it("offers the six workflows in order", () => {
    show();
    const select = screen.getByRole("combobox", { name: "Workflow" }) as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual(CREATIVE_WORKFLOWS.map((w) => [w.id, w.label]));
    expect(select.value).toBe("storyboard");
  });
});

describe("planning with the main agent", () => {
  it("needs a brief of 12 characters after trimming", async () => {
    const { user, brief, button } = show();
    await user.type(brief, "   elevenchars   ");
    expect(brief.value.trim()).toHaveLength(11);
    expect(button().disabled).toBe(true);
    await user.clear(brief);
    await user.type(brief, "twelve chars");
    expect(button().disabled).toBe(false);
  });

  it("hands the framed request to the agent and records it", async () => {
    const { user, brief, button } = show();
    await user.type(brief, "  A 30-second teaser for the app  ");
    fireEvent.change(screen.getByRole("spinbutton", { name: "Duration (seconds)" }), { target: { value: "0" } });
    await user.click(button());
    const sent = await screen.findByText(
      "Plan request sent to the Main Agent with the native Creative V2 route and approval gates.",
    );
    expect(sent.className).toContain("creative-result-ok");
    const expected = buildCreativeRequest({
      workflow: "storyboard",
      title: "",
      brief: "A 30-second teaser for the app",
      durationSeconds: 30,
      aspectRatio: "16:9",
      workspaceRoot: "/home/me/a",
    });
    expect(writes()).toEqual([{ id: "pty-main", data: "{{{\r" + expected.split("\n").join("\r") + "\r}}}\r" }]);
    expect(appStore.getState().promptHistory).toEqual(["[Creative V2/storyboard] A 30-second teaser for the app"]);
  });

  it("sends 900 seconds as 900", async () => {
    const { user, brief, button } = show();
    await user.type(brief, "A long documentary cut");
    fireEvent.change(screen.getByRole("spinbutton", { name: "Duration (seconds)" }), { target: { value: "900" } });
    await user.click(button());
    await waitFor(() => expect(writes()).toHaveLength(1));
    expect(writes()[0].data).toContain('"duration_seconds":900,');
  });

  it("shows a failure as it came, in error style", async () => {
    backend({
      pty_write_agent: () => {
        throw "The Main Agent terminal is closed";
      },
    });
    const { user, brief, button } = show();
    await user.type(brief, "A product commercial");
    await user.click(button());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("The Main Agent terminal is closed");
    expect(alert.className).toContain("error-text");
    expect(appStore.getState().promptHistory).toEqual([]);
  });

  it.each([
    ["signed out", { auth: { ...DEFAULT_AUTH } }, "Log in to route Creative V2 workflows."],
    ["signed in without a main agent", { mainAgentPtyId: null }, "Start or restart the Main Agent terminal first."],
  ])("%s, says what is missing and does not send", async (_name, fields, notice) => {
    const { user, brief, button } = show(fields);
    await user.type(brief, "A music video for the single");
    expect(screen.getByText(notice)).toBeTruthy();
    expect(button().disabled).toBe(true);
  });

  it("in a V4 project starts a task, only while no main agent runs", async () => {
    const { user, brief, button } = show({ activeWorkspaceId: "v", auth: { ...DEFAULT_AUTH }, mainAgentPtyId: "pty-v4" });
    await user.type(brief, "An avatar explainer");
    expect(screen.queryByText("Log in to route Creative V2 workflows.")).toBeNull();
    expect(button().disabled).toBe(true);
    act(() => appStore.setState({ mainAgentPtyId: null }));
    await user.click(button());
    await waitFor(() => expect(appStore.getState().pendingV4Task?.prompt).toContain('"workflow":"storyboard"'));
    expect(appStore.getState().pendingV4Task?.workspaceId).toBe("v");
    expect(writes()).toEqual([]);
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AssistantMessage, AssistantStatus, Conversation } from "../../src/api/types";
import { renderAtOnce } from "../../src/lib/markdown";
import { resetAppStore } from "../../src/store/appStore";
import { AssistantView, DRAFT_KEY, SELECTION_KEY, unreadableText } from "../../src/views/AssistantView";
import type { Dashboard } from "../../src/views/useDashboard";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

// Every call of the message renderer is counted.
vi.mock("../../src/lib/markdown", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/lib/markdown")>();
  return { ...actual, renderAtOnce: vi.fn(actual.renderAtOnce) };
});
const rendered = vi.mocked(renderAtOnce);

const connected: AssistantStatus = { helmsmanConnected: true, email: "a@b.c", byokConfigured: false, byokModel: "" };

function conversation(id: string, title: string, extra: Partial<Conversation> = {}): Conversation {
  return {
    id,
    title,
    route: "helmsman",
    workspaceId: null,
    workspaceName: "",
    messages: [],
    updatedAt: 1,
    owner: "helmsman:u1",
    ...extra,
  };
}

// A list handler may answer the conversations alone: none is unreadable then.
function backend(extra: Record<string, Handler> = {}): FakeBridge {
  const list = extra.assistant_list ?? (() => []);
  return installFakeBridge({
    assistant_status: () => connected,
    ...extra,
    assistant_list: async (args) => {
      const answer = await list(args);
      return Array.isArray(answer) ? { conversations: answer, unreadable: [] } : answer;
    },
  });
}

const calls = (fake: FakeBridge, command: string) => fake.calls.filter((c) => c.command === command);
const navigated: string[] = [];

async function showView() {
  render(<AssistantView dash={{} as Dashboard} navigate={(id) => navigated.push(id)} />);
  await screen.findByText("Send a message to begin.");
  await waitFor(() => expect(screen.queryByText("Loading conversations…")).toBeNull());
}

const box = () => screen.getByLabelText("Message") as HTMLTextAreaElement;
const typeDraft = (text: string) => fireEvent.change(box(), { target: { value: text } });

beforeEach(() => {
  rendered.mockClear();
  resetAppStore();
  window.sessionStorage.clear();
  navigated.length = 0;
});
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("sending", () => {
  it("a retry of the same text reuses the request id; a changed character makes a new one", async () => {
    let attempts = 0;
    const fake = backend({
      assistant_create: () => conversation("c1", "New conversation"),
      assistant_send: () => {
        attempts += 1;
        throw "The connection ended before a result was confirmed. Check existing results before sending again.";
      },
    });
    await showView();
    typeDraft("Plan my week");
    fireEvent.click(screen.getByText("Send message"));
    await screen.findByRole("alert");
    expect(screen.getByRole("alert").textContent).toBe(
      "The connection ended before a result was confirmed. Check existing results before sending again.",
    );
    fireEvent.click(screen.getByText("Send message"));
    await waitFor(() => expect(attempts).toBe(2));
    typeDraft("Plan my weeks");
    fireEvent.click(screen.getByText("Send message"));
    await waitFor(() => expect(attempts).toBe(3));
    const ids = calls(fake, "assistant_send").map((c) => c.args.requestId);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[2]).not.toBe(ids[0]);
    expect(calls(fake, "assistant_send").map((c) => c.args.conversationId)).toEqual(["c1", "c1", "c1"]);
    // The new conversation stays selected: it was created once.
    expect(calls(fake, "assistant_create")).toHaveLength(1);
    expect(box().value).toBe("Plan my weeks");
  });

  it("says the request runs only while it does: an answer already in shows alone", async () => {
    const answered = conversation("c1", "Hi", {
      messages: [
        { id: "m1", requestId: "r", role: "user", content: "Hi", status: "complete", progress: "", assets: [] },
        { id: "m2", requestId: "r", role: "assistant", content: "Hello there", status: "complete", progress: "", assets: [] },
      ],
    });
    const fake = backend({
      assistant_create: () => conversation("c1", "New conversation"),
      assistant_send: () => answered,
    });
    await showView();
    typeDraft("Hi");
    fireEvent.keyDown(box(), { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(calls(fake, "assistant_send")).toHaveLength(1));
    await screen.findByText("Hello there");
    expect(screen.queryByText("Request sent. You can switch tabs while it runs.")).toBeNull();
    expect(document.querySelector(".assistant-status-line")?.textContent).toBe("");
  });

  it("Enter alone inserts a line break; Ctrl+Enter sends the trimmed text", async () => {
    const sent = conversation("c1", "Hi", {
      messages: [
        { id: "m1", requestId: "r", role: "user", content: "Hi", status: "complete", progress: "", assets: [] },
        { id: "m2", requestId: "r", role: "assistant", content: "", status: "running", progress: "Connecting…", assets: [] },
      ],
    });
    const fake = backend({
      assistant_create: () => conversation("c1", "New conversation"),
      assistant_send: () => sent,
    });
    await showView();
    typeDraft("  Hi  ");
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(calls(fake, "assistant_send")).toHaveLength(0);
    fireEvent.keyDown(box(), { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(calls(fake, "assistant_send")).toHaveLength(1));
    expect(calls(fake, "assistant_send")[0].args.message).toBe("Hi");
    await screen.findByText("Request sent. You can switch tabs while it runs.");
    expect(screen.getByText("running · Connecting…")).toBeTruthy();
    expect(screen.getByText("Stop response")).toBeTruthy();
    expect((screen.getByText("Send message") as HTMLButtonElement).disabled).toBe(true);
    expect(window.sessionStorage.getItem(DRAFT_KEY + "new")).toBeNull();
  });
});

describe("state across switches", () => {
  it("keeps one draft per conversation in the session", async () => {
    backend({ assistant_list: () => [conversation("a", "First"), conversation("b", "Second")] });
    await showView();
    const selector = screen.getByRole("combobox", { name: "Conversation" }) as HTMLSelectElement;
    await waitFor(() => expect(selector.options).toHaveLength(3));
    fireEvent.change(selector, { target: { value: "a" } });
    typeDraft("draft of a");
    fireEvent.change(selector, { target: { value: "b" } });
    expect(box().value).toBe("");
    typeDraft("draft of b");
    fireEvent.change(selector, { target: { value: "a" } });
    expect(box().value).toBe("draft of a");
    expect(window.sessionStorage.getItem(SELECTION_KEY)).toBe("a");
    fireEvent.change(selector, { target: { value: "b" } });
    expect(box().value).toBe("draft of b");
  });
});

describe("routes and selection", () => {
  it("a selection no longer listed shows the welcome block and sends into a new conversation", async () => {
    window.sessionStorage.setItem(SELECTION_KEY, "gone");
    const fake = backend({
      assistant_status: () => ({ ...connected, byokConfigured: true, byokModel: "m" }),
      assistant_create: (args) => conversation("fresh", "New conversation", { route: String(args.route) }),
      assistant_send: () => conversation("fresh", "x", { route: "byok" }),
    });
    await showView();
    expect(screen.getByText("What would you like to work on?")).toBeTruthy();
    const route = screen.getByRole("combobox", { name: "Run with" }) as HTMLSelectElement;
    expect(route.disabled).toBe(false);
    fireEvent.change(route, { target: { value: "byok" } });
    expect(window.sessionStorage.getItem("buildloft-assistant-route")).toBe("byok");
    typeDraft("hello");
    fireEvent.click(screen.getByText("Send message"));
    await waitFor(() => expect(calls(fake, "assistant_send")).toHaveLength(1));
    expect(calls(fake, "assistant_create")[0].args).toEqual({ route: "byok", workspaceId: null });
    expect(calls(fake, "assistant_send")[0].args.conversationId).toBe("fresh");
    await waitFor(() => expect(route.disabled).toBe(true));
  });
});

describe("the list", () => {
  it("lists the readable conversations and names each file that could not be read", async () => {
    let unreadable = ["0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001.json", "notes.json"];
    const fake = backend({
      assistant_list: () => ({ conversations: [conversation("a", "First"), conversation("b", "Second")], unreadable }),
    });
    await showView();
    const selector = screen.getByRole("combobox", { name: "Conversation" }) as HTMLSelectElement;
    await waitFor(() => expect([...selector.options].map((o) => o.textContent)).toEqual(expect.arrayContaining(["First", "Second"])));
    const shown = () => [...document.querySelectorAll(".assistant-unreadable")].map((p) => p.textContent);
    expect(shown()).toEqual(unreadable.map(unreadableText));
    expect(shown()[0]).toContain("0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001.json");
    unreadable = [];
    const before = calls(fake, "assistant_list").length;
    act(() => fake.emit("assistant-changed", { conversationId: "a" }));
    await waitFor(() => expect(calls(fake, "assistant_list").length).toBeGreaterThan(before));
    await waitFor(() => expect(shown()).toEqual([]));
    expect(selector.options.length).toBe(3);
  });

  it("never runs two reloads at once", async () => {
    let inFlight = 0;
    let most = 0;
    const answers: ((list: Conversation[]) => void)[] = [];
    const fake = backend({
      assistant_list: () => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        return new Promise<Conversation[]>((resolve) =>
          answers.push((list) => {
            inFlight -= 1;
            resolve(list);
          }),
        );
      },
    });
    render(<AssistantView dash={{} as Dashboard} navigate={() => undefined} />);
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => {
      fake.emit("assistant-changed", { conversationId: "x" });
      fake.emit("assistant-changed", { conversationId: "x" });
    });
    expect(calls(fake, "assistant_list")).toHaveLength(1);
    await act(async () => answers[0]([conversation("a", "First")]));
    await screen.findByText("Loading conversations…", {}, { timeout: 1 }).catch(() => undefined);
    act(() => fake.emit("assistant-changed", { conversationId: "x" }));
    await waitFor(() => expect(answers).toHaveLength(2));
    expect(most).toBe(1);
  });

  it("shows a storage error of a finished turn", async () => {
    const fake = backend();
    await showView();
    act(() => fake.emit("assistant-storage-error", { message: "Conversation not found" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Conversation not found");
  });
});

describe("results", () => {
  it("asset buttons and links in answers go to the backend, never to the page", async () => {
    window.sessionStorage.setItem(SELECTION_KEY, "a");
    const fake = backend({
      assistant_list: () => [
        conversation("a", "First", {
          messages: [
            {
              id: "m",
              requestId: "r",
              role: "assistant",
              content: "See [the file](https://helmsman.quorlenix.io/f.pdf)",
              status: "complete",
              progress: "Response received.",
              assets: [{ kind: "image", url: "https://helmsman.quorlenix.io/a.png" }],
            },
          ],
        }),
      ],
      assistant_open_asset: () => null,
    });
    await showView();
    fireEvent.click(await screen.findByText("Open image result"));
    const link = screen.getByText("the file");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(calls(fake, "assistant_open_asset")).toHaveLength(2));
    expect(calls(fake, "assistant_open_asset").map((c) => c.args.url)).toEqual([
      "https://helmsman.quorlenix.io/a.png",
      "https://helmsman.quorlenix.io/f.pdf",
    ]);
  });

  it("signs in through the form and reloads the status", async () => {
    let status: AssistantStatus = { ...connected, helmsmanConnected: false, email: null };
    const fake = backend({
      assistant_status: () => status,
      assistant_login: () => {
        status = connected;
        return null;
      },
    });
    await showView();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "me@x.y" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Connect Helmsman", { selector: "button" }));
    await screen.findByText("Helmsman connected. Your message is ready to send.");
    expect(calls(fake, "assistant_login")[0].args).toEqual({ email: "me@x.y", password: "pw" });
    expect(screen.queryByText("Connect Helmsman", { selector: "h2" })).toBeNull();
    expect(screen.getByText("Helmsman: a@b.c")).toBeTruthy();
  });
});

describe("long stored texts", () => {
  it("shows a title, a status, a progress line, a project name and a file name of 1 MiB clipped, names without bidi controls", async () => {
    const long = (mark: string) => (mark + " ").repeat(100_000);
    const answer = { id: "m", requestId: "r", role: "assistant", content: "ok", status: long("status"), progress: long("progress"), assets: [] } as AssistantMessage;
    const file = "\u202Egnp." + "x".repeat(300) + ".json";
    backend({ assistant_list: () => ({ conversations: [conversation("a", long("title"), { messages: [answer], workspaceName: "Proj\u202Etxt.exe" + long("name") })], unreadable: [file] }) });
    sessionStorage.setItem(SELECTION_KEY, "a");
    render(<AssistantView dash={{} as Dashboard} navigate={(id) => navigated.push(id)} />);
    await waitFor(() => expect(document.querySelector(".assistant-progress")).not.toBeNull());
    const text = (selector: string) => document.querySelector(selector)!.textContent!;
    const option = [...(screen.getByRole("combobox", { name: "Conversation" }) as HTMLSelectElement).options].find((o) => o.value === "a")!;
    expect(option.textContent!.length).toBeLessThanOrEqual(71 + " · Working".length);
    expect(text(".assistant-progress").length).toBeLessThanOrEqual(600);
    expect(text(".assistant-task-status").length).toBeLessThanOrEqual(600);
    expect(text(".assistant-project bdi").startsWith("Projtxt.exe")).toBe(true);
    expect(text(".assistant-project").length).toBeLessThanOrEqual(140);
    expect(text(".assistant-unreadable").length).toBeLessThanOrEqual(400);
    expect(document.body.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
  });
});

function message(id: string, role: AssistantMessage["role"], content: string, extra: Partial<AssistantMessage> = {}) {
  return { id, requestId: "r-" + id, role, content, status: "complete", progress: "Response received.", assets: [], ...extra } as AssistantMessage;
}

describe("rendering messages", () => {
  // A selected conversation of three messages whose answer the test can
  // change; every list answer is a fresh copy, as from the backend.
  function transcript() {
    const messages = [
      message("q1", "user", "Plan my week"),
      message("a1", "assistant", "## Monday\n\n| a | b |\n|---|---|\n| 1 | 2 |"),
      message("a2", "assistant", "Tuesday: **record** the clip"),
    ];
    window.sessionStorage.setItem(SELECTION_KEY, "a");
    const fake = backend({
      assistant_list: () => [structuredClone(conversation("a", "Week", { messages }))],
    });
    const reload = async () => {
      const before = calls(fake, "assistant_list").length;
      act(() => fake.emit("assistant-changed", { conversationId: "a" }));
      await waitFor(() => expect(calls(fake, "assistant_list")).toHaveLength(before + 1));
      await act(async () => undefined);
    };
    return { messages, fake, reload };
  }

  it("renders each body once; typing and reloads that bring nothing new render none", async () => {
    const { reload } = transcript();
    await showView();
    await screen.findByText("record");
    expect(rendered).toHaveBeenCalledTimes(3);
    rendered.mockClear();
    for (const text of ["H", "He", "Hel", "Hell", "Hello"]) typeDraft(text);
    expect(box().value).toBe("Hello");
    await reload();
    await reload();
    expect(rendered).not.toHaveBeenCalled();
  });

  it("renders again only the body whose content changed; a progress change renders no body", async () => {
    const { messages, reload } = transcript();
    await showView();
    await screen.findByText("record");
    rendered.mockClear();
    messages[2] = { ...messages[2], status: "running", progress: "Writing the plan" };
    await reload();
    expect(await screen.findByText("running · Writing the plan")).toBeTruthy();
    expect(rendered).not.toHaveBeenCalled();
    messages[2] = { ...messages[2], content: "Tuesday: **record** the clip and *edit* it" };
    await reload();
    await screen.findByText("edit");
    expect(rendered.mock.calls).toEqual([["Tuesday: **record** the clip and *edit* it", "assistant"]]);
  });
});

describe("links in answers", () => {
  it.each([
    ["a script address", "[Open the plan](javascript:alert(1))", "Open the plan"],
    ["a data address", "[Open the plan](data:text/html,hi)", "Open the plan"],
    ["a raw anchor without an address", '<a name="x">Open the plan</a>', "Open the plan"],
    ["a path address", "[Open the plan](/r/f.pdf)", "Open the plan"],
    ["a relative address", "[Open the plan](?reloaded=1)", "Open the plan"],
    ["a fragment", "[Open the plan](#plan)", "Open the plan"],
    ["an entity-encoded script address", '<a href="&#106;avascript:alert(1)">Open the plan</a>', "Open the plan"],
  ])("a link whose address the sanitizer removed (%s) does nothing when clicked", async (_name, content, text) => {
    window.sessionStorage.setItem(SELECTION_KEY, "a");
    const fake = backend({
      assistant_list: () => [conversation("a", "First", { messages: [message("m", "assistant", content)] })],
      assistant_open_asset: () => null,
    });
    await showView();
    const link = await screen.findByText(text);
    expect(link.tagName).toBe("A");
    expect(link.hasAttribute("href")).toBe(false);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await act(async () => undefined);
    expect(calls(fake, "assistant_open_asset")).toHaveLength(0);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a click inside a link's formatting opens the link's address as written", async () => {
    window.sessionStorage.setItem(SELECTION_KEY, "a");
    const fake = backend({
      assistant_list: () => [
        conversation("a", "First", { messages: [message("m", "assistant", "[see **this** file](https://helmsman.quorlenix.io/r/f.pdf)")] }),
      ],
      assistant_open_asset: () => null,
    });
    await showView();
    fireEvent.click(await screen.findByText("this"));
    await waitFor(() => expect(calls(fake, "assistant_open_asset")).toHaveLength(1));
    expect(calls(fake, "assistant_open_asset")[0].args.url).toBe("https://helmsman.quorlenix.io/r/f.pdf");
  });
});

import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore, resetAppStore } from "../../src/store/appStore";
import { ProjectToolsPanel } from "../../src/tools/ProjectToolsPanel";
import { shopWorkspace } from "../support/fixtures";
import { installFakeBridge, removeBridge, type FakeBridge, type Handler } from "../support/fakeBridge";

const workspace = shopWorkspace;

const LOGIN = "Login required. Run quorlenix login in the Main Agent terminal.";

type Proxy = (args: { method: string; url: string; token: string | null; body: unknown }) => unknown;

function backend(proxy: Proxy, extra: Record<string, Handler> = {}): FakeBridge {
  return installFakeBridge({
    settings_save: (args) => args.settings,
    quorlenix_auth_token: () => "tok-1",
    quorlenix_http_proxy: (args) =>
      proxy({ ...(args as { method: string; url: string; token: string | null }), body: JSON.parse(String(args.body)) }),
    ...extra,
  });
}

function show(tab: string, { signedIn = true, hasToken = true, active = true } = {}) {
  act(() => {
    appStore.setState({
      workspaces: [workspace],
      activeWorkspaceId: active ? workspace.id : null,
      auth: { ...appStore.getState().auth, authenticated: signedIn, hasToken },
      toolsTab: tab as never,
    });
  });
  return render(<ProjectToolsPanel />);
}

const proxied = (fake: FakeBridge) => fake.calls.filter((c) => c.command === "quorlenix_http_proxy");
const ok = (value: unknown) => ({ ok: true, status: 200, body: JSON.stringify(value) });

beforeEach(resetAppStore);
afterEach(() => {
  cleanup();
  removeBridge();
});

describe("the Lumenrail tool", () => {
  it("is idle until a request is typed; browser checks need a workspace", async () => {
    backend(() => ok({}));
    show("lumenrail", { active: false });
    expect(screen.getByText(/^Routed code analysis via Lumenrail \(authenticated API\)\./)).toBeTruthy();
    const field = screen.getByPlaceholderText("e.g. Analyze src/ for dependency issues and suggest refactor plan");
    expect(field.getAttribute("rows")).toBe("4");
    expect(screen.getByRole("button", { name: "Preflight" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Run Lumenrail" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Check Chromium / Firefox / WebKit" })).toHaveProperty("disabled", true);
    await userEvent.setup().type(field, "   ");
    expect(screen.getByRole("button", { name: "Preflight" })).toHaveProperty("disabled", true);
  });

  it.each([
    ["nothing typed, no workspace", "", false, "Write a request above to preflight or run it. Open a workspace before running browser compatibility."],
    ["nothing typed", "", true, "Write a request above to preflight or run it."],
    ["no workspace", "Review src", false, "Open a workspace before running browser compatibility."],
    ["a request and a workspace", "Review src", true, null],
  ])("a disabled button says why: %s", async (_name, typed, active, reasons) => {
    backend(() => ok({}));
    show("lumenrail", { active });
    if (typed !== "") await userEvent.setup().type(screen.getByRole("textbox"), typed);
    expect(screen.queryByTestId("tools-disabled-reasons")?.textContent ?? null).toBe(reasons);
    for (const label of ["Preflight", "Run Lumenrail", "Check Chromium / Firefox / WebKit"]) {
      const button = screen.getByRole("button", { name: label }) as HTMLButtonElement;
      // A disabled button points at the reason; an enabled one at nothing.
      const described = button.getAttribute("aria-describedby");
      expect(described !== null, label).toBe(button.disabled);
      if (described) expect(document.getElementById(described)?.textContent).toBe(reasons);
    }
  });

  it.each([
    ["signed out", { signedIn: false }, LOGIN],
    ["signed in without a stored token", { hasToken: false }, LOGIN],
  ])("refuses every request %s, sending nothing", async (_name, auth, text) => {
    const user = userEvent.setup();
    const fake = backend(() => ok({}), { list_directory: () => [] });
    show("lumenrail", auth);
    await user.type(screen.getByRole("textbox"), "Review src");
    for (const label of ["Preflight", "Run Lumenrail", "Check Chromium / Firefox / WebKit"]) {
      await user.click(screen.getByRole("button", { name: label }));
      expect(screen.getByRole("alert").textContent).toBe(text);
    }
    expect(proxied(fake)).toHaveLength(0);
    expect(fake.calls.filter((c) => c.command === "list_directory")).toHaveLength(0);
  });

  it("sends one request for a double click", async () => {
    const user = userEvent.setup();
    const fake = backend(() => new Promise(() => undefined));
    show("lumenrail");
    await user.type(screen.getByRole("textbox"), "Review src");
    await user.dblClick(screen.getByRole("button", { name: "Run Lumenrail" }));
    await waitFor(() => expect(proxied(fake)).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Running…" })).toHaveProperty("disabled", true);
    expect(fake.calls.filter((c) => c.command === "quorlenix_auth_token")).toHaveLength(1);
  });

  it("needs the tool's token", async () => {
    const user = userEvent.setup();
    const fake = backend(() => ok({}), { quorlenix_auth_token: () => null });
    show("lumenrail");
    await user.type(screen.getByRole("textbox"), "Review src");
    await user.click(screen.getByRole("button", { name: "Run Lumenrail" }));
    expect(screen.getByRole("alert").textContent).toBe("No auth token in CLI config.");
    expect(proxied(fake)).toHaveLength(0);
  });

  it.each([
    ["Preflight", "/api/lumenrail/preflight", {}],
    ["Run Lumenrail", "/api/lumenrail/process", { execution_mode: "classic" }],
  ])("%s sends the text as typed with the token and shows the formatted answer", async (label, path, extra) => {
    const user = userEvent.setup();
    let answer: (value: unknown) => void = () => undefined;
    const fake = backend(() => new Promise((resolve) => (answer = resolve)));
    act(() => appStore.setState({ settings: { ...appStore.getState().settings, lumenrailUrl: "https://lumenrail.quorlenix.io/" } }));
    show("lumenrail");
    await user.type(screen.getByRole("textbox"), " Review src ");
    await user.click(screen.getByRole("button", { name: label }));

    await waitFor(() => expect(proxied(fake)).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Running…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Preflight" })).toHaveProperty("disabled", true);
    expect(proxied(fake)[0].args).toMatchObject({ method: "POST", url: "https://lumenrail.quorlenix.io" + path, token: "tok-1" });
    expect(JSON.parse(String(proxied(fake)[0].args.body))).toEqual({
      request: " Review src ",
      context: { project_path: "/home/me/shop" },
      ...extra,
    });

    act(() => answer(ok({ confidence: 0.876, summary: "Two **modules** to split." })));
    await waitFor(() => expect(screen.getByTestId("service-result").textContent).toContain("Confidence: 88%"));
    expect(screen.getByTestId("service-result").querySelector("strong")?.textContent).toBe("modules");
    expect(screen.getByRole("button", { name: "Run Lumenrail" })).toHaveProperty("disabled", false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["a JSON error", { ok: false, status: 429, body: '{"detail":"quota"}' }, "quota"],
    ["an empty 502", { ok: false, status: 502, body: "" }, "Lumenrail error (502)"],
  ])("shows %s as the error and stays usable", async (_name, response, text) => {
    const user = userEvent.setup();
    backend(() => response);
    show("lumenrail");
    await user.type(screen.getByRole("textbox"), "Review src");
    await user.click(screen.getByRole("button", { name: "Run Lumenrail" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(screen.getByRole("button", { name: "Run Lumenrail" })).toHaveProperty("disabled", false);
  });

  it("reports a workspace without web sources", async () => {
    const user = userEvent.setup();
    const fake = backend(() => ok({}), {
      list_directory: () => [{ name: "notes.txt", path: "/home/me/shop/notes.txt", isDir: false }],
    });
    show("lumenrail");
    await user.click(screen.getByRole("button", { name: "Check Chromium / Firefox / WebKit" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("No supported web source files found in the workspace."),
    );
    expect(proxied(fake)).toHaveLength(0);
  });

  it("sends the web sources to the browser compatibility module", async () => {
    const user = userEvent.setup();
    const fake = backend(() => ok({ module: "browser_compatibility_checker", status: "done" }), {
      list_directory: () => [
        { name: "index.html", path: "/home/me/shop/index.html", isDir: false },
        { name: "notes.txt", path: "/home/me/shop/notes.txt", isDir: false },
      ],
      read_workspace_file: () => "<main>hi</main>",
    });
    show("lumenrail");
    await user.click(screen.getByRole("button", { name: "Check Chromium / Firefox / WebKit" }));
    await waitFor(() => expect(screen.getByTestId("service-result").textContent).toContain("Status: done"));
    expect(proxied(fake)[0].args).toMatchObject({ url: "https://lumenrail.quorlenix.io/api/lumenrail/execute", token: "tok-1" });
    expect(JSON.parse(String(proxied(fake)[0].args.body))).toEqual({
      module: "browser_compatibility_checker",
      payload: { files: [{ path: "index.html", content: "<main>hi</main>" }], targets: ["chromium", "firefox", "webkit"] },
      context: { source: "quorlenix-buildloft" },
    });
  });
});

describe("the Templates tool", () => {
  it("says why its button is disabled until a request is typed", async () => {
    backend(() => ok({}));
    show("templates");
    const button = screen.getByRole("button", { name: "Match template" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(screen.getByTestId("tools-disabled-reasons").textContent).toBe("Write a request above to match a template.");
    expect(document.getElementById(button.getAttribute("aria-describedby") ?? "")?.textContent).toBe(
      "Write a request above to match a template.",
    );
    await userEvent.setup().type(screen.getByRole("textbox"), "A landing page");
    expect(button.disabled).toBe(false);
    expect(screen.queryByTestId("tools-disabled-reasons")).toBeNull();
    expect(button.getAttribute("aria-describedby")).toBeNull();
  });

  it.each([
    ["with the tool's token when it has one", { hasToken: true }, "tok-1"],
    ["without a token when signed out", { signedIn: false, hasToken: false }, null],
  ])("matches %s", async (_name, auth, token) => {
    const user = userEvent.setup();
    let answer: (value: unknown) => void = () => undefined;
    const fake = backend(() => new Promise((resolve) => (answer = resolve)));
    show("templates", auth);
    expect(screen.getByText(/^Match a vision to HTML templates \(Template Service\)\./)).toBeTruthy();
    await user.type(
      screen.getByPlaceholderText("e.g. Modern gaming studio landing page with dark theme and hero video"),
      "dark landing page",
    );
    await user.click(screen.getByRole("button", { name: "Match template" }));
    await waitFor(() => expect(proxied(fake)).toHaveLength(1));
    expect(proxied(fake)[0].args).toMatchObject({
      method: "POST",
      url: "https://devstudio.quorlenix.io/api/template-service/match",
      token,
    });
    expect(JSON.parse(String(proxied(fake)[0].args.body))).toEqual({ vision: "dark landing page" });
    expect(screen.getByRole("button", { name: "Matching…" })).toHaveProperty("disabled", true);
    act(() => answer(ok({ success: true, template: { name: "Neon", category: "gaming" }, confidence: 0.5 })));
    await waitFor(() => expect(screen.getByTestId("service-result").textContent).toContain("Template: Neon"));
    expect(screen.getByTestId("service-result").textContent).toContain("Category: gaming");
  });

  it("shows a failure as the error", async () => {
    const user = userEvent.setup();
    backend(() => ({ ok: false, status: 503, body: '{"message":"Template service unavailable"}' }));
    show("templates");
    await user.type(screen.getByRole("textbox"), "shop");
    await user.click(screen.getByRole("button", { name: "Match template" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Template service unavailable"));
    expect(screen.getByRole("button", { name: "Match template" })).toHaveProperty("disabled", false);
  });
});

describe("switching tools", () => {
  it("empties the shown result and keeps the typed text", async () => {
    const user = userEvent.setup();
    backend(() => ok({ summary: "Looks fine." }));
    show("lumenrail");
    await user.type(screen.getByRole("textbox"), "Review src");
    await user.click(screen.getByRole("button", { name: "Preflight" }));
    await waitFor(() => expect(screen.getByTestId("service-result").textContent).toContain("Looks fine."));

    const select = screen.getByRole("combobox", { name: "Project tool" });
    await user.selectOptions(select, "health");
    await user.selectOptions(select, "lumenrail");
    expect(screen.queryByTestId("service-result")).toBeNull();
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("Review src");
  });
});

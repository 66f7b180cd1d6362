import { afterEach, describe, expect, it } from "vitest";
import { convertFileSrc, invoke, listen, openFolderDialog } from "../src/bridge";
import { appVersion, platform } from "../src/api/commands";
import { installFakeBridge, MEDIA_ORIGIN, removeBridge } from "./support/fakeBridge";

afterEach(removeBridge);

describe("without the shell bridge", () => {
  it.each([
    ["invoke", () => invoke("platform")],
    ["listen", () => listen("pty-output", () => {})],
    ["openFolderDialog", () => openFolderDialog("Choose")],
    ["platform", () => platform()],
  ])("%s rejects with the bridge text", async (_name, call) => {
    await expect(call()).rejects.toBe("Buildloft bridge is not available");
  });

  it("still converts local paths to asset addresses", () => {
    expect(convertFileSrc("/home/me/My Project/a#1.png")).toBe(
      "asset://localhost/%2Fhome%2Fme%2FMy%20Project%2Fa%231.png",
    );
  });
});

describe("with the shell bridge", () => {
  it("forwards commands with their argument objects and hands back the answer", async () => {
    const fake = installFakeBridge({
      platform: () => "linux",
      app_version: () => "2.2.2",
      echo: (args) => args,
    });
    await expect(platform()).resolves.toBe("linux");
    await expect(appVersion()).resolves.toBe("2.2.2");
    await expect(invoke("echo", { rootPath: "/w" })).resolves.toEqual({ rootPath: "/w" });
    expect(fake.calls).toEqual([
      { command: "platform", args: {} },
      { command: "app_version", args: {} },
      { command: "echo", args: { rootPath: "/w" } },
    ]);
  });

  it("rejects with the backend's error text unchanged", async () => {
    installFakeBridge({
      app_version: () => {
        throw "Buildloft is shutting down";
      },
    });
    await expect(appVersion()).rejects.toBe("Buildloft is shutting down");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("registers and removes event handlers", async () => {
    const fake = installFakeBridge({});
    const seen: unknown[] = [];
    const unlisten = await listen<{ id: string }>("pty-exit", (e) => seen.push([e.event, e.payload.id]));
    fake.emit("pty-exit", { id: "a" });
    unlisten();
    fake.emit("pty-exit", { id: "b" });
    expect(seen).toEqual([["pty-exit", "a"]]);
  });

  it.each([
    ["a chosen folder", "/home/me/site", "/home/me/site"],
    ["a cancelled dialog", null, null],
    ["an unexpected list", ["/a", "/b"], null],
  ])("the folder dialog answers %s", async (_case, answer, expected) => {
    const fake = installFakeBridge({ "plugin:dialog|open": () => answer });
    await expect(openFolderDialog("Choose a project folder")).resolves.toBe(expected);
    expect(fake.calls).toEqual([
      {
        command: "plugin:dialog|open",
        args: { options: { directory: true, multiple: false, title: "Choose a project folder" } },
      },
    ]);
  });

  it("asks the bridge for the media origin's address only for the media protocol", () => {
    installFakeBridge({});
    expect(convertFileSrc("/w/a b.mp4", "media")).toBe(MEDIA_ORIGIN + "/%2Fw%2Fa%20b.mp4");
    expect(convertFileSrc("/w/a b.png")).toBe("asset://localhost/%2Fw%2Fa%20b.png");
    const seen: unknown[][] = [];
    window.__BUILDLOFT__!.convertFileSrc = (...args: unknown[]) => {
      seen.push(args);
      return "";
    };
    convertFileSrc("/w/x.png");
    convertFileSrc("/w/x.webm", "media");
    expect(seen).toEqual([["/w/x.png"], ["/w/x.webm", "media"]]);
  });

  it("leaves the dialog title out when none is given", async () => {
    const fake = installFakeBridge({ "plugin:dialog|open": () => null });
    await openFolderDialog();
    expect(fake.calls[0].args).toEqual({ options: { directory: true, multiple: false } });
  });
});

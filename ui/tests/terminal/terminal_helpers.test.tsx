import { afterEach, describe, expect, it, vi } from "vitest";
import { floorSize, resizeSession } from "../../src/terminal/sizing";
import {
  buildV4Command,
  providerOf,
  V4_BAD_PROVIDER,
  V4_GATEWAY_CREDENTIALS,
  V4_GATEWAY_NOT_HTTPS,
  V4_STDIN_PROGRAM,
} from "../../src/terminal/startup";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";

afterEach(removeBridge);

describe("size floor", () => {
  it.each([
    [{ cols: 10, rows: 1 }, { cols: 30, rows: 4 }],
    [{ cols: 30, rows: 4 }, { cols: 30, rows: 4 }],
    [{ cols: 120.7, rows: 40.2 }, { cols: 120, rows: 40 }],
    [{ cols: Number.NaN, rows: 0 }, { cols: 30, rows: 4 }],
  ])("%o is sent as %o", (size, sent) => {
    expect(floorSize(size)).toEqual(sent);
  });

  it("resizes the session with the floor applied and retries a failure once", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let failures = 5;
    const fake = installFakeBridge({
      pty_resize: () => {
        if (failures-- > 0) throw "Unknown session";
        return null;
      },
    });
    await resizeSession("pty-1", { cols: 12, rows: 2 });
    expect(fake.calls).toEqual([
      { command: "pty_resize", args: { id: "pty-1", cols: 30, rows: 4 } },
      { command: "pty_resize", args: { id: "pty-1", cols: 30, rows: 4 } },
    ]);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe("V4 command line", () => {
  const input = { python: "/usr/bin/python3", runtimeDir: "/opt/v4", workspace: " /home/me/space ", provider: "cloud", brief: "Build it" };

  it("runs the runtime after one line of standard input, with the gateway last", () => {
    expect(buildV4Command({ ...input, gatewayUrl: "http://127.0.0.1:8787" })).toEqual({
      program: "/usr/bin/python3",
      args: ["-u", "-c", V4_STDIN_PROGRAM, "/opt/v4/main_agent.py", "--non-interactive", "--provider", "cloud",
        "--workspace", "/home/me/space", "--prompt", "Build it", "--gateway-url", "http://127.0.0.1:8787"],
    });
    expect(buildV4Command(input).args).not.toContain("--gateway-url");
  });

  it.each([
    [{ provider: "openai" }, V4_BAD_PROVIDER],
    [{ gatewayUrl: "http://gateway.example.com" }, V4_GATEWAY_NOT_HTTPS],
    [{ gatewayUrl: "ftp://localhost/x" }, V4_GATEWAY_NOT_HTTPS],
    [{ gatewayUrl: "https://me:secret@gateway.example.com" }, V4_GATEWAY_CREDENTIALS],
    [{ gatewayUrl: "http://user@localhost:1" }, V4_GATEWAY_CREDENTIALS],
  ])("refuses %o", (fields, text) => {
    expect(() => buildV4Command({ ...input, ...fields })).toThrow(text);
  });

  it("accepts https and the loopback names over http, sending the address trimmed", () => {
    for (const url of ["https://gw.example.com", "http://localhost:9", "http://[::1]:9", " https://gw.example.com/v4 \t"]) {
      expect(buildV4Command({ ...input, gatewayUrl: url }).args.at(-1)).toBe(url.trim());
    }
  });

  it.each([
    ["quorlenix agent --provider byok", "byok"],
    ["x --provider   v3_local", "v3_local"],
    ["x --provider byoke", "cloud"],
    [null, "cloud"],
  ])("takes the provider of %s as %s", (command, provider) => {
    expect(providerOf(command)).toBe(provider);
  });
});

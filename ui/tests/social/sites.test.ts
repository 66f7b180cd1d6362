// The console's site table agrees with the backend: the hosts a publication
// window may open are exactly the social hosts plus the Helmsman origin, read
// from the C++ headers' text.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import PAIRING_FUNCTION from "../../social/inject/pairing.js?raw";
import { BASE, HOMES, HOSTS, PUBLISH_ORIGINS, PUBLISH_URLS } from "../../social/sites.js";

const SRC = join(import.meta.dirname, "..", "..", "..", "src");
const PLATFORMS = ["instagram", "facebook", "twitter", "youtube", "tiktok"];

function headers(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return headers(path);
    return entry.name.endsWith(".hpp") ? [path] : [];
  });
}

// Every `NAME = "text"` constant of the headers, by name, with where it is written.
function textConstants(): Map<string, Array<{ value: string; file: string }>> {
  const found = new Map<string, Array<{ value: string; file: string }>>();
  for (const file of headers(SRC)) {
    const text = readFileSync(file, "utf8");
    for (const match of text.matchAll(/\b(k\w+)\s*=\s*"([^"\\]*)"\s*;/g)) {
      const list = found.get(match[1]) ?? [];
      list.push({ value: match[2], file: relative(SRC, file) });
      found.set(match[1], list);
    }
  }
  return found;
}

// The backend's Helmsman host: the host of its one origin, from which it is derived.
function helmsmanHost(): string {
  const source = readFileSync(join(SRC, "core", "helmsman.hpp"), "utf8");
  const origin = /\bkHelmsmanOrigin\s*=\s*"([^"]*)"/.exec(source);
  if (!origin) throw new Error("kHelmsmanOrigin not found in src/core/helmsman.hpp");
  expect(source).toMatch(/\bkHelmsmanHost\s*=\s*kHelmsmanOrigin\.substr\(/);
  return new URL(origin[1]).host;
}

// The entries of the backend's approved-host list, each name resolved to its text.
function approvedHosts(): string[] {
  const source = readFileSync(join(SRC, "native_social", "services.hpp"), "utf8");
  const list = /kApprovedSocialHosts\s*=\s*\{([^}]*)\}/.exec(source);
  if (!list) throw new Error("kApprovedSocialHosts not found in src/native_social/services.hpp");
  const constants = textConstants();
  return list[1]
    .split(",")
    .map((entry) => entry.replace(/\/\/.*$/gm, "").trim())
    .filter((entry) => entry !== "")
    .map((entry) => {
      const literal = /^"([^"]*)"$/.exec(entry);
      if (literal) return literal[1];
      const name = entry.split("::").at(-1)!;
      if (name === "kHelmsmanHost") return helmsmanHost();
      const values = new Set((constants.get(name) ?? []).map((c) => c.value));
      if (values.size !== 1) throw new Error(`${name} has ${values.size} definitions: ${JSON.stringify(constants.get(name))}`);
      return [...values][0];
    });
}

describe("the site table", () => {
  it("names exactly the backend's approved hosts", () => {
    const approved = approvedHosts();
    const helmsman = new URL(BASE).host;
    expect([...approved].sort()).toEqual([helmsman, ...Object.keys(HOSTS)].sort());
    expect(approved).toHaveLength(12);
    expect(new Set(approved).size).toBe(12);
  });

  it("keeps BASE a bare https origin, as the pairing page function has it", () => {
    expect(new URL(BASE).origin).toBe(BASE);
    expect(BASE.startsWith("https://")).toBe(true);
    expect(PAIRING_FUNCTION).toContain(`location.origin !== ${JSON.stringify(BASE)}`);
  });

  it("maps every host to its platform", () => {
    const byPlatform: Record<string, string[]> = {};
    for (const [host, platform] of Object.entries(HOSTS)) (byPlatform[platform] ??= []).push(host);
    expect(Object.keys(byPlatform).sort()).toEqual([...PLATFORMS].sort());
    expect(byPlatform.youtube.map((h) => h.split(".")[0]).sort()).toEqual(["studio", "www"]);
    expect(byPlatform.twitter).toHaveLength(1);
    expect(byPlatform.facebook).toHaveLength(4);
  });

  it("opens homes and publications only on approved hosts of their own platform", () => {
    for (const table of [HOMES, PUBLISH_URLS]) {
      expect(Object.keys(table).sort()).toEqual([...PLATFORMS].sort());
      for (const [platform, url] of Object.entries(table)) {
        const address = new URL(url);
        expect(address.protocol).toBe("https:");
        expect(HOSTS[address.hostname as keyof typeof HOSTS]).toBe(platform);
      }
    }
    expect(new URL(HOMES.twitter).pathname).toBe("/home");
    expect(new URL(PUBLISH_URLS.tiktok).pathname).toBe("/tiktokstudio/upload");
    expect(new URL(PUBLISH_URLS.youtube).hostname.startsWith("studio.")).toBe(true);
  });

  it("offers the platforms in the service's order", () => {
    expect(PUBLISH_ORIGINS).toEqual(["instagram", "facebook", "twitter", "tiktok", "youtube"]);
  });
});

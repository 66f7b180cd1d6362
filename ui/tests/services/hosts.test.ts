import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import * as hosts from "../../src/services/hosts";
import {
  DEFAULT_CODING_SERVICE_URL,
  DEFAULT_LUMENRAIL_URL,
  DEFAULT_MODELS_SERVICE_URL,
  DEFAULT_TEMPLATE_URL,
} from "../../src/store/settingsSlice";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "../../../src");

// A string constant of a backend header.
function constant(file: string, name: string): string {
  const text = readFileSync(join(SRC, file), "utf8");
  const match = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`).exec(text);
  if (!match) throw new Error(`${name} not found in ${file}`);
  return match[1];
}

describe("the page's service addresses are the backend's", () => {
  it.each([
    ["CODING_SERVICE_URL", "quorlenix_cli/services.hpp", "kCodingBaseUrl"],
    ["MODELS_SERVICE_URL", "quorlenix_cli/services.hpp", "kModelsBaseUrl"],
    ["HELMSMAN_SERVICE_URL", "core/helmsman.hpp", "kHelmsmanOrigin"],
    ["RELEASE_SERVICE_URL", "updater/services.hpp", "kReleaseEndpoint"],
  ] as const)("%s is %s's %s", (name, file, constant_) => {
    expect(hosts[name]).toBe(constant(file, constant_));
  });

  it.each([
    ["LUMENRAIL_SERVICE_URL", "kLumenrailHost"],
    ["COMMUNITY_SERVICE_URL", "kCommunityHost"],
    ["CODING_SERVICE_URL", "kCodingHost"],
    ["MODELS_SERVICE_URL", "kModelsHost"],
  ] as const)("%s is https on the command-line tool's %s", (name, host) => {
    expect(hosts[name]).toBe("https://" + constant("quorlenix_cli/services.hpp", host));
  });

  it("the settings' defaults are these addresses, as the backend's settings record has them", () => {
    expect(DEFAULT_CODING_SERVICE_URL).toBe(hosts.CODING_SERVICE_URL);
    expect(DEFAULT_MODELS_SERVICE_URL).toBe(hosts.MODELS_SERVICE_URL);
    expect(DEFAULT_LUMENRAIL_URL).toBe(hosts.LUMENRAIL_SERVICE_URL);
    const settings = readFileSync(join(SRC, "app/settings.cpp"), "utf8");
    expect(settings).toContain(`default_template_url() { return "${DEFAULT_TEMPLATE_URL}"; }`);
    expect(settings).toMatch(new RegExp(`default_lumenrail_url\\(\\) \\{ return "${DEFAULT_LUMENRAIL_URL}"; \\}`));
  });
});

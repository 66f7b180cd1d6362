import { afterEach, describe, expect, it } from "vitest";
import type { QuorlenixHttpResponse } from "../../src/api/types";
import { CURATED_TEMPLATE_GROUPS } from "../../src/services/templateCatalogue";
import { loadTemplateCatalog, matchTemplate, scaffoldTemplate, templateVariables } from "../../src/services/templates";
import { DEFAULT_TEMPLATE_URL } from "../../src/store/settingsSlice";
import { installFakeBridge, removeBridge } from "../support/fakeBridge";

afterEach(removeBridge);

const answer = (status: number, body: unknown): QuorlenixHttpResponse => ({
  ok: status >= 200 && status < 300,
  status,
  body: typeof body === "string" ? body : JSON.stringify(body),
});

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error("the call did not fail");
}

describe("templateVariables", () => {
  it("gives a row's names, or three defaults for an unknown id", () => {
    expect(templateVariables("restaurant-booking")).toEqual(["COMPANY_NAME", "TAGLINE", "TITLE"]);
    expect(templateVariables("nope")).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
    expect(templateVariables("__proto__")).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
    expect(templateVariables("constructor")).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
  });
});

describe("match and scaffold", () => {
  it("post the vision, with the token only when it holds something", async () => {
    const fake = installFakeBridge({ quorlenix_http_proxy: () => answer(200, { success: true, html: "<p/>" }) });
    expect(await matchTemplate(" https://devstudio.quorlenix.io/tpl/ ", "tok", "a shop")).toEqual({ success: true, html: "<p/>" });
    await scaffoldTemplate("", "", "a shop");
    await scaffoldTemplate(undefined, null, "x");
    expect(fake.calls.map((c) => c.args)).toEqual([
      { method: "POST", url: "https://devstudio.quorlenix.io/tpl/match", token: "tok", body: '{"vision":"a shop"}' },
      { method: "POST", url: DEFAULT_TEMPLATE_URL + "/scaffold", token: null, body: '{"vision":"a shop"}' },
      { method: "POST", url: DEFAULT_TEMPLATE_URL + "/scaffold", token: null, body: '{"vision":"x"}' },
    ]);
  });

  const failures: [string, QuorlenixHttpResponse, string, string][] = [
    ["service text", answer(400, { message: "bad vision" }), "bad vision", "bad vision"],
    ["no text", answer(503, ""), "Template service error (503)", "Template scaffold error (503)"],
  ];
  it.each(failures)("fail with the %s", async (_, response, matchText, scaffoldText) => {
    installFakeBridge({ quorlenix_http_proxy: () => response });
    expect(await rejection(matchTemplate("", null, "v"))).toBe(matchText);
    expect(await rejection(scaffoldTemplate("", null, "v"))).toBe(scaffoldText);
  });
});

// A proxy whose /stats and /templates answer as given.
function catalogService(stats: QuorlenixHttpResponse, templates: QuorlenixHttpResponse) {
  return installFakeBridge({
    quorlenix_http_proxy: ({ url }) => {
      if (String(url).endsWith("/stats")) return stats;
      if (String(url).endsWith("/templates")) return templates;
      throw "unexpected " + url;
    },
  });
}

const staticCatalog = { catalog: CURATED_TEMPLATE_GROUPS, totalTemplates: 188, source: "static" };

describe("loadTemplateCatalog", () => {
  it("rebuilds the shown groups from the service's list", async () => {
    const templates = [
      { id: "gal", category: "galleries", name: "Gallery" },
      { id: "saas-startup-hero", name: "{{TITLE}} Starter {{TITLE}}", tags: ["ignored"] },
      { id: "x", category: "landing-pages", name: "{{TITLE}} Starter", tags: ["Hero", "SaaS", "hero"], description: "A bold, modern landing for the cloud era with pricing and more words here" },
      { id: "f1", category: "forms" },
      ...Array.from({ length: 7 }, (_, i) => ({ id: `b${i}`, category: "blogs", name: `Blog ${i}` })),
      { id: "", category: "forms", name: "no id" },
      "junk",
    ];
    const fake = catalogService(
      answer(200, { stats: { byCategory: { "landing-pages": 31, blogs: "13" }, total: 190 } }),
      answer(200, { templates, count: 12 }),
    );
    const loaded = await loadTemplateCatalog("https://devstudio.quorlenix.io/tpl", "tok");
    expect(fake.calls.map((c) => c.args)).toEqual([
      { method: "GET", url: "https://devstudio.quorlenix.io/tpl/stats", token: "tok", body: null },
      { method: "GET", url: "https://devstudio.quorlenix.io/tpl/templates", token: "tok", body: null },
    ]);
    expect(loaded.source).toBe("live");
    expect(loaded.totalTemplates).toBe(190);
    expect(loaded.catalog.map((g) => [g.category, g.label, g.count, g.templates.map((t) => t.id)])).toEqual([
      ["forms", "Auth & Forms", 1, ["f1"]],
      ["blogs", "API Docs & Content", 6, ["b0", "b1", "b2", "b3", "b4", "b5"]],
      ["landing-pages", "Greenfield Landing / SaaS", 31, ["saas-startup-hero", "x"]],
    ]);
    const [hero, x] = loaded.catalog[2].templates;
    expect(hero).toEqual({
      id: "saas-startup-hero",
      category: "landing-pages",
      name: "saas-startup-hero Starter saas-startup-hero",
      variables: ["COMPANY_NAME", "TAGLINE", "TITLE"],
      useWhen: ["saas", "startup", "landing", "hero", "new project"],
    });
    expect(x).toEqual({
      id: "x",
      category: "landing-pages",
      name: "x Starter",
      variables: ["TITLE", "COMPANY_NAME", "TAGLINE"],
      useWhen: ["hero", "saas", "bold", "modern", "landing", "cloud", "with", "pricing"],
    });
    expect(loaded.catalog[0].templates[0].name).toBe("f1");
  });

  const totals: [string, unknown, unknown, number][] = [
    ["totalTemplates of the stats", { stats: { totalTemplates: 77, categories: { forms: 9 } } }, { templates: [{ id: "a", category: "forms" }], count: 5 }, 77],
    ["the list's count", { stats: {} }, { templates: [{ id: "a", category: "forms" }], count: 5 }, 5],
    ["the list's length", {}, { templates: [{ id: "a", category: "forms" }, { id: "b", category: "dashboards" }] }, 2],
  ];
  it.each(totals)("takes the total from %s", async (_, stats, list, total) => {
    catalogService(answer(200, stats), answer(200, list));
    expect((await loadTemplateCatalog("", null)).totalTemplates).toBe(total);
  });

  it("counts a group by the stats' categories when byCategory is missing", async () => {
    catalogService(answer(200, { stats: { categories: { forms: 9 } } }), answer(200, { templates: [{ id: "a", category: "forms" }] }));
    expect((await loadTemplateCatalog("", null)).catalog[0].count).toBe(9);
  });

  const fallbacks: [string, () => void][] = [
    ["a list of gaming templates only", () => catalogService(answer(200, { stats: {} }), answer(200, { templates: [{ id: "g", category: "gaming" }] }))],
    ["an empty list", () => catalogService(answer(200, { stats: {} }), answer(200, {}))],
    ["a failed stats answer", () => catalogService(answer(500, ""), answer(200, { templates: [{ id: "a", category: "forms" }] }))],
    ["a failed list answer", () => catalogService(answer(200, { stats: {} }), answer(404, ""))],
    ["a list that is not JSON", () => catalogService(answer(200, { stats: {} }), answer(200, "<html>"))],
    ["a refused request", () => installFakeBridge({ quorlenix_http_proxy: () => { throw "Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host"; } })],
  ];
  it.each(fallbacks)("shows the curated catalogue after %s", async (_, install) => {
    install();
    expect(await loadTemplateCatalog("", "tok")).toEqual(staticCatalog);
  });

  it("hands out copies of the curated catalogue", async () => {
    catalogService(answer(500, ""), answer(500, ""));
    const first = await loadTemplateCatalog("", null);
    first.catalog[0].templates[0].useWhen.push("changed");
    expect((await loadTemplateCatalog("", null)).catalog[0].templates[0].useWhen).toEqual(["login", "signup", "oauth", "auth", "session"]);
  });
});

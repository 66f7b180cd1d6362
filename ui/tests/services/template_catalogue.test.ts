import { describe, expect, it } from "vitest";
import { CURATED_TEMPLATE_GROUPS, TEMPLATE_CATALOGUE } from "../../src/services/templateCatalogue";
import { matchCatalogTemplate } from "../../src/services/templates";

// Every template id in matching order, in runs of one category.
const ORDER: [string, string[]][] = [
  ["landing-pages", ["hello-world-minimal", "restaurant-booking"]],
  ["gaming", ["html5-canvas-game-starter"]],
  ["business", ["legal-firm-professional", "medical-clinic", "real-estate-listing"]],
  ["blogs", ["api-docs-developer"]],
  ["forms", ["auth-login-signup"]],
  ["funnels", ["waitlist-coming-soon"]],
  ["landing-pages", ["saas-startup-hero", "mobile-app-landing"]],
  ["blogs", ["company-newsroom", "creative-portfolio-blog", "developer-devlog", "enterprise-knowledge-base", 
    "industry-insights-hub", "minimalist-editorial-digest", "modern-blog-magazine", "nebula-thoughtstream", 
    "personal-memoir-blog", "quantum-blog-orbital", "stellar-synthesis-journal", "technical-release-changelog"]],
  ["chatbots", ["chatbot-burgermenu-futuristic-cyber", "chatbot-burgermenu-modern-clean", 
    "chatbot-burgermenu-professional-business", "chatbot-fullscreen-futuristic-cyber", 
    "chatbot-fullscreen-modern-clean", "chatbot-fullscreen-professional-business", "chatbot-futuristic-cyber", 
    "chatbot-modern-clean", "chatbot-professional-business", "chatbot-sidebar-futuristic-cyber", 
    "chatbot-sidebar-modern-clean", "chatbot-sidebar-professional-business"]],
  ["business", ["command-palette-dev-business", "comprehensive-business-corporate", "dock-nav-macos-business"]],
  ["funnels", ["funnel-leadmagnet-futuristic-cyber", "funnel-leadmagnet-modern-clean", 
    "funnel-leadmagnet-professional-business", "funnel-vsl-futuristic-cyber", "funnel-vsl-modern-clean", 
    "funnel-vsl-professional-business", "funnel-webinar-futuristic-cyber", "funnel-webinar-modern-clean", 
    "funnel-webinar-professional-business"]],
  ["linktree", ["linktree-futuristic-cyber", "linktree-modern-clean", "linktree-professional-business"]],
  ["business", ["nebula-enterprise"]],
  ["profile", ["profile-futuristic-cyber", "profile-modern-clean", "profile-professional-business"]],
  ["business", ["radial-nav-quantum-business"]],
  ["funnels", ["sales-funnel-futuristic-cyber", "sales-funnel-modern-clean", "sales-funnel-professional-business"]],
  ["business", ["side-rail-nav-business"]],
  ["charity", ["charity-gala-event", "donation-focused-modern", "floating-orb-charity-impact", 
    "fundraising-campaign", "impact-showcase", "volunteer-signup"]],
  ["chatbots", ["quantum-chat-orbital"]],
  ["dashboards", ["celestial-command-dashboard", "futuristic-cyber", "modern-clean", "professional-business"]],
  ["ecommerce", ["aether-marketplace", "product-comparison-business", "product-comparison-cyber", 
    "product-comparison-modern", "product-comparison-table", "product-grid-shop-business", "product-grid-shop-cyber", 
    "product-grid-shop", "product-magazine-editorial-business", "product-magazine-editorial-cyber", 
    "product-magazine-editorial", "product-page-futuristic-cyber", "product-page-minimal-single-column-business", 
    "product-page-minimal-single-column-cyber", "product-page-minimal-single-column", "product-page-modern-clean", 
    "product-page-professional-business"]],
  ["forms", ["appointment-scheduler-modern", "contact-form-floating-business", "contact-form-floating-cyber", 
    "contact-form-floating-modern", "contact-form-futuristic-cyber", "contact-form-inline-business", 
    "contact-form-inline-cyber", "contact-form-inline-modern", "contact-form-modern-clean", 
    "contact-form-multistep-business", "contact-form-multistep-cyber", "contact-form-multistep-modern", 
    "contact-form-professional-business", "detailed-inquiry-comprehensive", "event-registration-premium", 
    "multi-step-contact-wizard", "restaurant-booking-elegant", "service-request-professional", 
    "simple-contact-minimal", "support-ticket-helpdesk"]],
  ["funnels", ["helix-business-funnel"]],
  ["galleries", ["gallery-fullscreen-business", "gallery-fullscreen-cyber", "gallery-fullscreen-modern", 
    "gallery-futuristic-cyber", "gallery-masonry-business", "gallery-masonry-cyber", "gallery-masonry-modern", 
    "gallery-modern-clean", "gallery-professional-business", "gallery-slider-business", "gallery-slider-cyber", 
    "gallery-slider-modern"]],
  ["gaming", ["landing-futuristic-cyber", "landing-modern-clean", "landing-professional-business", 
    "leaderboard-futuristic-cyber", "leaderboard-modern-clean", "leaderboard-professional-business", 
    "nebula-arena-launchpad", "portal-blocks-futuristic-cyber", "portal-blocks-modern-clean", 
    "portal-blocks-professional-business", "portal-doom-futuristic-cyber", "portal-doom-modern-clean", 
    "portal-doom-professional-business", "portal-dungeon-futuristic-cyber", "portal-dungeon-modern-clean", 
    "portal-dungeon-professional-business", "portal-jumprun-futuristic-cyber", "portal-jumprun-modern-clean", 
    "portal-jumprun-professional-business", "portal-memory-futuristic-cyber", "portal-memory-modern-clean", 
    "portal-memory-professional-business", "portal-risk-futuristic-cyber", "portal-risk-modern-clean", 
    "portal-risk-professional-business", "portal-snake-futuristic-cyber", "portal-snake-game-modern-clean", 
    "portal-snake-professional-business", "portal-spaceinvaders-futuristic-cyber", 
    "portal-spaceinvaders-modern-clean", "portal-spaceinvaders-professional-business"]],
  ["landing-pages", ["about-team-showcase", "ai-ops-services", "culture-playbook-about", "enterprise-boardroom-hero", 
    "futuristic-cyber-landing-pages", "gradient-orbit-hero", "holo-stats-hero", "hospitality-testimonials", 
    "leadership-lattice-about", "luminary-orbit-landing", "mission-timeline-about", "modern-clean-landing-pages", 
    "modern-minimalist-hero", "modular-pricing-services", "nebula-about-crew", "nebula-hero-interface", 
    "nebula-light-hero", "nebula-services-orbit", "productized-services-tiles", 
    "professional-business-landing-pages", "quick-service-menu", "reservation-booking-landing", 
    "restaurant-menu-elegant", "services-grid-layout", "split-screen-hero", "tasting-menu-experience", 
    "video-background-hero"]],
  ["memorial", ["memory-book-tribute"]],
  ["personal", ["private-family-website"]],
  ["pricing", ["futuristic-cyber-pricing", "harmonic-pricing-suites", "modern-clean-pricing", 
    "professional-business-pricing"]],
  ["social", ["constellation-network", "social-media-platform"]],
  ["business", ["business-modern-professional", "business-modern-clean"]],
];

const rows = Object.entries(TEMPLATE_CATALOGUE);
const only = (id: string) => TEMPLATE_CATALOGUE[id];

describe("the built-in catalogue", () => {
  it("holds the 188 ids in order with their categories", () => {
    const expected = ORDER.flatMap(([category, ids]) => ids.map((id) => [id, category]));
    expect(rows.map(([id, row]) => [id, row.category])).toEqual(expected);
    const perCategory: Record<string, number> = {};
    for (const [, row] of rows) perCategory[row.category] = (perCategory[row.category] ?? 0) + 1;
    expect(perCategory).toEqual({
      gaming: 32, "landing-pages": 31, forms: 21, ecommerce: 17, funnels: 14, blogs: 13, chatbots: 13, galleries: 12,
      business: 11, charity: 6, dashboards: 4, pricing: 4, linktree: 3, profile: 3, social: 2, memorial: 1, personal: 1,
    });
  });

  const given: [string, string[], string[]][] = [
    ["hello-world-minimal", ["COMPANY_NAME", "TITLE"],
      ["hello-world", "hello", "world", "html5", "popup", "alert", "minimal", "simple", "demo", "single-page", "toast"]],
    ["restaurant-booking", ["COMPANY_NAME", "TAGLINE", "TITLE"], ["restaurant", "menu", "reservation", "booking", "food", "dining"]],
    ["api-docs-developer", ["COMPANY_NAME", "DESCRIPTION", "TITLE"],
      ["api", "docs", "documentation", "developer", "rest", "sdk", "reference"]],
    ["auth-login-signup", ["COMPANY_NAME", "TITLE"], ["auth", "login", "signup", "register", "oauth", "password", "account"]],
    ["waitlist-coming-soon", ["COMPANY_NAME", "TITLE"], ["waitlist", "coming-soon", "launch", "email", "countdown", "notify"]],
    ["saas-startup-hero", ["COMPANY_NAME", "TAGLINE", "TITLE"], ["saas", "startup", "hero", "cloud", "software", "b2b", "modern"]],
  ];
  it.each(given)("holds %s as given", (id, variables, tags) => {
    expect(only(id).variables).toEqual(variables);
    expect(only(id).tags).toEqual(tags);
  });

  it("holds ai-ops-services with its tags and 44 names of its families", () => {
    const row = only("ai-ops-services");
    expect(row.tags).toEqual(["landing-page", "ai", "services", "operations", "tech", "modern", "clean", "saas", "automation"]);
    expect(row.variables).toHaveLength(44);
    const families = row.variables.filter((v) => v !== "COMPANY_NAME" && v !== "TITLE").map((v) => /^(CASE_STUDY|[A-Z]+)_/.exec(v)?.[1]);
    expect(new Set(families)).toEqual(new Set(["CASE_STUDY", "CTA", "METRIC", "PAGE", "PIPELINE", "STREAM"]));
    expect(row.variables).toContain("METRIC_2_LABEL");
    expect(row.variables).toContain("STREAM_3_ITEM_1");
  });

  it("has 6 to 11 lower-case tags a row, 1,521 in all, none repeated in a row", () => {
    for (const [id, row] of rows) {
      expect(row.tags.length, id).toBeGreaterThanOrEqual(6);
      expect(row.tags.length, id).toBeLessThanOrEqual(11);
      expect(new Set(row.tags).size, id).toBe(row.tags.length);
      for (const tag of row.tags) expect(tag, id).toBe(tag.toLowerCase());
    }
    expect(rows.reduce((n, [, row]) => n + row.tags.length, 0)).toBe(1521);
  });

  it("has sorted placeholder names with COMPANY_NAME and TITLE in every row", () => {
    const distinct = new Set<string>();
    for (const [id, row] of rows) {
      expect([...row.variables].sort(), id).toEqual(row.variables);
      expect(new Set(row.variables).size, id).toBe(row.variables.length);
      expect(row.variables, id).toEqual(expect.arrayContaining(["COMPANY_NAME", "TITLE"]));
      for (const name of row.variables) {
        expect(name, id).toMatch(/^[A-Z][A-Z0-9_]*$/);
        distinct.add(name);
      }
    }
    expect(rows.filter(([, row]) => row.variables.length === 2)).toHaveLength(118);
    expect(Math.max(...rows.map(([, row]) => row.variables.length))).toBe(65);
    expect(distinct.size).toBe(920);
    for (const name of ["TAGLINE", "DESCRIPTION", "EMAIL", "PHONE", "HEADLINE", "CTA_PRIMARY", "CTA_SECONDARY", "CTA_HEADING",
      "CTA_URL", "FEATURE_1_TITLE", "SERVICE_2_DESC", "TESTIMONIAL_3_NAME"]) {
      expect(distinct.has(name), name).toBe(true);
    }
  });

  it("keeps the curated groups in their order", () => {
    expect(CURATED_TEMPLATE_GROUPS.map((g) => [g.category, g.label, g.count, g.templates.map((t) => t.id)])).toEqual([
      ["forms", "Auth & Forms", 21, ["auth-login-signup", "contact-form-floating-modern"]],
      ["dashboards", "DB / Admin CRUD", 4, ["modern-clean", "professional-business", "celestial-command-dashboard"]],
      ["blogs", "API Docs & Content", 13, ["api-docs-developer"]],
      ["ecommerce", "Commerce / Stripe-style", 17, ["aether-marketplace", "product-grid-shop-cyber", "sales-funnel-modern-clean"]],
      ["landing-pages", "Greenfield Landing / SaaS", 31, ["saas-startup-hero", "hello-world-minimal"]],
    ]);
    for (const group of CURATED_TEMPLATE_GROUPS) {
      for (const t of group.templates) expect(t.id in TEMPLATE_CATALOGUE, t.id).toBe(true);
    }
  });
});

describe("matching free text against the catalogue", () => {
  const tagsOf = (id: string) => only(id).tags;
  const rowsBefore = (id: string) => rows.slice(0, rows.findIndex(([key]) => key === id));

  it("finds no earlier tag in the texts that reach a later row", () => {
    const cases: [string, string][] = [
      ["please maintain the api", "api-docs-developer"],
      ["fix the email form", "waitlist-coming-soon"],
      ["detail view", "ai-ops-services"],
    ];
    for (const [text, id] of cases) {
      for (const [earlier, row] of rowsBefore(id)) {
        for (const tag of row.tags) expect(text.includes(tag), `${earlier}: ${tag} in "${text}"`).toBe(false);
      }
    }
    expect(tagsOf("ai-ops-services")).toContain("ai");
  });

  it("has no tag and no curated phrase inside the word website", () => {
    for (const [id, row] of rows) for (const tag of row.tags) expect("website".includes(tag), `${id}: ${tag}`).toBe(false);
    for (const group of CURATED_TEMPLATE_GROUPS) {
      for (const t of group.templates) for (const phrase of t.useWhen) expect("website".includes(phrase), phrase).toBe(false);
    }
  });

  const matches: [string, string | null][] = [
    ["make a simple page", "hello-world-minimal"],
    ["please maintain the API", "api-docs-developer"],
    ["fix the email form", "waitlist-coming-soon"],
    ["detail view", "ai-ops-services"],
    ["Website", "hello-world-minimal"],
    ["our website", "hello-world-minimal"],
    ["webs itemized", null],
    ["xyz", null],
    ["", null],
    ["RESTAURANT night", "restaurant-booking"],
    ["a KPI wall", "professional-business"],
    ["make it greenfield", "hello-world-minimal"],
    ["pages", null],
    ["rebuild", null],
  ];
  it.each(matches)("%j gives %j", (text, id) => {
    expect(matchCatalogTemplate(text)).toBe(id);
  });
});

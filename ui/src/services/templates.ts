// The template service client: matching a request to a page and to a file
// layout, the local matcher over the built-in catalogue, and the catalogue
// shown to the user, rebuilt from the service's list when it answers.
import * as commands from "../api/commands";
import { DEFAULT_TEMPLATE_URL } from "../store/settingsSlice";
import { answerJson, serviceAddress } from "./lumenrail";
import {
  CATALOG_CATEGORY_LABELS,
  CURATED_TEMPLATE_GROUPS,
  LIVE_CATALOG_CATEGORIES,
  TEMPLATE_CATALOGUE,
  type CatalogGroup,
  type CatalogTemplate,
} from "./templateCatalogue";

export type { CatalogGroup, CatalogTemplate } from "./templateCatalogue";

// A template service answer as parsed; the members the page reads are typed.
export type TemplateAnswer = Record<string, unknown>;

export interface TemplateMatchAnswer extends TemplateAnswer {
  success?: boolean;
  html?: string;
  message?: string;
  template?: { id?: string; category?: string; name?: string };
  confidence?: number;
}

export interface TemplateScaffoldAnswer extends TemplateAnswer {
  scaffold?: { file_plan?: string[] };
}

export interface LoadedCatalog {
  catalog: CatalogGroup[];
  totalTemplates: number;
  source: "live" | "static";
}

export const BUILT_IN_TEMPLATE_COUNT = 188;
const LIVE_GROUP_LIMIT = 6;
const FALLBACK_VARIABLES = ["TITLE", "COMPANY_NAME", "TAGLINE"];

export function templateServiceAddress(setting: string | null | undefined): string {
  return serviceAddress(setting, DEFAULT_TEMPLATE_URL);
}

const tokenOrNull = (token: string | null | undefined) => (typeof token === "string" && token !== "" ? token : null);

function catalogueRow(id: string) {
  return Object.prototype.hasOwnProperty.call(TEMPLATE_CATALOGUE, id) ? TEMPLATE_CATALOGUE[id] : undefined;
}

export function templateVariables(id: string): string[] {
  return [...(catalogueRow(id)?.variables ?? FALLBACK_VARIABLES)];
}

const GENERIC_WORDS = /\b(new|create|build|landing|website|page)\b/;

// A template id for free text: the first catalogue row with a tag inside the
// text, else the first curated template with one of its phrases, else the
// minimal page for a text that asks for something new.
export function matchCatalogTemplate(text: string): string | null {
  const lower = text.toLowerCase();
  for (const [id, row] of Object.entries(TEMPLATE_CATALOGUE)) {
    if (row.tags.some((tag) => lower.includes(tag.toLowerCase()))) return id;
  }
  for (const group of CURATED_TEMPLATE_GROUPS) {
    for (const template of group.templates) {
      if (template.useWhen.some((phrase) => lower.includes(phrase))) return template.id;
    }
  }
  return GENERIC_WORDS.test(lower) ? "hello-world-minimal" : null;
}

async function postVision(address: string | null | undefined, path: string, token: string | null | undefined, vision: string, fallback: string) {
  const response = await commands.quorlenixHttpProxy(
    "POST",
    templateServiceAddress(address) + path,
    tokenOrNull(token),
    JSON.stringify({ vision }),
  );
  return answerJson(response, fallback) as TemplateAnswer;
}

export function matchTemplate(address: string | null | undefined, token: string | null | undefined, vision: string): Promise<TemplateMatchAnswer> {
  return postVision(address, "/match", token, vision, "Template service error");
}

export function scaffoldTemplate(address: string | null | undefined, token: string | null | undefined, vision: string): Promise<TemplateScaffoldAnswer> {
  return postVision(address, "/scaffold", token, vision, "Template scaffold error");
}

// --- the catalogue shown to the user ---

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function curatedTemplate(id: string): CatalogTemplate | undefined {
  for (const group of CURATED_TEMPLATE_GROUPS) {
    const found = group.templates.find((t) => t.id === id);
    if (found) return found;
  }
  return undefined;
}

function staticCatalog(): LoadedCatalog {
  return {
    catalog: CURATED_TEMPLATE_GROUPS.map((group) => ({
      ...group,
      templates: group.templates.map((t) => ({ ...t, variables: [...t.variables], useWhen: [...t.useWhen] })),
    })),
    totalTemplates: BUILT_IN_TEMPLATE_COUNT,
    source: "static",
  };
}

// The phrases of a live template that the curated list does not describe:
// its tags, then the longer words of its description, each once, at most 8.
function liveUseWhen(template: Record<string, unknown>): string[] {
  const words: string[] = [];
  if (Array.isArray(template.tags)) {
    for (const tag of template.tags) if (typeof tag === "string") words.push(tag.toLowerCase());
  }
  if (typeof template.description === "string") {
    for (const word of template.description.toLowerCase().split(/\W+/)) if (word.length > 3) words.push(word);
  }
  return [...new Set(words)].slice(0, 8);
}

const numberOrUndefined = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);

function liveCatalog(statsAnswer: unknown, listAnswer: unknown): LoadedCatalog | null {
  const stats = isObject(statsAnswer) && isObject(statsAnswer.stats) ? statsAnswer.stats : {};
  const counts = isObject(stats.byCategory) ? stats.byCategory : isObject(stats.categories) ? stats.categories : {};
  const list = isObject(listAnswer) && Array.isArray(listAnswer.templates) ? listAnswer.templates : [];
  const groups = new Map<string, CatalogTemplate[]>();
  for (const item of list) {
    if (!isObject(item) || typeof item.id !== "string" || item.id === "") continue;
    const id = item.id;
    const category = typeof item.category === "string" && item.category !== "" ? item.category : "landing-pages";
    if (!LIVE_CATALOG_CATEGORIES.includes(category)) continue;
    const group = groups.get(category) ?? [];
    if (group.length >= LIVE_GROUP_LIMIT) continue;
    const name = typeof item.name === "string" && item.name !== "" ? item.name : id;
    group.push({
      id,
      category,
      name: name.split("{{TITLE}}").join(id),
      variables: templateVariables(id),
      useWhen: [...(curatedTemplate(id)?.useWhen ?? liveUseWhen(item))],
    });
    groups.set(category, group);
  }
  const catalog: CatalogGroup[] = [];
  for (const category of LIVE_CATALOG_CATEGORIES) {
    const templates = groups.get(category);
    if (!templates) continue;
    catalog.push({
      category,
      label: CATALOG_CATEGORY_LABELS[category] ?? category,
      count: numberOrUndefined(counts[category]) ?? templates.length,
      templates,
    });
  }
  if (catalog.length === 0) return null;
  const total =
    numberOrUndefined(stats.total) ??
    numberOrUndefined(stats.totalTemplates) ??
    (isObject(listAnswer) ? numberOrUndefined(listAnswer.count) : undefined) ??
    list.length;
  return { catalog, totalTemplates: total, source: "live" };
}

// The service's catalogue when it answers with templates of the shown
// categories, else the curated one; never fails.
export async function loadTemplateCatalog(address: string | null | undefined, token: string | null | undefined): Promise<LoadedCatalog> {
  try {
    const base = templateServiceAddress(address);
    const sent = tokenOrNull(token);
    const [stats, list] = await Promise.all([
      commands.quorlenixHttpProxy("GET", base + "/stats", sent),
      commands.quorlenixHttpProxy("GET", base + "/templates", sent),
    ]);
    if (!stats.ok || !list.ok) return staticCatalog();
    return liveCatalog(JSON.parse(stats.body), JSON.parse(list.body)) ?? staticCatalog();
  } catch {
    return staticCatalog();
  }
}

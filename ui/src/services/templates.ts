// Template service calls (stand-in until the catalogue lands).
export type TemplateAnswer = Record<string, unknown>;

export function matchTemplate(_address: string | null | undefined, _token: string | null, _vision: string): Promise<TemplateAnswer> {
  return Promise.reject("Template service is not available");
}

export function scaffoldTemplate(_address: string | null | undefined, _token: string | null, _vision: string): Promise<TemplateAnswer> {
  return Promise.reject("Template service is not available");
}

export function matchCatalogTemplate(_text: string): string | null {
  return null;
}

export function templateVariables(_id: string): string[] {
  return ["TITLE", "COMPANY_NAME", "TAGLINE"];
}

export interface CatalogTemplate {
  id: string;
  category: string;
  name: string;
  variables: string[];
  useWhen: string[];
}

export interface CatalogGroup {
  category: string;
  label: string;
  count: number;
  templates: CatalogTemplate[];
}

export interface LoadedCatalog {
  catalog: CatalogGroup[];
  totalTemplates: number;
  source: "live" | "static";
}

export const CURATED_TEMPLATE_GROUPS: CatalogGroup[] = [];

export function loadTemplateCatalog(_address: string | null | undefined, _token: string | null): Promise<LoadedCatalog> {
  return Promise.resolve({ catalog: CURATED_TEMPLATE_GROUPS, totalTemplates: 188, source: "static" });
}

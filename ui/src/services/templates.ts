// Template service calls (stand-in until the catalogue lands).
export type TemplateAnswer = Record<string, unknown>;

export function matchTemplate(_address: string | null | undefined, _token: string | null, _vision: string): Promise<TemplateAnswer> {
  return Promise.reject("Template service is not available");
}

export function scaffoldTemplate(_address: string | null | undefined, _token: string | null, _vision: string): Promise<TemplateAnswer> {
  return Promise.reject("Template service is not available");
}

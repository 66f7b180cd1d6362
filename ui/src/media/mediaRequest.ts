// The media form's pure parts: building a request from the fields, the video
// format options, the main agent's brief and the texts of a checked output.
import type { MediaKind, MediaModel, MediaProfile, MediaRequest } from "../api/types";

export const OPTIONS_NOT_OBJECT = "Model options must be a JSON object.";
export const FORMAT_NEEDS_OPTIONS = "Correct the advanced options before selecting a format.";

// A failure the page raises itself; shown as "Error: " and its text.
export class PageError extends Error {}

// The text to show for a failed action: the backend's text unchanged, the JSON
// parser's own text, or "Error: " before a text the page raised.
export function failureText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof SyntaxError) return err.message;
  if (err instanceof Error) return "Error: " + err.message;
  return String(err);
}

function parseOptionsObject(text: string): Record<string, unknown> | null {
  const value: unknown = JSON.parse(text);
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export interface RequestFields {
  requestId: string;
  connectionId: string;
  kind: string;
  model: string;
  prompt: string;
  optionsText: string;
}

// Throws the parser's SyntaxError, or a PageError for a value that is no object.
export function buildMediaRequest(fields: RequestFields): MediaRequest {
  const options = parseOptionsObject(fields.optionsText);
  if (options === null) throw new PageError(OPTIONS_NOT_OBJECT);
  return {
    id: fields.requestId,
    profileId: fields.connectionId,
    kind: fields.kind,
    model: fields.model.trim(),
    prompt: fields.prompt.trim(),
    options,
  };
}

// The kinds a provider's adapter can make, with their labels.
export function kindChoices(provider: string | undefined): { value: MediaKind; label: string }[] {
  const choices: { value: MediaKind; label: string }[] = [{ value: "image", label: "Image" }];
  if (provider !== "openai-compatible") choices.push({ value: "video", label: "Video" });
  if (provider === "fal" || provider === "replicate") choices.push({ value: "audio", label: "Audio / music" });
  return choices;
}

export function modelPlaceholder(provider: string | undefined): string {
  if (provider === "fal") return "fal-ai/flux/schnell";
  if (provider === "replicate") return "owner/model";
  return "Exact model ID";
}

export const connectionText = (p: MediaProfile) => p.label + " · " + p.provider;

// The video format selectors of a catalogue model: option key, label, choices.
export interface FormatSelector {
  key: "duration" | "resolution" | "aspect_ratio";
  label: string;
  values: string[];
}

const listOf = (value: unknown): string[] =>
  Array.isArray(value)
    ? value.filter((v) => typeof v === "number" || (typeof v === "string" && v !== "")).map((v) => String(v))
    : [];

export function formatSelectors(model: MediaModel): FormatSelector[] {
  const all: FormatSelector[] = [
    { key: "duration", label: "Duration (seconds)", values: listOf(model.durations) },
    { key: "resolution", label: "Resolution", values: listOf(model.resolutions) },
    { key: "aspect_ratio", label: "Aspect ratio", values: listOf(model.aspectRatios) },
  ];
  return all.filter((s) => s.values.length > 0);
}

// The selector's shown value: the option's current value when it is one of the choices.
export function formatValue(optionsText: string, selector: FormatSelector): string {
  let options: Record<string, unknown> | null = null;
  try {
    options = parseOptionsObject(optionsText);
  } catch {
    return "";
  }
  const current = options?.[selector.key];
  if (current === undefined || current === null) return "";
  const text = String(current);
  return selector.values.includes(text) ? text : "";
}

// The options text with one format option set ("" removes it), or null when
// the options are not a JSON object.
export function withFormatOption(optionsText: string, key: FormatSelector["key"], value: string): string | null {
  let options: Record<string, unknown> | null;
  try {
    options = parseOptionsObject(optionsText);
  } catch {
    return null;
  }
  if (options === null) return null;
  if (value === "") delete options[key];
  else options[key] = key === "duration" ? Number(value) : value;
  return JSON.stringify(options, null, 2);
}

// What the main agent is handed to prepare a request: two lines.
export function agentBrief(request: MediaRequest, typedPrompt: string): string {
  return [
    "Prepare this media generation for the user's project. Refine the prompt for their brief and platform, " +
      "keeping the chosen connection, model, media type and request ID. Use write_file to save one JSON object to " +
      ".quorlenix/media-requests/" +
      request.id +
      ".json under the current workspace. Request schema and initial values: " +
      JSON.stringify(request),
    "Do not request, read or include API keys. Do not call the provider directly. Buildloft's Creative panel " +
      "imports this request for the user's review and generation. After the user generates it, read " +
      ".quorlenix/media-results/" +
      request.id +
      ".json for status and output files; do not claim it completed without a completed receipt. Brief: " +
      typedPrompt,
  ].join("\n");
}

const KIB = 1024;
const MIB = 1_048_576;

export const PUBLISHABLE_TEXT =
  "File type and size fit the local publisher. Review the content and platform requirements before scheduling.";
export const NOT_PUBLISHABLE_TEXT = "Prepare a supported MP4, PNG or JPEG under 50 MB for the local publisher.";

// A file's size with one decimal: in MiB ("MB") from 1 MiB, in KiB ("KB") below.
export function fileSizeText(bytes: number): string {
  return bytes < MIB ? (bytes / KIB).toFixed(1) + " KB" : (bytes / MIB).toFixed(1) + " MB";
}

// The line below a preview: the size, and whether the local publisher takes the file.
export function outputSizeLine(bytes: number, publishable: boolean): string {
  return fileSizeText(bytes) + " · " + (publishable ? PUBLISHABLE_TEXT : NOT_PUBLISHABLE_TEXT);
}

// The hint under the form's buttons while the request id already has a job.
export function requestJobHint(status: string): string {
  if (status === "completed")
    return "This request's generation completed; its files are below. Choose New request to create another generation.";
  if (status === "failed") return "This request's generation failed. Choose New request to try again.";
  return "This request already has a job. Refresh it below, or choose New request to create another generation.";
}

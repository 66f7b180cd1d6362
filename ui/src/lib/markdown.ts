// Markdown to sanitized HTML for agent reports, tool results and assistant
// messages. One renderer configuration for the page: GFM, single line breaks
// as <br>.
import DOMPurify, { type Config } from "dompurify";
import { Marked } from "marked";

const markdown = new Marked({ gfm: true, breaks: true });

// Agent output is untrusted: besides scripts and event handlers (which the
// sanitizer never keeps), no form controls, no style sheets and no inline
// styles that could dress text up as the application's own controls.
const REPORT_CONFIG: Config = {
  FORBID_TAGS: ["form", "input", "button", "textarea", "select", "option", "optgroup", "datalist", "style"],
  FORBID_ATTR: ["style"],
};

const ASSISTANT_CONFIG: Config = {
  ALLOWED_TAGS: [
    "p", "br", "strong", "em", "del", "s", "blockquote", "pre", "code", "ul", "ol", "li",
    "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td", "a",
  ],
  ALLOWED_ATTR: ["href", "title", "start"],
  // The sanitizer keeps data-* and aria-* attributes unless told not to.
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
};

function toHtml(text: string): string {
  return markdown.parse(text, { async: false });
}

function sanitize(html: string, config: Config): string {
  return DOMPurify.sanitize(html, { ...config, RETURN_TRUSTED_TYPE: false }) as string;
}

export function renderMarkdown(text: string | null | undefined): string {
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return "";
  return sanitize(toHtml(trimmed), REPORT_CONFIG);
}

// Assistant messages: a short allow-list; images and media never show.
export function renderAssistantMarkdown(text: string | null | undefined): string {
  return sanitize(toHtml(text ?? ""), ASSISTANT_CONFIG);
}

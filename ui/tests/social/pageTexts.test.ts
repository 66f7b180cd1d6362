// The publication page functions hold their own texts: each known text is
// written in the function that shows it, and the step function's table holds
// nothing else.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { parse } from "@babel/parser";
import { describe, expect, it } from "vitest";

const INJECT = join(import.meta.dirname, "../../social/inject");

// [function file, text] for every failure and waiting text of the page steps.
const TEXTS: Array<[string, string]> = [
  ["publicationPage.js", "A unique media upload field was not found inside the active composer."],
  ["publicationPage.js", "A unique media upload field was not found. Leave the tab open for review."],
  ["publicationPage.js", "A unique publication permit is required."],
  ["publicationPage.js", "Another post is already being prepared in this tab."],
  ["publicationPage.js", "Closing TikTok’s introductory setup."],
  ["publicationPage.js", "Complete the platform login or verification in this tab, then review the job in Helmsman."],
  ["publicationPage.js", "Facebook did not advance after two Next attempts. Nothing was published."],
  ["publicationPage.js", "Facebook returned to an earlier publication screen."],
  ["publicationPage.js", "Facebook showed too many publication steps. Inspect its current screen before continuing."],
  ["publicationPage.js", "Facebook’s AI label changed before publication."],
  ["publicationPage.js", "Instagram still shows Select from computer. The video has not been accepted."],
  ["publicationPage.js", "Instagram’s Select from computer control is unavailable."],
  ["publicationPage.js", "Invalid media transfer."],
  ["publicationPage.js", "Media upload interrupted."],
  ["publicationPage.js", "Native media selection was already started. Inspect the composer before retrying."],
  ["publicationPage.js", "Native media selection was not started."],
  ["publicationPage.js", "No media handoff was made."],
  ["publicationPage.js", "Publication was not submitted from this job."],
  ["publicationPage.js", "Rechecking the selected video with Instagram’s upload handler."],
  ["publicationPage.js", "Replacing the incomplete caption after the editor settled."],
  ["publicationPage.js", "Reviewing Facebook’s final publication settings."],
  ["publicationPage.js", "The active upload window is unavailable. No file was transferred."],
  ["publicationPage.js", "The approved media has not been uploaded."],
  ["publicationPage.js", "The caption changed after approval."],
  ["publicationPage.js", "The caption editor did not accept the approved text."],
  ["publicationPage.js", "The final publish control is no longer available."],
  ["publicationPage.js", "The media exceeds its approved size."],
  ["publicationPage.js", "The media integrity check failed."],
  ["publicationPage.js", "The native upload field changed."],
  ["publicationPage.js", "The page was reloaded during production. Inspect the platform before retrying."],
  ["publicationPage.js", "The platform did not retain the exact approved caption after native text entry."],
  ["publicationPage.js", "The platform did not retain the exact approved text."],
  ["publicationPage.js", "The platform has not returned a confirmed post link yet."],
  ["publicationPage.js", "The platform step failed."],
  ["publicationPage.js", "The platform text field is unavailable."],
  ["publicationPage.js", "The publishing tab changed websites."],
  ["publicationPage.js", "TikTok could not load the video editor. Its page shows “Try again”. This job has stopped; nothing was published."],
  ["publicationPage.js", "TikTok has an unfinished edit. Save it or choose Discard / Verwerfen in that tab, then retry this post in Helmsman. No new video was uploaded."],
  ["publicationPage.js", "TikTok still shows Select video. The video has not been accepted."],
  ["publicationPage.js", "Unsupported publication operation."],
  ["publicationPage.js", "Waiting for Facebook’s media preview."],
  ["publicationPage.js", "Waiting for Instagram to accept the video."],
  ["publicationPage.js", "Waiting for Instagram to finish processing the uploaded media."],
  ["publicationPage.js", "Waiting for Instagram’s Post option or upload window."],
  ["publicationPage.js", "Waiting for Instagram’s video preview."],
  ["publicationPage.js", "Waiting for TikTok’s video details form."],
  ["publicationPage.js", "Waiting for TikTok’s video preview and details."],
  ["publicationPage.js", "Waiting for the media upload to finish."],
  ["publicationPage.js", "Waiting for the platform composer."],
  ["publicationPage.js", "Waiting for upload processing and required post settings."],
  ["nativeControlPoint.js", "Invalid native control."],
  ["nativeControlPoint.js", "The native control changed."],
  ["nativeControlPoint.js", "The native control is not ready."],
  ["nativeControlPoint.js", "Native control is not hittable: "],
  ["nativeNextFocus.js", "Invalid Next target."],
  ["nativeNextFocus.js", "The Next target changed."],
  ["nativeNextFocus.js", "The Next control is not keyboard accessible."],
  ["nativeNextFocus.js", "The Next control is hidden."],
  ["nativeNextFocus.js", "The Next control did not retain focus."],
  ["nativeNextFocus.js", "The publication state changed."],
];

type AstNode = { type: string; [key: string]: unknown };
const isNode = (v: unknown): v is AstNode => typeof v === "object" && v !== null && typeof (v as AstNode).type === "string";

// Every string literal and the leading text of every template in a file.
function texts(file: string): Set<string> {
  const out = new Set<string>();
  const visit = (node: AstNode) => {
    if (node.type === "StringLiteral") out.add(node.value as string);
    if (node.type === "TemplateLiteral") out.add((node.quasis as Array<{ value: { cooked: string } }>)[0].value.cooked);
    for (const v of Object.values(node)) {
      if (Array.isArray(v)) for (const c of v) isNode(c) && visit(c);
      else if (isNode(v)) visit(v);
    }
  };
  visit(parse(readFileSync(join(INJECT, file), "utf8"), { sourceType: "script" }).program as unknown as AstNode);
  return out;
}

describe("the page step texts", () => {
  it.each(TEXTS)("%s holds %j", (file, text) => {
    expect(texts(file).has(text)).toBe(true);
  });

  it("the step function's text table holds exactly the known texts", () => {
    const source = readFileSync(join(INJECT, "publicationPage.js"), "utf8");
    const program = parse(source, { sourceType: "script" }).program as unknown as AstNode;
    const fn = (program.body as AstNode[])[0] as unknown as { body: { body: AstNode[] } };
    const declaration = fn.body.body.find(
      (s) => s.type === "VariableDeclaration" && ((s.declarations as AstNode[])[0].id as AstNode).name === "TEXTS",
    ) as AstNode;
    const table = ((declaration.declarations as AstNode[])[0].init as AstNode).properties as Array<{ value: AstNode }>;
    const known = TEXTS.filter(([file]) => file === "publicationPage.js").map(([, text]) => text);
    expect(table.map((p) => p.value.value).sort()).toEqual(known.sort());
  });
});

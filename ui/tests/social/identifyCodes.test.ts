// @vitest-environment node
// The identification function's codes and sources are exactly the ones the
// worker and the service know; a misspelt one would reach the service as is.
import fs from "node:fs";
import path from "node:path";
import { parse } from "@babel/parser";
import { expect, it } from "vitest";

const SOURCE = fs.readFileSync(path.resolve(import.meta.dirname, "../../social/inject/inspectAccount.js"), "utf8");

function stringLiterals(source: string): string[] {
  const out: string[] = [];
  const visit = (node: unknown): void => {
    if (typeof node !== "object" || node === null) return;
    const record = node as Record<string, unknown>;
    if (record.type === "StringLiteral") out.push(record.value as string);
    for (const [key, value] of Object.entries(record)) {
      if (key === "loc" || key.endsWith("Comments")) continue;
      if (Array.isArray(value)) value.forEach(visit);
      else visit(value);
    }
  };
  visit(parse(source, { sourceType: "script" }).program);
  return out;
}

it("uses the known codes and sources, and no others", () => {
  const literals = new Set(stringLiterals(SOURCE));
  const codes = [...literals].filter((text) => /^[A-Z]+(_[A-Z]+)+$/.test(text)).sort();
  const sources = [...literals].filter((text) => /^(account|own|current|active|studio)_[a-z_]+$/.test(text)).sort();
  expect(codes).toEqual(
    [
      "ACCOUNT_DETECTED",
      "ACCOUNT_CONTROL_NOT_FOUND",
      "WRONG_SITE",
      "LOGIN_OR_VERIFICATION_SCREEN",
      "AMBIGUOUS_ACCOUNT_CONTROL",
      "INSTAGRAM_NAVIGATION_NOT_FOUND",
      "FACEBOOK_SWITCH_UNVERIFIED",
      "FACEBOOK_VIEWER_UNVERIFIED",
      "FACEBOOK_ACCOUNT_MENU_NOT_FOUND",
    ].sort(),
  );
  expect(sources).toEqual(
    [
      "account_navigation",
      "own_account_settings",
      "current_viewer_record",
      "own_account_menu",
      "active_account_menu",
      "studio_account_menu",
      "account_navigation_or_composer",
    ].sort(),
  );
});

// @vitest-environment node
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { encodePng, render } from "../scripts/draw-logo.mjs";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..");

function header(png: Buffer) {
  return {
    signature: png.subarray(0, 8).toString("hex"),
    chunk: png.subarray(12, 16).toString("ascii"),
    width: png.readUInt32BE(16),
    height: png.readUInt32BE(20),
    depth: png[24],
    colourType: png[25],
  };
}

describe("logo and icons", () => {
  it.each([
    ["src/assets/quorlenix-logo-2026.png", 512],
    ["../icons/32x32.png", 32],
    ["../icons/128x128.png", 128],
    ["../icons/128x128@2x.png", 256],
  ])("%s is a %i-pixel 8-bit RGBA PNG drawn by the logo script", (path, size) => {
    const png = readFileSync(join(uiDir, path));
    expect(header(png)).toEqual({
      signature: "89504e470d0a1a0a",
      chunk: "IHDR",
      width: size,
      height: size,
      depth: 8,
      colourType: 6,
    });
    expect(png.equals(encodePng(size, render(size))), "regenerate with npm run logo").toBe(true);
  });

  it("the window icon is the raw 32 × 32 RGBA drawing", () => {
    const raw = readFileSync(join(uiDir, "../icons/32x32.rgba"));
    expect(raw.length).toBe(4096);
    expect(raw.equals(render(32))).toBe(true);
    // Transparent corners, opaque middle.
    expect(raw[3]).toBe(0);
    expect(raw[(16 * 32 + 16) * 4 + 3]).toBe(255);
  });
});

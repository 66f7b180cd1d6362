#!/usr/bin/env node
// Draws the Quorlenix Buildloft mark and writes the logo and the application icons.
//   node scripts/draw-logo.mjs
// The mark is defined in a 512-unit square with signed distance functions, so
// every size is rendered from the same drawing with smooth edges.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, "..");
const iconsDir = join(uiDir, "..", "icons");

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// Signed distances, in design units.
function roundedBox(x, y, cx, cy, half, r) {
  const qx = Math.abs(x - cx) - (half - r);
  const qy = Math.abs(y - cy) - (half - r);
  const ox = Math.max(qx, 0);
  const oy = Math.max(qy, 0);
  return Math.hypot(ox, oy) + Math.min(Math.max(qx, qy), 0) - r;
}

function segment(x, y, ax, ay, bx, by) {
  const px = x - ax;
  const py = y - ay;
  const dx = bx - ax;
  const dy = by - ay;
  const t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy));
  return Math.hypot(px - dx * t, py - dy * t);
}

const TILE_TOP = hex("#1e1736");
const TILE_BOTTOM = hex("#0e0b19");
const TILE_EDGE = hex("#473859");
const RING_LIGHT = hex("#c8acf6");
const RING_ACCENT = hex("#ad92ff");
const RING_DEEP = hex("#8161c9");
const ROOF = hex("#ede6ff");
const FLOOR = hex("#ad92ff");

// Layers from back to front: [distance(x, y), colour(x, y)].
const layers = [
  [(x, y) => roundedBox(x, y, 256, 256, 224, 112), (_x, y) => mix(TILE_TOP, TILE_BOTTOM, clamp01((y - 32) / 448))],
  [
    (x, y) => Math.abs(roundedBox(x, y, 256, 256, 221, 109)) - 3,
    () => TILE_EDGE,
  ],
  [
    (x, y) =>
      Math.min(
        Math.abs(Math.hypot(x - 256, y - 252) - 142) - 21,
        segment(x, y, 356, 352, 400, 396) - 21,
      ),
    (x, y) => {
      const t = clamp01((x + y - 250) / 560);
      return t < 0.5 ? mix(RING_LIGHT, RING_ACCENT, t * 2) : mix(RING_ACCENT, RING_DEEP, (t - 0.5) * 2);
    },
  ],
  [
    (x, y) => Math.min(segment(x, y, 186, 272, 256, 204), segment(x, y, 256, 204, 326, 272)) - 17,
    () => ROOF,
  ],
  [(x, y) => segment(x, y, 212, 312, 300, 312) - 17, () => FLOOR],
];

// Straight-alpha RGBA bytes of the mark at size × size pixels.
export function render(size) {
  const out = Buffer.alloc(size * size * 4);
  const unit = 512 / size;
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5) * unit;
      const y = (j + 0.5) * unit;
      // Premultiplied "over" compositing.
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (const [distance, colour] of layers) {
        const cover = clamp01(0.5 - distance(x, y) / unit);
        if (cover === 0) continue;
        const c = colour(x, y);
        r = c[0] * cover + r * (1 - cover);
        g = c[1] * cover + g * (1 - cover);
        b = c[2] * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      const o = (j * size + i) * 4;
      if (a > 0) {
        out[o] = Math.round((r / a) * 255);
        out[o + 1] = Math.round((g / a) * 255);
        out[o + 2] = Math.round((b / a) * 255);
      }
      out[o + 3] = Math.round(a * 255);
    }
  }
  return out;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An 8-bit RGBA PNG of the given pixels.
export function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type RGBA
  const stride = size * 4;
  const raw = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) {
    // Filter "up" for every row but the first (none); compresses this mark well.
    const row = y * (stride + 1);
    raw[row] = y === 0 ? 0 : 2;
    for (let x = 0; x < stride; x++) {
      const cur = rgba[y * stride + x];
      const above = y === 0 ? 0 : rgba[(y - 1) * stride + x];
      raw[row + 1 + x] = (cur - above) & 0xff;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(`${path} (${data.length} bytes)`);
}

const isMain = process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1];
if (isMain) {
  write(join(uiDir, "src", "assets", "quorlenix-logo-2026.png"), encodePng(512, render(512)));
  for (const [name, size] of [
    ["32x32.png", 32],
    ["128x128.png", 128],
    ["128x128@2x.png", 256],
  ]) {
    write(join(iconsDir, name), encodePng(size, render(size)));
  }
  write(join(iconsDir, "32x32.rgba"), render(32));
}

// Media files for the tests: a PNG, an H.264/AAC clip as providers deliver
// them, and plain requests to the media origin.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { PNG } from 'pngjs';

// A width x height PNG of a colour gradient; answers its bytes.
export function makePng(file, width, height) {
  const png = new PNG({ width, height });
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      png.data[i] = (255 * x) / width;
      png.data[i + 1] = (255 * y) / height;
      png.data[i + 2] = 128;
      png.data[i + 3] = 255;
    }
  }
  const bytes = PNG.sync.write(png);
  fs.writeFileSync(file, bytes);
  return bytes;
}

// `seconds` of 640x360 H.264 video at 30 frames a second (noise, which does
// not compress: about 3 MB a second) with AAC sound, in an MP4 whose index
// comes first.
export function makeClip(file, seconds) {
  execFileSync('gst-launch-1.0', [
    '-q', '-e',
    'videotestsrc', 'pattern=snow', `num-buffers=${seconds * 30}`, '!',
    'video/x-raw,format=I420,width=640,height=360,framerate=30/1', '!',
    'x264enc', 'speed-preset=ultrafast', 'bitrate=24000', 'key-int-max=30', '!',
    'video/x-h264,profile=constrained-baseline', '!', 'queue', '!', 'mux.',
    'audiotestsrc', `num-buffers=${Math.ceil((seconds * 44100) / 1024)}`, 'samplesperbuffer=1024', '!',
    'audio/x-raw,rate=44100,channels=2', '!', 'audioconvert', '!', 'avenc_aac', '!', 'aacparse', '!', 'queue', '!',
    'mux.',
    'mp4mux', 'name=mux', 'faststart=true', '!', 'filesink', `location=${file}`,
  ], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000 });
  return fs.readFileSync(file);
}

// One plain HTTP request; the answer with its whole body.
export function fetchRaw(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// Times `n` sequential calls of `call` (a function returning a Promise) in
// the page, after `warmup` untimed ones, and resolves to
// { n, batch, resolutionMs, medianMs, p99Ms, meanMs, samples } (samples:
// the sorted per-call times the median and p99 are taken from).
// WebKit rounds the page clock (performance.now()) to 1 ms; with a coarse
// clock the calls are timed in batches (`coarseBatch`, 50 unless given) and
// each batch's mean stands for its calls, so median and 99th percentile are
// over batch means.
async (call, n, warmup = 500, coarseBatch = 50) => {
  let resolution = Infinity;
  for (let seen = 0, last = performance.now(); seen < 5;) {
    const now = performance.now();
    if (now !== last) { resolution = Math.min(resolution, now - last); last = now; seen++; }
  }
  const batch = resolution <= 0.005 ? 1 : coarseBatch;
  for (let i = 0; i < warmup; i++) await call();
  const samples = [];
  const begin = performance.now();
  for (let done = 0; done < n; done += batch) {
    const size = Math.min(batch, n - done);
    const t = performance.now();
    for (let i = 0; i < size; i++) await call();
    samples.push((performance.now() - t) / size);
  }
  const total = performance.now() - begin;
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  return { n, batch, resolutionMs: resolution, medianMs: at(0.5), p99Ms: at(0.99), meanMs: total / n, samples };
}

// Markdown rendering in the real main page, beside plain-text insertion of
// the same text: for each hostile case and ordinary Markdown at 60 KB and
// 1 MiB, the parse and cost check (what the worker spends, measured here on
// the page's thread), the page thread's share inserted whole (sanitizing,
// inserting and laying out the whole HTML at once, as the page did before it
// inserted in slices) and in slices as the page does now (the longest slice,
// each with its layout, and all slices together), and what the page shows;
// ordinary Markdown of 8 KB renders wholly on the page's thread. Prints
// figures; asserts nothing. Run through bench/run, which provides a display
// and a session bus.
//   BENCH_MARKDOWN_RUNS (3)  runs of each figure (the median is printed)
//   BENCH_MARKDOWN_CASES  only the cases whose names hold this text
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { bundlePageModules } from '../tests/e2e/lib/page_module.mjs';

const runs = Number(process.env.BENCH_MARKDOWN_RUNS || 3);
const GOAL_MS = 100;
// Every slice of a text up to the size limit, at any size.
const SLICE_GOAL_MS = 50;
const SIZES = [['60 KB', 60 * 1024], ['1 MiB', 1024 * 1024]];

const ms = (x) => `${x.toFixed(1)} ms`;

// One case at one size in the page: the median of `runs` of each figure.
const MEASURE = `const [name, size, runs, done] = arguments;
  const md = window.__markdownBench;
  const text = name === 'ordinary' ? md.ordinaryMarkdown(size) : md.HOSTILE_MARKDOWN.find(([n]) => n === name)[1](size);
  const host = document.createElement('div');
  host.className = 'assistant-body';
  host.style.cssText = 'position:absolute;left:0;top:0;width:800px;visibility:hidden';
  document.body.append(host);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const plain = [], parser = [], parse = [], whole = [], slice = [], slice95 = [], sliced = [], slices = [];
  let shown = 'html';
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    host.textContent = text;
    void host.offsetHeight;
    plain.push(performance.now() - t0);
    host.textContent = '';
    t0 = performance.now();
    md.markdownToHtml(text);
    parser.push(performance.now() - t0);
    t0 = performance.now();
    const atOnce = text.length <= md.INLINE_MARKDOWN_CHARS;
    const blocks = text.length > md.MAX_MARKDOWN_CHARS ? undefined : atOnce ? md.markdownBlocks(text) ?? undefined : md.workerAnswer(text);
    const parsed = performance.now() - t0;
    parse.push(parsed);
    const rendered = blocks === undefined || parsed > md.MARKDOWN_BUDGET_MS ? { plain: text } : { blocks };
    shown = 'blocks' in rendered ? 'html' : 'plain';
    t0 = performance.now();
    host.innerHTML = md.markdownHtml(rendered);
    void host.offsetHeight;
    whole.push(performance.now() - t0);
    host.textContent = '';
    // Slices run one after another here, each timed with its layout.
    const frames = [];
    const slicer = new md.MarkdownSlicer(host, (step) => { frames.push(step); return () => {}; });
    let longest = 0, total = 0, count = 0;
    const each = [];
    const timed = (run) => {
      const t = performance.now();
      run();
      void host.offsetHeight;
      const dt = performance.now() - t;
      longest = Math.max(longest, dt);
      total += dt;
      count++;
      each.push(dt);
    };
    timed(() => slicer.show(rendered, 'assistant'));
    while (frames.length > 0) timed(frames.shift());
    slice.push(longest);
    slice95.push(each.sort((a, b) => a - b)[Math.min(each.length - 1, Math.floor(each.length * 0.95))]);
    sliced.push(total);
    slices.push(count);
    host.textContent = '';
  }
  host.remove();
  done({ chars: text.length, plain: median(plain), parser: median(parser), parse: median(parse), whole: median(whole),
    slice: median(slice), slice95: median(slice95), sliced: median(sliced), slices: median(slices), shown });`;

async function main() {
  const user = makeUser('bench-markdown');
  const { app, driver, session } = await launchAttached(user);
  try {
    await session.setScriptTimeout(900000);
    await session.execute(await bundlePageModules(['src/lib/markdown.ts', 'src/lib/markdownSlices.ts', 'tests/support/markdown_cases.ts'], '__markdownBench'));
    const names = await session.execute('return window.__markdownBench.HOSTILE_MARKDOWN.map(([n]) => n);');
    const only = process.env.BENCH_MARKDOWN_CASES;
    const cases = [...names, 'ordinary'].filter((n) => !only || n.includes(only));
    console.log('Markdown in the main page beside plain-text insertion of the same text');
    console.log('  parser: the parser alone; worker: what the worker spends on it (the parser and the cost check);');
    console.log('  whole: sanitize + insert + layout of all the HTML at once (the page before slicing), or of the plain text in parts;');
    console.log('  slice: the longest slice the page inserts (sanitize + insert + layout), slices: all of them and their number');
    console.log(`  (all measured in the page; the median of ${runs} runs; texts over the worker's budget or the size limit are shown plain)`);
    const row = (name, label, r) => console.log(`  ${name.padEnd(22)} ${label.padStart(6)} ${ms(r.plain).padStart(13)} ${ms(r.parser).padStart(11)} `
      + `${ms(r.parse).padStart(11)} ${ms(r.whole).padStart(11)} ${ms(r.slice).padStart(10)} ${(ms(r.sliced) + ` (${r.slices})`).padStart(17)}  ${r.shown}`);
    console.log(`  ${'case'.padEnd(22)} ${'size'.padStart(6)} ${'plain insert'.padStart(13)} ${'parser'.padStart(11)} ${'worker'.padStart(11)} `
      + `${'whole'.padStart(11)} ${'slice'.padStart(10)} ${'slices'.padStart(17)}  shown`);
    const results = new Map();
    for (const name of cases) {
      for (const [label, size] of SIZES) {
        const r = await session.executeAsync(MEASURE, [name, size, runs]);
        results.set(`${name} ${label}`, r);
        row(name, label, r);
      }
    }
    const ordinary8 = await session.executeAsync(MEASURE, ['ordinary', 8 * 1024, runs]);
    row('ordinary (at once)', '8 KB', ordinary8);
    const worst = (label, figure) => cases.reduce((a, n) => (results.get(`${n} ${label}`)[figure] > results.get(`${a} ${label}`)[figure] ? n : a));
    if (cases.length === 0) return;
    const worst60 = worst('60 KB', 'slice');
    const slice60 = results.get(`${worst60} 60 KB`).slice;
    console.log(`  goal: no case blocks the page thread over ${GOAL_MS} ms at 60 KB (longest slice ${ms(slice60)}, ${worst60}): ${slice60 <= GOAL_MS ? 'met' : 'NOT met'}`);
    const o60 = results.get('ordinary 60 KB');
    const o1m = results.get('ordinary 1 MiB');
    console.log(`  ordinary Markdown of 60 KB, shown as HTML: ${ms(o60.whole)} inserted whole, longest slice ${ms(o60.slice)} (${o60.slices} slices), `
      + `beside ${ms(o60.plain)} for its plain text`);
    console.log(`  ordinary Markdown of 1 MiB, shown as ${o1m.shown}: ${ms(o1m.whole)} inserted whole, longest slice ${ms(o1m.slice)}, `
      + `95th percentile ${ms(o1m.slice95)} (${o1m.slices} slices, `
      + `${ms(o1m.sliced)} in all), beside ${ms(o1m.plain)} for its plain text`);
    console.log(`  ordinary Markdown of 8 KB renders on the page thread in ${ms(ordinary8.parse + ordinary8.slice)} (${ordinary8.slices} slice)`);
    const worst1m = worst('1 MiB', 'slice');
    console.log(`  at 1 MiB the longest slice is ${ms(results.get(`${worst1m} 1 MiB`).slice)} (${worst1m}), `
      + `beside ${ms(results.get(`${worst1m} 1 MiB`).plain)} for inserting the text whole`);
    const longest = [...results.values(), ordinary8].reduce((a, r) => Math.max(a, r.slice), 0);
    console.log(`  goal: every slice under ${SLICE_GOAL_MS} ms at any size up to 1 MiB (longest ${ms(longest)}; `
      + `ordinary 1 MiB ${ms(o1m.slice)} beside ${ms(o1m.plain)} for its plain insertion): ${longest < SLICE_GOAL_MS ? 'met' : 'NOT met'}`);
    const ratio = 1024 / 60;
    const growth = (figure) => cases.map((n) => [n, results.get(`${n} 1 MiB`)[figure] / Math.max(results.get(`${n} 60 KB`)[figure], 1)])
      .reduce((a, b) => (b[1] > a[1] ? b : a));
    const [parserCase, parserGrowth] = growth('parser');
    const [slicedCase, slicedGrowth] = growth('sliced');
    console.log(`  growth from 60 KB to 1 MiB (the size grows ${ratio.toFixed(1)}x): parser worst ${parserGrowth.toFixed(1)}x (${parserCase}), `
      + `all slices worst ${slicedGrowth.toFixed(1)}x (${slicedCase})`);
  } finally {
    await session.closeWindow().catch(() => {});
    await app.dispose();
    await driver.stop();
    user.cleanup();
  }
}

await main();

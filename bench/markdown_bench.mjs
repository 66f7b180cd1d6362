// Markdown rendering in the real main page, beside plain-text insertion of
// the same text: for each hostile case and ordinary Markdown at 60 KB and
// 1 MiB, the parse and cost check (what the worker spends, measured here on
// the page's thread), the page thread's share (sanitizing, inserting and
// laying out the HTML, or the plain text in parts) and what the page shows;
// ordinary Markdown of 8 KB renders wholly on the page's thread. Prints figures; asserts
// nothing. Run through bench/run, which provides a display and a session bus.
//   BENCH_MARKDOWN_RUNS (3)  runs of each figure (the median is printed)
//   BUILDLOFT_BIN  the application to measure (build/buildloft)
import { launchAttached, makeUser } from '../tests/e2e/lib/app.mjs';
import { bundlePageModules } from '../tests/e2e/lib/page_module.mjs';

const runs = Number(process.env.BENCH_MARKDOWN_RUNS || 3);
const GOAL_MS = 100;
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
  const plain = [], parser = [], parse = [], page = [];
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
    const answer = text.length > md.MAX_MARKDOWN_CHARS ? undefined : atOnce ? md.markdownToHtml(text) ?? undefined : md.workerAnswer(text);
    const parsed = performance.now() - t0;
    parse.push(parsed);
    const html = answer === undefined || parsed > md.MARKDOWN_BUDGET_MS ? null : answer;
    shown = html === null ? 'plain' : 'html';
    t0 = performance.now();
    host.innerHTML = md.markdownHtml(html === null ? { plain: text } : { html: md.sanitizeMarkdownHtml(html, 'assistant') });
    void host.offsetHeight;
    page.push(performance.now() - t0);
    host.textContent = '';
  }
  host.remove();
  done({ chars: text.length, plain: median(plain), parser: median(parser), parse: median(parse), page: median(page), shown });`;

async function main() {
  const user = makeUser('bench-markdown');
  const { app, driver, session } = await launchAttached(user);
  try {
    await session.setScriptTimeout(900000);
    await session.execute(await bundlePageModules(['src/lib/markdown.ts', 'tests/support/markdown_cases.ts'], '__markdownBench'));
    const names = await session.execute('return window.__markdownBench.HOSTILE_MARKDOWN.map(([n]) => n);');
    const cases = [...names, 'ordinary'];
    console.log('Markdown in the main page beside plain-text insertion of the same text');
    console.log('  parser: the parser alone; worker: what the worker spends on it (the parser and the cost check);');
    console.log('  page thread: sanitize + insert + layout of the HTML, or of the plain text in parts (all measured in the page)');
    console.log(`  (the median of ${runs} runs; texts over the worker's budget or the size limit are shown plain)`);
    const row = (name, label, r) => console.log(`  ${name.padEnd(22)} ${label.padStart(6)} ${ms(r.plain).padStart(13)} ${ms(r.parser).padStart(11)} `
      + `${ms(r.parse).padStart(11)} ${ms(r.page).padStart(12)}  ${r.shown}`);
    console.log(`  ${'case'.padEnd(22)} ${'size'.padStart(6)} ${'plain insert'.padStart(13)} ${'parser'.padStart(11)} ${'worker'.padStart(11)} ${'page thread'.padStart(12)}  shown`);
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
    const worst60 = Math.max(...names.map((n) => results.get(`${n} 60 KB`).page));
    const inline8 = ordinary8.parse + ordinary8.page;
    const worst1m = cases.reduce((a, n) => (results.get(`${n} 1 MiB`).page > results.get(`${a} 1 MiB`).page ? n : a));
    console.log(`  goal: no hostile case blocks the page thread over ${GOAL_MS} ms at 60 KB (worst ${ms(worst60)}): ${worst60 <= GOAL_MS ? 'met' : 'NOT met'}`);
    console.log(`  ordinary Markdown of 60 KB, shown as HTML, takes the page thread ${ms(results.get('ordinary 60 KB').page)}`);
    console.log(`  ordinary Markdown of 8 KB renders on the page thread in ${ms(inline8)}`);
    console.log(`  at 1 MiB the page thread's worst is ${ms(results.get(`${worst1m} 1 MiB`).page)} (${worst1m}), `
      + `beside ${ms(results.get(`${worst1m} 1 MiB`).plain)} for inserting the text whole`);
    const ratio = 1024 / 60;
    const growth = cases.map((n) => [n, results.get(`${n} 1 MiB`).parser / Math.max(results.get(`${n} 60 KB`).parser, 1)]);
    const worstGrowth = growth.reduce((a, b) => (b[1] > a[1] ? b : a));
    console.log(`  parser growth from 60 KB to 1 MiB (the size grows ${ratio.toFixed(1)}x): worst ${worstGrowth[1].toFixed(1)}x (${worstGrowth[0]})`);
  } finally {
    await session.closeWindow().catch(() => {});
    await app.dispose();
    await driver.stop();
    user.cleanup();
  }
}

await main();

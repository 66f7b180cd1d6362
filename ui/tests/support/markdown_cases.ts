// Markdown texts that slow parsers down, each grown to a given size, and
// ordinary Markdown for comparison. Shared by the page tests and bench/.

const repeated = (unit: string, size: number) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);

// One line nested `depth` deep (a block opener per level), repeated until `size`.
const nested = (opener: string, depth: number, size: number) => repeated(opener.repeat(depth) + "x\n\n", size);

// A table of `rows` rows, repeated (a blank line between tables) until `size`.
function tables(rows: number, size: number): string {
  const parts: string[] = [];
  let length = 0;
  while (length < size) {
    let table = "| n | value |\n|---|---|\n";
    for (let i = 0; i < rows && length + table.length < size; i++) table += `| ${i} | v${i} |\n`;
    parts.push(table);
    length += table.length + 1;
  }
  return parts.join("\n").slice(0, size);
}

// Headings, a list, a table, a code block, a quote and paragraphs with links.
export function ordinaryMarkdown(size: number): string {
  const blocks = [
    "## Launch week\n\nStart with the audience: who buys, why now, and what they already believe. "
      + "Keep the captions short and lead with the result. See [the brief](https://helmsman.quorlenix.io/briefs/1) for more.\n",
    "### Steps\n\n1. Draft the hero post.\n2. Record a 20-second demo clip.\n3. Schedule the teaser.\n- Check the colours\n- Check the alt texts\n",
    "| Day | Platform | Caption |\n|---|---|---|\n| Mon | Instagram | Meet the new workspace |\n| Tue | LinkedIn | Why local-first matters |\n",
    "```js\nconst schedule = days.map((day, i) => ({ day, post: posts[i % posts.length] }));\n```\n",
    "> Keep one voice; the **bold** claim goes first, the *detail* follows, `inline code` stays rare. ~~old~~ https://x.io\n",
  ];
  let text = "";
  for (let i = 0; text.length < size; i++) text += blocks[i % blocks.length] + "\n";
  return text.slice(0, size);
}

// Name and the text of that size, for each hostile case.
export const HOSTILE_MARKDOWN: ReadonlyArray<readonly [string, (size: number) => string]> = [
  ["_a", (size) => repeated("_a", size)],
  ["*a", (size) => repeated("*a", size)],
  ["**a", (size) => repeated("**a", size)],
  ["[", (size) => repeated("[", size)],
  ["![", (size) => repeated("![", size)],
  ["`", (size) => repeated("`", size)],
  ["<", (size) => repeated("<", size)],
  ["&", (size) => repeated("&", size)],
  ["> quotes 1,000 deep", (size) => nested(">", 1000, size)],
  ["- lists 1,000 deep", (size) => nested("- ", 1000, size)],
  ["tables of 5,000 rows", (size) => tables(5000, size)],
];

export const KIB = 1024;
export const MIB = 1024 * KIB;

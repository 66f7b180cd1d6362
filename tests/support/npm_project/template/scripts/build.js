// Joins the sources into dist/bundle.js.
const fs = require('fs');
const path = require('path');

const src = path.join(__dirname, '..', 'src');
const bundle = fs.readdirSync(src).sort().map((name) => fs.readFileSync(path.join(src, name), 'utf8')).join('\n');
fs.mkdirSync(path.join(__dirname, '..', 'dist'), { recursive: true });
fs.writeFileSync(path.join(__dirname, '..', 'dist', 'bundle.js'), bundle);
console.log(`built dist/bundle.js (${bundle.length} bytes)`);

#!/usr/bin/env bash
# Project validation's sandbox. Figures only, no pass/fail:
#  - the sandbox copy of a project of 10,000 files and 200 MiB (beside a
#    node_modules, dist and .git it leaves out) next to `cp -a` of the kept
#    entries;
#  - a sandbox validation of the real-npm fixture project (npm ci, lint,
#    build) next to a fresh copy with `npm ci && npm run lint`, and with the
#    build as well (the same work).
#   STABILIZE_BENCH_RUNS (5)  runs of each; the median is printed
#   BENCH_NO_BUILD=1  use build/bench/buildloft_stabilize_bench as it is
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${STABILIZE_BENCH_RUNS:-5}

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_stabilize_bench
bench=$PWD/build/bench/buildloft_stabilize_bench
# The trees under build/bench, the runtime root under the user's cache folder
# (never in the shared temporary folders).
work=$PWD/build/bench/stabilize
QUORLENIX_BUILDLOFT_RUNTIME_ROOT=$(bench_runtime_root stabilize)
export QUORLENIX_BUILDLOFT_RUNTIME_ROOT
export CI=true
mkdir -p "$work"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# timed COMMAND...: the milliseconds it took.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# 10,000 files of 20,971 bytes (200 MiB) in 100 folders, made once.
tree=$work/tree
if [ ! -f "$work/tree.complete" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  node -e '
    const fs = require("fs"), path = require("path"), crypto = require("crypto");
    const root = process.argv[1];
    const block = crypto.randomBytes(20971);
    for (let d = 0; d < 100; d++) {
      const dir = path.join(root, "src", `module-${String(d).padStart(3, "0")}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let f = 0; f < 100; f++) fs.writeFileSync(path.join(dir, `file-${f}.js`), block);
    }
    for (const left of ["node_modules/pkg", "dist", ".git/objects"]) {
      fs.mkdirSync(path.join(root, left), { recursive: true });
      for (let f = 0; f < 200; f++) fs.writeFileSync(path.join(root, left, `blob-${f}`), block);
    }' "$tree"
  touch "$work/tree.complete"
fi
kept=$(cd "$tree" && find . -mindepth 1 -maxdepth 1 ! -name node_modules ! -name dist ! -name .git)

ours=$("$bench" copy "$tree" "$work" "$runs")
floor=$(for _ in $(seq "$runs"); do
  rm -rf "$work/cp-copy" && mkdir -p "$work/cp-copy" && sync
  # shellcheck disable=SC2086
  (cd "$tree" && timed cp -a $kept "$work/cp-copy/")
done | median)
rm -rf "$work/cp-copy"

echo "sandbox copy: 10,000 files, 200 MiB (median of $runs runs)"
printf '%-52s %10s ms\n' "copy_workspace_to_sandbox" "$ours"
printf '%-52s %10s ms   (ours / cp: %sx, goal <= 1.5x)\n' "cp -a of the kept entries" "$floor" "$(ratio "$ours" "$floor")"

# The fixture project, without node_modules of its own.
project=$work/project
rm -rf "$project"
node tests/support/npm_project/make.mjs "$project"
ours=$("$bench" validate "$project" "$runs")
fresh() {
  rm -rf "$work/fresh" && cp -a "$project" "$work/fresh" && rm -rf "$work/fresh/node_modules"
}
npm_ci_lint() {
  cd "$work/fresh" && npm_config_cache=$work/fresh/.npm-cache npm ci --ignore-scripts --no-audit --no-fund &&
    npm_config_cache=$work/fresh/.npm-cache npm run lint
}
npm_ci_lint_build() { npm_ci_lint && npm_config_cache=$work/fresh/.npm-cache npm run build; }
lint_only=$(for _ in $(seq "$runs"); do fresh; (timed npm_ci_lint); done | median)
same_work=$(for _ in $(seq "$runs"); do fresh; (timed npm_ci_lint_build); done | median)
rm -rf "$work/fresh"

echo "sandbox validation of the fixture project (median of $runs runs)"
printf '%-52s %10s ms\n' "run_workspace_stabilize_sandbox (ci, lint, build)" "$ours"
printf '%-52s %10s ms   (ours / this: %sx, goal <= 1.3x)\n' "fresh copy: npm ci && npm run lint" "$lint_only" \
  "$(ratio "$ours" "$lint_only")"
printf '%-52s %10s ms   (ours / this: %sx)\n' "fresh copy: npm ci && lint && build" "$same_work" \
  "$(ratio "$ours" "$same_work")"

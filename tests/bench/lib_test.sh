#!/usr/bin/env bash
# bench/lib.sh and the benchmark scripts: a failed section is named once the
# others have run, and runtime roots lie under the user's cache folder, never
# in the shared temporary folders, even for a checkout inside /tmp.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}

checkout=$(mktemp -d "${TMPDIR:-/tmp}/buildloft-bench-checkout.XXXXXX")
trap 'rm -rf "$checkout"' EXIT
mkdir -p "$checkout/bench" "$checkout/home"
cp "$repo/bench/lib.sh" "$checkout/bench/"

# Sections under `set -e`, as bench/run runs them: the second fails half-way.
out=$(cd "$checkout" && bash -euo pipefail -c '
  source bench/lib.sh
  first() { echo "first ran"; }
  broken() { false; echo "broken went on"; }
  last() { echo "last ran"; }
  bench_section first first
  bench_section broken broken
  bench_section last bash -c "echo last ran; exit 0"
  bench_section exits bash -c "exit 7"
  bench_report
  echo "not reached"' 2>&1)
rc=$?
check "the run ends non-zero" '[ "$rc" -ne 0 ]'
check "sections after a failed one run" 'grep -q "last ran" <<<"$out"'
check "a section stops at its first failure" '! grep -q "broken went on" <<<"$out"'
check "the failed sections are named at the end" \
  '[ "$(tail -n 1 <<<"$out")" = "bench: failed sections: broken exits" ]'
check "an exit status is reported" 'grep -q "section exits failed (exit 7)" <<<"$out"'

out=$(cd "$checkout" && bash -euo pipefail -c 'source bench/lib.sh; bench_section one true; bench_report' 2>&1)
check "a clean run ends zero" '[ $? -eq 0 ] && grep -q "every section ran" <<<"$out"'

# Runtime roots: under $XDG_CACHE_HOME, else ~/.cache; never in a temporary folder.
inside_temp() {
  local p
  for p in /tmp /var/tmp /dev/shm "${TMPDIR:-/tmp}"; do
    p=${p%/}
    [[ $1 == "$p" || $1 == "$p"/* ]] && return 0
  done
  return 1
}
cache=$checkout/cache
root=$(cd "$checkout" && XDG_CACHE_HOME=$cache bash -c 'source bench/lib.sh; bench_runtime_root runtime')
check "the root lies in \$XDG_CACHE_HOME" '[ "$root" = "$cache/buildloft-bench/runtime/runtime" ]'
check "its parent exists, the root itself is fresh" '[ -d "$(dirname "$root")" ] && [ ! -e "$root" ]'
rm -rf "$cache"
root=$(cd "$checkout" && HOME=$checkout/home XDG_CACHE_HOME=relative bash -c 'source bench/lib.sh; bench_runtime_root cli')
check "without an absolute \$XDG_CACHE_HOME, ~/.cache" '[ "$root" = "$checkout/home/.cache/buildloft-bench/cli/runtime" ]'
if ! inside_temp "$HOME"; then
  root=$(cd "$checkout" && env -u XDG_CACHE_HOME bash -c 'source bench/lib.sh; bench_runtime_root probe')
  check "a checkout in /tmp still gets a root outside the temporary folders" '! inside_temp "$root"'
  rm -rf "$(dirname "$root")"
fi

# Every runtime root the benchmarks set comes from bench_runtime_root.
set_roots=$(grep -nE 'QUORLENIX_BUILDLOFT_RUNTIME_ROOT=' "$repo"/bench/run "$repo"/bench/*.sh |
  grep -vE 'QUORLENIX_BUILDLOFT_RUNTIME_ROOT=("?\$root|\$\(bench_runtime_root )')
check "no benchmark sets a runtime root of its own" '[ -z "$set_roots" ] || { echo "$set_roots" >&2; false; }'
roots=$(grep -nE '^[^#]*root=\$\(bench_runtime_root ' "$repo"/bench/run "$repo"/bench/*.sh | wc -l)
check "the runtime, cli and updater benchmarks take theirs from it" '[ "$roots" -ge 3 ]'

# bench/run runs every benchmark as a section.
loose=$(grep -nE '^[^#]*(node|bash) bench/|buildloft_runtime_bench ' "$repo/bench/run" |
  grep -vE 'bench_section|cmake --build|QUORLENIX_BUILDLOFT_RUNTIME_ROOT=')
check "every benchmark of bench/run is a section" '[ -z "$loose" ] || { echo "$loose" >&2; false; }'
check "bench/run ends with the report" '[ "$(grep -v "^$" "$repo/bench/run" | tail -n 1)" = "bench_report" ]'

[ "$failures" -eq 0 ]

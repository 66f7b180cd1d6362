# Sourced by the benchmark scripts (from the project root).

# build_bench_target TARGET: builds TARGET (configuring build/ first if it is
# not yet), unless BENCH_NO_BUILD is set.
build_bench_target() {
  [ -n "${BENCH_NO_BUILD:-}" ] && return 0
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILDLOFT_TEST_HOOKS=ON
  cmake --build build --target "$1"
}

# bench_runtime_root NAME: prints a fresh runtime root for one benchmark under
# the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). The application
# refuses a runtime root in the shared temporary folders, where build/ lies
# for a checkout in /tmp.
bench_runtime_root() {
  local cache=${XDG_CACHE_HOME:-}
  [[ $cache == /* ]] || cache=$HOME/.cache
  local root=$cache/buildloft-bench/$1/runtime
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  printf '%s\n' "$root"
}

# bench_section NAME COMMAND...: runs one section of a benchmark run in a
# subshell with `set -e`; a failure is noted, and the run goes on. Call it as
# a plain command (not after `if`, `&&` or `||`, where bash ignores `set -e`).
bench_failed=()
bench_section() {
  local name=$1 rc=0 errexit=
  shift
  echo
  echo "=== $name"
  [[ $- == *e* ]] && errexit=1
  set +e
  (
    set -e
    "$@"
  )
  rc=$?
  [ -n "$errexit" ] && set -e
  if [ "$rc" -ne 0 ]; then
    echo "bench: section $name failed (exit $rc)" >&2
    bench_failed+=("$name")
  fi
}

# bench_report: names the failed sections; non-zero when there were any.
bench_report() {
  echo
  if [ "${#bench_failed[@]}" -eq 0 ]; then
    echo "bench: every section ran"
    return 0
  fi
  echo "bench: failed sections: ${bench_failed[*]}"
  return 1
}

#!/usr/bin/env bash
# What the run guard costs each supervised run (start time, memory), beside
# the same runs without a guard. Figures only, no pass/fail.
#   GUARD_BENCH_RUNS (200)  runs of /bin/true in each mode
#   BENCH_NO_BUILD=1        use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_guard_bench
build_bench_target buildloft-guard
mkdir -p build/bench/guarded build/bench/unguarded
cp build/bench/buildloft_guard_bench build/buildloft-guard build/bench/guarded/
cp build/bench/buildloft_guard_bench build/bench/unguarded/
rm -f build/bench/unguarded/buildloft-guard
QUORLENIX_BUILDLOFT_RUNTIME_ROOT=$(bench_runtime_root guard)
export QUORLENIX_BUILDLOFT_RUNTIME_ROOT
build/bench/unguarded/buildloft_guard_bench "${GUARD_BENCH_RUNS:-200}"
build/bench/guarded/buildloft_guard_bench "${GUARD_BENCH_RUNS:-200}"

#!/usr/bin/env bash
# Terminal output throughput through the terminal sessions beside a bare
# pseudo-terminal. Figures only, no pass/fail.
#   PTY_BENCH_MB (200)  size of the printed file    PTY_BENCH_RUNS (3)  runs of each
#   BENCH_NO_BUILD=1    use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_pty_bench
mkdir -p build/bench
build/bench/buildloft_pty_bench build/bench/pty-data "${PTY_BENCH_MB:-200}" "${PTY_BENCH_RUNS:-3}"

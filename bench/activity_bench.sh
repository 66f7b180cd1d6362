#!/usr/bin/env bash
# The run history's read and write paths beside bare file operations.
# Figures only, no pass/fail.
#   ACTIVITY_BENCH_RUNS (15)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_activity_bench
work=$PWD/build/bench/activity
rm -rf "$work"
mkdir -p "$work/data"
XDG_DATA_HOME=$work/data build/bench/buildloft_activity_bench "$work" "${ACTIVITY_BENCH_RUNS:-15}"
rm -rf "$work"

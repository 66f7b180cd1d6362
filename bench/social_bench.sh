#!/usr/bin/env bash
# The social console's upload and summary paths beside bare file operations.
# Figures only, no pass/fail.
#   SOCIAL_BENCH_RUNS (7)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_social_bench
work=$PWD/build/bench/social
rm -rf "$work"
mkdir -p "$work/data"
XDG_DATA_HOME=$work/data build/bench/buildloft_social_bench "$work" "${SOCIAL_BENCH_RUNS:-7}"
rm -rf "$work"

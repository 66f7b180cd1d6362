#!/usr/bin/env bash
# The media job listing beside a bare read + parse of the same receipts.
# Figures only, no pass/fail.
#   MEDIA_JOBS_BENCH_RUNS (15)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_media_jobs_bench
work=$PWD/build/bench/media-jobs
rm -rf "$work"
mkdir -p "$work"
build/bench/buildloft_media_jobs_bench "$work" "${MEDIA_JOBS_BENCH_RUNS:-15}"
rm -rf "$work"

#!/usr/bin/env bash
# A media output fetched from a loopback HTTPS server, hashed and written into
# a workspace, beside curl -o + sha256sum of the same file: time and peak
# memory. Figures only, no pass/fail.
#   MEDIA_OUTPUT_BENCH_MIB (256)  output size    MEDIA_OUTPUT_BENCH_RUNS (3)  runs of each
#   BENCH_NO_BUILD=1              use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_media_output_bench
work=$PWD/build/bench/media-output
rm -rf "$work"
mkdir -p "$work/scratch"
BUILDLOFT_TEST_SCRATCH=$work/scratch \
  build/bench/buildloft_media_output_bench "$work" "${MEDIA_OUTPUT_BENCH_MIB:-256}" "${MEDIA_OUTPUT_BENCH_RUNS:-3}"
rm -rf "$work"

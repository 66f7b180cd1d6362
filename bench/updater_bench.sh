#!/usr/bin/env bash
# The self-update's download and proof of a signed installer from a loopback
# HTTPS server beside curl -o + sha256sum. Figures only, no pass/fail.
#   UPDATER_BENCH_MIB (100)  installer size    UPDATER_BENCH_RUNS (3)  runs of each
#   BENCH_NO_BUILD=1         use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_updater_bench
work=$PWD/build/bench/updater
# The update store's runtime root under the user's cache folder (never in the
# shared temporary folders).
root=$(bench_runtime_root updater)
rm -rf "$work"
mkdir -p "$work/scratch"
BUILDLOFT_TEST_SCRATCH=$work/scratch QUORLENIX_BUILDLOFT_RUNTIME_ROOT=$root \
  build/bench/buildloft_updater_bench "$work" "${UPDATER_BENCH_MIB:-100}" "${UPDATER_BENCH_RUNS:-3}"
rm -rf "$work" "$root"

#!/usr/bin/env bash
# The social console's 50 MiB `download` through the real page bridge beside
# the bare strict decode, write and fsync. Figures only, no pass/fail; needs
# a display and a D-Bus session (bench/run provides them).
#   SOCIAL_BRIDGE_RUNS (5)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_social_bench
build_bench_target buildloft
node bench/social_bridge.mjs

#!/usr/bin/env bash
# The authenticated proxy's round trip to a loopback HTTPS server beside curl's
# time for the same request. Figures only, no pass/fail.
#   PROXY_BENCH_RUNS (50)  requests of each    PROXY_BENCH_BYTES (1024)  answer body size
#   BENCH_NO_BUILD=1       use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_proxy_bench
mkdir -p build/bench/proxy-scratch
BUILDLOFT_TEST_SCRATCH=$PWD/build/bench/proxy-scratch \
  build/bench/buildloft_proxy_bench "${PROXY_BENCH_RUNS:-50}" "${PROXY_BENCH_BYTES:-1024}"

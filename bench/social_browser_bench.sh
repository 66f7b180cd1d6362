#!/usr/bin/env bash
# The social console's `cdp` round trip through the publication browser beside
# the same method on a bare DevTools pipe client. Figures only, no pass/fail.
#   SOCIAL_BROWSER_BENCH_CALLS (500)  calls of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_social_browser_bench
mkdir -p build/bench/social-browser-scratch
BUILDLOFT_TEST_SCRATCH=$PWD/build/bench/social-browser-scratch \
  build/bench/buildloft_social_browser_bench "${SOCIAL_BROWSER_BENCH_CALLS:-500}"

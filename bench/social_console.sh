#!/usr/bin/env bash
# The console page's executeScript round trip beside a raw
# Runtime.callFunctionOn on the same tab. Figures only, no pass/fail; needs a
# display and a D-Bus session (bench/run provides them).
#   SOCIAL_CONSOLE_CALLS (300)  calls of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft
build_bench_target fake-services
node bench/social_console.mjs

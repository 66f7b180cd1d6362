#!/usr/bin/env bash
# The publication runner's 50 MiB media answer through the console's http
# action, decoded in the page, beside curl of the same from the fake. Figures
# only, no pass/fail; needs a display and a D-Bus session (bench/run provides them).
#   SOCIAL_MEDIA_RUNS (5)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft
build_bench_target fake-services
node bench/social_media_fetch.mjs

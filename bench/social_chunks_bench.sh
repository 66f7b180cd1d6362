#!/usr/bin/env bash
# The publication runner's 50 MiB in-page transfer in 262,144-byte chunks
# through the publication browser beside a bare DevTools pipe client. Figures
# only, no pass/fail.
#   SOCIAL_CHUNKS_BENCH_ROUNDS (3)  rounds of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_social_chunks_bench
mkdir -p build/bench/social-chunks-scratch
BUILDLOFT_TEST_SCRATCH=$PWD/build/bench/social-chunks-scratch \
  build/bench/buildloft_social_chunks_bench "${SOCIAL_CHUNKS_BENCH_ROUNDS:-3}"

#!/usr/bin/env bash
# The assistant's stream into a conversation file beside curl, and its
# listing beside reading and parsing the files. Figures only, no pass/fail.
#   ASSISTANT_BENCH_RUNS (5)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../tests/e2e/display.sh
source tests/e2e/display.sh

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_assistant_bench
work=$PWD/build/bench/assistant
rm -rf "$work"
mkdir -p "$work/scratch"
BUILDLOFT_TEST_SCRATCH=$work/scratch dbus-run-session -- bash -c 'in_session "$@"' _ \
  build/bench/buildloft_assistant_bench "$work" "${ASSISTANT_BENCH_RUNS:-5}"
rm -rf "$work"

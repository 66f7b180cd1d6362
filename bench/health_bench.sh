#!/usr/bin/env bash
# The project tools' health run (six checks against fakes answering after
# 300 ms) beside one check (bench/health_bench.mjs). Figures only, no pass/fail.
# Uses $DISPLAY when set (bench/run's), else an Xvfb of its own.
#   BENCH_HEALTH_RUNS (9)  BENCH_HEALTH_DELAY_MS (300)  BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
# shellcheck source=../tests/e2e/display.sh
source tests/e2e/display.sh
build_bench_target buildloft
build_bench_target fake-services
if ! grep -q '^BUILDLOFT_TEST_HOOKS:BOOL=ON' build/CMakeCache.txt; then
  echo "service health: skipped, build/ is not a test build (-DBUILDLOFT_TEST_HOOKS=ON)"
  exit 0
fi
mkdir -p build/bench

if [ -z "${DISPLAY:-}" ]; then
  trap stop_xvfb EXIT
  start_xvfb build/bench/xvfb-health.log
fi
dbus-run-session -- bash -c 'in_session "$@"' _ node bench/health_bench.mjs 2>&1 |
  grep -v '^dbus-daemon\|^SpiRegistry'

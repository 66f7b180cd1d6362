#!/usr/bin/env bash
# The portal sign-in of a test build beside a bare WebKitGTK window reaching
# the same callback (bench/sign_in_bench.mjs). Figures only, no pass/fail.
# Uses $DISPLAY when set (bench/run's), else an Xvfb of its own.
#   BENCH_SIGN_IN_RUNS (9)    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
# shellcheck source=../tests/e2e/display.sh
source tests/e2e/display.sh
build_bench_target buildloft
build_bench_target fake-services
if ! grep -q '^BUILDLOFT_TEST_HOOKS:BOOL=ON' build/CMakeCache.txt; then
  echo "portal sign-in: skipped, build/ is not a test build (-DBUILDLOFT_TEST_HOOKS=ON)"
  exit 0
fi
mkdir -p build/bench
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -o build/bench/sign_in_page bench/floor/sign_in_page.c \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -lpthread

if [ -z "${DISPLAY:-}" ]; then
  trap stop_xvfb EXIT
  start_xvfb build/bench/xvfb-sign-in.log
fi
SIGN_IN_FLOOR_BIN=$PWD/build/bench/sign_in_page \
  dbus-run-session -- bash -c 'in_session "$@"' _ node bench/sign_in_bench.mjs 2>&1 |
  grep -v '^dbus-daemon\|^SpiRegistry'


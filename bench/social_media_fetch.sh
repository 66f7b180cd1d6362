#!/usr/bin/env bash
# The publication runner's 50 MiB media answer through the console's fetch,
# read to bytes in the page, beside curl of the same from the fake and a bare
# WebKitGTK page answered as much. Figures only, no pass/fail; needs a display
# and a D-Bus session (bench/run provides them).
#   SOCIAL_MEDIA_RUNS (5)  runs of each    BENCH_NO_BUILD=1  use build/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft
build_bench_target fake-services
mkdir -p build/bench
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -o build/bench/minimal_page bench/floor/minimal_page.c \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
FLOOR_BIN="$PWD/build/bench/minimal_page" node bench/social_media_fetch.mjs

#!/usr/bin/env bash
# Prints the time of discover_cli with a cold cache (one copy of the fake
# command-line tool on PATH, laid out as npm installs it) and with a cached
# answer, beside one supervised "--version" run of that tool. Figures only.
#   CLI_BENCH_RUNS (10)  cold searches; the median is printed
#   CLI_BENCH_CALLS (100000)  cached calls; the mean is printed
#   BENCH_NO_BUILD=1  use build/bench/buildloft_cli_bench as it is
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${CLI_BENCH_RUNS:-10}
calls=${CLI_BENCH_CALLS:-100000}

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_cli_bench

# HOME and the tool's prefix under build/bench, the runtime root under the
# user's cache folder (never in the shared temporary folders).
work=$PWD/build/bench/cli
root=$(bench_runtime_root cli)
rm -rf "$work"
mkdir -p "$work/home" "$work/prefix/bin" "$work/prefix/lib/node_modules/quorlenix-cli/dist" "$work/node-bin"
cp tests/support/fake_cli/dist/index.js "$work/prefix/lib/node_modules/quorlenix-cli/dist/index.js"
chmod 755 "$work/prefix/lib/node_modules/quorlenix-cli/dist/index.js"
ln -s ../lib/node_modules/quorlenix-cli/dist/index.js "$work/prefix/bin/quorlenix"
ln -s "$(readlink -f "$(command -v node)")" "$work/node-bin/node"

env -u FAKE_QUORLENIX_SCENARIO HOME="$work/home" PATH="$work/prefix/bin:$work/node-bin" \
  QUORLENIX_BUILDLOFT_RUNTIME_ROOT="$root" build/bench/buildloft_cli_bench "$runs" "$calls"
rm -rf "$root"

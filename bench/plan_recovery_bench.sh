#!/usr/bin/env bash
# The code-plan journal's recovery at start (20 files of 20 KB) beside reading
# those files. Figures only, no pass/fail.
#   PLAN_RECOVERY_RUNS (7)  runs; the median is printed
#   BENCH_NO_BUILD=1  use build/bench/buildloft_plan_recovery_bench as it is
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_plan_recovery_bench
mkdir -p build/bench
build/bench/buildloft_plan_recovery_bench build/bench/plan-recovery "${PLAN_RECOVERY_RUNS:-7}"

# Sourced by the benchmark scripts (from the project root).

# build_bench_target TARGET: builds TARGET (configuring build/ first if it is
# not yet), unless BENCH_NO_BUILD is set.
build_bench_target() {
  [ -n "${BENCH_NO_BUILD:-}" ] && return 0
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILDLOFT_TEST_HOOKS=ON
  cmake --build build --target "$1"
}

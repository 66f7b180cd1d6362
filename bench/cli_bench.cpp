// discover_cli figures: a cold search (cache emptied first) and a cached
// answer, beside one "--version" run of the same tool. Prints figures only.
//   buildloft_cli_bench <cold runs> <cached calls>
// HOME, PATH and QUORLENIX_BUILDLOFT_RUNTIME_ROOT come from the caller (cli_bench.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "timing.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "core/process/supervise.hpp"

using namespace buildloft::quorlenix_cli;
using bench::Clock;
using bench::median;
using bench::ms_since;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: buildloft_cli_bench <cold runs> <cached calls>\n");
    return 2;
  }
  const int cold_runs = std::max(1, std::atoi(argv[1]));
  // The lower bound of one also keeps the mean below from dividing by zero.
  const int cached_calls = std::max(1, std::atoi(argv[2]));

  std::vector<double> cold;
  std::vector<double> probe;
  for (int i = 0; i < cold_runs; ++i) {
    // Emptied in each round; otherwise the rounds after the first would measure the cache.
    clear_cli_discovery_cache();
    auto start = Clock::now();
    auto found = discover_cli();
    cold.push_back(ms_since(start));
    if (!found) {
      std::fprintf(stderr, "no tool found\n");
      return 1;
    }
    start = Clock::now();
    // Runs the very tool the search has just found, so the two medians concern the same program.
    // The clock is read before the result is checked, which keeps error handling out of the
    // figure.
    auto out = buildloft::process::run_command_with_timeout(build_cli_command(found->path, {"--version"}),
                                                            std::chrono::seconds(8));
    probe.push_back(ms_since(start));
    if (!out) {
      std::fprintf(stderr, "probe failed: %s\n", out.error().c_str());
      return 1;
    }
  }

  // The cache is not emptied after the last cold round, so these calls can be answered from what
  // that search left.
  const auto start = Clock::now();
  for (int i = 0; i < cached_calls; ++i)
    if (!discover_cli()) return 1;
  // The loop is timed as a whole, because one cached call is too short to time alone: 5 ms over
  // 1,000 calls is 5 us each.
  const double cached_us = ms_since(start) * 1000.0 / cached_calls;

  const auto found = discover_cli();
  std::printf("tool: %s (%s)\n", found->path.c_str(), found->version.c_str());
  std::printf("%-48s %10.2f ms  (median of %d)\n", "discover_cli, cold (one candidate)", median(cold), cold_runs);
  std::printf("%-48s %10.2f ms  (median of %d)\n", "  one supervised \"--version\" run of it", median(probe),
              cold_runs);
  std::printf("%-48s %10.3f us  (mean of %d)\n", "discover_cli, cached", cached_us, cached_calls);
  return 0;
}

// Times project validation's sandbox: the copy of a project tree, and a
// whole sandbox validation. Prints the median of several runs in milliseconds.
//   stabilize_bench copy <project> <destination parent> <runs>
//   stabilize_bench validate <project> <runs>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"
#include "quorlenix_cli/stabilize.hpp"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::vector<double> ms;
  if (mode == "copy" && argc == 5) {
    // canonical resolves symbolic links and throws if the project doesn't exist.
    const fs::path project = fs::canonical(argv[2]);
    const fs::path parent = argv[3];
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      const fs::path dest = parent / "sandbox-copy";
      // Each run copies into an empty folder. Clearing, creating and the sync come before the
      // clock starts, so writes pending from the last copy don't weigh on the next one.
      fs::remove_all(dest);
      fs::create_directories(dest);
      ::sync();
      const auto start = Clock::now();
      auto copied = buildloft::quorlenix_cli::copy_workspace_to_sandbox(project, dest);
      ms.push_back(ms_since(start));
      if (!copied) {
        std::fprintf(stderr, "copy: %s\n", copied.error().c_str());
        return 1;
      }
    }
    fs::remove_all(parent / "sandbox-copy");
  } else if (mode == "validate" && argc == 4) {
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      const auto start = Clock::now();
      auto outcome = buildloft::quorlenix_cli::stabilize_workspace(argv[2], true);
      ms.push_back(ms_since(start));
      // Two ways to fail: no outcome at all, which carries an error text, or an outcome without
      // success, which carries its output. Either ends the program before a median is printed.
      if (!outcome || !outcome->success) {
        std::fprintf(stderr, "validation: %s\n", outcome ? outcome->output.c_str() : outcome.error().c_str());
        return 1;
      }
    }
  } else {
    std::fprintf(stderr, "usage: stabilize_bench copy <project> <destination parent> <runs>\n"
                         "       stabilize_bench validate <project> <runs>\n");
    // 2 stands for wrong arguments, 1 for a copy or validation that failed.
    return 2;
  }
  // The same bare number in either mode, without a unit.
  std::printf("%.1f\n", median(ms));
  return 0;
}

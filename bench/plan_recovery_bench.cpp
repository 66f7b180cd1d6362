// The code-plan journal's recovery at start: a transaction of 20 files of
// 20 KB left by a process that ended in the middle, rolled back from its
// journal, beside reading those 20 files with the file command. Prints
// figures, asserts nothing.
//   argv[1]  a scratch folder (made afresh)   argv[2]  runs (7)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs_util/plan_transaction.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace buildloft::fs_util;

namespace {

constexpr int kFiles = 20;
constexpr std::size_t kBytes = 20 * 1024;

std::string module_text(int index, char fill) {
  std::string text = "export const m" + std::to_string(index) + " = 1;\n";
  while (text.size() < kBytes) text += "// " + std::string(60, fill) + "\n";
  return text;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path base = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  fs::remove_all(base);
  const fs::path root = base / "project", journals = base / "journals";
  std::vector<double> recovery, reading;
  for (int run = 0; run <= runs; ++run) {
    for (int i = 0; i < kFiles; ++i) write(root / "src" / ("m" + std::to_string(i) + ".js"), module_text(i, 'a'));
    {
      PlanTransactions plans(journals);
      auto id = plans.begin(root.string(), "", root.string());
      if (!id) return std::fprintf(stderr, "%s\n", id.error().c_str()), 1;
      for (int i = 0; i < kFiles; ++i) {
        auto w = plans.write(*id, {root.string(), "src/m" + std::to_string(i) + ".js", module_text(i, 'b'), std::nullopt},
                             std::nullopt);
        if (!w) return std::fprintf(stderr, "%s\n", w.error().c_str()), 1;
      }
      // Left as a crash leaves it: the journal stays.
    }
    const double read_ms = bench::time_ms([&] {
      for (int i = 0; i < kFiles; ++i) (void)read_workspace_file(root.string(), "src/m" + std::to_string(i) + ".js");
    });
    std::size_t mended = 0;
    const double recover_ms =
        bench::time_ms([&] { PlanTransactions::recover(journals, [&](const RecoveredPlanRun&) { ++mended; }); });
    if (bench::slurp(root / "src" / "m0.js") != module_text(0, 'a')) return std::fprintf(stderr, "not restored\n"), 1;
    if (run > 0) {
      recovery.push_back(recover_ms);
      reading.push_back(read_ms);
    }
  }
  const double r = bench::median(recovery), b = bench::median(reading);
  std::printf("code-plan journal recovery at start: %d files of %zu KB, median of %d runs\n", kFiles, kBytes / 1024, runs);
  std::printf("  recovery (roll back from the journal)    %8.2f ms (goal < 100 ms: %s)\n", r, r < 100 ? "met" : "NOT met");
  std::printf("  reading the same files (file command)    %8.2f ms\n", b);
  fs::remove_all(base);
  return 0;
}

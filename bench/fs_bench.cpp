// Times list_directory on one folder: the median of several runs, in milliseconds.
//   fs_bench <folder> <limit> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fs_util/browse.hpp"

// Each run times the listing together with turning every entry into JSON and dumping the array to
// text, so the median covers more than reading the folder. The entry count and JSON size printed
// after it come from the last run. A failed listing ends the program at once with status 1 and no
// figures.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fs_bench <folder> <limit> <runs>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::uint64_t limit = std::strtoull(argv[2], nullptr, 10);
  const int runs = std::atoi(argv[3]);
  std::vector<double> ms;
  std::size_t count = 0, bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto entries = buildloft::fs_util::list_directory(folder, limit);
    if (!entries) {
      std::fprintf(stderr, "list_directory: %s\n", entries.error().c_str());
      return 1;
    }
    buildloft::ordered_json out = buildloft::ordered_json::array();
    for (const auto& e : *entries) out.push_back(e.to_json());
    bytes = out.dump().size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    count = entries->size();
  }
  std::sort(ms.begin(), ms.end());
  // With an even number of runs this takes the upper of the two middle times: 4 runs print ms[2].
  std::printf("%.2f %zu %zu\n", ms[ms.size() / 2], count, bytes);
  return 0;
}

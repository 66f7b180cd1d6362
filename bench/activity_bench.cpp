// The run history: ecosystem_activity over a full, nearly 4 MiB history
// beside a bare read and parse of the same file, and record_local_run on a
// full history beside write + fsync + rename of its bytes; medians in ms.
//   activity_bench <work folder> <runs>   ($XDG_DATA_HOME is set by the script)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "ecosystem/ecosystem.hpp"

using bench::median;
using bench::slurp;
using bench::time_ms;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: activity_bench <work folder> <runs>\n");
    return 2;
  }
  using namespace buildloft;
  namespace fs = std::filesystem;
  const fs::path work = argv[1];
  // atoi gives 0 for text that is not a number, so the floor of one keeps the samples below from
  // being empty.
  const int runs = std::max(1, std::atoi(argv[2]));

  // 200 receipts with summaries filling the file to just under 4 MiB.
  std::vector<ecosystem::LocalRun> history;
  // In each receipt the 3,900 quotes take two bytes each once escaped, which makes 7,800. With
  // 8,100 plain characters, a workspace of 4,096 and a title of 500 that is 20,496 bytes, or
  // 4,099,200 for 200 receipts. About 475 bytes per receipt remain below 4 MiB for keys, ids and
  // times.
  for (int i = 0; i < 200; ++i)
    history.push_back({.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i),
                       .title = std::string(500, 't'),
                       .workspace = "/home/user/projects/" + std::string(4'076, 'w'),
                       .status = i % 3 ? "complete" : "running",
                       // Quotes are written escaped: the file nears 4 MiB.
                       .summary = std::string(3'900, '"') + std::string(8'100, 's'),
                       .updated_at = 1'700'000'000'000 + static_cast<std::uint64_t>(i),
                       .session = "11111111-2222-4333-8444-555555555555"});
  auto path = ecosystem::activity_history_path();
  if (!path) return 1;
  const std::string text = ecosystem::activity_history_text(history);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the first timed read.
  std::ofstream(*path, std::ios::binary) << text;
  std::printf("history: %zu receipts, %zu bytes\n", history.size(), text.size());

  ecosystem::ActivitySources sources;
  std::vector<double> view, bare;
  for (int r = 0; r < runs; ++r) {
    view.push_back(time_ms([&] {
      if (!ecosystem::ecosystem_activity(sources)) std::abort();
    }));
    // The count of 200 shows that the baseline parsed the full history. A mismatch aborts instead
    // of giving a figure.
    bare.push_back(time_ms([&] {
      if (parse_json(slurp(*path)).value().size() != 200) std::abort();
    }));
  }
  std::printf("ecosystem_activity   %8.2f ms   bare read + parse %8.2f ms   ratio %.2f (goal <= 2)\n", median(view),
              median(bare), median(view) / median(bare));

  std::vector<double> record, floor;
  const fs::path copy = work / "copy.json";
  for (int r = 0; r < runs; ++r) {
    // The seeded ids end in twelve zeros and these end in ffff, so no run names a receipt that is
    // already in the history.
    const auto id = fmt::format("{:08x}-0000-4000-8000-00000000ffff", r);
    record.push_back(time_ms([&] {
      ecosystem::LocalRun run{.id = id, .title = "t", .workspace = "w", .status = "running", .summary = ""};
      if (!ecosystem::record_local_run(run)) std::abort();
    }));
    // Read after the record and outside both timings, so the floor writes as many bytes as the
    // record has just left in the file.
    const std::string bytes = slurp(*path);
    floor.push_back(time_ms([&] {
      const fs::path temp = work / ".copy.tmp";
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // A short write counts as a failure, and fsync comes before the rename so that the bytes are
      // on disk before the name points to them.
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::abort();
      ::close(fd);
      if (::rename(temp.c_str(), copy.c_str()) != 0) std::abort();
    }));
  }
  // Its parts: the load, the serialisation and the atomic write.
  std::vector<double> load, text_ms, atomic;
  // The parts form a chain: the loaded receipts are serialised, and that text is written. Both
  // results live outside the timed lambdas, so freeing them is not measured.
  for (int r = 0; r < runs; ++r) {
    std::vector<ecosystem::LocalRun> loaded;
    load.push_back(time_ms([&] { loaded = ecosystem::load_activity_history().value(); }));
    std::string bytes;
    text_ms.push_back(time_ms([&] { bytes = ecosystem::activity_history_text(loaded); }));
    atomic.push_back(time_ms([&] {
      if (!write_file_atomically((work / "atomic.json").string(), bytes)) std::abort();
    }));
  }
  std::printf("  of which: load %.2f ms, serialise %.2f ms, atomic write %.2f ms\n", median(load), median(text_ms),
              median(atomic));
  // The ratio divides two medians; it is not the median of the ratios of single runs.
  std::printf("record_local_run     %8.2f ms   write + fsync + rename %8.2f ms   ratio %.2f (goal <= 3)\n",
              median(record), median(floor), median(record) / median(floor));
  return 0;
}

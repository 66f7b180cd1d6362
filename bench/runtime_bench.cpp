// Runtime area figures: the usage walk over a 100,000-entry tree beside
// `du -s --apparent-size`, and run allocation + release under contention.
// Prints figures only.
//   buildloft_runtime_bench [scratch folder]   (default build/bench/runtime)
// The runtime root is QUORLENIX_BUILDLOFT_RUNTIME_ROOT, else <scratch>/root.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "core/fd.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

constexpr int kFolders = 1000;
// With its folder, each group makes 100 entries, so 1000 folders give the 100,000 that bench_usage
// reports.
constexpr int kFilesPerFolder = 99;
constexpr int kRuns = 5;
constexpr int kProcesses = 8;
constexpr std::chrono::seconds kContention{2};



// Starts from an empty folder, since the plain mkdir below fails on one that exists. Returns false
// at the first folder or file it can't make.
bool make_tree(const fs::path& tree) {
  std::error_code ec;
  fs::remove_all(tree, ec);
  fs::create_directories(tree);
  const std::string bytes(600, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = tree / fmt::format("d{:04}", d);
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const fs::path file = dir / fmt::format("f{:02}.txt", f);
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // Sizes differ from file to file yet are the same on each run: folder 1, file 2 gets (7 +
      // 26) % 600 = 33 bytes, and folder 0, file 0 stays empty. The modulus keeps the length at
      // 599 or less, within the 600 bytes prepared.
      if (!fd || !write_all(fd.get(), std::string_view(bytes).substr(0, (d * 7 + f * 13) % 600))) return false;
    }
  }
  return true;
}

// Runs du on the tree; its output (the first field) or an empty text.
std::string run_du(const fs::path& tree) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  // The child's stdout becomes the pipe. If exec fails, the child leaves through _exit with 127,
  // which the parent takes as a failure, and without flushing stdio buffers copied from the
  // parent.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("du", "du", "-s", "--apparent-size", "--block-size=1", tree.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading comes before waitpid so that du can't block on a full pipe. The parent's own write end
  // had to be closed first, or end of file would never arrive.
  auto text = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!text || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  // du prints the size, a tab and the path, so this keeps the text before the tab.
  return text->substr(0, text->find_first_of(" \t\n"));
}

int bench_usage(const fs::path& scratch) {
  const fs::path tree = scratch / "tree";
  const auto built = Clock::now();
  if (!make_tree(tree)) {
    std::fprintf(stderr, "could not build the tree under %s\n", tree.c_str());
    return 1;
  }
  const std::uint64_t entries = static_cast<std::uint64_t>(kFolders) * (kFilesPerFolder + 1);
  std::printf("runtime usage walk: %llu entries (%d folders x %d files), built in %.0f ms\n",
              static_cast<unsigned long long>(entries), kFolders, kFilesPerFolder, ms_since(built));

  // One untimed pass of each, so both start from a warm cache.
  auto total = measure_runtime_usage(tree, entries);
  if (!total) {
    std::fprintf(stderr, "measure_runtime_usage: %s\n", total.error().c_str());
    return 1;
  }
  const std::string du_total = run_du(tree);
  if (du_total.empty()) {
    std::fprintf(stderr, "du failed\n");
    return 1;
  }

  // The two are timed in turn, so a change in the machine's load falls on both. du's time includes
  // fork, exec and the pipe, which the in-process walk doesn't pay.
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    (void)measure_runtime_usage(tree, entries);
    ours.push_back(ms_since(start));
    start = Clock::now();
    (void)run_du(tree);
    theirs.push_back(ms_since(start));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("  measure_runtime_usage   %8.2f ms  median of %d  (files: %llu bytes)\n", a, kRuns,
              static_cast<unsigned long long>(*total));
  std::printf("  du -s --apparent-size   %8.2f ms  median of %d  (files and folders: %s bytes)\n", b, kRuns,
              du_total.c_str());
  std::printf("  ratio measure / du      %8.2f\n", a / b);
  std::error_code ec;
  fs::remove_all(tree, ec);
  return 0;
}

// Lives in memory shared by the parent and its forked children. The counts are atomics for that
// reason, and the error text is a plain array: a std::string could point into one process's own
// heap.
struct Shared {
  std::atomic<int> ready;
  std::atomic<bool> go;
  std::atomic<long> ops, busy, refused, other;
  char error[256];
};

// Forks the workers, holds them at a gate until all are up, then lets each allocate and release
// runs until its time is over. The parent only waits and prints the sums.
int bench_contention() {
  auto root = resolve_runtime_root();
  if (!root) {
    std::fprintf(stderr, "runtime root: %s\n", root.error().c_str());
    return 1;
  }
  // MAP_SHARED lets the parent see the children's counts; a private mapping would be copied on
  // write after fork. The struct is built before the first fork, so all processes start from the
  // same zeroed counters.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  auto* shared = new (mem) Shared{};

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Reports in, then spins until the parent opens the gate. The deadline is taken after that,
      // so a slow fork costs no worker its time.
      ++shared->ready;
      while (!shared->go) std::this_thread::yield();
      const auto end = Clock::now() + kContention;
      while (Clock::now() < end) {
        // Failures are sorted by their exact message text, so an error reworded in the runtime
        // area would be counted as other.
        auto run = allocate_runtime_run("process", 536'870'912);
        if (run) {
          run->release();
          ++shared->ops;
        } else if (run.error() == "Buildloft runtime area is busy") {
          ++shared->busy;
        } else if (run.error() == "Buildloft active runtime reservation quota is exhausted") {
          ++shared->refused;
        } else {
          ++shared->other;
          // The limit of size - 1 leaves the last byte zero, as format_to_n adds no terminator of
          // its own.
          fmt::format_to_n(shared->error, sizeof shared->error - 1, "{}", run.error());
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  while (shared->ready < kProcesses) std::this_thread::yield();
  // The clock starts before the gate opens and stops once the last child is reaped, so the rate is
  // taken over slightly more than kContention.
  const auto start = Clock::now();
  shared->go = true;
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const double seconds = ms_since(start) / 1000.0;

  std::printf("run allocation + release: %d processes for %.1f s, runtime root %s\n", kProcesses, seconds,
              root->c_str());
  std::printf("  %ld operations, %.0f operations/s in total\n", shared->ops.load(), shared->ops / seconds);
  std::printf("  refused: busy %ld, reservation quota %ld, other %ld%s%s\n", shared->busy.load(),
              shared->refused.load(), shared->other.load(), shared->other ? ": " : "",
              shared->other ? shared->error : "");
  ::munmap(mem, sizeof(Shared));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The path is absolute, so a runtime root derived from it doesn't depend on the working
  // directory.
  const fs::path scratch = fs::absolute(argc > 1 ? argv[1] : "build/bench/runtime");
  fs::create_directories(scratch);
  // A root already set in the environment wins. This has to come before bench_contention, which
  // resolves the root and whose children inherit the variable.
  if (!std::getenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT"))
    ::setenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT", (scratch / "root").c_str(), 1);
  // A failure in the walk skips the contention figures and becomes the exit code.
  if (int rc = bench_usage(scratch)) return rc;
  return bench_contention();
}

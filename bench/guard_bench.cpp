// What the run guard costs a supervised run: the time of a run of /bin/true
// through run_monitored_process, and the memory of the guard's processes
// while a run lasts, beside the same run started without a guard (the
// program's copy in a folder without one) and the run's own child.
//   buildloft_guard_bench RUNS
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/process/proc.hpp"
#include "core/process/supervise.hpp"
#include "timing.hpp"

namespace {

using namespace buildloft::process;

// VmRSS and RssAnon (kB) of a process.
std::pair<long, long> rss_kb(pid_t pid) {
  long rss = 0, anon = 0;
  if (auto status = read_proc_file(pid, "status", 1 << 16)) {
    if (const auto at = status->find("VmRSS:"); at != std::string::npos)
      std::sscanf(status->c_str() + at, "VmRSS: %ld", &rss);
    if (const auto at = status->find("RssAnon:"); at != std::string::npos)
      std::sscanf(status->c_str() + at, "RssAnon: %ld", &anon);
  }
  return {rss, anon};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const bool guarded = run_guard_program().has_value();
  ProcessCommand t;
  t.program = "/bin/true";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(bench::time_ms([&] { (void)run_monitored_process(t, std::chrono::seconds(30)); }));
  std::printf("%-12s run of /bin/true: median %.2f ms over %d runs\n", guarded ? "guarded" : "no guard",
              bench::median(times), runs);

  // The processes of a run that lasts, by their parent links.
  ProcessCommand s;
  s.program = "/bin/sleep";
  s.args = {"30"};
  auto running = std::async(std::launch::async, [&] { return run_monitored_process(s, std::chrono::seconds(60)); });
  long guard_rss = 0, guard_anon = 0, child_rss = 0, child_anon = 0;
  int guards = 0;
  for (int tries = 0; tries < 500 && child_rss == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto table = list_processes();
    if (!table) continue;
    std::vector<pid_t> pending{::getpid()};
    guard_rss = guard_anon = 0;
    guards = 0;
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      for (const auto& p : *table) {
        if (p.ppid != parent || p.gone()) continue;
        pending.push_back(p.pid);
        const auto [rss, anon] = rss_kb(p.pid);
        if (executable_name(p.pid) == "buildloft-guard") {
          guard_rss += rss;
          guard_anon += anon;
          ++guards;
        } else if (executable_name(p.pid) == "sleep") {
          child_rss = rss;
          child_anon = anon;
        }
      }
    }
  }
  kill_all_supervised_processes();
  (void)running.get();
  std::printf("%-12s guard processes: %d, VmRSS %ld kB (private RssAnon %ld kB); the run's child (sleep): VmRSS %ld kB (RssAnon %ld kB)\n",
              guarded ? "guarded" : "no guard", guards, guard_rss, guard_anon, child_rss, child_anon);
  return 0;
}

/*
 * Finds the processes that belong to a leader by reading the process table, and signals them until
 * none is left or the passes run out. Each pass takes one snapshot, seeds a worklist from it and
 * follows parent links downwards; nothing is kept between passes except the set of stopped pids.
 * One kill signals group and session members at once, the other freezes the whole tree before
 * killing it. Both address the group by the leader's pid, so that pid must still be the leader's.
 */
#include "core/process/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/process/pidfd.hpp"
#include "core/process/proc.hpp"

namespace buildloft::process {

namespace {

constexpr int kHangUpPasses = 4;
// Bounds the stop loop and the kill loop separately; with the pause below, the kill loop sleeps at
// most 10 x 10 ms = 100 ms.
constexpr int kKillPasses = 10;
constexpr auto kKillPassPause = std::chrono::milliseconds(10);

// Whether the process has one of `links` ("pipe:[inode]") open.
bool holds_any(pid_t pid, const std::vector<std::string>& links) {
  const int fd = ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd, which stays usable for readlinkat below; only the failure
  // branch closes it by hand.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  char target[64];
  while (const dirent* e = ::readdir(dir.get())) {
    const ssize_t n = ::readlinkat(fd, e->d_name, target, sizeof target);
    // Entries that are not links, such as "." and "..", fail here, and a result that fills the
    // buffer may be cut short, so neither is compared.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (std::find(links.begin(), links.end(), text) != links.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<pid_t>> live_tree(const TreeScope& scope, const std::unordered_set<pid_t>& known) {
  auto all = list_processes();
  if (!all) return std::nullopt;
  const pid_t self = ::getpid();
  const pid_t leader = scope.leader;
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> pending(known.begin(), known.end());
  pending.push_back(leader);
  for (const auto& p : *all) {
    if (p.pid == self) continue;
    children[p.ppid].push_back(p.pid);
    // Bars only the pipe test: another child of this process still counts if it is in the leader's
    // session or group.
    const bool own_child = p.ppid == self && p.pid != leader;
    if (p.session == leader || p.pgrp == leader ||
        (!scope.pipe_links.empty() && !own_child && !p.gone() && holds_any(p.pid, scope.pipe_links)))
      pending.push_back(p.pid);
  }
  std::unordered_set<pid_t> tree;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    // The insert admits each pid once, so duplicate seeds cost nothing and the walk ends.
    if (pid == self || !tree.insert(pid).second) continue;
    if (!scope.descendants) continue;
    if (auto it = children.find(pid); it != children.end())
      pending.insert(pending.end(), it->second.begin(), it->second.end());
  }
  // Gone members are walked but not returned: if leader 500 is gone and its child 501 runs, the
  // result is 501 alone.
  std::vector<pid_t> live;
  for (const auto& p : *all)
    if (tree.contains(p.pid) && !p.gone()) live.push_back(p.pid);
  return live;
}

std::string pipe_link(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return fmt::format("pipe:[{}]", st.st_ino);
}

void hang_up_session(pid_t leader) {
  // With 0, the negated pid would signal this process's own group.
  if (leader <= 0) return;
  ::kill(-leader, SIGHUP);
  ::kill(-leader, SIGKILL);
  // A process may fork while the table is read: read it again until a pass
  // finds nothing alive, a few passes at most.
  for (int pass = 0; pass < kHangUpPasses; ++pass) {
    auto members = live_tree({.leader = leader, .descendants = false});
    if (!members || members->empty()) return;
    for (pid_t pid : *members) {
      ::kill(pid, SIGHUP);
      ::kill(pid, SIGKILL);
    }
  }
}

void stop_and_kill_tree(pid_t leader, int pidfd, const std::vector<std::string>& pipe_links) {
  const auto signal_leader = [&](int sig) {
    if (pidfd >= 0)
      send_pidfd_signal(pidfd, sig);
    else
      ::kill(leader, sig);
    ::kill(-leader, sig);
  };
  const TreeScope scope{.leader = leader, .pipe_links = pipe_links};
  signal_leader(SIGSTOP);
  std::unordered_set<pid_t> stopped;
  for (int pass = 0; pass < kKillPasses; ++pass) {
    auto tree = live_tree(scope, stopped);
    // Without a table the leader and whatever was stopped so far are still killed below.
    if (!tree) break;
    bool more = false;
    for (pid_t pid : *tree) {
      // Only newly stopped pids call for another pass, since a process may have forked before its
      // stop arrived.
      if (stopped.contains(pid) || ::kill(pid, SIGSTOP) != 0) continue;
      stopped.insert(pid);
      more = true;
    }
    if (!more) break;
  }
  signal_leader(SIGKILL);
  // SIGKILL ends a stopped process without a SIGCONT.
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  for (int pass = 0; pass < kKillPasses; ++pass) {
    auto tree = live_tree(scope);
    if (!tree) return;
    bool killed = false;
    for (pid_t pid : *tree)
      if (::kill(pid, SIGKILL) == 0) killed = true;
    if (!killed) return;
    std::this_thread::sleep_for(kKillPassPause);
  }
}

void kill_process_tree(std::uint32_t pid) {
  // The range check precedes the signed casts, as a larger value could turn negative and address a
  // group.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || static_cast<pid_t>(pid) == ::getpid()) return;
  // No such process: its id may already belong to another one.
  UniqueFd pidfd(open_pidfd(static_cast<pid_t>(pid)));
  if (!pidfd && errno == ESRCH) return;
  stop_and_kill_tree(static_cast<pid_t>(pid), pidfd.get(), {});
}

}  // namespace buildloft::process

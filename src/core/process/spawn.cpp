#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/os_path.hpp"
#include "core/process/child_prelude.hpp"

namespace buildloft::process {

namespace {

constexpr int kLiftFloor = 10;
// The standard streams, the inherited targets and the report pipe.
constexpr std::size_t kMaxKept = 64;

// What the child of fork_and_exec does before exec, prepared by the parent:
// the child calls only async-signal-safe functions.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const std::vector<InheritedFd>* placed;
  const std::vector<UniqueFd>* lifted;
  const int* streams;
  int highest;
  const char* working_folder;  // or null
  pid_t parent;
  int report;  // close-on-exec: the exec's errno is written here on failure
};

// Reports errno to the parent through the report pipe and ends the child.
[[noreturn]] void child_failed(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  auto die = [&](int error) { child_failed(plan.report, error); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
  // The parent ended before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setsid() < 0) die(errno);
  reset_signal_handlers();
  for (std::size_t i = 0; i < plan.placed->size(); ++i)
    if (::dup2((*plan.lifted)[i].get(), (*plan.placed)[i].target) < 0) die(errno);
  // Descriptors another thread opened without O_CLOEXEC stay out too; the
  // report pipe closes with the exec.
  int keep[kMaxKept];
  std::size_t kept = 0;
  for (const InheritedFd& p : *plan.placed) keep[kept++] = p.target;
  keep[kept++] = plan.report;
  close_other_descriptors(keep, kept);
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] >= 0) continue;
    const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) die(errno);
    if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) < 0)) die(errno);
  }
  if (plan.working_folder && ::chdir(plan.working_folder) != 0) die(errno);
  unblock_all_signals();
  ::execve(plan.path, plan.argv, plan.envp);
  child_failed(plan.report, errno);
}

// spawn_process's start with a parent-death signal, which posix_spawn cannot set.
std::expected<pid_t, int> fork_and_exec(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(report[0]);
  // Out of the way of every target.
  UniqueFd write_end(::fcntl(report[1], F_DUPFD_CLOEXEC, std::max(kLiftFloor, plan.highest + 1)));
  ::close(report[1]);
  if (!write_end) return std::unexpected(errno);
  plan.report = write_end.get();
  plan.parent = ::getpid();
  // No handler of this process runs in the child before it resets them.
  sigset_t old;
  block_all_signals(old);
  // Without the fork handlers of the libraries: the child only calls the kernel.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  write_end.reset();
  if (pid < 0) return std::unexpected(fork_error);
  int error = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec'd: the pipe closed with it
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error ? error : ECHILD);
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnRequest& request) {
  if (has_nul(request.path) || std::any_of(request.argv.begin(), request.argv.end(), has_nul) ||
      (request.working_folder && has_nul(request.working_folder->native())))
    return std::unexpected(EINVAL);
  auto entries = environment_entries(request.env);
  if (!entries) return std::unexpected(EINVAL);

  // Every descriptor the child receives, its standard streams included.
  std::vector<InheritedFd> placed;
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target)
    if (streams[target] >= 0) placed.push_back({streams[target], target});
  int highest = STDERR_FILENO;
  for (const InheritedFd& fd : request.inherited) {
    if (fd.target <= STDERR_FILENO) return std::unexpected(EINVAL);
    if (fd.source < 0) return std::unexpected(EBADF);
    highest = std::max(highest, fd.target);
    placed.push_back(fd);
  }
  for (std::size_t i = 0; i < placed.size(); ++i)
    for (std::size_t j = i + 1; j < placed.size(); ++j)
      if (placed[i].target == placed[j].target) return std::unexpected(EINVAL);

  // The sources move out of the way of every target first; these copies close
  // in the child (close-on-exec and the final closefrom) and here on return.
  std::vector<UniqueFd> lifted;
  for (const InheritedFd& fd : placed) {
    const int copy = ::fcntl(fd.source, F_DUPFD_CLOEXEC, std::max(kLiftFloor, highest + 1));
    if (copy < 0) return std::unexpected(errno);
    lifted.emplace_back(copy);
  }

  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : *entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (request.end_with_parent) {
    if (placed.size() >= kMaxKept) return std::unexpected(EINVAL);
    return fork_and_exec({.path = request.path.c_str(),
                          .argv = argv.data(),
                          .envp = envp.data(),
                          .placed = &placed,
                          .lifted = &lifted,
                          .streams = streams,
                          .highest = highest,
                          .working_folder = request.working_folder ? request.working_folder->c_str() : nullptr,
                          .parent = 0,
                          .report = -1});
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  int e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &all);
  // Numbers up to the highest target that are no target; closing one that is
  // not open is no error.
  for (int fd = STDERR_FILENO + 1; fd < highest && !e; ++fd)
    if (std::none_of(placed.begin(), placed.end(), [fd](const InheritedFd& p) { return p.target == fd; }))
      e = ::posix_spawn_file_actions_addclose(&actions, fd);
  for (std::size_t i = 0; i < placed.size() && !e; ++i)
    e = ::posix_spawn_file_actions_adddup2(&actions, lifted[i].get(), placed[i].target);
  for (int target = 0; target < 3 && !e; ++target)
    if (streams[target] < 0)
      e = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  if (!e && request.working_folder)
    e = ::posix_spawn_file_actions_addchdir_np(&actions, request.working_folder->c_str());
  // Descriptors another thread opened without O_CLOEXEC stay out too.
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  pid_t pid = 0;
  if (!e) e = ::posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e) return std::unexpected(e);
  return pid;
}

std::expected<std::array<UniqueFd, 2>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace buildloft::process

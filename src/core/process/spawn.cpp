#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/os_path.hpp"

namespace buildloft::process {

namespace {

constexpr int kLiftFloor = 10;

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

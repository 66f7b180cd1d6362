// The run guard, a program of its own beside buildloft: the program starts it
// for every supervised run as
//   buildloft-guard PROGRAM ARGV0 [ARG...]
// with the run's standard streams and, at descriptor 3, one end of a socket
// pair whose other end only the program holds. It starts PROGRAM as the
// run's leader, in a session of its own, and ends the whole tree the leader
// starts (sessions of their own included) when the leader exits, when the
// socket's other end closes (the program ended however it ended, or gave the
// run up), or when it is told to (SIGTERM, SIGHUP, SIGINT; its parent-death
// signal is SIGTERM).
//
// Where the system allows it the tree runs in a PID namespace of its own (in
// a user namespace of its own, with the same ids, for a user without the
// right): the namespace's first process, a child of the guard, ends it
// through the kernel, so the tree also ends when the guard is SIGKILLed,
// alone or together with the program. Elsewhere the guard is a child
// subreaper: no process of the tree can leave its descendants.
//
// It writes one int to the socket: 0 once the leader runs, else the errno of
// its start. Its exit code is the leader's (128 + the signal that ended it).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/process/child_prelude.hpp"

extern char** environ;

namespace {

constexpr int kControl = 3;
constexpr int kFailed = 127;

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailed;
}

void report(int error) { (void)!::write(kControl, &error, sizeof error); }

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string read_small(const char* path) {
  char buf[512] = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether the next child of this process starts a PID namespace of its own;
// the user namespace first where the user has no right to one.
bool unshare_pid_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return true;
  if (errno != EPERM) return false;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  // The same ids inside: the tree's files and checks see the user as before.
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n") &&
         ::unshare(CLONE_NEWPID) == 0;
}

// In the namespace's first process: a /proc of its own, so that the tree's
// ids and /proc agree. Its mounts only follow the system's, none goes back.
bool mount_own_proc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// Starts the leader: its own session, the standard streams alone, killed
// with its parent. The errno of its start, reported on the socket; 0 once it runs.
pid_t start_leader(char** argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report(errno);
    return -1;
  }
  sigset_t old;
  buildloft::process::block_all_signals(old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::setsid() < 0) error = errno ? errno : ESRCH;
    if (error == 0) {
      buildloft::process::reset_signal_handlers();
      const int keep[] = {0, 1, 2, pipe_fds[1]};
      buildloft::process::close_other_descriptors(keep, 4);
      buildloft::process::unblock_all_signals();
      ::execve(argv[0], argv + 1, environ);
      error = errno;
    }
    (void)!::write(pipe_fds[1], &error, sizeof error);
    ::_exit(kFailed);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    report(fork_error);
    return -1;
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(pipe_fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    report(error ? error : ECHILD);
    return -1;
  }
  report(0);
  return pid;
}

// The namespace's first process: once its /proc is its own, says so on
// `ready`, starts the leader, reaps every orphan of the namespace, and ends
// with the leader, and with it the namespace.
[[noreturn]] void run_first_process(char** argv, int ready, int lifeline) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The keeper ended before the signal was armed: its end of the lifeline is closed.
  pollfd keeper{lifeline, POLLIN, 0};
  if (::poll(&keeper, 1, 0) != 0 || !mount_own_proc()) std::_Exit(kFailed);
  ::close(lifeline);
  (void)!::write(ready, "y", 1);
  ::close(ready);
  const pid_t leader = start_leader(argv);
  ::close(kControl);
  if (leader < 0) std::_Exit(kFailed);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == leader) std::_Exit(exit_code(status));
    if (pid < 0 && errno != EINTR) std::_Exit(kFailed);
  }
}

// The keeper, a child of the guard: enters the namespaces and keeps the
// namespace's first process, which dies with it as it dies with the guard.
// Nothing is written on `ready` when a namespace cannot be had.
[[noreturn]] void run_keeper(char** argv, int ready) {
  const pid_t guard = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard || !unshare_pid_namespace())
    std::_Exit(kFailed);
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) std::_Exit(kFailed);
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(lifeline[1]);
    run_first_process(argv, ready, lifeline[0]);
  }
  ::close(lifeline[0]);
  ::close(ready);
  if (first < 0) std::_Exit(kFailed);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(exit_code(status));
}

// SIGKILL to every descendant of this process, as /proc shows them now.
void signal_descendants() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = read_small(("/proc/" + std::string(e->d_name) + "/stat").c_str());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children[ppid].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::vector<pid_t> pending{::getpid()};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      ::kill(child, SIGKILL);
      pending.push_back(child);
    }
  }
}

// Kills every descendant and reaps them, until none is left: the orphans of
// the killed come to this subreaper, and are killed in the next pass.
void end_tree() {
  for (;;) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    signal_descendants();
    while ((r = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0 && errno == ECHILD) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("buildloft-guard: started by buildloft for its supervised runs\n", stderr);
    return 2;
  }
  sigset_t handled;
  ::sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) ::sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(errno);
    return kFailed;
  }
  ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
  // The program ended before the signal was armed.
  pollfd alive{kControl, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) return kFailed;

  // The keeper's namespace, when it has one; else the guard starts the
  // leader itself and stays its subreaper.
  pid_t child = -1;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) == 0) {
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      ::close(ready[0]);
      run_keeper(argv + 1, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n = -1;
    if (keeper > 0)
      while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
      }
    ::close(ready[0]);
    if (n == 1) {
      child = keeper;
    } else if (keeper > 0) {
      while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (child < 0) child = start_leader(argv + 1);
  if (child < 0) return kFailed;

  int code = kFailed;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{kControl, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char byte;
      const ssize_t n = ::read(kControl, &byte, 1);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;  // the program is gone, or gave the run up
    }
    if (fds[1].revents) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo != SIGCHLD) break;
      int status = 0;
      pid_t pid;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != child) continue;
        code = exit_code(status);
        ended = true;
      }
    }
  }
  end_tree();
  return code;
}

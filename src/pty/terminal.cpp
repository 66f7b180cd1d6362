/*
 * Opens pseudo-terminals and starts programs on them with a hand-written fork and exec. The parent
 * prepares strings, pointer arrays and the PATH candidates first, then forks; the child attaches
 * the slave as its controlling terminal, enters the folder and tries the candidates in turn. A
 * close-on-exec pipe joins the two: a successful exec closes it without a byte, while a failed
 * step sends a ChildReport that the parent turns into an error text.
 */
#include "pty/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/folders.hpp"
#include "core/os_path.hpp"
#include "core/process/child_prelude.hpp"
#include "core/process/pidfd.hpp"
#include "core/search_path.hpp"
#include "core/utf8.hpp"

namespace buildloft::pty {

namespace {

// A descriptor moved above the standard three, so the child's dup2 onto 0-2
// never meets itself.
Status lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up and sets close-on-exec, which a
  // plain duplicate would lose.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(last_os_error());
  fd.reset(moved);
  return {};
}

enum ChildStage : int { kStageTerminal = 1, kStageFolder = 2, kStageExec = 3 };

// Crosses the pipe as raw bytes, which works because both ends are the same program image.
struct ChildReport {
  int stage;
  int error;
};

// Uses _exit, not exit, so that exit handlers and stdio buffers copied from the parent do not run
// or flush a second time.
[[noreturn]] void child_fail(int fd, int stage, int error) {
  const ChildReport report{stage, error};
  [[maybe_unused]] ssize_t n = ::write(fd, &report, sizeof report);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_main(int slave, int report_fd, const char* cwd, const std::vector<const char*>& candidates,
                             char* const* argv, char* const* envp) {
  process::reset_signal_handlers();
  if (::setsid() < 0) child_fail(report_fd, kStageTerminal, errno);
  // Only a session leader without a controlling terminal can take one, so setsid has to come
  // first.
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report_fd, kStageTerminal, errno);
  // The copies made by dup2 do not carry close-on-exec, so 0 to 2 survive the exec although the
  // slave itself does not.
  for (int target = 0; target < 3; ++target)
    if (::dup2(slave, target) < 0) child_fail(report_fd, kStageTerminal, errno);
  // dup3 refuses equal descriptors, hence the test. The slave may itself be descriptor 3 and be
  // replaced here, which is harmless only because 0 to 2 already refer to it.
  if (report_fd != 3) {
    if (::dup3(report_fd, 3, O_CLOEXEC) < 0) child_fail(report_fd, kStageTerminal, errno);
    report_fd = 3;
  }
  const int keep[] = {0, 1, 2, report_fd};
  process::close_other_descriptors(keep, std::size(keep));

  if (cwd && ::chdir(cwd) < 0) child_fail(report_fd, kStageFolder, errno);
  // The signal mask survives exec, so without this the program would start with its signals
  // blocked.
  process::unblock_all_signals();

  // The search of execvp, over the candidates prepared before fork.
  int error = ENOENT;
  bool denied = false;
  for (const char* path : candidates) {
    ::execve(path, argv, envp);
    error = errno;
    // A denied candidate does not end the search, as a later folder may hold a program that can
    // run.
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  // With a denied file in the first folder and none in the second, the last error is ENOENT;
  // EACCES is reported instead, since it names the real obstacle.
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  child_fail(report_fd, kStageExec, error);
}

// Where execvp would look for the program, in order. The terminal keeps
// execvp's rules (relative and empty entries count, from the folder the child
// enters), unlike the supervised lookup of process::find_program.
std::vector<std::string> exec_candidates(const Command& command) {
  const std::string& program = command.program;
  // With no candidates the child's loop never runs, and its initial ENOENT is what gets reported.
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string_view path = process::find_env(command.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> out;
  for (const std::string_view dir : split_search_path(path))
    out.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
  return out;
}

std::optional<std::string> usable_shell(const char* text) {
  if (!text || !is_valid_utf8(text)) return std::nullopt;
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Each side is raised on its own: 10 by 50 becomes 30 by 50. There is no upper limit.
TerminalSize floor_size(std::uint16_t cols, std::uint16_t rows) {
  return {std::max<std::uint16_t>(cols, 30), std::max<std::uint16_t>(rows, 4)};
}

Result<PtyPair> open_pty(TerminalSize size) {
  PtyPair pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return fail(last_os_error());
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) return fail(last_os_error());
  // Opens the slave straight from the master, without a path lookup; where the kernel refuses the
  // request, the slave is opened by name instead.
  int slave = ::ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (::ptsname_r(pty.master.get(), name, sizeof name) != 0) return fail(last_os_error());
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return fail(last_os_error());
  }
  pty.slave.reset(slave);
  if (auto r = lift_above_stdio(pty.slave); !r) return fail(r.error());
  // Line editing that knows multi-byte characters.
  termios tio{};
  // A failure here is ignored: the terminal still works, only without the multi-byte setting.
  if (::tcgetattr(pty.slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(pty.slave.get(), TCSANOW, &tio);
  }
  // Set before any program runs, so the first size it asks for is already right.
  if (auto r = resize_pty(pty.master.get(), size); !r) return fail(r.error());
  return pty;
}

Status resize_pty(int master, TerminalSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(last_os_error());
  return {};
}

// Blocks until the child has either executed the program or failed. On success the caller must
// reap the returned child; on failure none is left to reap.
Result<Child> spawn_on_pty(const PtyPair& pty, const Command& command) {
  // Everything the child needs is made before fork: it may not allocate. The
  // failure texts below are kept verbatim (shown after "Failed to spawn shell: ").
  if (has_nul(command.program) || (command.cwd && has_nul(*command.cwd)) ||
      std::any_of(command.args.begin(), command.args.end(), has_nul))
    return fail("the program, an argument or the folder holds a NUL byte");
  auto env_entries = process::environment_entries(command.env);
  if (!env_entries) return fail(fmt::format("invalid environment entry {}", env_entries.error()));
  const auto candidate_texts = exec_candidates(command);
  std::vector<const char*> candidates;
  // Pointers are taken only once the vector of texts is complete, since its growth could move the
  // strings. The texts must stay alive until the fork.
  for (const auto& c : candidate_texts) candidates.push_back(c.c_str());
  std::vector<char*> argv;
  // The program sees its name as given in argv[0], not the candidate path that was found. execve
  // does not modify the strings, so the cast is sound.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : *env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
  // On descriptor 0, 1 or 2 the write end would be overwritten when the child puts the slave
  // there.
  if (auto r = lift_above_stdio(report_write); !r) return fail(r.error());

  // No handler of the parent may run in the child before exec.
  sigset_t old;
  process::block_all_signals(old);
  // Unlike fork, _Fork runs no pthread_atfork handlers, which might take locks or allocate in the
  // child.
  const pid_t pid = ::_Fork();
  if (pid == 0) child_main(pty.slave.get(), report_write.get(), cwd, candidates, argv.data(), envp.data());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));
  // While the parent held its own write end, the read below would never reach end of file after a
  // successful exec.
  report_write.reset();

  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Any byte means the child failed before the program started, so it is exiting and can be reaped
  // without a long wait.
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof report) return fail("the program ended before it started");
    if (report.stage == kStageFolder)
      return fail(fmt::format("cannot enter {}: {}", command.cwd.value_or(""), os_error_text(report.error)));
    if (report.stage == kStageTerminal)
      return fail(fmt::format("cannot attach the terminal: {}", os_error_text(report.error)));
    return fail(os_error_text(report.error));
  }

  Child child;
  child.pid = pid;
  // The child has not been waited for yet, so its pid cannot have passed to another process.
  child.pidfd.reset(process::open_pidfd(pid));
  if (!child.pidfd) {
    // The text is taken first because kill and waitpid may change errno.
    const std::string error = last_os_error();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  return child;
}

std::string default_shell() {
  if (auto s = usable_shell(std::getenv("SHELL"))) return *s;
  if (auto user = folders::user_entry())
    if (auto s = usable_shell(user->shell.c_str())) return *s;
  return "/bin/sh";
}

}  // namespace buildloft::pty

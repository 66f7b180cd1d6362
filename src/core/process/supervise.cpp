#include "core/process/supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/os_path.hpp"
#include "core/process/environment.hpp"
#include "core/process/pidfd.hpp"
#include "core/process/spawn.hpp"
#include "core/process/tree.hpp"
#include "core/runtime_area.hpp"
#include "core/utf8.hpp"

namespace buildloft::process {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::seconds(2);
constexpr auto kLongestLimit = std::chrono::hours(24 * 365 * 100);
// The user-visible texts of this file are kept verbatim: callers and pages show
// them as they are.
// How long a run's guard may take to end its tree when told to.
constexpr auto kGuardEndLimit = std::chrono::seconds(5);
constexpr const char* kGuardName = "buildloft-guard";
constexpr const char* kDiskText = "Buildloft terminated the subprocess to protect local disk capacity: ";

// ---- Supervised children --------------------------------------------------------

// Waits up to `limit` for the unreaped process to exit, without reaping it.
void await_exit(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    return;
  }
  const auto deadline = Clock::now() + limit;
  do {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < deadline);
}

struct Supervised {
  pid_t pid = 0;  // the run guard's, or the leader's where no guard is installed
  UniqueFd pidfd;
  std::vector<std::string> pipe_links;
  // The guard's socket: closing it ends the run's tree.
  UniqueFd guard;
  std::mutex mutex;
  bool reaped = false;  // under `mutex`

  void kill() {
    std::lock_guard lock(mutex);
    if (reaped) return;
    if (guard) {
      guard.reset();
      await_exit(pid, pidfd.get(), kGuardEndLimit);
    }
    // What the guard could not end: holders of the output pipes outside its tree.
    stop_and_kill_tree(pid, pidfd.get(), pipe_links);
  }

  // Reaps the exited child; with `sweep`, first kills what it left in its session.
  void reap(bool sweep) {
    std::lock_guard lock(mutex);
    if (reaped) return;
    if (sweep) stop_and_kill_tree(pid, pidfd.get(), {});
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    reaped = true;
    guard.reset();
  }
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Supervised>> runs;
  std::uint64_t next_id = 0;
  bool ended = false;  // after end_supervision: every new child is killed at once
};

// Never destroyed: runs may still end while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

class Registration {
 public:
  explicit Registration(const std::shared_ptr<Supervised>& child) {
    auto& r = registry();
    bool ended = false;
    {
      std::lock_guard lock(r.mutex);
      id_ = r.next_id++;
      r.runs.emplace(id_, child);
      ended = r.ended;
    }
    if (ended) child->kill();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.runs.erase(id_);
  }

 private:
  std::uint64_t id_ = 0;
};

// ---- The waiter's one-result channel ----------------------------------------------

struct Exit {
  bool exited_zero = false;
  std::string out;
  std::string err;
};

// The exit, or the OS error number of waiting for it.
using ExitOrError = std::expected<Exit, int>;

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ExitOrError> value;
  bool sender_gone = false;
};

// The waiter's end; dropping it closes the channel.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) = default;
  ~Sender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    channel_->ready.notify_all();
  }
  void send(ExitOrError value) {
    std::lock_guard lock(channel_->mutex);
    channel_->value = std::move(value);
    channel_->ready.notify_all();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

enum class Wait { Received, Closed, TimedOut };

Wait receive(Channel& channel, Clock::duration timeout, std::optional<ExitOrError>& out) {
  std::unique_lock lock(channel.mutex);
  channel.ready.wait_for(lock, timeout, [&] { return channel.value.has_value() || channel.sender_gone; });
  if (channel.value) {
    out = std::move(channel.value);
    return Wait::Received;
  }
  return channel.sender_gone ? Wait::Closed : Wait::TimedOut;
}

// Reads both pipes to their ends at once, so a child filling one never blocks.
// Each stream keeps its first kProcessOutputCap bytes; later bytes are still
// read, and dropped, for the same reason. False when a read fails.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* buffers[2] = {&out, &err};
  char chunk[65536];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL) return false;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (n == 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& buffer = *buffers[i];
      const std::size_t room = kProcessOutputCap - buffer.size();
      buffer.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

// Holds `registration` until the child is reaped, so that a child the caller
// has left to end by itself is still killed at exit.
void wait_for_child(std::shared_ptr<Supervised> child, std::shared_ptr<const Registration> registration,
                    UniqueFd out_fd, UniqueFd err_fd, Sender sender) {
  Exit result;
  const bool read_all = drain(out_fd.get(), err_fd.get(), result.out, result.err);
  out_fd.reset();
  err_fd.reset();
  // Nobody supervises the child once this thread ends without a result.
  if (!read_all) child->kill();

  // Wait without reaping: the id stays the child's until a kill cannot race.
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int error = errno;
    {
      std::lock_guard lock(child->mutex);
      child->reaped = true;  // not ours to wait for any more
      child->guard.reset();
    }
    if (read_all) sender.send(std::unexpected(error));
    return;
  }
  result.exited_zero = info.si_code == CLD_EXITED && info.si_status == 0;
  child->reap(true);
  registration.reset();
  if (read_all) sender.send(std::move(result));
}

// Writes all of `bytes` to a non-blocking pipe before the deadline. An OS
// error number, or ETIMEDOUT, on failure. SIGPIPE is held back for this thread.
int write_before(int fd, std::string_view bytes, Clock::time_point deadline) {
  sigset_t pipe_signal, old;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = errno;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error == EPIPE && !::sigismember(&old, SIGPIPE)) {
    const struct timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error;
}

// ---- Starting ------------------------------------------------------------------

std::expected<Environment, int> child_environment(const ProcessCommand& command, const fs::path& run_folder) {
  Environment env = command.clear_environment ? Environment{} : inherited_environment();
  for (const auto& [name, value] : command.environment) {
    if (!valid_env_entry(name, value)) return std::unexpected(EINVAL);
    set_env(env, name, value);
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_env(env, name, run_folder.string());
  return env;
}

struct Started {
  std::shared_ptr<Supervised> child;
  UniqueFd in;  // the writing end when the command has input
  UniqueFd out;
  UniqueFd err;
};

// Standard input on a pipe when the command has input, else on the null
// device; standard output and standard error on pipes. An OS error number on
// failure.
std::expected<Started, int> start_child(const ProcessCommand& command, const fs::path& run_folder) {
  if (has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
      (command.working_folder && has_nul(command.working_folder->native())))
    return std::unexpected(EINVAL);
  auto env = child_environment(command, run_folder);
  if (!env) return std::unexpected(env.error());
  auto program = find_program(command.program, *env);
  if (!program) return std::unexpected(program.error());

  std::array<UniqueFd, 2> in;
  if (command.stdin_text) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  SpawnRequest request{.path = std::move(*program),
                       .argv = std::move(argv),
                       .env = std::move(*env),
                       .stdin_fd = in[0] ? in[0].get() : -1,
                       .stdout_fd = (*out)[1].get(),
                       .stderr_fd = (*err)[1].get(),
                       .working_folder = command.working_folder,
                       .end_with_parent = true};
  // The guard starts the program and ends its tree (supervise.hpp); without
  // one installed the child still dies with this process, and what it
  // started is reaped at the next start.
  UniqueFd guard;
  pid_t started_pid = 0;
  if (const auto& guard_path = run_guard_program()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
    guard.reset(pair[0]);
    UniqueFd theirs(pair[1]);
    request.argv.insert(request.argv.begin(), {*guard_path, request.path});
    request.path = *guard_path;
    request.inherited = {{theirs.get(), 3}};
    auto pid = spawn_process(request);
    if (!pid) return std::unexpected(pid.error());
    theirs.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(guard.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != sizeof error || error != 0) {
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(n == sizeof error ? error : ECHILD);
    }
    started_pid = *pid;
  } else {
    auto pid = spawn_process(request);
    if (!pid) return std::unexpected(pid.error());
    started_pid = *pid;
  }

  auto child = std::make_shared<Supervised>();
  child->pid = started_pid;
  child->guard = std::move(guard);
  // Without a pidfd the unreaped child's id is still safe to signal.
  child->pidfd.reset(open_pidfd(started_pid));
  child->pipe_links = {pipe_link((*out)[0].get()), pipe_link((*err)[0].get())};
  std::erase(child->pipe_links, std::string());
  if (in[1]) ::fcntl(in[1].get(), F_SETFL, ::fcntl(in[1].get(), F_GETFL) | O_NONBLOCK);
  return Started{std::move(child), std::move(in[1]), std::move((*out)[0]), std::move((*err)[0])};
}

}  // namespace

const std::optional<std::string>& run_guard_program() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Beside the program (a build, the per-user installation), or in the
    // helpers' folder of an installed prefix.
    for (const fs::path& guard : {self.parent_path() / kGuardName,
                                  self.parent_path().parent_path() / "libexec" / "buildloft" / kGuardName})
      if (::access(guard.c_str(), X_OK) == 0) return guard.string();
    return std::nullopt;
  }();
  return path;
}

namespace {

Status check_disks(const RuntimeRun& run, const std::optional<StorageGrowthMonitor>& monitor, std::uint64_t baseline) {
  if (auto used = check_runtime_quota(run); !used) return fail(used.error());
  if (!monitor) return {};
  if (auto room = check_disk_headroom(monitor->root, 0); !room) return room;
  auto total = measure_runtime_usage(monitor->root, kRuntimeEntryLimit);
  if (!total) return fail(total.error());
  const std::uint64_t growth = *total > baseline ? *total - baseline : 0;
  if (growth > monitor->growth_quota) return fail("Buildloft subprocess storage growth quota is exhausted");
  return {};
}

}  // namespace

std::expected<ProcessOutcome, SupervisionFailure> supervise_process(const ProcessCommand& command,
                                                                    std::chrono::nanoseconds limit,
                                                                    const SupervisionOptions& options) {
  using Kind = SupervisionFailure::Kind;
  const auto failure = [](Kind kind, int os_error, std::string text = {}) {
    return std::unexpected(SupervisionFailure{kind, os_error, std::move(text)});
  };
  auto run = allocate_runtime_run(options.run_kind, options.reservation);
  if (!run) return failure(Kind::Setup, 0, std::move(run.error()));
  const auto& monitor = options.monitor;
  std::uint64_t baseline = 0;
  if (monitor) {
    auto measured = measure_runtime_usage(monitor->root, kRuntimeEntryLimit);
    if (!measured) return failure(Kind::Setup, 0, std::move(measured.error()));
    baseline = *measured;
  }

  auto started = start_child(command, run->path());
  if (!started) return failure(Kind::Start, started.error());
  const std::shared_ptr<Supervised> child = started->child;
  const auto registration = std::make_shared<const Registration>(child);

  auto channel = std::make_shared<Channel>();
  try {
    std::thread(wait_for_child, child, registration, std::move(started->out), std::move(started->err),
                Sender(channel))
        .detach();
  } catch (const std::system_error& e) {
    child->kill();
    child->reap(false);
    return failure(Kind::Wait, e.code().value());
  }

  const auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(limit, kLongestLimit);
  if (started->in) {
    const int error = write_before(started->in.get(), *command.stdin_text, deadline);
    started->in.reset();
    if (error == ETIMEDOUT) {
      child->kill();
      return failure(Kind::TimedOut, 0);
    }
    if (error) {
      // Nothing would supervise it any more: its run folder goes with this call.
      child->kill();
      return failure(Kind::Input, error);
    }
  }
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      child->kill();
      return failure(Kind::TimedOut, 0);
    }
    std::optional<ExitOrError> received;
    switch (receive(*channel, std::min<Clock::duration>(deadline - now, kSlice), received)) {
      case Wait::Received: {
        if (!*received) return failure(Kind::Wait, received->error());
        Exit& exit = **received;
        return ProcessOutcome{exit.exited_zero, utf8_lossy(exit.out) + utf8_lossy(exit.err)};
      }
      case Wait::Closed:
        return failure(Kind::Disconnected, 0);
      case Wait::TimedOut:
        break;
    }
    if (!options.check_disks) continue;
    if (auto checked = check_disks(*run, monitor, baseline); !checked) {
      child->kill();
      return failure(Kind::Disk, 0, std::move(checked.error()));
    }
  }
}

Result<ProcessOutcome> run_monitored_process(const ProcessCommand& command, std::chrono::nanoseconds limit,
                                             const std::optional<StorageGrowthMonitor>& monitor) {
  auto outcome = supervise_process(command, limit, {.monitor = monitor});
  if (outcome) return std::move(*outcome);
  SupervisionFailure& f = outcome.error();
  switch (f.kind) {
    case SupervisionFailure::Kind::Setup:
      return fail(std::move(f.text));
    case SupervisionFailure::Kind::Start:
      return fail("Failed to start process: " + os_error_text(f.os_error));
    case SupervisionFailure::Kind::Input:
      return fail("Failed to write the process's input: " + os_error_text(f.os_error));
    case SupervisionFailure::Kind::Wait:
      return fail("Process error: " + os_error_text(f.os_error));
    case SupervisionFailure::Kind::Disconnected:
      return fail("Process monitor disconnected unexpectedly");
    case SupervisionFailure::Kind::TimedOut:
      return fail(fmt::format("Timed out after {}s waiting for the process to finish. It has been terminated.",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    case SupervisionFailure::Kind::Disk:
      return fail(kDiskText + f.text);
  }
  return fail("Process error");
}

Result<std::string> run_command_with_timeout(const ProcessCommand& command, std::chrono::nanoseconds limit) {
  auto outcome = run_monitored_process(command, limit, std::nullopt);
  if (!outcome) return fail(outcome.error());
  if (!outcome->success) return fail(std::move(outcome->output));
  return std::move(outcome->output);
}

namespace {
void kill_registered(bool end) {
  std::vector<std::shared_ptr<Supervised>> running;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (end) r.ended = true;
    for (const auto& [id, child] : r.runs) running.push_back(child);
  }
  for (const auto& child : running) child->kill();
}
}  // namespace

void kill_all_supervised_processes() { kill_registered(false); }

void end_supervision() { kill_registered(true); }

std::expected<void, int> start_detached_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(ENOENT);
  if (std::any_of(argv.begin(), argv.end(), has_nul)) return std::unexpected(EINVAL);
  auto pid = spawn_process({.path = argv.front(), .argv = argv, .env = inherited_environment()});
  if (!pid) return std::unexpected(pid.error());
  const pid_t started = *pid;
  try {
    std::thread([started] {
      while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace buildloft::process

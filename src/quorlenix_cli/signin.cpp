#include "quorlenix_cli/signin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "core/fd.hpp"
#include "core/panic.hpp"
#include "core/runtime_area.hpp"
#include "core/search_path.hpp"
#include "core/utf8.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/credentials.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "quorlenix_cli/process.hpp"
#include "quorlenix_cli/proxy.hpp"
#include "quorlenix_cli/services.hpp"

extern char** environ;

namespace buildloft::quorlenix_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBareToolName = "quorlenix";
constexpr std::string_view kLoginSuccessMarker = "logged in successfully";
constexpr std::string_view kNotFoundInstall = "Quorlenix CLI not found. Install it from: ";
constexpr std::string_view kNotFoundOnPath = "Quorlenix CLI not found on PATH.";
constexpr std::string_view kLoginFailed = "Login failed. Check your email and password and try again.";
constexpr std::string_view kLoginWindowOpened = "Login window opened. Complete login there, then click Refresh status.";

// Run by /bin/sh in the terminal window; the tool's path arrives as $1, so no
// part of it is ever read as shell text.
constexpr const char* kLoginScript =
    "\"$1\" login && echo && echo 'When login is complete, return to Quorlenix Buildloft and click Refresh status.'\n"
    "printf '\\nPress Enter to close this window.'\n"
    "read -r _\n";

// Terminal emulators in the order they are tried, with the option after which
// the command and its arguments follow.
struct Emulator {
  std::string_view name;
  std::string_view command_option;
};
constexpr std::array<Emulator, 4> kEmulators = {{
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
}};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool tool_missing(const std::string& program) {
  return program == kBareToolName && !find_on_search_path(kBareToolName);
}

std::string not_found_install_text() { return std::string(kNotFoundInstall) + std::string(services::kInstallPageUrl); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The last line holding more than white space, trimmed.
std::optional<std::string> last_non_blank_line(std::string_view text) {
  std::optional<std::string> last;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto trimmed = trim_white_space(line); !trimmed.empty()) last = std::string(trimmed);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return last;
}

// ---- Starting a child ------------------------------------------------------------

using Environment = std::vector<std::string>;  // "NAME=value"

void set_variable(Environment& env, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name)) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

std::optional<std::string_view> variable(const Environment& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name))
      return std::string_view(e).substr(name.size() + 1);
  return std::nullopt;
}

Environment inherited_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0) env.emplace_back(entry);
  }
  return env;
}

// A program with a "/" as given; a bare name in the absolute entries of the
// child's PATH, as execvp would find it.
std::expected<std::string, int> find_program(const std::string& program, const Environment& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  if (auto path = variable(env, "PATH")) {
    search = *path;
  } else {
    search = "/bin:/usr/bin";
  }
  int error = ENOENT;
  std::string_view rest = search;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = fmt::format("{}/{}", dir, program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      } else if (errno == EACCES) {
        error = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

std::expected<std::array<UniqueFd, 2>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnStreams {
  int in = -1;  // -1: /dev/null
  int out = -1;
  int err = -1;
};

// In a new session (no controlling terminal), with default signal handling
// and no descriptor beyond the three standard ones. An OS error number on failure.
std::expected<pid_t, int> spawn(const std::string& path, const std::vector<std::string>& args, Environment& env,
                                const SpawnStreams& streams, const std::optional<std::filesystem::path>& folder) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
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
  const auto attach = [&](int fd, int target, int flags) {
    if (e) return;
    e = fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, fd, target)
                : ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  attach(streams.in, STDIN_FILENO, O_RDONLY);
  attach(streams.out, STDOUT_FILENO, O_WRONLY);
  attach(streams.err, STDERR_FILENO, O_WRONLY);
  if (!e && folder) e = ::posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  // Descriptors another thread opened without O_CLOEXEC stay out too.
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (!e) e = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e) return std::unexpected(e);
  return pid;
}

// ---- The silent sign-in's child ------------------------------------------------------

struct SignInChild {
  pid_t pid = 0;
  std::mutex mutex;
  bool reaped = false;  // under `mutex`; until then the id cannot be reused

  void kill() {
    std::lock_guard lock(mutex);
    if (!reaped) kill_process_tree(static_cast<std::uint32_t>(pid));
  }
};

struct Running {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<SignInChild>> children;
  std::uint64_t next = 0;
};

// Never destroyed: a waiter may still finish while the process exits.
Running& running() {
  static auto* r = new Running;
  return *r;
}

struct Exit {
  bool exited_zero = false;
  std::string out;
  std::string err;
};

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<Exit>> value;
  bool sender_gone = false;
};

// Reads both pipes to their ends at once; each keeps its first
// kProcessOutputCap bytes, later ones are read and dropped. False when a read fails.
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

// Reads the output, waits for the exit, kills what the tool left in its
// session, reaps it and sends one result (none when the output could not be read).
void wait_for_sign_in(std::uint64_t id, std::shared_ptr<SignInChild> child, UniqueFd out_fd, UniqueFd err_fd,
                      std::shared_ptr<Channel> channel) {
  Exit exit;
  const bool read_all = drain(out_fd.get(), err_fd.get(), exit.out, exit.err);
  out_fd.reset();
  err_fd.reset();
  if (!read_all) child->kill();

  std::optional<Result<Exit>> result;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int error = errno;
    std::lock_guard lock(child->mutex);
    child->reaped = true;  // not ours to wait for any more
    if (read_all) result = fail("Login process failed: " + os_error_text(error));
  } else {
    exit.exited_zero = info.si_code == CLD_EXITED && info.si_status == 0;
    std::lock_guard lock(child->mutex);
    kill_process_tree(static_cast<std::uint32_t>(child->pid));
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &reaped, WEXITED) < 0 && errno == EINTR) {
    }
    child->reaped = true;
    if (read_all) result = std::move(exit);
  }
  {
    auto& all = running();
    std::lock_guard lock(all.mutex);
    all.children.erase(id);
  }
  std::lock_guard lock(channel->mutex);
  channel->value = std::move(result);
  channel->sender_gone = true;
  channel->ready.notify_all();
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

Result<std::string> login_outcome(const Exit& exit) {
  const std::string output = utf8_lossy(exit.out) + utf8_lossy(exit.err);
  if (exit.exited_zero && ascii_lower(output).find(kLoginSuccessMarker) != std::string::npos)
    return std::string(trim_white_space(output));
  if (auto line = last_non_blank_line(output)) return fail(std::move(*line));
  return fail(std::string(kLoginFailed));
}

std::string timeout_text(std::chrono::seconds limit) {
  return fmt::format("Login timed out after {}s. Check your network connection and try again.", limit.count());
}

// ---- The terminal window -------------------------------------------------------------

// The emulator's path and the arguments that run our script with the tool as $1.
std::optional<std::vector<std::string>> terminal_command(const std::string& tool) {
  for (const Emulator& e : kEmulators) {
    if (auto path = find_on_search_path(e.name))
      return std::vector<std::string>{*path, std::string(e.command_option), "/bin/sh", "-c", kLoginScript, "sh", tool};
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> quorlenix_login(const std::optional<std::string>& cli_path, std::string_view email,
                                    std::string_view password) {
  return quorlenix_login_within(cli_path, email, password, kLoginTimeLimit);
}

Result<std::string> quorlenix_login_within(const std::optional<std::string>& cli_path, std::string_view email,
                                           std::string_view password, std::chrono::seconds limit) {
  const std::string program = resolve_cli_program(cli_path);
  const std::string address(trim_white_space(email));
  if (address.empty()) return fail("Email is required.");
  if (password.empty()) return fail("Password is required.");
  if (tool_missing(program)) return fail(not_found_install_text());

  const ProcessCommand command = build_cli_command(program, {"login", "-e", address});
  auto run = allocate_runtime_run("login", kLoginRunReservation);
  if (!run) return fail(run.error());
  const auto start_failed = [](int error) { return fail("Failed to start quorlenix login: " + os_error_text(error)); };

  Environment env = command.clear_environment ? Environment{} : inherited_environment();
  for (const auto& [name, value] : command.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return start_failed(EINVAL);
    set_variable(env, name, value);
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_variable(env, name, run->path().string());
  if (has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
      (command.working_folder && has_nul(command.working_folder->native())))
    return start_failed(EINVAL);
  auto path = find_program(command.program, env);
  if (!path) return start_failed(path.error());

  auto in = make_pipe();
  if (!in) return start_failed(in.error());
  auto out = make_pipe();
  if (!out) return start_failed(out.error());
  auto err = make_pipe();
  if (!err) return start_failed(err.error());
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto pid = spawn(*path, argv, env, {(*in)[0].get(), (*out)[1].get(), (*err)[1].get()}, command.working_folder);
  if (!pid) return start_failed(pid.error());
  (*in)[0].reset();
  (*out)[1].reset();
  (*err)[1].reset();

  auto child = std::make_shared<SignInChild>();
  child->pid = *pid;
  auto channel = std::make_shared<Channel>();
  std::uint64_t id = 0;
  {
    auto& all = running();
    std::lock_guard lock(all.mutex);
    id = all.next++;
    all.children.emplace(id, child);
  }
  try {
    std::thread(wait_for_sign_in, id, child, std::move((*out)[0]), std::move((*err)[0]), channel).detach();
  } catch (const std::system_error& e) {
    child->kill();
    {
      std::lock_guard lock(child->mutex);
      ::waitpid(child->pid, nullptr, 0);
      child->reaped = true;
    }
    auto& all = running();
    std::lock_guard lock(all.mutex);
    all.children.erase(id);
    return fail("Login process failed: " + os_error_text(e.code().value()));
  }

  // The password goes only through the pipe, followed by one line feed.
  const auto deadline = Clock::now() + limit;
  UniqueFd input = std::move((*in)[1]);
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  const int write_error = write_before(input.get(), std::string(password) + '\n', deadline);
  input.reset();
  if (write_error == ETIMEDOUT) {
    child->kill();
    return fail(timeout_text(limit));
  }
  // The tool is left to end by itself; its waiter still reaps it.
  if (write_error) return fail("Failed to send credentials: " + os_error_text(write_error));

  std::optional<Result<Exit>> received;
  {
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_until(lock, deadline, [&] { return channel->sender_gone; });
    if (channel->value) received = std::move(channel->value);
  }
  if (!received) {
    child->kill();
    return fail(timeout_text(limit));
  }
  if (!*received) return fail(std::move(received->error()));
  return login_outcome(**received);
}

Result<std::string> launch_quorlenix_login(const std::optional<std::string>& cli_path) {
  const std::string program = resolve_cli_program(cli_path);
  if (tool_missing(program)) return fail(not_found_install_text());
  const auto opening_failed = [](int error) { return fail("Failed to open login terminal: " + os_error_text(error)); };
  if (has_nul(program)) return opening_failed(EINVAL);
  auto argv = terminal_command(program);
  if (!argv) return opening_failed(ENOENT);
  Environment env = inherited_environment();
  auto pid = spawn(argv->front(), *argv, env, {}, std::nullopt);
  if (!pid) return opening_failed(pid.error());
  // Not waited for; only reaped when it ends.
  const pid_t terminal = *pid;
  try {
    std::thread([terminal] {
      while (::waitpid(terminal, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::string(kLoginWindowOpened);
}

Result<std::string> quorlenix_logout(const std::optional<std::string>& cli_path) {
  const std::string program = resolve_cli_program(cli_path);
  Result<std::string> outcome = tool_missing(program)
                                    ? Result<std::string>(fail(std::string(kNotFoundOnPath)))
                                    : run_command_with_timeout(build_cli_command(program, {"logout"}), kLogoutTimeLimit);

  bool deleted = false;
  for (const auto& file : cli_credential_files())
    if (::unlink(file.c_str()) == 0) deleted = true;

  if (outcome) {
    if (trim_white_space(*outcome).empty()) return std::string("Logged out.");
    return std::move(*outcome);
  }
  if (deleted) return fmt::format("Logged out (cleared local session; CLI logout reported: {}).", outcome.error());
  return fail(std::move(outcome.error()));
}

void kill_running_sign_ins() {
  std::vector<std::shared_ptr<SignInChild>> children;
  {
    auto& all = running();
    std::lock_guard lock(all.mutex);
    for (const auto& [id, child] : all.children) children.push_back(child);
  }
  for (const auto& child : children) child->kill();
}

void register_cli_account_commands(app::Dispatcher& d) {
  using app::Answer;
  using app::CommandContext;
  namespace arg = app::arg;
  const auto text_answer = [](Result<std::string> r) -> Answer {
    if (!r) return fail(std::move(r.error()));
    return json(std::move(*r));
  };

  d.async<arg::OptText, arg::Text, arg::Text>(
      "quorlenix_login", "Login task failed to complete: ", {"cliPath", "email", "password"},
      [text_answer](CommandContext&, std::optional<std::string> cli_path, std::string email, std::string password) {
        return text_answer(quorlenix_login(cli_path, email, password));
      });
  d.sync<arg::OptText>("launch_quorlenix_login", {"cliPath"},
                       [text_answer](CommandContext&, std::optional<std::string> cli_path) {
                         return text_answer(launch_quorlenix_login(cli_path));
                       });
  d.async<arg::OptText>("quorlenix_logout", "Logout task failed to complete: ", {"cliPath"},
                        [text_answer](CommandContext&, std::optional<std::string> cli_path) {
                          return text_answer(quorlenix_logout(cli_path));
                        });
  d.async<arg::OptBool, arg::OptText>(
      "quorlenix_auth_status", "Auth check task failed to complete: ", {"verify", "cliPath"},
      [](CommandContext&, std::optional<bool> verify, std::optional<std::string> cli_path) -> Answer {
        // Even a failed check answers a status.
        std::string cause;
        try {
          return json(quorlenix_auth_status(verify.value_or(false), cli_path).to_json());
        } catch (const std::exception& e) {
          cause = e.what();
        } catch (...) {
          cause = "unknown error";
        }
        report_panic("command quorlenix_auth_status failed: " + cause);
        return json(failed_auth_status(cause).to_json());
      });
  d.sync<>("quorlenix_auth_token", {}, [](CommandContext&) -> Answer {
    auto token = quorlenix_auth_token();
    return token ? json(*token) : json(nullptr);
  });
  d.async<arg::Text, arg::Text, arg::OptText, arg::OptText>(
      "quorlenix_http_proxy", "HTTP proxy task failed to complete: ", {"method", "url", "token", "body"},
      [](CommandContext&, std::string method, std::string url, std::optional<std::string> token,
         std::optional<std::string> body) -> Answer {
        auto r = quorlenix_http_proxy(method, url, token, body);
        if (!r) return fail(std::move(r.error()));
        return json(r->to_json());
      });
}

}  // namespace buildloft::quorlenix_cli

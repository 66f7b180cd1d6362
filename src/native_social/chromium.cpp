#include "native_social/chromium.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/process/environment.hpp"
#include "core/process/pidfd.hpp"
#include "core/process/spawn.hpp"
#include "core/process/tree.hpp"
#include "core/runtime_root.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace buildloft::native_social {

namespace fs = std::filesystem;

namespace {

// Chromium keeps its renderers' shared memory in /dev/shm; below this it
// runs out of room there.
constexpr unsigned long long kSmallShm = 512ull << 20;

Status private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0)
    return fail(last_os_error());
  return {};
}

// The last line of the browser's standard error that says something.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const auto nl = text.find_last_of('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

// A line of the browser's log without its "[pid:tid:date:LEVEL:file(line)] " head.
std::string_view without_log_head(std::string_view line) {
  if (line.empty() || line.front() != '[') return line;
  const auto end = line.find("] ");
  if (end == std::string_view::npos || line.substr(0, end).find(':') == std::string_view::npos) return line;
  return line.substr(end + 2);
}

// Why the browser would not start, in words, for the causes a user can mend;
// nothing for the others.
std::optional<std::string> readable_start_failure(std::string_view errors) {
  if (errors.find("Running as root without --no-sandbox") != std::string_view::npos)
    return "it does not run as root without its sandbox. Start Buildloft as your own user, not as root or "
           "through sudo.";
  if (errors.find("Missing X server or $DISPLAY") != std::string_view::npos)
    return "it could not open a display (DISPLAY or WAYLAND_DISPLAY). Start Buildloft from your desktop session.";
  return std::nullopt;
}

}  // namespace

bool chromium_available(const std::string& program) {
  struct stat st{};
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}

bool dev_shm_is_small() {
  struct statvfs vfs{};
  if (::statvfs("/dev/shm", &vfs) != 0) return true;
  return static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize < kSmallShm;
}

std::vector<std::string> chromium_command_line(const ChromiumOptions& options, bool small_shm) {
  std::vector<std::string> argv = {
      options.program,
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--no-startup-window",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      options.basic_password_store ? "--password-store=basic" : "--password-store=gnome-libsecret",
  };
  if (small_shm) argv.push_back("--disable-dev-shm-usage");
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  return argv;
}

Result<std::unique_ptr<Chromium>> Chromium::start(const ChromiumOptions& options, DevtoolsPipe::EventHandler on_event,
                                                  DevtoolsPipe::CloseHandler on_close) {
  const std::string prefix = "Chromium did not start: ";
  // A browser that dies mid-write must not take the application with it.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto made = private_folder(options.user_data_dir); !made) return fail(prefix + made.error());

  auto commands = process::make_pipe();  // we write, the browser reads on 3
  auto answers = process::make_pipe();   // the browser writes on 4, we read
  auto errors = process::make_pipe();
  if (!commands || !answers || !errors)
    return fail(prefix + os_error_text(!commands ? commands.error() : !answers ? answers.error() : errors.error()));

  process::SpawnRequest request;
  request.path = options.program;
  request.argv = chromium_command_line(options, dev_shm_is_small());
  request.env = process::inherited_environment();
  request.stdin_fd = -1;
  request.stdout_fd = -1;
  request.stderr_fd = (*errors)[1].get();
  request.inherited = {{(*commands)[0].get(), 3}, {(*answers)[1].get(), 4}};
  auto pid = process::spawn_process(request);
  if (!pid) return fail(prefix + os_error_text(pid.error()));

  std::unique_ptr<Chromium> browser(new Chromium());
  browser->pid_ = *pid;
  browser->pidfd_.reset(process::open_pidfd(*pid));
  browser->pipe_links_ = {process::pipe_link((*commands)[1].get()), process::pipe_link((*answers)[0].get())};
  // Only the browser holds its ends now, so its exit ends our reads.
  (*commands)[0].reset();
  (*answers)[1].reset();
  (*errors)[1].reset();
  // The reader lives inside this object, so the pointer outlives it. A
  // browser that dies on its own is reaped here, not left a zombie.
  auto on_end = [raw = browser.get(), on_close = std::move(on_close), grace = options.exit_grace] {
    if (on_close) on_close();
    raw->wait_exit(grace);
    raw->kill_and_reap();
  };
  browser->pipe_ = std::make_unique<DevtoolsPipe>(std::move((*commands)[1]), std::move((*answers)[0]),
                                                  std::move((*errors)[0]), std::move(on_event), std::move(on_end));

  const CallOutcome version = browser->pipe_->call("Browser.getVersion", json::object(), "", options.start_limit);
  if (version.kind == CallOutcome::Kind::Answer) return browser;

  std::string cause;
  if (version.kind == CallOutcome::Kind::TimedOut) {
    const auto ms = options.start_limit.count();
    cause = "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms");
  } else if (version.kind == CallOutcome::Kind::ProtocolError) {
    cause = version.message;
  } else {
    browser->wait_exit(std::chrono::seconds(2));
    browser->pipe_->wait_ended(std::chrono::seconds(2));
    const std::string ended = browser->exit_description();
    const std::string errors = browser->pipe_->stderr_tail();
    const std::string line = last_line(errors);
    const auto with = [&](std::string_view said) {
      std::string text = ended;
      if (!said.empty()) text += (text.empty() ? "" : ": ") + std::string(said);
      return text.empty() ? std::string("the DevTools pipe closed") : text;
    };
    // The browser's own line goes to the log; the page gets plain words where
    // there are some, else the line without its log head.
    if (!line.empty()) append_log_line(prefix + with(line));
    auto readable = readable_start_failure(errors);
    cause = readable ? *readable : with(without_log_head(line));
  }
  browser->kill_and_reap();
  return fail(prefix + cause);
}

Chromium::~Chromium() {
  kill_and_reap();
  pipe_.reset();
}

bool Chromium::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  if (!pidfd_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::string Chromium::exit_description() {
  std::lock_guard lock(reap_mutex_);
  return reaped_ ? ended_ : peek_exit();
}

std::string Chromium::peek_exit() {
  if (!pidfd_) return {};
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return {};
  if (info.si_code == CLD_EXITED) return "exited with code " + std::to_string(info.si_status);
  return "ended by signal " + std::to_string(info.si_status);
}

void Chromium::kill_and_reap() {
  // The pipe itself stays until this object goes: calls may still wait on
  // it, and they end as soon as its reader sees the browser gone.
  std::lock_guard lock(reap_mutex_);
  if (pid_ <= 0 || reaped_) return;
  // The renderers and helpers too, whether or not the browser still runs.
  process::stop_and_kill_tree(pid_, pidfd_ ? pidfd_.get() : -1, pipe_links_);
  ended_ = peek_exit();
  siginfo_t info{};
  if (pidfd_) {
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
}

void Chromium::shutdown(std::chrono::milliseconds grace) {
  if (reaped_) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (pipe_ && !pipe_->closed()) pipe_->call("Browser.close", json::object(), "", grace);
  wait_exit(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0)));
  kill_and_reap();
}

}  // namespace buildloft::native_social

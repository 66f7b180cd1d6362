#pragma once
// Debian's Chromium as a long-lived child, driven over --remote-debugging-pipe:
// it reads the DevTools messages on fd 3 and writes its own on fd 4.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "native_social/devtools_pipe.hpp"

namespace buildloft::native_social {

// The browser program itself, not the /usr/bin wrapper script.
inline constexpr const char* kChromiumProgram = "/usr/lib/chromium/chromium";

struct ChromiumOptions {
  std::string program = kChromiumProgram;
  // Kept between runs (it holds the site logins); created 0700.
  std::filesystem::path user_data_dir;
  // Test builds: the keyring stays out of the way.
  bool basic_password_store = false;
  // Test builds: --headless, --no-sandbox, resolver rules, pinned keys.
  std::vector<std::string> extra_flags;
  std::chrono::milliseconds start_limit{20'000};
  std::chrono::milliseconds exit_grace{3'000};
};

// A regular file this process may execute.
bool chromium_available(const std::string& program);

// The whole command line, argv[0] first. `small_shm` adds --disable-dev-shm-usage.
std::vector<std::string> chromium_command_line(const ChromiumOptions& options, bool small_shm);

// Whether /dev/shm is too small for Chromium's shared memory (a container's 64 MiB).
bool dev_shm_is_small();

class Chromium {
 public:
  // Starts the browser and waits until Browser.getVersion answers, at most
  // `start_limit`; otherwise "Chromium did not start: " + the cause, with
  // nothing left running. The handlers run on the pipe's reader thread.
  // Once the connection has closed (the browser ended, on its own or not)
  // the browser gets `exit_grace` to end, then its tree is killed and it is
  // reaped, before the calls still waiting are ended.
  static Result<std::unique_ptr<Chromium>> start(const ChromiumOptions& options, DevtoolsPipe::EventHandler on_event,
                                                 DevtoolsPipe::CloseHandler on_close);
  // Kills the tree at once when shutdown did not run.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  DevtoolsPipe& pipe() { return *pipe_; }
  pid_t pid() const { return pid_; }

  // Browser.close, up to `grace` for the browser to end, then its whole tree
  // is killed and the browser reaped; calls still waiting on the pipe end.
  // Safe to call twice.
  void shutdown(std::chrono::milliseconds grace);

 private:
  Chromium() = default;
  // Waits at most `limit` for the browser to end; true when it has.
  bool wait_exit(std::chrono::milliseconds limit);
  void kill_and_reap();
  // "exited with code N" / "ended by signal N" once it has ended.
  std::string exit_description();
  // The same, read without reaping; empty while it runs.
  std::string peek_exit();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::vector<std::string> pipe_links_;
  std::unique_ptr<DevtoolsPipe> pipe_;
  std::mutex reap_mutex_;  // one kill and reap at a time
  std::atomic<bool> reaped_ = false;
  std::string ended_;  // how it ended, once reaped
};

}  // namespace buildloft::native_social

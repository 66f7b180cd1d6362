#pragma once
// One running instance per user: an flock-ed lock file and a Unix socket in
// a private folder. A later launch hands its arguments to the owner.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::platform {

class SingleInstance {
 public:
  // NoAnswer: another process holds the lock but took no launch within 20 s.
  enum class Outcome { Owner, HandedOver, NoAnswer };

  // The folder: $XDG_RUNTIME_DIR/<app id>, else /tmp/<app id>-<uid>, created 0700.
  static Result<std::filesystem::path> default_dir(const std::string& app_id);

  // Takes ownership or hands `launch` ({"args": [...], "cwd": "..."}) to the owner.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>> acquire(const std::filesystem::path& dir,
                                                                              const json& launch);
  ~SingleInstance();

  // The process id the owner of the lock in `dir` wrote into it.
  static std::optional<long> owner_pid(const std::filesystem::path& dir);

  // Called on a listener thread for every later launch.
  void listen(std::function<void(const json& launch)> on_launch);
  // At exit: ends the listener and closes the socket, keeping the lock until
  // destruction, so a later launch waits for this instance to end.
  void stop_listening();
  // Ends the listener and lets the lock go now: a later launch becomes the
  // owner while this process is still on its way out.
  void release();

 private:
  SingleInstance(int lock_fd, int socket_fd, std::filesystem::path dir);
  void serve();
  int lock_fd_;
  int socket_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path dir_;
  std::function<void(const json&)> on_launch_;
  std::thread thread_;
};

}  // namespace buildloft::platform

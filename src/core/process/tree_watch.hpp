#pragma once
// A watcher that ends a process tree when this process ends, however it ends
// (SIGKILL included): a small child of its own session that holds one end of
// a socket pair from this process. When this process's end closes without a
// release, the watcher kills the tree's process group and every process of
// its session, then exits. The next start's reaping stays the second line.
#include <sys/types.h>

#include <expected>

#include "core/fd.hpp"

namespace buildloft::process {

class TreeWatch {
 public:
  TreeWatch() = default;
  // Watches the tree whose process group and session `leader` leads. An OS
  // error number when no watcher could be started.
  static std::expected<TreeWatch, int> start(pid_t leader);
  TreeWatch(TreeWatch&& other) noexcept;
  TreeWatch& operator=(TreeWatch&& other) noexcept;
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  ~TreeWatch() { release(); }

  // The tree ended under supervision: the watcher leaves without killing, and is reaped.
  void release();
  // The watcher's pid; 0 when none runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  UniqueFd socket_;
};

}  // namespace buildloft::process

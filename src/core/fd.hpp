#pragma once
// File descriptors and directory streams: ownership, and the few whole-buffer
// operations every writer needs.
#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace buildloft {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // close(2) with its outcome: the last chance to learn of a failed write-back.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; the OS error text on failure.
Status write_all(int fd, std::string_view bytes);
// Sends every byte on a socket without raising SIGPIPE, retrying short sends
// and EINTR; false once the peer is gone or the send fails.
bool send_all(int fd, std::string_view bytes);
// Reads the whole file from the current offset; the OS error text on failure.
Result<std::string> read_all(int fd);
// fsync of a folder, so a rename or create in it reaches the disk.
Status sync_folder(const std::string& folder);

// A directory stream, closed with its descriptor.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace buildloft

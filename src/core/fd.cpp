/*
 * Owns descriptors and loops over system calls that may handle just part of a buffer or be
 * interrupted by a signal.
 */
#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace buildloft {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  // Released first, so the destructor cannot close the same number again, which might by then
  // belong to another file.
  const int fd = release();
  if (fd < 0) return {};
  // Linux frees the descriptor even when close reports EINTR, so it is neither retried nor treated
  // as an error.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error());
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // If 4 of 10 bytes were written, the next round starts at the fifth with 6 left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // Zero marks the end of the file; a short read just continues the loop.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  // EINVAL means that the file system cannot flush a folder, which counts as success.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_os_error());
  return {};
}

}  // namespace buildloft

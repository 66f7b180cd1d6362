/*
 * Opens files for reading, accepts only regular ones, and reads them up to a size limit. Both open
 * functions reject unusable names first and then share flags and checked, so full paths and
 * folder-relative names follow the same rules.
 */
#include "core/stored_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_path.hpp"

namespace buildloft {

namespace {

OsResult<StoredFile> checked(int fd) {
  if (fd < 0) return std::unexpected(errno);
  // Owns the descriptor before the checks, so each early return closes it.
  StoredFile out{UniqueFd(fd)};
  if (::fstat(fd, &out.info) != 0) return std::unexpected(errno);
  if (!S_ISREG(out.info.st_mode)) return std::unexpected(EINVAL);
  return out;
}

int flags(LastLink link) {
  // O_NONBLOCK keeps the open from waiting on a named pipe before checked can reject it.
  return O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (link == LastLink::Refuse ? O_NOFOLLOW : 0);
}

}  // namespace

OsResult<StoredFile> open_stored_file(const std::filesystem::path& file, LastLink link) {
  if (file.empty()) return std::unexpected(ENOENT);
  if (has_nul(file.native())) return std::unexpected(EINVAL);
  return checked(::open(file.c_str(), flags(link)));
}

OsResult<StoredFile> open_stored_file_at(int folder, const std::string& name, LastLink link) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (has_nul(name)) return std::unexpected(EINVAL);
  return checked(::openat(folder, name.c_str(), flags(link)));
}

OsResult<std::string> read_stored_file(const StoredFile& file, std::size_t limit) {
  // Reads one byte past the limit so that a caller can notice an overlong file: with limit 10, a
  // 25-byte file returns 11 bytes. The largest limit stays as it is, since adding one would wrap
  // to 0.
  const std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  std::string out;
  // Sized for what fstat saw; a file that grows meanwhile is read on.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0)), cap - 1) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have >= cap) break;
      out.resize(std::min<std::size_t>(cap, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file.fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

OsResult<std::string> read_stored_file(const std::filesystem::path& file, LastLink link, std::size_t limit) {
  auto opened = open_stored_file(file, link);
  if (!opened) return std::unexpected(opened.error());
  return read_stored_file(*opened, limit);
}

}  // namespace buildloft

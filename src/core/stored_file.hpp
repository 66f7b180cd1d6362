#pragma once
// Reading stored files. Every file is opened without blocking and without
// becoming a controlling terminal, and read only when the descriptor names a
// regular file: a FIFO or a device in a file's place would hold the reader
// for ever.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "core/fd.hpp"

namespace buildloft {

// An errno value on failure.
template <class T>
using OsResult = std::expected<T, int>;

// Whether the path's last component may be a symbolic link (one leading to a
// regular file) or is refused as one.
enum class LastLink { Follow, Refuse };

struct StoredFile {
  UniqueFd fd;
  struct stat info {};  // fstat of the descriptor: always a regular file
};

// O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY (and O_NOFOLLOW when links are
// refused), then fstat. Fails with the open's or fstat's errno, EINVAL for a
// path holding a NUL byte or for anything but a regular file (a folder, a
// FIFO, a socket, a device).
OsResult<StoredFile> open_stored_file(const std::filesystem::path& file, LastLink link = LastLink::Follow);
// The same for `name` inside the open folder `folder`.
OsResult<StoredFile> open_stored_file_at(int folder, const std::string& name, LastLink link);
// The whole content of the file open_stored_file opens. A file longer than
// `limit` is read up to one byte past it, so the caller can tell it is too large.
OsResult<std::string> read_stored_file(const std::filesystem::path& file, LastLink link = LastLink::Follow,
                                       std::size_t limit = static_cast<std::size_t>(-1));
// The rest of an opened file, up to one byte past `limit`.
OsResult<std::string> read_stored_file(const StoredFile& file, std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace buildloft

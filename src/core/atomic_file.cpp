#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fd.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;

Status make_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : fail(os_error_text(ENOTDIR));
  if (errno != ENOENT) return fail(last_os_error());
  const fs::path parent = folder.parent_path();
  if (parent != folder)
    if (auto r = make_folders(parent, mode); !r) return r;
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

Status make_private_folders(const fs::path& folder) { return make_folders(folder, 0700); }

Status write_file_atomically(const std::string& target, std::string_view content, NewFileMode mode) {
  const auto invalid = [] { return fail(std::string(kInvalidSettingsPath)); };
  if (target.empty() || target.find('\0') != std::string::npos) return invalid();
  const fs::path path(target);
  // A root or a name ending in "/" names no file.
  if (!path.has_filename()) return invalid();
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  const bool private_mode = mode == NewFileMode::Private;
  if (!make_folders(folder, private_mode ? 0700 : 0777)) return fail(std::string(kCouldNotCreateSettingsDirectory));

  const fs::path temp = folder / ("." + random_uuid_hyphenated() + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, private_mode ? 0600 : 0666));
  if (!fd) return fail(std::string(kCouldNotCreateSettingsFile));

  const auto abandon = [&](std::string_view text) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::string(text));
  };

  // A replaced file keeps its rights.
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
    return abandon(kCouldNotSaveSettings);

  if (!write_all(fd.get(), content)) return abandon(kCouldNotSaveSettings);
  if (::fsync(fd.get()) != 0) return abandon(kCouldNotSaveSettings);
  if (!fd.close()) return abandon(kCouldNotSaveSettings);

  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(kCouldNotReplaceSettingsFile);
  // The rename is done and visible; a failing folder flush cannot undo it.
  (void)sync_folder(folder.string());
  return {};
}

}  // namespace buildloft

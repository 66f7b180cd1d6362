/*
 * Replaces files by writing a complete temporary file and renaming it over the target. Content at
 * hand in full goes through write_file_atomically, which makes the folders, stages a flushed
 * StagedFile and renames it; content arriving in pieces goes through StreamedFile in the order
 * create, append, commit. Both try an unnamed file first and fall back to a named one. A non-empty
 * path_ or name_ means that the destructor still has a file to unlink, so it is cleared once the
 * rename succeeds. The sweep recognises leftovers purely by the form of their names, so
 * fresh_temporary_name and is_temporary_file_name must change together.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;

namespace {

// The uuid keeps concurrent writes of one process apart; the pid lets the sweep ask whether the
// writer still runs.
std::string fresh_temporary_name() { return fmt::format(".{}.{}.tmp", random_uuid_hyphenated(), ::getpid()); }

// Sets the rights asked for, then writes and flushes every byte.
std::optional<std::string> fill(int fd, std::string_view content, std::optional<mode_t> exact_mode) {
  // fchmod ignores the umask, unlike the mode given to open. It comes before the write, so the
  // content never lies in the file under rights other than the exact ones requested.
  if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return last_os_error();
  if (auto r = write_all(fd, content); !r) return r.error();
  if (::fsync(fd) != 0) return last_os_error();
  return std::nullopt;
}

// Gives an unnamed file (O_TMPFILE) the name `name` (in `folder`, or a path).
bool link_unnamed(int fd, const char* name, int folder = AT_FDCWD) {
  // The /proc entry is a symbolic link to the open file, so AT_SYMLINK_FOLLOW links the file
  // itself. linkat does not replace an existing name; it fails instead.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc; needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

bool every_char(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23: 32 digits and 4
    // hyphens make 36.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return true;
}

// The writer's pid in a temporary name, 0 when the name has none.
pid_t writer_of(std::string_view name) {
  // Needs a name that is_temporary_file_name accepted, so that "." and ".tmp" can be cut off.
  // ".settings.4321.tmp" becomes "settings.4321" and yields 4321; a bare uuid has no dot left and
  // yields 0.
  name.remove_prefix(1);
  name.remove_suffix(4);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const auto digits = name.substr(dot + 1);
  // At most nine digits keep the value below 1,000,000,000, which fits pid_t and cannot make stol
  // throw.
  if (!every_char(digits, is_digit) || digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

}  // namespace

std::string write_failure(WriteStep step, const fs::path& file, std::string_view cause) {
  const char* what = "";
  switch (step) {
    case WriteStep::Folder: what = "create the folder of"; break;
    case WriteStep::Create: what = "create a temporary file for"; break;
    case WriteStep::Write: what = "write"; break;
    case WriteStep::Replace: what = "replace"; break;
  }
  return fmt::format("Could not {} {}: {}", what, file.string(), cause);
}

// Works upwards by recursion until a folder exists, then creates the missing ones on the way back.
// The path "a/b" ends at the empty parent, which counts as present; an absolute path ends at the
// root, which is its own parent.
Status make_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : fail(os_error_text(ENOTDIR));
  if (errno != ENOENT) return fail(last_os_error());
  const fs::path parent = folder.parent_path();
  if (parent != folder)
    if (auto r = make_folders(parent, mode); !r) return r;
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  // The errno of mkdir is saved because the stat below may overwrite it. EEXIST is success when a
  // folder is there: another process may have made it since the first check.
  const int err = errno;
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

Status make_private_folders(const fs::path& folder) { return make_folders(folder, 0700); }

std::expected<StagedFile, StagedFile::Error> StagedFile::write(const fs::path& folder, std::string_view content,
                                                               mode_t create_mode, std::optional<mode_t> exact_mode) {
  const fs::path name = folder / fresh_temporary_name();
  // Unnamed while it is written: a writer killed meanwhile leaves nothing.
  if (UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode)); fd) {
    // A failed write ends the attempt here; just a failure to open or to link the unnamed file
    // leads to the named one below.
    if (auto err = fill(fd.get(), content, exact_mode)) return std::unexpected(Error{false, std::move(*err)});
    if (link_unnamed(fd.get(), name.c_str())) {
      // From here the name exists on disk, so its owner is built before close: if close fails, the
      // destructor unlinks the file.
      StagedFile staged(name);
      if (auto r = fd.close(); !r) return std::unexpected(Error{false, r.error()});
      return staged;
    }
    // The file cannot be named: written again below, under its name.
  }
  UniqueFd fd(::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!fd) return std::unexpected(Error{true, last_os_error()});
  // Owned before the first byte is written, so a failed write or flush also removes the partial
  // file.
  StagedFile staged(name);
  if (auto err = fill(fd.get(), content, exact_mode)) return std::unexpected(Error{false, std::move(*err)});
  if (auto r = fd.close(); !r) return std::unexpected(Error{false, r.error()});
  return staged;
}

// A moved-from path has no guaranteed value; clearing it keeps the old object from unlinking the
// file the new one owns.
StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

int StagedFile::rename_over(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    const int err = errno;
    ::unlink(path_.c_str());
    path_.clear();
    return err;
  }
  path_.clear();
  return 0;
}

Result<StreamedFile> StreamedFile::create(const fs::path& folder, mode_t create_mode) {
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error());
  return create_in(dir.get(), create_mode);
}

Result<StreamedFile> StreamedFile::create_in(int folder, mode_t create_mode) {
  // Opened again so that the object owns its descriptor, and for reading, since fsync in commit_to
  // would refuse an O_PATH one.
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error());
  if (int fd = ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode); fd >= 0)
    return StreamedFile(std::move(dir), fd, {});
  std::string name = fresh_temporary_name();
  const int fd = ::openat(dir.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (fd < 0) return fail(last_os_error());
  return StreamedFile(std::move(dir), fd, std::move(name));
}

StreamedFile::StreamedFile(StreamedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      written_(other.written_),
      flushed_(other.flushed_) {
  other.name_.clear();
}

StreamedFile::~StreamedFile() {
  // Closing is enough to discard an unnamed file; a named one must be unlinked. folder_ is still
  // open here, as members are destroyed after this body.
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

Status StreamedFile::append(std::string_view bytes) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  if (auto r = write_all(fd_, bytes); !r) return r;
  written_ += bytes.size();
  // Start writeback of every full 8 MiB; the final fsync then waits for little.
  constexpr std::uint64_t kStep = 8 << 20;
  // With appends of 3 MiB, the third brings written_ to 9 MiB and starts writeback of all 9; the
  // next start comes at 18. The result is ignored because commit_to flushes again and checks that.
  if (written_ - flushed_ >= kStep) {
    (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                            SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

Status StreamedFile::commit(const fs::path& target) { return commit_to(AT_FDCWD, target.c_str()); }

Status StreamedFile::commit_in(const std::string& name) { return commit_to(folder_.get(), name.c_str()); }

Status StreamedFile::commit_to(int target_folder, const char* target) {
  const auto failed = [target](WriteStep step, std::string_view cause) { return fail(write_failure(step, target, cause)); };
  if (fd_ < 0) return failed(WriteStep::Write, os_error_text(EBADF));
  // A path target is looked up as given; an entry of the folder is never followed.
  const int look = target_folder == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
  // Without a regular file at the target, the rights from creation stay. The mask 07777 keeps the
  // permission, set-id and sticky bits and drops the file type.
  if (struct stat existing; ::fstatat(target_folder, target, &existing, look) == 0 && S_ISREG(existing.st_mode))
    if (::fchmod(fd_, existing.st_mode & 07777) != 0) return failed(WriteStep::Write, last_os_error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd_) != 0) return failed(WriteStep::Write, last_os_error());
  if (name_.empty()) {
    std::string name = fresh_temporary_name();
    if (!link_unnamed(fd_, name.c_str(), folder_.get())) return failed(WriteStep::Create, last_os_error());
    // Set only after the link succeeded, so the destructor never unlinks a name this object did
    // not create.
    name_ = std::move(name);
  }
  // fd_ is given up before close, so even after a failed close the destructor does not close that
  // number again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed(WriteStep::Write, last_os_error());
  if (::renameat(folder_.get(), name_.c_str(), target_folder, target) != 0)
    return failed(WriteStep::Replace, last_os_error());
  name_.clear();
  (void)::fsync(folder_.get());
  return {};
}

bool is_temporary_file_name(std::string_view name) {
  // The length test rules out ".tmp" itself, which passes both the prefix and the suffix test.
  if (!name.starts_with('.') || !name.ends_with(".tmp") || name.size() < 6) return false;
  std::string_view middle = name.substr(1, name.size() - 5);
  if (middle.starts_with("settings.")) return every_char(middle.substr(9), is_digit);
  // A uuid fills positions 0 to 35, so a pid must follow a dot at 36 and start at 37.
  if (middle.size() > 36) {
    if (middle[36] != '.' || !every_char(middle.substr(37), is_digit)) return false;
    middle = middle.substr(0, 36);
  }
  return is_uuid(middle);
}

std::size_t sweep_stale_temporary_files(const fs::path& folder) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  // closedir closes the descriptor the stream was given, so the stream gets a duplicate and dir_fd
  // keeps its own.
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (!dir) return 0;
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const pid_t writer = writer_of(name);
    // Signal 0 delivers nothing and merely checks that the process exists. EPERM means it runs
    // under another user, so ESRCH alone counts as gone; a reused pid leaves the file to the age
    // rule.
    const bool writer_gone = writer > 0 && ::kill(writer, 0) != 0 && errno == ESRCH;
    const bool old = now - st.st_mtime >= kStaleTemporaryFileSeconds;
    if ((writer_gone || old) && ::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Status write_file_atomically(const std::string& target, std::string_view content, NewFileMode mode) {
  // A NUL inside the text would cut the path short at c_str() and name another file.
  if (target.empty() || target.find('\0') != std::string::npos) return fail(std::string(kInvalidFilePath));
  const fs::path path(target);
  // A root or a name ending in "/" names no file.
  if (!path.has_filename()) return fail(fmt::format("{}: {}", kInvalidFilePath, target));
  fs::path folder = path.parent_path();
  // A bare name such as "notes.txt" has an empty parent, which open would reject.
  if (folder.empty()) folder = ".";
  const auto failed = [&](WriteStep step, std::string_view cause) { return fail(write_failure(step, path, cause)); };

  const bool private_mode = mode == NewFileMode::Private;
  if (auto made = make_folders(folder, private_mode ? 0700 : 0777); !made) return failed(WriteStep::Folder, made.error());

  // A replaced file keeps its rights.
  std::optional<mode_t> keep;
  if (struct stat existing; ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    keep = existing.st_mode & 07777;

  // Staged in the target's own folder because rename cannot cross file systems.
  auto staged = StagedFile::write(folder, content, private_mode ? 0600 : 0666, keep);
  if (!staged) return failed(staged.error().creating ? WriteStep::Create : WriteStep::Write, staged.error().text);
  if (const int err = staged->rename_over(path); err != 0) return failed(WriteStep::Replace, os_error_text(err));
  // The rename is done and visible; a failing folder flush cannot undo it.
  (void)sync_folder(folder.string());
  return {};
}

}  // namespace buildloft

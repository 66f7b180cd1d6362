#pragma once
// Whole-file replacement: a reader sees the old content or the new, never a
// part. Also the folders such writes go into and the sweep of the temporary
// files that killed writers leave.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace buildloft {

inline constexpr std::string_view kCouldNotCreateSettingsFile = "Could not create settings file";
inline constexpr std::string_view kCouldNotSaveSettings = "Could not save settings";
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";

// The step of a file write that failed.
enum class WriteStep { Folder, Create, Write, Replace };
// "Could not <step> <file>: <cause>", the failure texts of the writers below.
std::string write_failure(WriteStep step, const std::filesystem::path& file, std::string_view cause);

// Rights of a file (and of folders) the write creates; a replaced file keeps its mode.
enum class NewFileMode {
  Private,  // 0600 files, 0700 folders: the application's own folders
  Umask,    // 0666 / 0777 less the umask: files in the user's workspace
};

// Writes `content` to a new file in the target's folder, flushes it to disk,
// renames it over `target` and flushes the folder. The file is written
// without a name (O_TMPFILE) and linked to a fresh ".<uuid>.<pid>.tmp" just
// before the rename; where the file system has no unnamed files it is written
// under that name (created exclusively, never through a link). Missing parent
// folders are created. On failure the target is unchanged and the temporary
// file is gone; the error text (write_failure) names the target and the OS
// cause, or is "Invalid file path" for a target that names no file.
Status write_file_atomically(const std::string& target, std::string_view content,
                             NewFileMode mode = NewFileMode::Private);

// mkdir -p: the folders it creates get `mode` less the umask; existing ones
// are left as they are. Something other than a folder in the way gives the
// text of ENOTDIR.
Status make_folders(const std::filesystem::path& folder, mode_t mode);
// make_folders with 0700: the application's own configuration and data folders.
Status make_private_folders(const std::filesystem::path& folder);

// A file written in full and flushed to disk, named by a fresh temporary name
// in its folder, and removed unless it is renamed over its target.
class StagedFile {
 public:
  struct Error {
    bool creating;     // the file could not be made (else: not written)
    std::string text;  // the OS error text
  };
  // `create_mode` less the umask gives a new file's rights; `exact_mode`,
  // when given, is set on it regardless of the umask.
  static std::expected<StagedFile, Error> write(const std::filesystem::path& folder, std::string_view content,
                                                mode_t create_mode, std::optional<mode_t> exact_mode = {});

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const { return path_; }
  // rename(2) over `target`: 0, or the errno value, the file then removed.
  int rename_over(const std::filesystem::path& target);

 private:
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once renamed or removed
};

// A file written piece by piece without a name in its folder (or under a
// fresh temporary name where the file system has no unnamed files), then
// flushed and renamed over its target; removed unless committed. The folder
// is held open from the start, so the file stays in it whatever is renamed or
// linked in the folder's place meanwhile.
class StreamedFile {
 public:
  // `create_mode` less the umask gives the file's rights. Fails with the OS error text.
  static Result<StreamedFile> create(const std::filesystem::path& folder, mode_t create_mode);
  // The same in an open folder (any descriptor, O_PATH too), which it need not outlive.
  static Result<StreamedFile> create_in(int folder, mode_t create_mode);

  StreamedFile(StreamedFile&& other) noexcept;
  StreamedFile& operator=(StreamedFile&&) = delete;
  ~StreamedFile();

  // Appends the bytes; the OS error text on failure. Written pages start
  // going to disk as they accumulate, so the final flush is short.
  Status append(std::string_view bytes);
  // Flushes the file, names it and renames it over `target` (a replaced file
  // keeps its rights), then flushes the folder. Errors are write_failure
  // texts naming the target.
  Status commit(const std::filesystem::path& target);
  // The same over the entry `name` of its own folder (a link there is replaced, never followed).
  Status commit_in(const std::string& name);

 private:
  StreamedFile(UniqueFd folder, int fd, std::string name)
      : folder_(std::move(folder)), fd_(fd), name_(std::move(name)) {}
  Status commit_to(int target_folder, const char* target);
  UniqueFd folder_;  // O_RDONLY | O_DIRECTORY
  int fd_ = -1;
  std::string name_;  // in folder_; empty while the file is unnamed
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // bytes whose writeback has been started
};

// Whether `name` is one of the temporary names this program gives files it
// is writing: ".<uuid>.<pid>.tmp", and from earlier versions ".<uuid>.tmp"
// and ".settings.<pid>.tmp".
bool is_temporary_file_name(std::string_view name);

// A temporary file whose writer may still be alive is left alone until its
// last change is this old.
inline constexpr long kStaleTemporaryFileSeconds = 600;

// Removes, in `folder` itself, the regular files with the program's
// temporary names that no writer will rename any more: those naming a process
// that is gone, and any unchanged for kStaleTemporaryFileSeconds. Nothing
// else is touched; failures are ignored. Answers the number removed.
std::size_t sweep_stale_temporary_files(const std::filesystem::path& folder);

}  // namespace buildloft

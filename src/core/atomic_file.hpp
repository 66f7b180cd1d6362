#pragma once
// Whole-file replacement: a reader sees the old content or the new, never a
// part; and the folders such writes go into.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace buildloft {

inline constexpr std::string_view kInvalidSettingsPath = "Invalid settings path";
inline constexpr std::string_view kCouldNotCreateSettingsDirectory = "Could not create settings directory";
inline constexpr std::string_view kCouldNotCreateSettingsFile = "Could not create settings file";
inline constexpr std::string_view kCouldNotSaveSettings = "Could not save settings";
inline constexpr std::string_view kCouldNotReplaceSettingsFile = "Could not replace settings file";

// Rights of a file (and of folders) the write creates; a replaced file keeps its mode.
enum class NewFileMode {
  Private,  // 0600 files, 0700 folders: the application's own folders
  Umask,    // 0666 / 0777 less the umask: files in the user's workspace
};

// Writes `content` to a fresh sibling "." + UUID + ".tmp" (created exclusively,
// never through a link), flushes it to disk, renames it over `target` and
// flushes the folder. Missing parent folders are created. On failure the
// target is unchanged and the temporary file is gone. The error texts name
// settings whatever the file is.
Status write_file_atomically(const std::string& target, std::string_view content,
                             NewFileMode mode = NewFileMode::Private);

// mkdir -p: the folders it creates get `mode` less the umask; existing ones
// are left as they are. Something other than a folder in the way gives the
// text of ENOTDIR.
Status make_folders(const std::filesystem::path& folder, mode_t mode);
// make_folders with 0700: the application's own configuration and data folders.
Status make_private_folders(const std::filesystem::path& folder);

}  // namespace buildloft

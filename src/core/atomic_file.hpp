#pragma once
// Whole-file replacement: a reader sees the old content or the new, never a part.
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

}  // namespace buildloft

#pragma once
// Where media generation keeps its files and how it reads and writes them.
// media-byok in the configuration folder (0700 folders, 0600 files) holds
// profiles.json and jobs/<request id>.json; each workspace holds
// .quorlenix/media-requests (written by agents), .quorlenix/media-results
// (one mirror per job) and .quorlenix/media-output/<request id>/ (outputs),
// which keep the user's umask. Files are opened only when they are regular
// files, never through a link, and never block on a FIFO or device.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "media_byok/records.hpp"

namespace buildloft::media_byok {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigUnavailable = "App config directory is unavailable";
inline constexpr std::string_view kCouldNotCreateSettings = "Could not create media settings";
inline constexpr std::string_view kJobNotFound = "Media job was not found";
inline constexpr std::string_view kJobInvalid = "Media job record is invalid";
inline constexpr std::string_view kCouldNotReadConnections = "Could not read media connections";
inline constexpr std::string_view kConnectionsInvalid = "Media connections file is invalid";
inline constexpr std::string_view kCouldNotEncode = "Could not encode media settings";
inline constexpr std::string_view kChooseWorkspace = "Choose an existing workspace folder";
inline constexpr std::string_view kWorkspaceNotFolder = "Workspace is not a folder";
inline constexpr std::string_view kCouldNotInspectMediaFolder = "Could not inspect media folder";
inline constexpr std::string_view kMediaFolderIsLink = "Media folders cannot be symbolic links";
inline constexpr std::string_view kCouldNotCreateMediaFolder = "Could not create workspace media folder";
inline constexpr std::string_view kCouldNotResolveMediaFolder = "Could not resolve media folder";
inline constexpr std::string_view kMediaFolderLeaves = "Media folder leaves the workspace";
inline constexpr std::string_view kCouldNotReadHistory = "Could not read media history";

inline constexpr std::uint64_t kHistoryReceiptLimit = 50'331'648;
inline constexpr std::size_t kHistoryCount = 100;

// One folder entry as lstat sees it (links are not followed).
struct FolderEntry {
  std::string name;
  struct stat info {};
  bool failed = false;  // lstat failed: the entry cannot be inspected
};
// Entries removed or renamed away between the listing and their lstat are
// left out, as a listing that carries each entry's metadata would not show them.
// The entries of a folder in listing order ("." and ".." left out).
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder);
// Whether the text after the last dot is exactly "json" (a leading dot alone is no extension).
bool has_json_extension(std::string_view name);

// ---- the media settings folder ----

// media-byok in `app_config_dir`, created with jobs/ when missing.
Result<fs::path> media_settings_dir(const std::optional<fs::path>& app_config_dir);
fs::path media_connections_path(const fs::path& settings_dir);
fs::path media_jobs_dir(const fs::path& settings_dir);
// <folder>/jobs/<id>.json for a canonical id.
Result<fs::path> media_job_path(const fs::path& settings_dir, std::string_view id);
Result<Job> load_media_job(const fs::path& settings_dir, std::string_view id);
// The receipt, then the workspace mirror.
Status save_media_job(const fs::path& settings_dir, const Job& job);
// Both gone again: for a submission that never reached its provider.
Status forget_media_job(const fs::path& settings_dir, const Job& job);
Result<std::vector<Profile>> read_media_connections(const fs::path& settings_dir);

// The file form: indented by two spaces, no final line break.
Result<std::string> media_file_text(const ordered_json& value);
Status write_media_connections(const fs::path& file, const std::vector<Profile>& profiles);
Status write_media_job(const fs::path& file, const Job& job);
// A file in a workspace (the user's umask).
Status write_media_json(const fs::path& file, const ordered_json& value);
// The mirror agents read: files, id, message, providerId, status.
ordered_json media_result_record(const Job& job);

// ---- workspaces ----

// The path with every link resolved; nothing when it does not exist or holds a NUL.
std::optional<fs::path> real_path(const fs::path& p);
// The canonical folder of a workspace path.
Result<fs::path> resolve_workspace_folder(std::string_view workspace);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);
// The folder `names` below the canonical workspace folder, each created when
// missing and refused when it is a link or leads out of the workspace.
Result<fs::path> ensure_workspace_media_folder(const fs::path& workspace, std::initializer_list<std::string_view> names);
// A checked media folder held open: writes through `fd` stay in the folder
// that was checked, whatever is renamed or linked in its place meanwhile.
struct WorkspaceMediaFolder {
  fs::path path;     // as ensure_workspace_media_folder gives it
  UniqueFd fd;       // the folder itself (O_PATH)
  UniqueFd root;     // the workspace folder (O_PATH)
  std::string rel;   // the names joined with "/"
  // Whether `names` still lead to this folder from the workspace, with no
  // link on the way; else the text of a folder that is a link or leaves.
  Status still_in_place() const;
};
// ensure_workspace_media_folder, then the folder opened beneath the workspace
// without following a link on the way.
Result<WorkspaceMediaFolder> open_workspace_media_folder(const fs::path& workspace,
                                                         std::initializer_list<std::string_view> names);
// Whether `inner` is `outer` or below it, component by component.
bool path_within(const fs::path& inner, const fs::path& outer);

// ---- history ----

// The newest receipts of every workspace in view form, at most 100, newest
// first. The caller holds MEDIA_SETTINGS_LOCK.
Result<std::vector<Job>> read_media_history_in(const fs::path& settings_dir, const ActiveMediaJobs& active);

}  // namespace buildloft::media_byok

#pragma once
// Reading, writing and deleting files inside a workspace's project folder.
// Every path is resolved by the kernel beneath the opened project root
// (openat2 with RESOLVE_BENEATH), so nothing outside the root is reached.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::fs_util {

struct WriteWorkspaceFilePayload {
  std::string workspace_root;
  std::string relative_path;
  std::string content;
  std::optional<std::string> merge_mode;
  // The page's object {workspaceRoot, relativePath, content, mergeMode?}.
  static Result<WriteWorkspaceFilePayload> from_json(const json& v);
};

struct WorkspaceFileWriteResult {
  std::string path;
  bool written = false;
  bool merged = false;
  bool skipped = false;
  ordered_json to_json() const;  // {path, written, merged, skipped} in this order
};

// The names of a relative path below the root: leading separators removed,
// "/" and "\" both separate, "." dropped; "..", drive prefixes, NUL bytes and
// empty paths give "Invalid relative path".
Result<std::vector<std::string>> clean_relative_path(std::string_view text);

Result<std::string> read_workspace_file(std::string_view workspace_root, std::string_view relative_path);
// Modes (lower-cased): "skip_if_exists", "merge_html_body", anything else overwrites.
Result<WorkspaceFileWriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload);
// Whether a write flushes its folder at once (the file itself always is), or
// leaves that to sync_workspace_folders.
enum class FolderSync { Now, Later };
// `before_replace` runs once the new text is on disk, just before it replaces
// the file; an error number it answers stops the write there.
Result<WorkspaceFileWriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload, FolderSync sync,
                                                      const std::function<int()>& before_replace = {});
// True when a file or link was removed, false when nothing was there.
Result<bool> delete_workspace_file(std::string_view workspace_root, std::string_view relative_path);

// The file a relative path reaches, as the three commands resolve it: its
// real path below the canonical root ("/" between names, every link inside
// resolved, names that do not exist yet kept as given). A path that leads
// out of the root, or names the root itself, is refused with the commands' texts.
struct WorkspaceFileKey {
  std::string root;  // the canonical root
  std::string file;  // the real relative path
};
// The root as the three commands check and resolve it.
Result<std::string> canonical_workspace_root(std::string_view workspace_root);
Result<WorkspaceFileKey> workspace_file_key(std::string_view workspace_root, std::string_view relative_path);
// The hard links of the regular file at the real relative path `file`; 0
// when it cannot be read.
std::uint64_t workspace_file_links(const std::string& canonical_root, const std::string& file);
// The device, inode and hard links of that file; none when it cannot be read.
struct WorkspaceFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};
std::optional<WorkspaceFileIdentity> workspace_file_identity(const std::string& canonical_root,
                                                             const std::string& file);
// Writes `content` into that file itself (not atomic), so that every hard
// link of it sees the new text, and flushes it.
Status write_workspace_file_in_place(const std::string& canonical_root, const std::string& file,
                                     std::string_view content);
// The folders a write of the real relative path `file` would create, outermost first.
std::vector<std::string> missing_workspace_folders(const std::string& canonical_root, const std::string& file);
// Removes each of these folders (real relative paths) that is empty,
// innermost first; answers the ones removed.
std::vector<std::string> remove_empty_workspace_folders(const std::string& canonical_root,
                                                        std::vector<std::string> folders);
// Removes, in each of these folders, the temporary files a killed write left
// (".buildloft-<32 hex>.tmp"); answers the number removed.
// Flushes each of these folders (real relative paths, "" for the root) to disk.
void sync_workspace_folders(const std::string& canonical_root, const std::vector<std::string>& folders);
std::size_t sweep_workspace_temporary_files(const std::string& canonical_root, const std::vector<std::string>& folders);

}  // namespace buildloft::fs_util

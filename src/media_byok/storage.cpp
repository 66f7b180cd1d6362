/*
 * Keeps the media files on disk: connections and receipts in the private settings folder, and a
 * short mirror of each receipt in its workspace. Callers get the settings folder from
 * media_settings_dir first and pass it to the other functions, which take no lock themselves.
 * Writes go through one helper that encodes the whole value before it touches the file. Workspace
 * folders are less predictable, so they are resolved, checked for links level by level and, for
 * removals, held open by descriptor.
 */
#include "media_byok/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/os_path.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "media_byok/claims.hpp"

namespace buildloft::media_byok {

std::optional<fs::path> real_path(const fs::path& p) {
  // c_str() ends at the first NUL, so a path containing one would resolve as a different, shorter
  // path.
  if (has_nul(p.native())) return std::nullopt;
  // With a null buffer realpath allocates the result, which must be released with free().
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(last_os_error());
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return fail(last_os_error());
  // From here closedir() closes the descriptor. Releasing it only after fdopendir() succeeded
  // leaves the UniqueFd to close it on the failure path above.
  const int fd = dir_fd.release();
  std::vector<FolderEntry> out;
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // is cleared before each call and saved before closedir() can change it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(os_error_text(err));
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = std::string(name);
    if (::fstatat(fd, e->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A writer renamed it away between the listing and the look at it.
      if (errno == ENOENT) continue;
      // The entry stays in the list without usable `info`; each caller decides whether that fails
      // the call or is passed over.
      entry.failed = true;
    }
    out.push_back(std::move(entry));
  }
}

// Takes the text after the last dot, case-sensitively: "a.json" passes, while "a.json.tmp",
// "a.JSON" and a bare ".json" do not.
bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// ---- the media settings folder ----

Result<fs::path> media_settings_dir(const std::optional<fs::path>& app_config_dir) {
  if (!app_config_dir) return fail(std::string(kConfigUnavailable));
  const fs::path dir = *app_config_dir / "media-byok";
  // Asking for the deepest folder covers its parent too, so after success the receipts folder can
  // be listed even before the first job.
  if (!make_private_folders(dir / "jobs")) return fail(std::string(kCouldNotCreateSettings));
  return dir;
}

fs::path media_connections_path(const fs::path& settings_dir) { return settings_dir / "profiles.json"; }
fs::path media_jobs_dir(const fs::path& settings_dir) { return settings_dir / "jobs"; }

Result<fs::path> media_job_path(const fs::path& settings_dir, std::string_view id) {
  if (auto valid = validate_media_id(id); !valid) return fail(std::move(valid.error()));
  return media_jobs_dir(settings_dir) / (std::string(id) + ".json");
}

Result<Job> load_media_job(const fs::path& settings_dir, std::string_view id) {
  auto path = media_job_path(settings_dir, id);
  if (!path) return fail(std::move(path.error()));
  auto text = read_stored_file(*path, LastLink::Refuse);
  if (!text) return fail(std::string(kJobNotFound));
  auto job = record::from_text<Job>(*text);
  if (!job) return fail(std::string(kJobInvalid));
  return job;
}

// The receipt is written before the workspace is looked at. A failure from the later steps, such
// as a workspace folder that is gone, therefore leaves the new receipt saved and only the mirror
// behind.
Status save_media_job(const fs::path& settings_dir, const Job& job) {
  auto path = media_job_path(settings_dir, job.request.id);
  if (!path) return fail(std::move(path.error()));
  if (auto written = write_media_job(*path, job); !written) return written;
  auto workspace = resolve_workspace_folder(job.workspace);
  if (!workspace) return fail(std::move(workspace.error()));
  auto results = ensure_workspace_media_folder(*workspace, {".quorlenix", "media-results"});
  if (!results) return fail(std::move(results.error()));
  return write_media_json(*results / (job.request.id + ".json"), media_result_record(job));
}

Status forget_media_job(const fs::path& settings_dir, const Job& job) {
  auto path = media_job_path(settings_dir, job.request.id);
  if (!path) return fail(std::move(path.error()));
  // A receipt already gone counts as removed, so a call repeated after a failure further down
  // still gets to the mirror.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  auto workspace = resolve_workspace_folder(job.workspace);
  if (!workspace) return fail(std::move(workspace.error()));
  // The mirror is removed inside the folder that was checked, never through a link.
  auto results = open_workspace_media_folder(*workspace, {".quorlenix", "media-results"});
  if (!results) return fail(std::move(results.error()));
  const std::string name = job.request.id + ".json";
  if (::unlinkat(results->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
  return {};
}

Result<std::vector<Profile>> read_media_connections(const fs::path& settings_dir) {
  const fs::path file = media_connections_path(settings_dir);
  std::string text;
  if (auto read = read_stored_file(file); read) {
    text = std::move(*read);
  } else {
    // Not found: the file, or a folder on its way, does not exist.
    struct stat st {};
    // Only a missing file reads as an empty list. Other failures must stay errors, or a caller
    // that rewrites the list would drop the stored connections.
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::vector<Profile>{};
    return fail(std::string(kCouldNotReadConnections));
  }
  auto profiles = record::from_text<std::vector<Profile>>(text);
  if (!profiles) return fail(std::string(kConnectionsInvalid));
  return profiles;
}

Result<std::string> media_file_text(const ordered_json& value) {
  try {
    // Two-space indent with non-ASCII text kept as it is. The strict handler throws on invalid
    // UTF-8, which becomes an ordinary failure below.
    return value.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail(std::string(kCouldNotEncode));
  }
}

namespace {

// Encoding comes first, so a value that cannot be encoded leaves the existing file untouched.
Status write_text(const fs::path& file, const ordered_json& value, NewFileMode mode) {
  auto text = media_file_text(value);
  if (!text) return fail(std::move(text.error()));
  return write_file_atomically(file.string(), *text, mode);
}

}  // namespace

Status write_media_connections(const fs::path& file, const std::vector<Profile>& profiles) {
  return write_text(file, record::to_json(profiles), NewFileMode::Private);
}

Status write_media_job(const fs::path& file, const Job& job) {
  return write_text(file, record::to_json(job), NewFileMode::Private);
}

Status write_media_json(const fs::path& file, const ordered_json& value) {
  return write_text(file, value, NewFileMode::Umask);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file. Prompt, options and provider addresses stay out of the workspace copy.
ordered_json media_result_record(const Job& job) {
  ordered_json out = ordered_json::object();
  out["files"] = job.files;
  out["id"] = job.request.id;
  out["message"] = job.message ? ordered_json(*job.message) : ordered_json(nullptr);
  out["providerId"] = job.provider_id ? ordered_json(*job.provider_id) : ordered_json(nullptr);
  out["status"] = job.status;
  return out;
}

// ---- workspaces ----

Result<fs::path> resolve_workspace_folder(std::string_view workspace) {
  if (has_nul(workspace)) return fail(std::string(kChooseWorkspace));
  auto resolved = real_path(fs::path(std::string(workspace)));
  if (!resolved) return fail(std::string(kChooseWorkspace));
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return fail(std::string(kChooseWorkspace));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kWorkspaceNotFolder));
  return *resolved;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Compares whole components, not characters: "/work/app2" is not within "/work/app", though the
// text is a prefix, and a path is within itself. Both paths should be resolved already, as ".." is
// compared like any other name.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<fs::path> ensure_workspace_media_folder(const fs::path& workspace,
                                               std::initializer_list<std::string_view> names) {
  // `workspace` must be the resolved path, since each level's resolved form is compared with it.
  // Going one name at a time checks ".quorlenix" before anything is created inside it.
  fs::path current = workspace;
  for (std::string_view name : names) {
    current /= fs::path(std::string(name));
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      // stat() follows links and says only that something is there; lstat() shows whether the name
      // itself is a link.
      if (::lstat(current.c_str(), &st) != 0) return fail(std::string(kCouldNotInspectMediaFolder));
      if (S_ISLNK(st.st_mode)) return fail(std::string(kMediaFolderIsLink));
    }
    if (!make_folders(current, 0777)) return fail(std::string(kCouldNotCreateMediaFolder));
    auto canonical = real_path(current);
    if (!canonical) return fail(std::string(kCouldNotResolveMediaFolder));
    if (!path_within(*canonical, workspace)) return fail(std::string(kMediaFolderLeaves));
  }
  return current;
}

namespace {

// ELOOP is how openat2 reports a link under RESOLVE_NO_SYMLINKS, and EXDEV a path that would leave
// its starting folder. Callers must pass errno before another call changes it.
std::string media_folder_error(int err) {
  if (err == ELOOP) return std::string(kMediaFolderIsLink);
  if (err == EXDEV) return std::string(kMediaFolderLeaves);
  return std::string(kCouldNotResolveMediaFolder);
}

}  // namespace

Result<WorkspaceMediaFolder> open_workspace_media_folder(const fs::path& workspace,
                                                         std::initializer_list<std::string_view> names) {
  auto path = ensure_workspace_media_folder(workspace, names);
  if (!path) return fail(std::move(path.error()));
  WorkspaceMediaFolder out;
  out.path = std::move(*path);
  for (std::string_view name : names) {
    if (!out.rel.empty()) out.rel += '/';
    out.rel += name;
  }
  out.root = UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.root) return fail(std::string(kCouldNotResolveMediaFolder));
  // The checks above went by path and could be outdated by now. Opening again from the root
  // descriptor without following links pins the folder that later *at() calls work in, even if its
  // name is moved.
  out.fd = UniqueFd(open_beneath(out.root.get(), out.rel, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
  if (!out.fd) return fail(media_folder_error(errno));
  return out;
}

// Opens the same relative path afresh and compares it with the held folder. Device and inode are
// both needed, because inode numbers repeat across file systems.
Status WorkspaceMediaFolder::still_in_place() const {
  UniqueFd now(open_beneath(root.get(), rel, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
  if (!now) return fail(media_folder_error(errno));
  struct stat held {}, found {};
  if (::fstat(fd.get(), &held) != 0 || ::fstat(now.get(), &found) != 0)
    return fail(std::string(kCouldNotResolveMediaFolder));
  // Another folder under that name: the one written to was moved away.
  if (held.st_dev != found.st_dev || held.st_ino != found.st_ino) return fail(std::string(kMediaFolderLeaves));
  return {};
}

// ---- history ----

Result<std::vector<Job>> read_media_history_in(const fs::path& settings_dir, const ActiveMediaJobs& active) {
  auto listed = list_folder(media_jobs_dir(settings_dir));
  if (!listed) return fail(std::string(kCouldNotReadHistory));
  std::vector<FolderEntry> entries;
  for (auto& e : *listed)
    if (!e.failed && has_json_extension(e.name)) entries.push_back(std::move(e));
  // Newest first: seconds decide, then nanoseconds, so 10 s 9 ns comes before 10 s 5 ns. Equal
  // times keep their listing order.
  std::stable_sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    const auto& x = a.info.st_mtim;
    const auto& y = b.info.st_mtim;
    return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec > y.tv_nsec;
  });
  // The cut comes before the size and parse checks, so receipts skipped below are not replaced by
  // older ones and the result can be shorter than kHistoryCount.
  if (entries.size() > kHistoryCount) entries.resize(kHistoryCount);
  std::vector<Job> out;
  for (const auto& e : entries) {
    if (static_cast<std::uint64_t>(e.info.st_size) > kHistoryReceiptLimit) continue;
    auto text = read_stored_file(media_jobs_dir(settings_dir) / e.name, LastLink::Refuse);
    if (!text) return fail(std::string(kCouldNotReadHistory));
    auto job = record::from_text<Job>(*text);
    if (!job) continue;
    out.push_back(flag_interrupted_submission(std::move(*job), active));
  }
  return out;
}

}  // namespace buildloft::media_byok

/*
 * Lists the requests found in a workspace and the receipts kept in the settings folder. Each
 * listing resolves its folders first, then takes the entries in order, and treats two kinds of
 * trouble differently: an entry that cannot be read fails the whole call, while one that does not
 * parse is left out. The receipt listings hold the settings lock from start to end, so they see no
 * half-done rewrite by another holder of it.
 */
#include "media_byok/requests.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/stored_file.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

Result<std::vector<Request>> list_media_requests(std::string_view workspace) {
  auto root = resolve_workspace_folder(workspace);
  if (!root) return fail(std::move(root.error()));
  // Creates the folder when it is missing, so a workspace without requests gives an empty list,
  // not an error.
  auto folder = ensure_workspace_media_folder(*root, {".quorlenix", "media-requests"});
  if (!folder) return fail(std::move(folder.error()));
  auto entries = list_folder(*folder);
  if (!entries) return fail(std::string(kCouldNotReadRequests));
  std::vector<Request> out;
  std::size_t examined = 0;
  for (const auto& e : *entries) {
    // Skipped entries count too: indexes 0 to 99 are looked at and the 101st entry ends the loop,
    // even if few of the first 100 were requests.
    if (examined++ == kRequestEntriesExamined) break;
    // Comes before the mode and size checks, since `info` holds nothing usable for a failed entry.
    if (e.failed) return fail(std::string(kCouldNotInspectRequest));
    // Plain files only: a folder, a link, a FIFO or a device is never opened.
    if (!S_ISREG(e.info.st_mode)) continue;
    if (!has_json_extension(e.name)) continue;
    if (static_cast<std::uint64_t>(e.info.st_size) > kMaxRequestFileBytes) continue;
    auto text = read_stored_file(*folder / e.name, LastLink::Refuse);
    if (!text) return fail(std::string(kCouldNotReadRequest));
    auto request = record::from_text<Request>(*text);
    if (!request || !validate_media_id(request->id)) continue;
    out.push_back(std::move(*request));
  }
  return out;
}

Result<std::vector<Job>> list_media_jobs(MediaState& state, std::string_view workspace) {
  std::lock_guard held(state.settings_lock);
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  auto root = resolve_workspace_folder(workspace);
  if (!root) return fail(std::move(root.error()));
  // Receipts are matched by the text of the resolved path, so a workspace named through a link
  // still finds those stored under its real path.
  const std::string key = path_text(*root);
  const fs::path jobs = media_jobs_dir(*dir);
  auto entries = list_folder(jobs);
  if (!entries) return fail(std::string(kCouldNotListJobs));
  std::vector<Job> out;
  for (const auto& e : *entries) {
    if (e.failed) return fail(std::string(kCouldNotReadJob));
    if (!has_json_extension(e.name)) continue;
    // Anything but a regular file fails like a folder: never opened.
    auto text = read_stored_file(jobs / e.name, LastLink::Refuse);
    if (!text) return fail(std::string(kCouldNotReadJob));
    auto job = record::from_text<Job>(*text);
    if (!job || job->workspace != key) continue;
    out.push_back(flag_interrupted_submission(std::move(*job), state.active_jobs));
  }
  return out;
}

Result<std::vector<Job>> media_history(MediaState& state) {
  std::lock_guard held(state.settings_lock);
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  return read_media_history_in(*dir, state.active_jobs);
}

}  // namespace buildloft::media_byok

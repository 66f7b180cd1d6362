#pragma once
// The requests agents write into a workspace (.quorlenix/media-requests, one
// `Request` per file) and the receipts of a workspace's submitted requests.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "media_byok/records.hpp"
#include "media_byok/state.hpp"

namespace buildloft::media_byok {

inline constexpr std::string_view kCouldNotReadRequests = "Could not read agent media requests";
inline constexpr std::string_view kCouldNotInspectRequest = "Could not inspect media request";
inline constexpr std::string_view kCouldNotReadRequest = "Could not read media request";
inline constexpr std::string_view kCouldNotListJobs = "Could not list media jobs";
inline constexpr std::string_view kCouldNotReadJob = "Could not read media job";

inline constexpr std::size_t kRequestEntriesExamined = 100;
inline constexpr std::uint64_t kMaxRequestFileBytes = 64'000;

// media_requests: the valid requests among the folder's first 100 entries,
// in listing order. Links, folders, FIFOs and other non-regular entries are
// skipped without being opened.
Result<std::vector<Request>> list_media_requests(std::string_view workspace);

// media_jobs: the workspace's receipts in view form, in listing order.
Result<std::vector<Job>> list_media_jobs(MediaState& state, std::string_view workspace);

// read_media_history: the newest receipts of every workspace.
Result<std::vector<Job>> media_history(MediaState& state);

}  // namespace buildloft::media_byok

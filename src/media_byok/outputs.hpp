#pragma once
// A finished job's outputs: found in the provider's result (base64 images or
// https addresses), fetched with strict rules on addresses, redirections and
// size, checked by their first bytes, named by position and SHA-256, and
// written atomically into the workspace's media-output folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/records.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

inline constexpr std::size_t kMaxJobOutputs = 8;
inline constexpr int kMaxOutputRedirects = 4;
inline constexpr std::uint64_t kMaxOutputBytes = 268435456;

inline constexpr std::string_view kNoOutputYet = "Provider has not returned an output";
inline constexpr std::string_view kMissingVideoId = "Missing video ID";
inline constexpr std::string_view kNoSupportedOutput = "Provider completed without a supported media output";
inline constexpr std::string_view kInvalidImageEncoding = "Provider returned invalid image encoding";
inline constexpr std::string_view kInvalidOutputUrl = "Invalid output URL";
inline constexpr std::string_view kOutputUrlNotHttps = "Output URL must use HTTPS without embedded credentials";
inline constexpr std::string_view kRedirectWithoutDestination = "Output redirect has no destination";
inline constexpr std::string_view kInvalidOutputRedirect = "Invalid output redirect";
inline constexpr std::string_view kTooManyOutputRedirects = "Provider output redirected too many times";
inline constexpr std::string_view kOutputDownloadInterrupted =
    "Output download interrupted; refresh to retry the download";
inline constexpr std::string_view kOutputTooLarge = "Output exceeds the 256 MiB file limit";
inline constexpr std::string_view kUnsupportedMedia = "Provider output is not a supported image, video or audio file";

// One output to fetch.
struct OutputDownload {
  std::string address;
  bool send_key = false;  // the connection's Authorization goes with the first request only
};

// Saves the outputs that the receipt's `result` names into the workspace.
// On success the receipt is "completed" with `files` replaced by the saved
// paths and neither `result` nor `message`; on failure it is left as it was
// (files written before the failure stay on disk). Once `http.cancel` is
// raised nothing more is written.
Status collect_job_outputs(Job& job, const Profile& connection, std::string_view key,
                           const ProviderHttpSettings& http = {});

// Appends the https addresses found in `value`: texts beginning with
// "https://", arrays element by element to any depth, objects by their
// member "url". Walks without recursion.
void collect_https_urls(const json& value, std::vector<std::string>& found);

// The extension (png, jpg, webp, mp4, wav, mp3, flac, ogg) that the first
// bytes of a file show, or kUnsupportedMedia.
Result<std::string> sniff_media_extension(std::string_view first_bytes);

// Standard-alphabet base64 with "=" padding, no white space and no unused bits set.
Result<std::string> decode_strict_base64(std::string_view text);

// The outputs a result names, in the order they are saved: base64 texts
// first, then the downloads.
struct JobOutputs {
  std::vector<std::string> base64;
  std::vector<OutputDownload> downloads;
};
Result<JobOutputs> find_job_outputs(const Job& job, const Profile& connection);

// A saved output: its path and the SHA-256 of its bytes (64 lower-case hex digits).
struct SavedOutput {
  std::string path;
  std::string sha256;
};
// Fetches one download into the checked `folder`, named "<NN>-<sha256>.<ext>" with NN the
// two-digit `position`.
Result<SavedOutput> fetch_output(const OutputDownload& download, const Profile& connection, std::string_view key,
                                 const WorkspaceMediaFolder& folder, std::size_t position,
                                 const ProviderHttpSettings& http = {});

}  // namespace buildloft::media_byok

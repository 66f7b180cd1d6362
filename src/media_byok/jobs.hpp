#pragma once
// Submitted jobs: a request sent to its provider once, its receipt written
// before the call, and one step of polling per refresh until the outputs are
// saved. Nothing is ever resubmitted on its own.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/vault.hpp"
#include "media_byok/records.hpp"
#include "media_byok/state.hpp"

namespace buildloft::media_byok {

inline constexpr std::string_view kAlreadyHasJob =
    "This request already has a job. Refresh its status instead of submitting again";
inline constexpr std::string_view kReconnectProvider = "Reconnect this provider in Settings";
inline constexpr std::string_view kChooseRequest = "Choose a media type, model, prompt and a JSON options object";
inline constexpr std::string_view kImagesApiOnly =
    "This adapter supports the Images API. Choose OpenRouter, fal or Replicate for video; fal or Replicate for audio";
inline constexpr std::string_view kChooseAudioAdapter = "Choose fal or Replicate for audio generation";
inline constexpr std::string_view kUseModelId = "Use the provider's model ID: owner/model (fal also accepts model variants)";
inline constexpr std::string_view kNoCredentialsInOptions =
    "Keep credentials in Settings; callbacks are not accepted in media options";
inline constexpr std::string_view kReplicateVersion = "Replicate version must be its 64-character model version ID";

inline constexpr std::string_view kReconnectBeforeRefresh = "Reconnect this provider before refreshing";
inline constexpr std::string_view kReceiptUnavailable =
    "Submission receipt is unavailable. Check the provider dashboard; this request will not be resubmitted "
    "automatically";
inline constexpr std::string_view kProviderFailedJob =
    "Provider could not complete this job. Review its dashboard for details";
inline constexpr std::string_view kUnknownJobStatus = "Provider returned an unknown job status";
inline constexpr std::string_view kMissingResultUrl = "Missing result URL";

inline constexpr std::size_t kMaxPromptBytes = 16'000;
inline constexpr std::size_t kMaxModelBytes = 200;
inline constexpr std::size_t kMaxOptionsBytes = 32'000;
// A receipt holds the options two levels down (receipt, request): deeper
// options could be sent but their receipt never read back.
inline constexpr std::size_t kMaxOptionsDepth = record::kMaxRecordDepth - 2;

struct ProviderSubmission {
  std::string url;
  json body;
};

Result<ProviderSubmission> build_provider_submission(const Profile& profile, const Request& request);
// Records what an accepted submission answered; fields set before a failing
// step stay set.
Status apply_submission_receipt(Job& job, const Profile& profile, const json& answer);
// One poll of the provider (or the saving of a result already held).
Status poll_provider_job(MediaState& state, Job& job, const Profile& profile, std::string_view key,
                         const std::filesystem::path& settings_dir);

// media_submit: the receipt as saved.
Result<Job> submit_media_job(MediaState& state, SecretVault& vault, std::string_view workspace, const Request& request);
// media_refresh: the receipt as saved.
Result<Job> refresh_media_job(MediaState& state, SecretVault& vault, std::string_view id);

}  // namespace buildloft::media_byok

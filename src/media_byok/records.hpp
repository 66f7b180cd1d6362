#pragma once
// The media records: a provider connection (`Profile`), a generation request
// (`Request`) and the receipt of a submitted request (`Job`). The same JSON
// form serves the files and the command answers; keys are written in declared
// order, held JSON values with their object keys sorted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace buildloft::media_byok {

class ActiveMediaJobs;

// Provider adapters (`Profile::provider`).
inline constexpr std::string_view kOpenAiCompatible = "openai-compatible";
inline constexpr std::string_view kOpenRouter = "openrouter";
inline constexpr std::string_view kFal = "fal";
inline constexpr std::string_view kReplicate = "replicate";

// Media kinds (`Request::kind`).
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindAudio = "audio";

// Job states (`Job::status`).
inline constexpr std::string_view kStatusSubmitting = "submitting";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusNeedsAttention = "needs_attention";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kInvalidMediaId = "Invalid request or connection ID";
inline constexpr std::string_view kInterruptedSubmission =
    "The previous submission was interrupted. Check its provider receipt before continuing; Buildloft will not "
    "repeat the generation.";

struct Profile {
  std::string id;
  std::string label;
  std::string provider;
  std::string base_url;

  bool operator==(const Profile&) const = default;
  static const record::Schema<Profile>& schema();
};

struct Request {
  std::string id;
  std::string profile_id;
  std::string kind;
  std::string model;
  std::string prompt;
  json options = json::object();  // any JSON value; {} when missing

  bool operator==(const Request&) const = default;
  static const record::Schema<Request>& schema();
  // The command argument form (a `Request` argument of a page call).
  static Result<Request> from_json(const json& v);
};

struct Job {
  Request request;
  std::string workspace;
  std::string status;
  std::optional<std::string> provider_id;
  std::optional<std::string> poll_url;
  std::optional<std::string> result_url;
  std::vector<std::string> files;
  std::optional<std::string> message;
  std::optional<json> result;  // a JSON null reads as absent

  bool operator==(const Job&) const = default;
  static const record::Schema<Job>& schema();
};

// Canonical ids only: 8-4-4-4-12 lower-case hexadecimal digits, any version.
Status validate_media_id(std::string_view id);

// The view form shown to pages: no `result`, and a "submitting" receipt that
// no running command holds is shown as "needs_attention" with the
// interrupted-submission text.
Job flag_interrupted_submission(Job job, const ActiveMediaJobs& active);

// A receipt as a command answers it: `result` written as null.
ordered_json job_answer(Job job);

}  // namespace buildloft::media_byok

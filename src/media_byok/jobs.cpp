/*
 * Carries a media request from its checks to its saved outputs. submit_media_job claims the id,
 * gets the address and body from build_provider_submission, saves a receipt, posts, and lets
 * apply_submission_receipt fill the receipt in. Later refresh_media_job loads that receipt and has
 * poll_provider_job take one step: collect a result already held, or ask for the status. Trouble
 * in a provider's answer becomes a status and message in the receipt rather than an error to the
 * caller. Once the exiting flag is set, both stop before their next save.
 */
#include "media_byok/jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/utf8.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/provider_http.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

namespace {

constexpr std::array<std::string_view, 6> kRefusedOptionKeys = {"api_key", "apiKey",  "authorization",
                                                                "headers", "webhook", "webhook_events_filter"};
// These words are matched exactly, so upper-case spellings stand beside lower-case ones.
// "Completed" would match none of the lists and end as an unknown status.
constexpr std::array<std::string_view, 3> kFailedWords = {"failed", "canceled", "cancelled"};
constexpr std::array<std::string_view, 3> kCompletedWords = {"completed", "succeeded", "COMPLETED"};
constexpr std::array<std::string_view, 7> kRunningWords = {"pending",    "queued",   "in_progress", "starting",
                                                           "processing", "IN_QUEUE", "IN_PROGRESS"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool model_part_ok(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Splits at each slash and checks every part, so an empty part refuses the id: "owner//model" and
// "owner/" both fail. "owner/model/fast" has three parts, which passes for fal but not where
// exactly two are wanted. The passing ids hold no character that needs escaping in the address
// they are appended to.
bool model_id_ok(std::string_view model, bool exactly_two) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto slash = model.find('/', start);
    const auto part = model.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!model_part_ok(part)) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return exactly_two ? parts == 2 : parts >= 2;
}

bool is_hex64(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Size of the options as compact JSON. Invalid UTF-8 is replaced rather than thrown on, so bad
// text is measured like any other.
std::size_t compact_size(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

// Whether the exit has cut this work off: then it writes nothing more.
bool ended(const MediaState& state) { return state.exiting.load(); }

// Works on a copy, so the shared settings stay as they are. The copy points at the exiting flag
// inside the state, which therefore has to outlive the call.
ProviderHttpSettings http_settings(const MediaState& state) {
  ProviderHttpSettings s = state.http;
  s.cancel = &state.exiting;
  return s;
}

// The JSON of a call's answer, or the text of what went wrong.
Result<json> answer_json(const ProviderCall& call) {
  if (!call) return fail(describe_provider_error(call.error()));
  return read_provider_json(*call);
}

}  // namespace

// Checks the request and makes its address and body without touching the network, the disk or the
// vault. The key is not part of the result; the caller adds it as a header when posting.
Result<ProviderSubmission> build_provider_submission(const Profile& profile, const Request& request) {
  if (!validate_media_id(request.id) || !validate_media_id(request.profile_id))
    return fail(std::string(kInvalidMediaId));
  const bool kind_ok = request.kind == kKindImage || request.kind == kKindVideo || request.kind == kKindAudio;
  // The order matters: options must be an object before anything is added to them, and the depth
  // is limited before compact_size serializes them, since that recurses once per level.
  if (!kind_ok || trim_white_space(request.prompt).empty() || request.prompt.size() > kMaxPromptBytes ||
      trim_white_space(request.model).empty() || request.model.size() > kMaxModelBytes ||
      !request.options.is_object() || json_depth(request.options, kMaxOptionsDepth) > kMaxOptionsDepth ||
      compact_size(request.options) > kMaxOptionsBytes)
    return fail(std::string(kChooseRequest));
  const std::string& adapter = profile.provider;
  if (adapter == kOpenAiCompatible && request.kind != kKindImage) return fail(std::string(kImagesApiOnly));
  if (adapter == kOpenRouter && request.kind == kKindAudio) return fail(std::string(kChooseAudioAdapter));
  if ((adapter == kFal || adapter == kReplicate) && !model_id_ok(request.model, adapter == kReplicate))
    return fail(std::string(kUseModelId));
  // The presence of a name is enough to refuse the request, even when its value is null.
  for (std::string_view key : kRefusedOptionKeys)
    if (request.options.contains(key)) return fail(std::string(kNoCredentialsInOptions));

  json body = request.options;
  // Set after the options are copied, so a "prompt" among them gives way to the request's own. The
  // "model" set further down works the same way.
  body["prompt"] = request.prompt;
  const std::string& base = profile.base_url;
  if (adapter == kFal) return ProviderSubmission{base + "/" + request.model, std::move(body)};
  if (adapter == kReplicate) {
    if (body.contains("version")) {
      // The version is lifted out of the options because it belongs beside "input", not inside it:
      // {"version": v, "steps": 4} becomes {"version": v, "input": {"steps": 4, "prompt": ...}}.
      // With a version the model name is left out of the address.
      json version = std::move(body["version"]);
      body.erase("version");
      if (!is_hex64(version)) return fail(std::string(kReplicateVersion));
      return ProviderSubmission{base + "/predictions", json{{"version", std::move(version)}, {"input", std::move(body)}}};
    }
    return ProviderSubmission{base + "/models/" + request.model + "/predictions", json{{"input", std::move(body)}}};
  }
  if (adapter == kOpenAiCompatible || adapter == kOpenRouter) {
    body["model"] = request.model;
    // An OpenAI-compatible connection gets this far with images alone, so "/videos" is reached
    // just for OpenRouter.
    std::string url = base + (request.kind == kKindVideo     ? "/videos"
                              : adapter == kOpenRouter ? "/images"
                                                       : "/images/generations");
    return ProviderSubmission{std::move(url), std::move(body)};
  }
  return fail(std::string(kUnsupportedAdapter));
}

// Three shapes of answer are read: fal names its own status and result addresses, Replicate and
// video jobs give an id from which the poll address is built, and the remaining image answers are
// the result themselves. The status is set last, so a failing step leaves it to the caller.
Status apply_submission_receipt(Job& job, const Profile& profile, const json& answer) {
  if (profile.provider == kFal) {
    auto id = read_provider_job_id(answer, "request_id");
    if (!id) return fail(std::move(id.error()));
    // Stored before the addresses are checked, so a receipt that needs attention still names the
    // provider's job.
    job.provider_id = std::move(*id);
    auto status_url = required_string_field(answer, "status_url");
    if (!status_url) return fail(std::move(status_url.error()));
    // The address comes from the answer and is later called with the key, so it has to pass the
    // check against the connection's base before it is kept.
    auto poll = check_provider_job_url(profile.base_url, *status_url);
    if (!poll) return fail(std::move(poll.error()));
    job.poll_url = std::move(*poll);
    auto response_url = required_string_field(answer, "response_url");
    if (!response_url) return fail(std::move(response_url.error()));
    auto result = check_provider_job_url(profile.base_url, *response_url);
    if (!result) return fail(std::move(result.error()));
    job.result_url = std::move(*result);
  } else if (profile.provider == kReplicate || job.request.kind == kKindVideo) {
    auto id = read_provider_job_id(answer, "id");
    if (!id) return fail(std::move(id.error()));
    // Built before the next line moves the id away.
    job.poll_url = profile.base_url + (profile.provider == kReplicate ? "/predictions/" : "/videos/") + *id;
    job.provider_id = std::move(*id);
  } else {
    // No poll address is set here; the first refresh finds the result and goes straight to
    // collecting outputs.
    job.result = answer;
  }
  job.status = std::string(kStatusProcessing);
  return {};
}

Result<Job> submit_media_job(MediaState& state, SecretVault& vault, std::string_view workspace,
                             const Request& request) {
  // The claim lasts until this function returns, so a refresh or second submission of the same id
  // is refused even while the settings lock is free.
  auto claim = state.active_jobs.claim(request.id);
  if (!claim) return fail(std::move(claim.error()));
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  auto root = resolve_workspace_folder(workspace);
  if (!root) return fail(std::move(root.error()));
  // The receipt names its folder as text, which must resolve back to it.
  if (!is_valid_utf8(root->native())) return fail(std::string(kChooseWorkspace));

  Job job;
  Profile profile;
  ProviderSubmission submission;
  std::string key;
  {
    // One hold of the lock covers the connection lookup, the test for an earlier receipt and the
    // first save. It ends before the provider call, so a slow provider does not block other work
    // on the settings.
    std::lock_guard held(state.settings_lock);
    auto found = find_media_connection(*dir, request.profile_id);
    if (!found) return fail(std::move(found.error()));
    profile = std::move(*found);
    auto built = build_provider_submission(profile, request);
    if (!built) return fail(std::move(built.error()));
    submission = std::move(*built);
    auto path = media_job_path(*dir, request.id);
    if (!path) return fail(std::move(path.error()));
    // Any entry of that name: a request with a receipt is never sent again.
    struct stat st {};
    // lstat does not follow links, so a dangling symlink of that name counts as a receipt too.
    if (::lstat(path->c_str(), &st) == 0) return fail(std::string(kAlreadyHasJob));
    auto secret = read_vault_secret(vault, profile.id);
    if (!secret) return fail(std::move(secret.error()));
    if (!*secret) return fail(std::string(kReconnectProvider));
    key = std::move(**secret);
    job.request = request;
    job.workspace = path_text(*root);
    job.status = std::string(kStatusSubmitting);
    // Saved before the post: if the program dies during the call, the receipt is already there and
    // the same request is refused instead of being sent twice.
    if (auto saved = save_media_job(*dir, job); !saved) return fail(std::move(saved.error()));
  }

  const MediaHttpAgent agent = media_http_agent(http_settings(state));
  const ProviderCall call = agent.post_json(submission.url, {provider_auth(profile.provider, key)},
                                            submission.body.dump(-1, ' ', false, json::error_handler_t::replace));
  // Cut off by the exit: the receipt stays "submitting" and is listed as interrupted.
  if (ended(state)) return fail(std::string(kProviderInterrupted));
  // Nothing reached the provider: no job came of it, and the request may be
  // sent again.
  if (!call && call.error().unreached) {
    std::lock_guard held(state.settings_lock);
    // The receipt has to go, or the lstat test above would refuse the next attempt.
    if (auto forgotten = forget_media_job(*dir, job); !forgotten) return fail(std::move(forgotten.error()));
    return fail(describe_provider_error(call.error()));
  }
  Status outcome = [&]() -> Status {
    auto answer = answer_json(call);
    if (!answer) return fail(std::move(answer.error()));
    return apply_submission_receipt(job, profile, *answer);
  }();
  // The provider may have accepted the job, so the trouble is recorded and the function still
  // returns the job. The caller has to look at its status, not just at success.
  if (!outcome) {
    job.status = std::string(kStatusNeedsAttention);
    job.message = std::move(outcome.error());
  }
  {
    std::lock_guard held(state.settings_lock);
    if (auto saved = save_media_job(*dir, job); !saved) return fail(std::move(saved.error()));
  }
  return job;
}

// A returned error means the step itself went wrong, and refresh_media_job turns it into "needs
// attention". A job the provider reports as failed is a successful poll.
Status poll_provider_job(MediaState& state, Job& job, const Profile& profile, std::string_view key,
                         const std::filesystem::path& settings_dir) {
  const ProviderHttpSettings http = http_settings(state);
  // A held result is never asked for again. This serves images answered at submission and jobs
  // whose download failed on an earlier refresh.
  if (job.result) return collect_job_outputs(job, profile, key, http);
  if (!job.poll_url) return fail(std::string(kReceiptUnavailable));
  // The address was read back from the stored receipt, so it is checked again before the key is
  // sent to it.
  auto poll_url = check_provider_job_url(profile.base_url, *job.poll_url);
  if (!poll_url) return fail(std::move(poll_url.error()));
  const MediaHttpAgent agent = media_http_agent(http);
  auto answer = answer_json(agent.get(*poll_url, {provider_auth(profile.provider, key)}));
  if (!answer) return fail(std::move(answer.error()));

  // A view into the answer, not to be read once the answer has been moved into the job. It stays
  // empty when there is no text status, which ends as an unknown status.
  std::string_view word;
  if (answer->is_object()) {
    if (auto it = answer->find("status"); it != answer->end() && it->is_string())
      word = it->get_ref<const std::string&>();
  }
  // An "error" that is null counts as none, as in {"status": "succeeded", "error": null}. Any
  // other value marks the job failed, even beside a completed status.
  const bool has_error = answer->is_object() && answer->contains("error") && !(*answer)["error"].is_null();
  if (has_error || one_of(word, kFailedWords)) {
    job.status = std::string(kStatusFailed);
    job.message = std::string(kProviderFailedJob);
    return {};
  }
  if (one_of(word, kCompletedWords)) {
    // fal's status answer lacks the outputs, so a second call fetches them; for the others the
    // status answer is itself the result.
    if (profile.provider == kFal) {
      if (!job.result_url) return fail(std::string(kMissingResultUrl));
      auto result_url = check_provider_job_url(profile.base_url, *job.result_url);
      if (!result_url) return fail(std::move(result_url.error()));
      auto result = answer_json(agent.get(*result_url, {provider_auth(profile.provider, key)}));
      if (!result) return fail(std::move(result.error()));
      job.result = std::move(*result);
    } else {
      job.result = std::move(*answer);
    }
    if (ended(state)) return fail(std::string(kProviderInterrupted));
    // Written at once: the result outlives a failed download.
    if (auto saved = save_media_job(settings_dir, job); !saved) return saved;
    return collect_job_outputs(job, profile, key, http);
  }
  if (one_of(word, kRunningWords)) {
    job.status = std::string(kStatusProcessing);
    // Clears what an earlier refresh left, so a job that recovers does not keep showing an old
    // error.
    job.message.reset();
    return {};
  }
  return fail(std::string(kUnknownJobStatus));
}

Result<Job> refresh_media_job(MediaState& state, SecretVault& vault, std::string_view id) {
  auto claim = state.active_jobs.claim(id);
  if (!claim) return fail(std::move(claim.error()));
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  auto loaded = load_media_job(*dir, id);
  if (!loaded) return fail(std::move(loaded.error()));
  Job job = std::move(*loaded);
  // Finished jobs come back without the vault or the network, so they can still be refreshed after
  // their connection is removed. Other statuses go on, including "needs attention", which gets
  // another try.
  if (job.status == kStatusCompleted || job.status == kStatusFailed) return job;
  auto profile = find_media_connection(*dir, job.request.profile_id);
  // This and a missing key are returned as errors and leave the stored receipt unchanged; just a
  // failed poll is written into it.
  if (!profile) return fail(std::move(profile.error()));
  auto secret = read_vault_secret(vault, profile->id);
  if (!secret) return fail(std::move(secret.error()));
  if (!*secret) return fail(std::string(kReconnectBeforeRefresh));
  if (auto polled = poll_provider_job(state, job, *profile, **secret, *dir); !polled) {
    job.status = std::string(kStatusNeedsAttention);
    job.message = std::move(polled.error());
  }
  // Tested before saving, because a poll cancelled by the exit also comes back as an error and
  // would otherwise be stored as a job needing attention.
  if (ended(state)) return fail(std::string(kProviderInterrupted));
  if (auto saved = save_media_job(*dir, job); !saved) return fail(std::move(saved.error()));
  return job;
}

}  // namespace buildloft::media_byok

/*
 * Binds the media records to their JSON keys, one schema per record, and adds the rules that sit
 * on top of them. The id check guards what later becomes a receipt's file name. The last two
 * functions shape a receipt for display or as an answer; both work on their own copy, so nothing
 * they change reaches the stored file.
 */
#include "media_byok/records.hpp"

#include "media_byok/claims.hpp"

namespace buildloft::media_byok {

using record::field, record::refuse, record::nothing, record::or_value;

const record::Schema<Profile>& Profile::schema() {
  static const record::Schema<Profile> s{"Profile",
                                         {field("id", &Profile::id, refuse, refuse),
                                          field("label", &Profile::label, refuse, refuse),
                                          field("provider", &Profile::provider, refuse, refuse),
                                          field("baseUrl", &Profile::base_url, refuse, refuse)}};
  return s;
}

// Unknown keys are refused here, unlike in the other two schemas as declared: a request with a
// misspelt key fails to parse, and list_media_requests then passes over it.
const record::Schema<Request>& Request::schema() {
  static const record::Schema<Request> s{"Request",
                                         {field("id", &Request::id, refuse, refuse),
                                          field("profileId", &Request::profile_id, refuse, refuse),
                                          field("kind", &Request::kind, refuse, refuse),
                                          field("model", &Request::model, refuse, refuse),
                                          field("prompt", &Request::prompt, refuse, refuse),
                                          field("options", &Request::options, or_value(json::object()),
                                                or_value(json::object()))},
                                         /*deny_unknown=*/true};
  return s;
}

Result<Request> Request::from_json(const json& v) { return record::from_json<Request>(v); }

const record::Schema<Job>& Job::schema() {
  static const record::Schema<Job> s{"Job",
                                     {field("request", &Job::request, refuse, refuse),
                                      field("workspace", &Job::workspace, refuse, refuse),
                                      field("status", &Job::status, refuse, refuse),
                                      field("providerId", &Job::provider_id, nothing, refuse),
                                      field("pollUrl", &Job::poll_url, nothing, refuse),
                                      field("resultUrl", &Job::result_url, nothing, refuse),
                                      field("files", &Job::files, refuse, refuse),
                                      field("message", &Job::message, nothing, refuse),
                                      field("result", &Job::result, nothing, nothing)}};
  return s;
}

// The hyphen places follow from the groups: 8 digits put the first at index 8, then 8+1+4 = 13, 18
// and 23, and 12 digits from 24 on end at 36. Neither "/" nor "." gets through, so media_job_path
// can use the id as a file name.
Status validate_media_id(std::string_view id) {
  if (id.size() != 36) return fail(std::string(kInvalidMediaId));
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool ok = hyphen_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return fail(std::string(kInvalidMediaId));
  }
  return {};
}

// A "submitting" receipt that is still claimed keeps its status, because its command is running.
// The other states pass unchanged apart from `result`.
Job flag_interrupted_submission(Job job, const ActiveMediaJobs& active) {
  job.result.reset();
  if (job.status == kStatusSubmitting && !active.holds(job.request.id)) {
    job.status = std::string(kStatusNeedsAttention);
    job.message = std::string(kInterruptedSubmission);
  }
  return job;
}

ordered_json job_answer(Job job) {
  job.result.reset();
  return record::to_json(job);
}

}  // namespace buildloft::media_byok

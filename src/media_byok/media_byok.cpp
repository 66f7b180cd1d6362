/*
 * Binds the media functions to named commands that pages can call. Each handler takes its
 * converted arguments, calls one function and turns its result into JSON or passes its error text
 * on. The handlers that need settings, claims or the exit flag share one MediaState through a
 * shared pointer, so it lives as long as any of them. Setup fills in that state before the first
 * command is registered.
 */
#include "media_byok/media_byok.hpp"

#include "command/table.hpp"
#include "core/folders.hpp"
#include "media_byok/catalog.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/preview.hpp"
#include "media_byok/requests.hpp"

namespace buildloft::media_byok {

namespace {

using command::Answer, command::Context;
namespace arg = command::arg;

// Starts from an explicit array, so an empty list is answered as [] and not as null. The order of
// the items is kept.
template <class T>
ordered_json list_json(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(record::to_json(item));
  return out;
}

}  // namespace

// Not a command itself: it works on the state that register_media_byok returns and gives the jobs
// in the same form as "media_jobs", without a workspace argument.
Result<ordered_json> read_media_history(MediaState& state) {
  auto jobs = media_history(state);
  if (!jobs) return fail(std::move(jobs.error()));
  return list_json(*jobs);
}

std::shared_ptr<MediaState> register_media_byok(command::Table& t, MediaSetup setup) {
  auto state = std::make_shared<MediaState>();
  // Kept as a function and called by each command that needs it, so the folder is looked up at the
  // time of use rather than fixed here.
  state->config_dir = setup.config_dir ? std::move(setup.config_dir) : [] { return folders::app_config_dir(); };
  state->http = setup.http;

  t.async<arg::Text, arg::Text>(
      "media_models", "Model discovery task failed", {"profileId", "kind"},
      [state](Context& ctx, std::string profile_id, std::string kind) -> Answer {
        // Refused by window label before any settings are read or any call is made.
        if (ctx.caller.label != "main") return fail("Open models in Buildloft.");
        // A copy, so setting the cancel flag for this call does not change the settings the other
        // commands share.
        ProviderHttpSettings http = state->http;
        http.cancel = &state->exiting;
        auto models = media_models(state->config_dir(), profile_id, kind, http);
        if (!models) return fail(std::move(models.error()));
        // The entries come with their keys sorted by name, and the conversion keeps that order:
        // "aspectRatios" first, "resolutions" last.
        return ordered_json(std::move(*models));
      });
  t.async<>("media_profiles", "Media settings task failed", {}, [state](Context&) -> Answer {
    auto profiles = list_media_profiles(*state);
    if (!profiles) return fail(std::move(profiles.error()));
    return list_json(*profiles);
  });
  t.async<arg::Text, arg::Text, arg::Text, arg::Text>(
      "media_connect", "Media connection task failed", {"label", "provider", "baseUrl", "apiKey"},
      [state](Context& ctx, std::string label, std::string provider, std::string base_url,
              std::string api_key) -> Answer {
        auto profile = connect_media_provider(*state, ctx.host.vault, label, provider, base_url, api_key);
        if (!profile) return fail(std::move(profile.error()));
        // The answer is built from the profile, which has no field for the key, so the key just
        // given is not echoed to the page.
        return record::to_json(*profile);
      });
  t.async<arg::Text>("media_disconnect", "Media disconnect task failed", {"id"},
                     [state](Context& ctx, std::string id) -> Answer {
                       if (auto removed = disconnect_media_provider(*state, ctx.host.vault, id); !removed)
                         return fail(std::move(removed.error()));
                       // Success has nothing to report and is answered with null.
                       return ordered_json(nullptr);
                     });
  // Captures no state: the scan works from the workspace alone and takes no settings lock.
  t.async<arg::Text>("media_requests", "Media request scan failed", {"workspace"},
                     [](Context&, std::string workspace) -> Answer {
                       auto requests = list_media_requests(workspace);
                       if (!requests) return fail(std::move(requests.error()));
                       return list_json(*requests);
                     });
  t.async<arg::Text>("media_jobs", "Media jobs task failed", {"workspace"},
                     [state](Context&, std::string workspace) -> Answer {
                       auto jobs = list_media_jobs(*state, workspace);
                       if (!jobs) return fail(std::move(jobs.error()));
                       return list_json(*jobs);
                     });
  t.async<arg::Text, arg::Record<Request>>(
      "media_submit", "Media submission task failed; inspect job history before retrying", {"workspace", "request"},
      [state](Context& ctx, std::string workspace, Request request) -> Answer {
        // An error here means there is no job to show. A submission the provider answered badly
        // still arrives as a job, with its trouble in the status and message.
        auto job = submit_media_job(*state, ctx.host.vault, workspace, request);
        if (!job) return fail(std::move(job.error()));
        return job_answer(std::move(*job));
      });
  t.async<arg::Text>("media_refresh", "Media refresh task failed", {"id"},
                     [state](Context& ctx, std::string id) -> Answer {
                       auto job = refresh_media_job(*state, ctx.host.vault, id);
                       if (!job) return fail(std::move(job.error()));
                       return job_answer(std::move(*job));
                     });
  register_media_preview(t, state);
  // The exit does not wait for provider calls: they are cancelled, and work
  // cut off so writes nothing more.
  t.at_exit([state] { state->exiting = true; });
  // Shared with the caller, who needs it for read_media_history.
  return state;
}

}  // namespace buildloft::media_byok

#pragma once
// Media generation with the user's own provider keys: connections, requests,
// submitted jobs, verified outputs in the project, previews.
// Commands: media_models, media_profiles, media_connect, media_disconnect, media_requests,
// media_jobs, media_submit, media_refresh (blocking pool), media_output.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "media_byok/state.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::media_byok {

struct MediaSetup {
  // Default: the application configuration folder.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // Time limits of provider calls (tests shorten them).
  ProviderHttpSettings http;
};

std::shared_ptr<MediaState> register_media_byok(command::Table& t, MediaSetup setup);

// The newest receipts of every workspace in view form, for the activity view.
Result<ordered_json> read_media_history(MediaState& state);

}  // namespace buildloft::media_byok

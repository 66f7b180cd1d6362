#pragma once
// The models a page can offer for an OpenRouter connection, from
// OpenRouter's public image and video model lists (read without a key).
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "media_byok/provider_http.hpp"

namespace buildloft::media_byok {

inline constexpr std::size_t kMaxCatalogItems = 300;
inline constexpr std::string_view kEnterModelId =
    "Enter the model ID from this provider. Automatic model discovery is currently available for OpenRouter image "
    "and video connections.";
inline constexpr std::string_view kNoModelCatalog = "Provider returned no model catalog";

// media_models once its caller has been checked: the media settings folder
// (made when missing) under `config_dir`, the connection `profile_id`, and
// for an "openrouter" connection and the kind "image" or "video" the
// catalog's first 300 items as entries. Sends no key and takes no lock.
Result<json> media_models(const std::optional<std::filesystem::path>& config_dir, std::string_view profile_id,
                          std::string_view kind, const ProviderHttpSettings& http = {});

// One item of the list as an entry: aspectRatios, durations, id, name,
// parameters, pricing, resolutions; nothing when its "id" is not a text.
std::optional<json> model_catalog_entry(const json& item);

}  // namespace buildloft::media_byok

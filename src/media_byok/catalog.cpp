/*
 * Turns OpenRouter's model list into entries a page can show. Control runs from the saved
 * connection to one GET and then item by item through model_catalog_entry. A failure before the
 * loop ends the call with its text, while an item that yields no entry is skipped and the rest
 * still count.
 */
#include "media_byok/catalog.hpp"

#include "media_byok/connections.hpp"
#include "media_byok/records.hpp"
#include "media_byok/services.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

namespace {

// An absent field becomes null, so an entry has the same seven keys whatever the item lacks.
json member_or_null(const json& item, const char* name) {
  const auto it = item.find(name);
  return it == item.end() ? json(nullptr) : *it;
}

}  // namespace

std::optional<json> model_catalog_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  const auto name = item.find("name");
  json entry = json::object();
  entry["id"] = *id;
  // An item {"id": "a/b", "name": 7} is listed under the name "a/b", because a name that is not
  // text counts as missing.
  entry["name"] = name != item.end() && name->is_string() ? *name : *id;
  entry["parameters"] = member_or_null(item, "supported_parameters");
  entry["durations"] = member_or_null(item, "supported_durations");
  entry["resolutions"] = member_or_null(item, "supported_resolutions");
  entry["aspectRatios"] = member_or_null(item, "supported_aspect_ratios");
  entry["pricing"] = member_or_null(item, "pricing_skus");
  return entry;
}

Result<json> media_models(const std::optional<std::filesystem::path>& config_dir, std::string_view profile_id,
                          std::string_view kind, const ProviderHttpSettings& http) {
  auto dir = media_settings_dir(config_dir);
  if (!dir) return fail(dir.error());
  auto connection = find_media_connection(*dir, profile_id);
  if (!connection) return fail(connection.error());
  // Past this test a kind that is not image must be video, which the choice of address below
  // relies on.
  if (connection->provider != kOpenRouter || (kind != kKindImage && kind != kKindVideo))
    return fail(std::string(kEnterModelId));

  // The configured root, not the connection's stored address; no key.
  const std::string url = std::string(services::kOpenRouterRoot) +
                          (kind == kKindImage ? services::kOpenRouterImageModels : services::kOpenRouterVideoModels);
  auto call = media_http_agent(http).get(url);
  if (!call) return fail(describe_provider_error(call.error()));
  auto answer = read_provider_json(*call);
  if (!answer) return fail(answer.error());
  const auto data = answer->is_object() ? answer->find("data") : answer->end();
  if (!answer->is_object() || data == answer->end() || !data->is_array()) return fail(std::string(kNoModelCatalog));

  json models = json::array();
  // The limit counts items read, not entries kept: of 400 items the last 100 are ignored, and 10
  // unusable ones among the first 300 leave 290 entries.
  const std::size_t n = std::min(data->size(), kMaxCatalogItems);
  for (std::size_t i = 0; i < n; ++i)
    if (auto entry = model_catalog_entry((*data)[i])) models.push_back(std::move(*entry));
  return models;
}

}  // namespace buildloft::media_byok

/*
 * Decides which result links may be opened: the text is read as an address of its own, failing
 * that against the base, and is returned only if each later test holds.
 */
#include "assistant/assets.hpp"

#include <algorithm>

#include "assistant/services.hpp"
#include "core/url.hpp"

namespace buildloft::assistant {

AssetHosts default_asset_hosts() {
  return AssetHosts{std::string(services::kHelmsmanBase),
                    {std::string(services::kHelmsmanHost), std::string(services::kMelodyHost),
                     std::string(services::kPortalHost)}};
}

std::optional<std::string> resolve_asset_url(const AssetHosts& allowed, std::string_view text) {
  auto url = parse_url(text);
  if (!url) url = parse_url_against(allowed.helmsman_base, text);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (!url->user.empty() || url->password) return std::nullopt;
  // A written port passes only as 443.
  if (url->port && *url->port != 443) return std::nullopt;
  // Hosts are compared whole, so a subdomain of a listed host is refused.
  if (url->host.empty() || std::find(allowed.hosts.begin(), allowed.hosts.end(), url->host) == allowed.hosts.end())
    return std::nullopt;
  return normalized_url_text(*url);
}

}  // namespace buildloft::assistant

#pragma once
// Result links of answers: kept only on the maker's own hosts over plain HTTPS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace buildloft::assistant {

struct AssetHosts {
  std::string helmsman_base;       // relative links are read against it
  std::vector<std::string> hosts;  // the Helmsman host, the music host, the portal host
};

// The default hosts of the maker's services.
AssetHosts default_asset_hosts();

// The accepted address in its normalised form, or nothing.
std::optional<std::string> resolve_asset_url(const AssetHosts& allowed, std::string_view text);

}  // namespace buildloft::assistant

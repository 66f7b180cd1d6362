#pragma once
// The authenticated proxy: one JSON request sent for the page, the tool's
// token attached only for the maker's own HTTPS hosts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::quorlenix_cli {

inline constexpr std::chrono::seconds kProxyTimeLimit{120};
inline constexpr std::uint64_t kProxyBodyCap = 10'485'760;

inline constexpr std::string_view kUntrustedTokenHost =
    "Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host";

struct QuorlenixHttpResponse {
  bool ok = false;  // status 200 to 299
  std::uint16_t status = 0;
  std::string body;  // empty when the body was not UTF-8 or passed the cap

  ordered_json to_json() const;
};

// "https://" (exactly), no user information, and a host (any port, trailing
// dots and letter case ignored) that is one of the trusted service hosts.
bool is_trusted_product_url(std::string_view url);

// A token holding CR, LF or NUL can never go into a header: it counts as none.
bool is_header_safe_token(std::string_view token);

// Sends the request (GET, POST, PUT or DELETE, in any letter case). Redirects
// are answered as they are, never followed. Error statuses are answers too;
// only a refusal or a transport failure is an error.
Result<QuorlenixHttpResponse> quorlenix_http_proxy(std::string_view method, std::string_view url,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& body);

}  // namespace buildloft::quorlenix_cli

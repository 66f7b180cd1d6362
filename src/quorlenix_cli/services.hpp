#pragma once
// Addresses of the maker's services that the command-line tool's account
// commands reach. Tests route these host names to loopback servers.
#include <array>
#include <string_view>

namespace buildloft::quorlenix_cli::services {

inline constexpr std::string_view kModelsHost = "api.quorlenix.io";
inline constexpr std::string_view kCodingHost = "devstudio.quorlenix.io";
inline constexpr std::string_view kGatewayHost = "gateway.quorlenix.io";
inline constexpr std::string_view kLumenrailHost = "lumenrail.quorlenix.io";
inline constexpr std::string_view kCommunityHost = "community.quorlenix.io";

// The only hosts that ever receive the tool's token.
inline constexpr std::array<std::string_view, 5> kTrustedHosts = {kModelsHost, kCodingHost, kGatewayHost,
                                                                  kLumenrailHost, kCommunityHost};

// Base addresses used when the tool's credentials name none (no trailing "/").
inline constexpr std::string_view kCodingBaseUrl = "https://devstudio.quorlenix.io";
inline constexpr std::string_view kModelsBaseUrl = "https://api.quorlenix.io";

// Where the user is sent to install the tool.
inline constexpr std::string_view kInstallPageUrl = "https://releases.quorlenix.io/#product-cli";

}  // namespace buildloft::quorlenix_cli::services

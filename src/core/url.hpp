#pragma once
// URL parsing on libcurl's URL API.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace buildloft {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the address has none
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string user;
  std::optional<std::string> password;
  std::string text;  // the normalised address
};

// Parses an absolute address of any scheme (leading and trailing blanks and
// control characters are dropped first).
Result<ParsedUrl> parse_url(std::string_view text);

// `reference` read against the absolute address `base` (an absolute
// reference stands alone), then parsed as parse_url parses.
Result<ParsedUrl> parse_url_against(std::string_view base, std::string_view reference);

// The address's text with its host in lower case and without a port that
// is its scheme's default.
std::string normalized_url_text(const ParsedUrl& url);

// A plain HTTPS provider base address: no credentials, query or fragment.
Result<ParsedUrl> parse_https_base_url(std::string_view text);

}  // namespace buildloft

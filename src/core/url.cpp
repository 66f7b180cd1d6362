/*
 * Turns text into ParsedUrl values through a libcurl URL handle that lives for one call, adding
 * stricter host rules for the web schemes and a small parser of its own for addresses libcurl
 * refuses. Text is trimmed and checked for NUL, parsed by libcurl, then read back part by part.
 * Resolving a reference ends in the same parse, so its result passes the same checks. Errors are
 * returned as results, with libcurl's own wording where libcurl refused the address.
 */
#include "core/url.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/ascii.hpp"
#include "core/curl.hpp"

namespace buildloft {

namespace {

// Copies the string libcurl allocates and frees it at once, so no caller owns libcurl memory. A
// part that is absent and one that cannot be read both give nothing, and callers choose the
// default.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl::url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl::free(out);
  return s;
}

std::string_view trim_controls(std::string_view s) {
  // The unsigned parameter matters: where char is signed, a UTF-8 byte from 0x80 up would be
  // negative and would be trimmed as a control character. NUL counts as trimmable here, so only a
  // NUL inside the text reaches the later checks.
  auto is_trim = [](unsigned char c) { return c <= 0x20; };
  while (!s.empty() && is_trim(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_trim(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address without an authority (about:blank, mailto:a@b), which libcurl's
// URL API refuses: a non-special scheme not followed by "//".
std::optional<ParsedUrl> parse_without_authority(std::string_view text) {
  // For example, "mailto:a@b?subject=x#top" gives scheme "mailto", path "a@b", query "subject=x"
  // and fragment "top"; host, port and user stay empty.
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  ParsedUrl out;
  out.scheme = ascii_lower(scheme);
  // These schemes need the usual form, so for them the answer is nothing and parse_url reports
  // libcurl's own error.
  for (const char* special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (out.scheme == special) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") return std::nullopt;
  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment: "a#b?c" has fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  out.text = std::string(text);
  return out;
}

// A number of an IPv4 address in the URL standard's forms: decimal, octal
// after "0", hexadecimal after "0x"; saturates above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and counts as 0, while a lone "0" is too short for either prefix
  // and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    // Capping at 2^33 on each step keeps n * 16 + 15 far inside 64 bits however long the label is.
    // The cap is above the largest limit check_special_host uses, 2^32, so a capped number is
    // still refused there.
    n = std::min<std::uint64_t>(n * radix + d, std::uint64_t{1} << 33);
  }
  return n;
}

// Splits at dots and never returns an empty vector, so callers may use back(). "a.b." gives "a"
// and "b", while "a..b" keeps its empty middle label.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// The URL standard's host checks that libcurl's URL API does not make, on
// the host as it decoded it: no empty host, no forbidden code point, and a
// host whose last label is a number must be a valid IPv4 address.
Status check_special_host(CURLU* u, std::string_view host) {
  if (host.empty()) return fail("No host part in the URL");
  // A bracketed literal has already been parsed as an IPv6 address by libcurl; the name and IPv4
  // rules below would reject its brackets and colons.
  if (host.front() == '[') {
    // Zone identifiers are no part of an IPv6 address there.
    if (part(u, CURLUPART_ZONEID)) return fail("Bad IPv6 address");
    return {};
  }
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return fail("Bad hostname");
  const auto parts = labels(host);
  const std::string_view last = parts.back();
  const bool all_digits = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits && !ipv4_number(last)) return {};
  if (parts.size() > 4) return fail("Bad IPv4 address");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return fail("Bad IPv4 address");
    const std::uint64_t limit = i + 1 < parts.size() ? 256 : std::uint64_t{1} << (8 * (5 - parts.size()));
    if (*n >= limit) return fail("Bad IPv4 address");
  }
  return {};
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view raw) {
  const std::string_view text = trim_controls(raw);
  // libcurl takes a C string, which would end at the NUL and silently parse only the text before
  // it.
  if (text.find('\0') != std::string_view::npos) return fail("invalid URL");
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  if (!u) return fail("invalid URL");
  const std::string owned(text);
  const CURLUcode rc =
      curl::url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) {
    if (auto opaque = parse_without_authority(text)) return *opaque;
    return fail(curl::url_strerror(rc));
  }
  ParsedUrl out;
  out.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  out.host = ascii_lower(part(u.get(), CURLUPART_HOST).value_or(""));
  // "file" is left out on purpose of the host checks: such an address normally has no host.
  for (const char* special : {"http", "https", "ws", "wss", "ftp"})
    if (out.scheme == special)
      if (auto checked = check_special_host(u.get(), out.host); !checked) return fail(checked.error());
  // No default-port flag is passed, so the port is set only when the address writes one out.
  if (auto p = part(u.get(), CURLUPART_PORT)) {
    try {
      out.port = static_cast<std::uint16_t>(std::stoul(*p));
    } catch (...) {
    }
  }
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  out.user = part(u.get(), CURLUPART_USER).value_or("");
  out.password = part(u.get(), CURLUPART_PASSWORD);
  out.text = part(u.get(), CURLUPART_URL).value_or(owned);
  // An empty "?" or "#" is a query or fragment too; libcurl cannot tell them apart from none.
  if (!out.query && text.find('?') != std::string_view::npos) out.query = "";
  if (!out.fragment && text.find('#') != std::string_view::npos) out.fragment = "";
  return out;
}

// Resolves by setting two addresses on one handle: libcurl reads the second relative to the first.
// With base path "/x/y", the reference "../z" gives "/z". The order of the two calls is therefore
// essential.
Result<ParsedUrl> parse_url_against(std::string_view base, std::string_view reference) {
  const std::string owned_base(trim_controls(base));
  const std::string owned(trim_controls(reference));
  if (owned_base.find('\0') != std::string::npos || owned.find('\0') != std::string::npos) return fail("invalid URL");
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  if (!u) return fail("invalid URL");
  if (CURLUcode rc = curl::url_set(u.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl::url_strerror(rc));
  if (CURLUcode rc = curl::url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl::url_strerror(rc));
  auto resolved = part(u.get(), CURLUPART_URL);
  if (!resolved) return fail("invalid URL");
  // Parsing the resolved text again applies the host checks and lower-casing to whatever host the
  // reference brought in.
  auto out = parse_url(*resolved);
  if (!out) return out;
  // An empty "?" or "#" of the reference stays one.
  if (!out->query && owned.find('?') != std::string::npos) out->query = "";
  if (!out->fragment && owned.find('#') != std::string::npos) out->fragment = "";
  return out;
}

// Falls back to the stored text when libcurl cannot parse it, as with "mailto:a@b", so the
// function has no failure to report.
std::string normalized_url_text(const ParsedUrl& url) {
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return url.text;
  // The host is replaced on the handle because the stored text may still have capitals in it; an
  // address without a host skips this.
  if (!url.host.empty()) curl::url_set(u.get(), CURLUPART_HOST, url.host.c_str(), 0);
  return part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(url.text);
}

Result<ParsedUrl> parse_https_base_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme.empty()) return fail("Enter a valid HTTPS API base URL");
  // Query and fragment are tested for presence, not content, so an address ending in a bare "?" or
  // "#" is refused too.
  if (url->scheme != "https" || url->host.empty() || !url->user.empty() || url->password || url->query ||
      url->fragment)
    return fail("Provider URLs must use HTTPS without credentials, query or fragment");
  return url;
}

}  // namespace buildloft

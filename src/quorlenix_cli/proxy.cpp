/*
 * Sends one HTTP request for the caller and attaches the sign-in token just for https addresses
 * whose host is in the trusted list. quorlenix_http_proxy checks the method, builds the request,
 * examines the address before adding the token, fetches under a time and size limit, and lets
 * answer shape the result. A status outside 200 to 299 is still a result, with ok false; an error
 * stands for a refused request or a failed fetch.
 */
#include "quorlenix_cli/proxy.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "quorlenix_cli/services.hpp"

namespace buildloft::quorlenix_cli {

namespace {

// A host name may end in a dot in its fully qualified form, so "example.com." must compare equal
// to "example.com".
std::string strip_trailing_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

bool is_trusted_host(std::string_view host) {
  const std::string h = ascii_lower(strip_trailing_dots(host));
  // The whole name must match, so a subdomain of a listed host is not accepted unless it is listed
  // itself. List entries have to be in lower case, without a final dot.
  return std::find(services::kTrustedHosts.begin(), services::kTrustedHosts.end(), h) !=
         services::kTrustedHosts.end();
}

// Unicode upper case (one-to-one mappings) through the C.UTF-8 locale's
// tables; ASCII only when that locale is missing.
std::string upper_case(std::string_view text) {
  // Created once at the first call and kept for the life of the process.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  while (!text.empty()) {
    const Utf8Sequence s = next_utf8_sequence(text);
    if (s.kind != Utf8Sequence::Kind::Valid) {
      // Invalid bytes are copied unchanged, so they stay in the method name and it fails the
      // comparison later.
      out.append(text.substr(0, s.length));
    } else if (s.code_point < 0x80 || !utf8) {
      if (s.code_point >= 'a' && s.code_point <= 'z')
        out += static_cast<char>(s.code_point - 'a' + 'A');
      else
        out.append(text.substr(0, s.length));
    } else {
      const auto mapped = ::towupper_l(static_cast<wint_t>(s.code_point), utf8);
      append_utf8(out, static_cast<char32_t>(mapped));
    }
    text.remove_prefix(s.length);
  }
  return out;
}

// What a URL parser drops at either end: C0 controls and spaces.
std::string_view strip_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

QuorlenixHttpResponse answer(int status, std::string body) {
  QuorlenixHttpResponse r;
  // Clamped before narrowing: 65537 would otherwise wrap round to 1.
  r.status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
  r.ok = r.status >= 200 && r.status <= 299;
  // JSON text must be UTF-8, so any other body is dropped whole while status and ok are kept.
  if (is_valid_utf8(body)) r.body = std::move(body);
  return r;
}

}  // namespace

ordered_json QuorlenixHttpResponse::to_json() const {
  ordered_json j;
  j["ok"] = ok;
  j["status"] = status;
  j["body"] = body;
  return j;
}

bool is_trusted_product_url(std::string_view url) {
  const std::string_view text = trim_white_space(url);
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return false;
  const std::string_view rest = text.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // The port is cut off before the comparison, so "host:8443" is judged as "host".
  return is_trusted_host(authority.substr(0, authority.find(':')));
}

bool is_header_safe_token(std::string_view token) {
  // The length 3 is given because a view made from the bare literal would end before the NUL.
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<QuorlenixHttpResponse> quorlenix_http_proxy(std::string_view method, std::string_view url,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& body) {
  const std::string upper = upper_case(method);
  if (upper != "GET" && upper != "POST" && upper != "PUT" && upper != "DELETE")
    return fail("Unsupported HTTP method: " + upper);

  http::Request request;
  request.method = upper;
  request.url = std::string(strip_c0_and_space(url));
  request.headers.push_back({"Accept", "application/json"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  // An empty token, or one with CR, LF or NUL, is left out and the request goes on without
  // sign-in; a line break would end the header early.
  if (token && !token->empty() && is_header_safe_token(*token)) {
    if (!is_trusted_product_url(url)) return fail(std::string(kUntrustedTokenHost));
    // The address as the client will read it must name the same host.
    if (auto parsed = parse_url(request.url);
        parsed && (parsed->scheme != "https" || !parsed->user.empty() || parsed->password ||
                   !is_trusted_host(parsed->host)))
      return fail(std::string(kUntrustedTokenHost));
    // Set just for requests that carry the token; without one, this function puts no limit on the
    // scheme.
    request.https_only = true;
    request.headers.push_back({"Authorization", "Bearer " + *token});
    request.headers.push_back({"Cookie", "quorlenix-auth-token=" + *token});
  }
  request.timeout = kProxyTimeLimit;
  request.body_cap = kProxyBodyCap;

  auto response = http::fetch(request);
  if (!response) {
    // A body over the cap still has its status: the answer, with no body.
    if (response.error().kind == http::ErrorKind::too_large && response.error().status > 0)
      return answer(response.error().status, {});
    return fail("Request failed: " + http::failure_for_user(response.error(), request.url));
  }
  return answer(response->status, std::move(response->body));
}

}  // namespace buildloft::quorlenix_cli

/*
 * Sends requests to media providers and checks what comes back before other code relies on it.
 * Requests pass through one function that applies the shared transport rules and sorts the outcome
 * into two groups: an answer, possibly with a damaged body, or a failure without a usable answer.
 * Callers turn failures into user-facing text and pass answers on to the JSON reader, which looks
 * at the body's fault before parsing. The remaining checks cover single values in such JSON, above
 * all job ids and job addresses, so that a provider cannot direct later requests away from its
 * configured base address.
 */
#include "media_byok/provider_http.hpp"

#include <fmt/format.h>

#include "core/url.hpp"

namespace buildloft::media_byok {

namespace {

// Tests ASCII ranges directly, so the outcome does not depend on the locale as isalnum would.
bool job_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both addresses compared are https, so a missing port means 443 and an address with ":443"
// matches one without.
std::uint16_t effective_port(const ParsedUrl& url) { return url.port.value_or(443); }

// Folds the first text only; the second must already be in lower case. "%2E" therefore matches
// "%2e".
bool same_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The path as the URL standard reads it in an https address: "\" also
// separates segments, and "%2e" spells a dot in "." and ".." segments,
// which libcurl's parser leaves in place.
std::string standard_path(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  // Skips the leading separator, which would otherwise produce an empty first segment and double
  // the slash in the output.
  std::size_t start = path.empty() || (path[0] != '/' && path[0] != '\\') ? 0 : 1;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    const bool single = segment == "." || same_ascii_lower(segment, "%2e");
    const bool twice = segment == ".." || same_ascii_lower(segment, ".%2e") || same_ascii_lower(segment, "%2e.") ||
                       same_ascii_lower(segment, "%2e%2e");
    // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above "/".
    // "/v1/%2e%2e/admin" becomes "/admin".
    if (twice && !kept.empty()) kept.pop_back();
    if (!single && !twice) kept.push_back(segment);
    // Keeps the closing slash of a path that ends in a dot segment: "/v1/jobs/.." becomes "/v1/".
    // Empty segments are kept too, so "/a//b" stays as it is.
    ends_in_folder = single || twice;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (ends_in_folder || out.empty()) out += '/';
  return out;
}

// "/v1/" becomes "/v1" and "/" becomes empty, which check_provider_job_url takes as a base without
// a path of its own.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string> ProviderAnswer::header(std::string_view name) const {
  // Borrows the lookup of http::Response, so header names are matched by the same rules there and
  // here. An answer with a body fault has no headers and finds nothing.
  http::Response view;
  view.headers = headers;
  return view.header(name);
}

ProviderCall MediaHttpAgent::send(const ProviderRequest& request) const {
  http::Request r;
  r.method = request.method;
  r.url = request.url;
  r.headers = request.headers;
  r.body = request.body;
  r.timeout = settings_.total;
  r.connect_timeout = settings_.connect;
  r.body_cap = request.body_limit;
  r.decode_gzip = true;
  r.proxy = http::Proxy::none;
  r.https_only = true;
  // A status of 400 or more arrives as an error and is returned below as a failure with that
  // status, so callers that get an answer need not test for it.
  r.error_status_fails = true;
  r.on_body = request.on_body;
  r.on_head = request.on_head;
  r.cancel = settings_.cancel;

  // Runs the callbacks before it returns, so what they refer to must outlive this call.
  auto outcome = http::fetch(r);
  if (outcome) {
    ProviderAnswer answer;
    answer.status = outcome->status;
    answer.headers = std::move(outcome->headers);
    answer.body = std::move(outcome->body);
    answer.url = request.url;
    return answer;
  }
  const http::Error& e = outcome.error();
  http::log_failure(e, request.url);
  if (e.kind == http::ErrorKind::status)
    return std::unexpected(ProviderFailure{e.status, e.kind, e.text});
  // Once the head of an answer below 400 had arrived, what failed was reading its body.
  const bool reading = e.status > 0 && e.status < 400 &&
                       (e.kind == http::ErrorKind::too_large || e.kind == http::ErrorKind::aborted ||
                        e.kind == http::ErrorKind::transport || e.kind == http::ErrorKind::timed_out ||
                        e.kind == http::ErrorKind::cancelled);
  // A timeout before any head has status 0 and is a failure. The same timeout in the middle of a
  // 200 body is an answer with status 200 and an unreadable body, so callers can tell the cases
  // apart.
  if (!reading) {
    ProviderFailure failure{0, e.kind, e.text};
    // Words are added only when the provider was not reached at all; describe_provider_error then
    // shows them in place of its general message.
    if (e.unreached && e.kind == http::ErrorKind::transport) {
      failure.unreached = true;
      failure.words = http::failure_in_words(e, request.url);
    }
    return std::unexpected(std::move(failure));
  }
  ProviderAnswer answer;
  answer.status = e.status;
  // Cancelled, aborted, timed out and broken transfers all count as unreadable. The partial body
  // and the headers are not passed on.
  answer.fault = e.kind == http::ErrorKind::too_large ? BodyFault::too_large : BodyFault::unreadable;
  answer.url = request.url;
  return answer;
}

ProviderCall MediaHttpAgent::get(std::string url, std::vector<http::Header> headers) const {
  ProviderRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r);
}

ProviderCall MediaHttpAgent::post_json(std::string url, std::vector<http::Header> headers, std::string body) const {
  ProviderRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Added after the caller's headers, so those should not contain a Content-Type of their own.
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return send(r);
}

MediaHttpAgent media_http_agent(const ProviderHttpSettings& settings) { return MediaHttpAgent(settings); }

// The scheme differs by provider: "Key" for fal, "Bearer" for the others. The comparison is exact,
// so "Fal" would get "Bearer".
std::string provider_auth_header(std::string_view provider, std::string_view key) {
  return fmt::format("{} {}", provider == "fal" ? "Key" : "Bearer", key);
}

std::string provider_auth_header(const Profile& connection, std::string_view key) {
  return provider_auth_header(connection.provider, key);
}

http::Header provider_auth(std::string_view provider, std::string_view key) {
  return {"Authorization", provider_auth_header(provider, key)};
}

http::Header provider_auth(const Profile& connection, std::string_view key) {
  return provider_auth(std::string_view(connection.provider), key);
}

// A provider's own error text is not repeated; the user sees the status with hints. Failures
// without an HTTP status fall through to the two lines below.
std::string describe_provider_error(const ProviderFailure& failure) {
  if (failure.status >= 400)
    return fmt::format("Provider returned HTTP {}; check this account's model access, balance and parameters",
                       failure.status);
  if (failure.unreached && !failure.words.empty()) return failure.words;
  return std::string(kProviderInterrupted);
}

Result<json> parse_provider_json(std::string_view body) {
  // Tested before parsing, so an oversized body costs no parsing time and no memory for a tree.
  if (body.size() > kMaxProviderJsonBytes) return fail(std::string(kProviderResponseTooLarge));
  // Built without recursion, and stopped as soon as it nests too deep.
  json_detail::DepthLimitedBuilder builder(kMaxProviderJsonDepth);
  bool held_nul = false;
  const bool parsed = sax_parse_json(body.begin(), body.end(), &builder, held_nul);
  auto value = builder.result(parsed);
  if (!value) return fail(std::string(kProviderInvalidJson));
  return value;
}

Result<json> read_provider_json(const ProviderAnswer& answer) {
  // The fault is examined first because such an answer has an empty body, which would otherwise be
  // reported as invalid JSON and hide the cause.
  switch (answer.fault) {
    case BodyFault::unreadable: return fail(std::string(kCouldNotReadProviderResponse));
    case BodyFault::too_large: return fail(std::string(kProviderResponseTooLarge));
    case BodyFault::none: break;
  }
  return parse_provider_json(answer.body);
}

// An answer that is no object, a missing member, a wrong type and an empty text all give the same
// message: {"id": 7} read for "id" yields "Provider response is missing id".
Result<std::string> required_string_field(const json& answer, std::string_view name) {
  if (answer.is_object()) {
    const auto it = answer.find(name);
    if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return fail(fmt::format("Provider response is missing {}", name));
}

Result<std::string> read_provider_job_id(const json& answer, std::string_view name) {
  auto id = required_string_field(answer, name);
  if (!id) return id;
  // Length and characters are both limited, so an accepted id forms a single path segment as it
  // stands: it cannot contain a slash, a dot or a percent sign.
  if (id->size() > kMaxProviderJobIdBytes) return fail(std::string(kProviderInvalidJobId));
  for (char c : *id)
    if (!job_id_char(c)) return fail(std::string(kProviderInvalidJobId));
  return id;
}

Result<std::string> check_provider_job_url(std::string_view base_url, std::string_view url) {
  auto address = parse_https_base_url(url);
  if (!address) return fail(address.error());
  auto base = parse_https_base_url(base_url);
  if (!base) return fail(base.error());
  // Scheme, host and port must all agree with the connection, so a job address on another host or
  // port is refused.
  if (address->scheme != base->scheme || address->host != base->host || effective_port(*address) != effective_port(*base))
    return fail(std::string(kProviderUnexpectedJobUrl));
  const std::string_view prefix = without_trailing_slashes(base->path);
  // A base at the root leaves the prefix empty, and any path on that host is then accepted.
  if (!prefix.empty()) {
    const std::string path = standard_path(address->path);
    // The character after the prefix must be a slash. With base path "/v1", "/v1/jobs/7" passes,
    // while "/v10/jobs", "/v1" itself and "/v1/../x", which reads as "/x", are refused.
    if (!path.starts_with(prefix) || path.size() <= prefix.size() || path[prefix.size()] != '/')
      return fail(std::string(kProviderUnexpectedJobUrl));
  }
  // Returns the text as received; the normalised path served the comparison only.
  return std::string(url);
}

Result<std::string> check_provider_job_url(const Profile& connection, std::string_view url) {
  return check_provider_job_url(connection.base_url, url);
}

}  // namespace buildloft::media_byok

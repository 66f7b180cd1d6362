/*
 * Relays one GET or POST from the page's JSON to the paired device API and hands back the raw
 * answer. The address, method, pairing token and claim are checked in that order before anything
 * is sent, and the first failure ends the call with its message. The token is read here and put in
 * a header, so the caller neither supplies it nor gets it back. The answer's bytes gather in a
 * local buffer through callbacks during the fetch, then move into the result beside content type
 * and status.
 */
#include "native_social/device_proxy.hpp"

#include "core/http.hpp"
#include "core/json.hpp"
#include "native_social/device_state.hpp"
#include "native_social/services.hpp"
#include "native_social/uploads.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace buildloft::native_social {

namespace {

constexpr std::string_view kInvalidPath = "Invalid device request path.";

// 1 to 220 printable ASCII bytes without a space, "?", "#", "%" or "\", and
// no "." or ".." segment.
bool is_device_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxDevicePathBytes) return false;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Refusing "%" keeps an encoded "%2e%2e" from slipping past the segment test below, which
    // compares literal dots only.
    if (c <= 0x20 || c > 0x7E || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  }
  std::size_t start = 0;
  // "a/../b" yields "a", then "..", and is refused. Empty segments pass, so "a//b" and "a/" are
  // accepted.
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool holds_line_break(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Result<json> device_request(NativeSocialState& state, SecretVault& vault, const json& data,
                            const DeviceProxyLimits& limits) {
  const json* url = json_member(data, "url");
  if (!url || !url->is_string()) return fail("Missing Helmsman request.");
  const std::string& address = url->get_ref<const std::string&>();
  if (!address.starts_with(services::kDeviceApiPrefix)) return fail("Only the paired Helmsman device API is allowed.");
  if (!is_device_path(std::string_view(address).substr(services::kDeviceApiPrefix.size())))
    return fail(std::string(kInvalidPath));
  std::string method = "GET";
  // A missing or non-string method stays GET. The comparison is case-sensitive, so "post" is
  // refused.
  if (const json* m = json_member(data, "method"); m && m->is_string()) method = m->get<std::string>();
  if (method != "GET" && method != "POST") return fail("Unsupported device method.");

  auto token = read_pairing_token(state, vault);
  // Two layers: an error means the read failed, while an empty value means no pairing exists.
  if (!token) return fail(token.error());
  if (!*token) return fail("Pair this application with Helmsman first.");
  const json* claim = json_member(data, "claim");
  // A claim that is not a string is ignored, not refused, and no claim header is sent.
  if (claim && claim->is_string()) {
    const std::string& c = claim->get_ref<const std::string&>();
    if (c.size() > kMaxClaimBytes || holds_line_break(c)) return fail("Invalid job claim.");
  }

  http::Request request;
  request.method = method;
  request.url = address;
  request.timeout = limits.overall;
  request.connect_timeout = limits.connect;
  request.body_cap = kMaxDeviceAnswerBytes;
  request.https_only = true;
  request.headers.push_back({"Authorization", "Bearer " + **token});
  if (claim && claim->is_string()) request.headers.push_back({"X-Job-Token", claim->get<std::string>()});
  if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    const json* body = json_member(data, "body");
    // The string goes out exactly as given, without being parsed; a body of another type, such as
    // an object, is replaced by "{}".
    request.body = body && body->is_string() ? body->get<std::string>() : std::string("{}");
  }
  // The body is read straight into the answer's bytes, with room made once
  // for an announced length within the cap.
  std::vector<std::uint8_t> bytes;
  request.on_head = [&bytes](int, const std::vector<http::Header>& headers) {
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be a number, so "12x" or an overflowing one reserves nothing. This
      // only sizes the buffer; the bytes are appended either way.
      if (ec == std::errc() && end == value.data() + value.size() && length <= kMaxDeviceAnswerBytes)
        bytes.reserve(static_cast<std::size_t>(length));
      break;
    }
    return true;
  };
  request.on_body = [&bytes](std::string_view piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  };
  // No redirect is followed: a 3xx is answered as it came, and the token
  // never goes to another address.
  auto answer = http::fetch(request);
  if (!answer) {
    const http::Error& e = answer.error();
    if (e.kind == http::ErrorKind::too_large) return fail("Helmsman response exceeded the allowed media size.");
    // The answer came but its body could not be read to the end.
    if (e.kind == http::ErrorKind::transport && e.status != 0) return fail(http::failure_for_user(e, address));
    return fail("Helmsman could not be reached. Check the connection and retry.");
  }
  // The body as bytes: the page's bridge carries them apart from the text.
  json out = json::object();
  out["body"] = json::binary(std::move(bytes));
  out["contentType"] = answer->header("content-type").value_or("application/octet-stream");
  // Passed on unjudged, so the caller must check it: a 404 answer is still a successful result
  // here.
  out["status"] = answer->status;
  return out;
}

}  // namespace buildloft::native_social

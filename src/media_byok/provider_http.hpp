#pragma once
// Calls to media providers and the checks of what they answer: the client
// (no proxy, no redirects, gzip decoded before any cap, the raw cause of a
// transport failure logged with the host alone), the Authorization value of
// a connection, the texts of failed calls, the JSON reader and the
// checks of returned job ids and addresses. No state; safe on any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "media_byok/records.hpp"

namespace buildloft::media_byok {

// Largest JSON answer read, counted after content decoding.
inline constexpr std::uint64_t kMaxProviderJsonBytes = 50331648;
// A receipt holds an answer one level down, and receipts are read back by
// the record reader, which takes at most 128 levels.
inline constexpr std::size_t kMaxProviderJsonDepth = 127;
inline constexpr std::size_t kMaxProviderJobIdBytes = 200;

inline constexpr std::string_view kProviderInterrupted =
    "Provider connection interrupted. Check the provider dashboard before starting another job";
inline constexpr std::string_view kCouldNotReadProviderResponse = "Could not read provider response";
inline constexpr std::string_view kProviderResponseTooLarge = "Provider response exceeds 48 MiB";
inline constexpr std::string_view kProviderInvalidJson = "Provider returned invalid JSON";
inline constexpr std::string_view kProviderInvalidJobId = "Provider returned an invalid job ID";
inline constexpr std::string_view kProviderUnexpectedJobUrl = "Provider returned an unexpected job URL";

// Time limits and the exit flag every provider call is made with.
struct ProviderHttpSettings {
  // The whole exchange: connecting, sending, waiting and reading the body.
  std::chrono::milliseconds total = std::chrono::seconds(180);
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Raised when the application exits: calls stop at once.
  const std::atomic<bool>* cancel = nullptr;
};

// A call that brought no answer to read: the provider answered 400 or more
// (its body unread), or the call failed before an answer's head arrived.
struct ProviderFailure {
  int status = 0;  // the HTTP status when it is 400 or more, else 0
  http::ErrorKind kind = http::ErrorKind::transport;
  std::string detail;  // the client's own text, for tests and diagnostics
  // Name resolution or connecting failed: nothing reached the provider, and
  // `words` says so in the HTTP client's words.
  bool unreached = false;
  std::string words;
};

// What went wrong while an answer's body was read.
enum class BodyFault {
  none,
  unreadable,  // the transfer broke off, the time limit included
  too_large,   // more bytes than the request's body limit
};

// An answer with a status below 400, redirections included.
struct ProviderAnswer {
  int status = 0;
  std::vector<http::Header> headers;  // names lower-cased
  std::string body;                   // empty when the request streamed it
  BodyFault fault = BodyFault::none;
  std::string url;  // the address asked

  std::optional<std::string> header(std::string_view name) const;
};

using ProviderCall = std::expected<ProviderAnswer, ProviderFailure>;

struct ProviderRequest {
  std::string method = "GET";
  std::string url;
  std::vector<http::Header> headers;
  std::optional<std::string> body;
  // Most body bytes taken in, after gzip decoding.
  std::uint64_t body_limit = kMaxProviderJsonBytes;
  // When set the body goes here piece by piece instead of into the answer;
  // returning false stops reading (the answer then has BodyFault::unreadable).
  std::function<bool(std::string_view)> on_body;
  // Called with the status and headers of an answer below 400 before its
  // body; returning false leaves the body unread (BodyFault::unreadable).
  std::function<bool(int status, const std::vector<http::Header>& headers)> on_head;
};

// The client of every provider call: a new one per call, nothing pooled.
class MediaHttpAgent {
 public:
  explicit MediaHttpAgent(ProviderHttpSettings settings) : settings_(settings) {}

  ProviderCall send(const ProviderRequest& request) const;
  ProviderCall get(std::string url, std::vector<http::Header> headers = {}) const;
  // A POST with a JSON body (Content-Type application/json).
  ProviderCall post_json(std::string url, std::vector<http::Header> headers, std::string body) const;

  const ProviderHttpSettings& settings() const { return settings_; }

 private:
  ProviderHttpSettings settings_;
};

MediaHttpAgent media_http_agent(const ProviderHttpSettings& settings = {});

// "Key <key>" for fal, "Bearer <key>" for every other adapter.
std::string provider_auth_header(std::string_view provider, std::string_view key);
std::string provider_auth_header(const Profile& connection, std::string_view key);
// The Authorization header itself.
http::Header provider_auth(const Profile& connection, std::string_view key);
http::Header provider_auth(std::string_view provider, std::string_view key);

// The text the user sees for a call that failed: the HTTP client's words
// when nothing reached the provider.
std::string describe_provider_error(const ProviderFailure& failure);

// The answer's body as one JSON value of any type, at most 48 MiB and
// kMaxProviderJsonDepth levels deep.
Result<json> read_provider_json(const ProviderAnswer& answer);
// The same rules on bytes already read.
Result<json> parse_provider_json(std::string_view body);

// A member of an object answer that is a non-empty text.
Result<std::string> required_string_field(const json& answer, std::string_view name);
// required_string_field, then 1 to 200 bytes of ASCII letters, digits, "-" and "_".
Result<std::string> read_provider_job_id(const json& answer, std::string_view name);
// The address, unchanged, when it is a plain https address on the base's
// origin and under its path.
Result<std::string> check_provider_job_url(std::string_view base_url, std::string_view url);
Result<std::string> check_provider_job_url(const Profile& connection, std::string_view url);

}  // namespace buildloft::media_byok

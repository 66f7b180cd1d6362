#pragma once
// The program's one HTTP client: blocking requests on libcurl, one easy handle
// each. A time limit and a body cap on every request; redirects only where a
// request names the addresses they may lead to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace buildloft::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Proxy {
  environment,  // http_proxy, https_proxy, all_proxy and no_proxy, as libcurl reads them
  none,         // always connect directly
};

// Which redirects a request follows: each target must pass `allowed`.
struct RedirectPolicy {
  std::function<bool(std::string_view url)> allowed;
  // The error text of a redirect to an address `allowed` refuses.
  std::string refused_text = "redirect to a refused address";
  int max_redirects = 5;
};

// The body cap a request has unless it names another: the largest record the
// program reads from a service answer.
inline constexpr std::uint64_t kDefaultBodyCap = 4'194'304;

struct Request {
  std::string method = "GET";  // sent as given; must be an HTTP token
  std::string url;             // http or https only
  std::vector<Header> headers;
  // Sent when present, also when empty; its Content-Type is only the one in headers.
  std::optional<std::string> body;
  // The whole exchange: connecting, sending, waiting and reading the body.
  // Required: a request without one is refused.
  std::chrono::milliseconds timeout{0};
  // Connecting alone; zero leaves only the overall limit.
  std::chrono::milliseconds connect_timeout{0};
  // Most body bytes accepted (after content decoding), also when they go to
  // on_body; reading stops at the first piece that passes it.
  std::uint64_t body_cap = kDefaultBodyCap;
  // Offers gzip and decodes it before the body is counted or handed on.
  bool decode_gzip = false;
  Proxy proxy = Proxy::environment;
  bool https_only = false;
  // When false an answer with a status of 400 or more is returned without its body.
  bool read_error_body = true;
  // When set the body goes here piece by piece instead of into Response::body;
  // returning false stops the transfer (ErrorKind::aborted).
  std::function<bool(std::string_view)> on_body;
  // When true an answer with a status of 400 or more fails (ErrorKind::status,
  // "HTTP status " + the code) without its body being read.
  bool error_status_fails = false;
  // None: a redirect is answered as it is. Otherwise 301, 302, 303, 307 and 308
  // answers with a Location are followed (303 as a GET without body), and their
  // bodies are never read or handed on.
  std::optional<RedirectPolicy> redirects;
  // Called once with the final answer's status and headers, before its first
  // body byte (not for a redirect that is followed); returning false stops
  // the transfer (ErrorKind::aborted).
  std::function<bool(int status, const std::vector<Header>& headers)> on_head;
  // When set and raised, the transfer stops at the next progress check
  // (about once a second while idle, at every piece while data flows):
  // ErrorKind::cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order, repeats kept
  std::string body;
  std::string url;  // the address answered (after the redirects followed)

  // The first value of a header (name compared without case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

enum class ErrorKind {
  invalid_request,  // refused before anything was sent
  transport,        // name resolution, connecting, TLS, sending or reading failed
  timed_out,        // the overall or the connect time limit passed
  too_large,        // the body passed body_cap; reading stopped there
  aborted,          // on_body asked to stop
  status,           // error_status_fails and a status of 400 or more
  redirect,         // a redirect the request's policy refused, or too many
  cancelled,        // the request's cancel flag was raised
};

// What went wrong on the way, for transport failures and time limits.
enum class Cause {
  other,
  unresolved,       // the host name could not be resolved (offline, or no such name)
  unreachable,      // no route to the host or its network
  refused,          // the host answered the connection with a refusal
  timed_out,        // a time limit passed
  certificate,      // the server's certificate did not verify
  secure_channel,   // the TLS handshake failed
  connection_lost,  // the connection broke or closed before a whole answer
};

struct Error {
  ErrorKind kind;
  std::string text;  // short English text; libcurl's message for transport failures
  int status = 0;    // the answer's status when its head had arrived, else 0
  // Name resolution or connecting failed: nothing reached the server.
  bool unreached = false;
  Cause cause = Cause::other;
  // The proxy the request went through ("host:port", never its user or
  // password), the variable that set it, its answer to CONNECT (0: none),
  // and whether the proxy itself could not be reached.
  std::string proxy;
  std::string proxy_setting;
  int proxy_status = 0;
  bool proxy_unreached = false;
};

// The failure as a user reads it, naming the host of `url`: "<host> could not
// be reached", "timed out", "refused the connection", a certificate that did
// not verify; through a proxy, the proxy when the failure was its own, else
// a sentence naming it. Failures other than transport and time limits keep
// their text; the raw transport text stays in Error::text, for the log.
std::string failure_in_words(const Error& error, std::string_view url);
// For transport failures and time limits one log line with the raw cause:
// "HTTP request to <host> failed: <Error::text>" (the host alone: a path or
// query may hold what the log must not keep); nothing for other failures.
void log_failure(const Error& error, std::string_view url);
// log_failure, then failure_in_words.
std::string failure_for_user(const Error& error, std::string_view url);

template <class T>
using Outcome = std::expected<T, Error>;

// Sends one request and waits for its answer. Safe to call from any thread.
Outcome<Response> fetch(const Request& request);

#ifdef BUILDLOFT_LOOPBACK_ROUTES
namespace testing {

// For tests only, never reachable from settings or the environment: requests to
// these host names connect to 127.0.0.1:<port> (name, SNI and certificate checks
// keep the host name), the CA bundle is trusted besides the system store, loopback
// addresses are reached directly, and every other host name fails as unresolvable.
void route_to_loopback(std::map<std::string, std::uint16_t> hosts, std::filesystem::path ca_bundle);
// Back to plain behaviour: real name resolution, system store only.
void clear_loopback_routes();

}  // namespace testing
#endif

}  // namespace buildloft::http

/*
 * Runs blocking HTTP exchanges on libcurl and turns their failures into errors that callers can
 * branch on, log or show. fetch drives fetch_once hop by hop, because each redirect target must
 * first pass the request's policy. Within one exchange the header, body and progress callbacks
 * share a Transfer on the stack; a callback that ends the transfer first records why in its stop
 * field, and fetch_once looks at that before libcurl's own result. The test routes are the only
 * state kept here between requests, and each exchange works on its own snapshot of them.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/runtime_root.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace buildloft::http {

namespace {

constexpr const char* kUserAgent = "Quorlenix-Buildloft";

// Requires at least one character and admits only those HTTP allows in a token, so a method or
// header name cannot bring a space, colon or line break into the request head.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The explicit length of 3 keeps the NUL in the search set; a view made from the bare literal
// would end before it. A line break inside a value would start a new header line.
bool is_safe_value(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The test configuration; empty in normal use, and in release builds always.
struct LoopbackRoutes {
  std::map<std::string, std::uint16_t> hosts;
  std::string ca_bundle;
};

#ifdef BUILDLOFT_LOOPBACK_ROUTES
// Guards the pointer alone. The routes behind it are const once published, so they are read
// without the lock.
std::mutex routes_mutex;
std::shared_ptr<const LoopbackRoutes> routes;

// Returns a shared copy, so an exchange under way keeps its routes even when they are replaced or
// cleared meanwhile.
std::shared_ptr<const LoopbackRoutes> current_routes() {
  std::lock_guard lock(routes_mutex);
  return routes;
}
#else
// A null result keeps the test branches of fetch_once switched off.
std::shared_ptr<const LoopbackRoutes> current_routes() { return nullptr; }
#endif

// A trailing dot marks a fully qualified name, so "example.com." and "example.com" must compare as
// the same host.
std::string strip_trailing_dots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Appends to a list; false when libcurl is out of memory.
bool append(List& list, const std::string& line) {
  // On failure libcurl returns null and leaves the old list intact, still owned by `list`. On
  // success the result is the head of the whole list, usually the same pointer as before, so it
  // must be released before the reset, which would otherwise free the nodes just extended.
  curl_slist* next = curl::slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// Why a callback ended the transfer; none means no callback did. The values error_body and
// redirect are no failures: fetch_once returns the answer without its body for them.
enum class Stop { none, too_large, aborted, error_body, error_status, redirect, cancelled };

// Status 304 also lies in the 3xx range but points to no other address, so it stays an ordinary
// answer.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const Request& request;
  Response response;
  int status = 0;
  // Set at the blank line that closes a head with a status of 200 or more; until then fetch_once
  // reports status 0.
  bool head_done = false;
  // Counts the bytes accepted so far, whether they went to on_body or into the response.
  std::uint64_t received = 0;
  Stop stop = Stop::none;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// libcurl calls this with one complete header line at a time, including the blank line that ends a
// head. Returning n accepts the line; returning 0 makes the transfer fail with a write error, so
// the stop reason is set before each such return.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new head: interim (1xx) heads are dropped.
    t.response.headers.clear();
    t.status = 0;
    t.head_done = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // "HTTP/1.1 200 OK" gives 200. The bound on code keeps the value below 10000, so a long run
      // of digits cannot overflow the int.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
        code = code * 10 + (line[i] - '0');
      t.status = code;
    }
    return n;
  }
  if (line.empty()) {
    if (t.status >= 200) {
      t.head_done = true;
      // The order of these checks matters. Redirects come first so that a hop to be followed never
      // reaches on_head, and error_status_fails comes before read_error_body so that a 404 is
      // reported as a failure when both apply.
      if (t.request.redirects && is_redirect(t.status) && t.response.header("location")) {
        t.stop = Stop::redirect;
        return 0;
      }
      if (t.request.error_status_fails && t.status >= 400) {
        t.stop = Stop::error_status;
        return 0;
      }
      if (!t.request.read_error_body && t.status >= 400) {
        t.stop = Stop::error_body;
        return 0;
      }
      if (t.request.on_head && !t.request.on_head(t.status, t.response.headers)) {
        t.stop = Stop::aborted;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // An obsolete folded line continues the previous value.
    std::string& value = t.response.headers.back().value;
    // The fold shrinks to one space whatever its length: the value "a" followed by a line of a
    // tab, a space and "b" reads "a b".
    value += ' ';
    value += trim_ows(line);
    return n;
  }
  const auto colon = line.find(':');
  // A line without a colon or without a name is dropped, and the transfer goes on.
  if (colon == std::string_view::npos || colon == 0) return n;
  Header h;
  h.name.reserve(colon);
  for (char c : line.substr(0, colon)) h.name += ascii_lower(c);
  h.value = std::string(trim_ows(line.substr(colon + 1)));
  t.response.headers.push_back(std::move(h));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Subtracting avoids an overflowing sum, and cannot wrap because received never passes body_cap.
  // With a cap of 100 and 90 bytes received, a piece of 10 is taken and one of 11 is refused
  // whole.
  if (n > t.request.body_cap - t.received) {
    t.stop = Stop::too_large;
    return 0;
  }
  t.received += n;
  if (t.request.on_body) {
    if (!t.request.on_body(std::string_view(data, n))) {
      t.stop = Stop::aborted;
      return 0;
    }
  } else {
    // Room for the announced length (within the cap) at once: a body of tens
    // of megabytes is then not copied as it grows.
    if (t.response.body.empty() && t.received == n)
      if (auto length = t.response.header("content-length")) {
        // The length is only a hint: with gzip it counts encoded bytes, so the decoded body may
        // still outgrow it. A value that is not entirely a number is ignored, and the minimum
        // below keeps a huge announcement from reserving more than the cap.
        std::uint64_t announced = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size())
          t.response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, t.request.body_cap)));
      }
    t.response.body.append(data, n);
  }
  return n;
}

// A nonzero return makes libcurl abort the transfer. The flag is polled through the caller's
// pointer, so it must stay alive until fetch returns.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.cancel && t.request.cancel->load()) {
    t.stop = Stop::cancelled;
    return 1;
  }
  return 0;
}

// Sockets are not inherited by child processes.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is part of the socket call itself; setting it afterwards would leave a moment in
  // which another thread could start a child that inherits the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Cause cause_of(CURLcode rc, long os_error) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::unresolved;
    case CURLE_COULDNT_CONNECT:
      // A refusal shows that the address answered; any other errno, 0 included, counts as
      // unreachable.
      return os_error == ECONNREFUSED ? Cause::refused : Cause::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Cause::certificate;
    case CURLE_SSL_CONNECT_ERROR:
      return Cause::secure_channel;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Cause::connection_lost;
    default:
      return Cause::other;
  }
}

// The proxy libcurl would take from the environment for `url`: <scheme>_proxy
// (for http the lower-case name only, for other schemes either case), else
// all_proxy / ALL_PROXY; a variable that is set but empty means none.
struct ProxyChoice {
  std::string value;    // as set
  std::string setting;  // the variable's name
};

std::optional<ProxyChoice> proxy_variable(const std::string& scheme) {
  std::vector<std::string> names{scheme + "_proxy"};
  // HTTP_PROXY is left out because CGI servers pass a client's "Proxy" request header to programs
  // under that name.
  if (scheme != "http") names.push_back(ascii_upper(scheme) + "_PROXY");
  // The first variable that is set ends the search, even when empty: an empty https_proxy means a
  // direct connection although all_proxy names a proxy.
  for (const std::string& name : names)
    if (const char* v = std::getenv(name.c_str())) return *v ? std::optional(ProxyChoice{v, name}) : std::nullopt;
  for (const char* name : {"all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name)) return *v ? std::optional(ProxyChoice{v, name}) : std::nullopt;
  return std::nullopt;
}

// The first `bits` bits of two addresses of `size` bytes agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, unsigned bits, unsigned size) {
  // A prefix longer than the address matches nothing, and this check also keeps the comparison
  // below within both arrays.
  if (bits > size * 8) return false;
  const unsigned whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  return rest == 0 || ((a[whole] ^ b[whole]) & (0xff << (8 - rest)) & 0xff) == 0;
}

// no_proxy as libcurl reads it: "*" for every host; else names separated by
// commas or blanks, each matching the host or any name under it (a leading
// "." makes no difference), and for an IP address its address or CIDR range.
bool proxy_skipped(std::string host, std::string_view list) {
  // inet_pton takes an IPv6 address only without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = ascii_lower(strip_trailing_dots(std::move(host)));
  unsigned char address[16];
  // Stays 0 for a host name; otherwise it decides that entries are compared as addresses and not
  // as text.
  int family = 0;
  if (::inet_pton(AF_INET, host.c_str(), address) == 1)
    family = AF_INET;
  else if (::inet_pton(AF_INET6, host.c_str(), address) == 1)
    family = AF_INET6;
  std::size_t at = 0;
  if (trim_white_space(list) == "*") return true;
  while (at < list.size()) {
    // At the last entry find_first_of gives npos, which the minimum turns into the list's length;
    // `at` then passes the end and the loop stops.
    const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
    std::string token(list.substr(at, end - at));
    at = end + 1;
    if (token.empty()) continue;
    if (family != 0) {
      unsigned bits = family == AF_INET ? 32 : 128;
      if (const auto slash = token.find('/'); slash != std::string::npos) {
        const auto [ptr, ec] = std::from_chars(token.data() + slash + 1, token.data() + token.size(), bits);
        if (ec != std::errc() || ptr != token.data() + token.size()) continue;
        token.resize(slash);
      }
      if (token.size() >= 2 && token.front() == '[' && token.back() == ']') token = token.substr(1, token.size() - 2);
      unsigned char other[16];
      if (::inet_pton(family, token.c_str(), other) == 1 &&
          same_prefix(address, other, bits, family == AF_INET ? 4 : 16))
        return true;
      // An address is never matched by its ending, so an entry "0.0.1" does not cover 127.0.0.1.
      continue;
    }
    if (token.front() == '.') token.erase(0, 1);
    token = ascii_lower(strip_trailing_dots(std::move(token)));
    if (token.empty()) continue;
    if (host == token || (host.size() > token.size() && host.ends_with(token) &&
                          host[host.size() - token.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::optional<ProxyChoice> environment_proxy(const ParsedUrl& url) {
  auto choice = proxy_variable(url.scheme);
  if (!choice) return std::nullopt;
  // The lower-case name wins whenever it is set, even to nothing; NO_PROXY is read only when it is
  // absent.
  const char* skip = std::getenv("no_proxy");
  if (!skip) skip = std::getenv("NO_PROXY");
  if (skip && proxy_skipped(url.host, skip)) return std::nullopt;
  return choice;
}

// "host:port" of a proxy setting (never its user or password); the text as
// set when it reads as no address.
std::string proxy_name(const std::string& value) {
  auto parsed = parse_url(value.find("://") == std::string::npos ? "http://" + value : value);
  // These fixed words replace a setting that does not parse, since its text could hold a password.
  // They read on from "the proxy" in the failure sentences.
  if (!parsed || parsed->host.empty()) return "that is set";
  return parsed->port ? fmt::format("{}:{}", parsed->host, *parsed->port) : parsed->host;
}

std::unexpected<Error> refuse(std::string text) {
  return std::unexpected(Error{ErrorKind::invalid_request, std::move(text), 0});
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (equal_ignoring_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

// Repeats stay separate because some headers, such as Set-Cookie, cannot be joined into one value.
std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers)
    if (equal_ignoring_ascii_case(h.name, name)) out.push_back(h.value);
  return out;
}

namespace {

// One exchange; a redirect the request follows comes back as its answer.
Outcome<Response> fetch_once(const Request& request) {
  // Everything is checked before a handle exists, so a refusal sends nothing.
  if (request.timeout <= std::chrono::milliseconds::zero()) return refuse("HTTP request has no time limit");
  if (request.connect_timeout < std::chrono::milliseconds::zero())
    return refuse("HTTP request has a negative connect time limit");
  if (!is_token(request.method)) return refuse("Invalid HTTP method");
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : request.url)
    if (c <= 0x20 || c == 0x7f) return refuse("URL holds spaces or control characters");
  auto url = parse_url(request.url);
  if (!url) return refuse("Invalid URL: " + url.error());
  if (request.https_only ? url->scheme != "https" : (url->scheme != "http" && url->scheme != "https"))
    return refuse(request.https_only ? "Only https URLs are allowed" : "Only http and https URLs are allowed");
  if (url->host.empty()) return refuse("URL has no host");

  // libcurl keeps only a pointer to the header and connect lists. Both are declared before the
  // handle, so they are destroyed after it.
  List headers;
  bool has_content_type = false, has_expect = false;
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) return refuse("Invalid HTTP header name");
    if (!is_safe_value(h.value))
      return refuse(fmt::format("HTTP header {} holds a line break or NUL character", h.name));
    has_content_type = has_content_type || equal_ignoring_ascii_case(h.name, "content-type");
    has_expect = has_expect || equal_ignoring_ascii_case(h.name, "expect");
    // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
    if (!append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return refuse("Out of memory");
  }
  // No form content type of libcurl's own, and no 100-continue round trip.
  if (request.body && !has_content_type && !append(headers, "Content-Type:")) return refuse("Out of memory");
  // A line that ends at the colon makes libcurl leave out its own header of that name; one given
  // by the caller stays.
  if (!has_expect && !append(headers, "Expect:")) return refuse("Out of memory");

  const auto test_routes = current_routes();
  List connect_to;
  bool direct = request.proxy == Proxy::none;
  if (test_routes) {
    const std::string host = strip_trailing_dots(url->host);
    if (auto it = test_routes->hosts.find(host); it != test_routes->hosts.end()) {
      for (const std::string& name : {host, host + "."})
        if (!append(connect_to, fmt::format("{}::127.0.0.1:{}", name, it->second))) return refuse("Out of memory");
      direct = true;
    } else if (is_loopback(host)) {
      direct = true;
    } else {
      // Fails before a handle exists, so a test with an unrouted host sends nothing, yet sees the
      // same cause as for a name that does not resolve.
      return std::unexpected(Error{ErrorKind::transport,
                                   fmt::format("Could not resolve host: {} (not a test server)", url->host), 0, true,
                                   Cause::unresolved});
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl::easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::transport, "Could not start an HTTP request", 0});
  CURL* c = easy.get();
  // Zeroed so that the error path can tell when libcurl wrote no message and use easy_strerror
  // instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t{request, {}, 0, false, 0, Stop::none};

  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time limits, which would not work with requests on
  // several threads.
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_URL, url->text.c_str());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // Left to fetch, which puts each target to the policy before anything is sent there.
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The two checks complement each other: the first verifies the certificate chain, the second
  // that the certificate names this host.
  curl::easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Sets the lowest version accepted; newer ones are still negotiated.
  curl::easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The limit applies to one exchange, so each redirect that fetch follows starts with the full
  // time again.
  curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl::easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl::easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // The proxy is chosen here, as libcurl would choose it, so that a failure
  // can name it; an empty proxy is a direct connection.
  const std::optional<ProxyChoice> proxy = direct ? std::nullopt : environment_proxy(*url);
  curl::easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->value.c_str() : "");
  // environment_proxy has already applied no_proxy; the empty string stops libcurl from reading
  // the variable a second time.
  curl::easy_setopt(c, CURLOPT_NOPROXY, "");
  // Without this the proxy's reply to CONNECT would reach on_header and be taken for the head of
  // the server's answer.
  curl::easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.decode_gzip) curl::easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (test_routes) {
    curl::easy_setopt(c, CURLOPT_CAINFO, test_routes->ca_bundle.c_str());
    if (connect_to) curl::easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  }

  // NOBODY tells libcurl to expect no body. Changing only the method word to HEAD would leave it
  // waiting for the bytes that Content-Length announces.
  if (request.method == "HEAD") {
    curl::easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // This replaces only the method word. A GET with a body needs it too, since setting post
    // fields turns the request into a POST.
    curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // With an explicit size the body may contain NUL bytes. The data is not copied, so
    // request.body must stay unchanged until easy_perform returns.
    curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl::easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl::easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.cancel) {
    // A flag raised beforehand ends the request here, before anything is sent, and not at the
    // first progress check.
    if (request.cancel->load())
      return std::unexpected(Error{ErrorKind::cancelled, "The request was cancelled", 0});
    curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl::easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default, so without this on_progress would never run.
    curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl::easy_perform(c);
  // A connection that breaks in the middle of a head reports status 0, not a half-received
  // answer's code.
  const int status = t.head_done ? t.status : 0;
  // Ending a transfer from on_header makes libcurl report an error, but for these two reasons the
  // head already received is the wanted result.
  if (rc != CURLE_OK && t.stop != Stop::error_body && t.stop != Stop::redirect) {
    switch (t.stop) {
      case Stop::error_status:
        return std::unexpected(Error{ErrorKind::status, fmt::format("HTTP status {}", status), status});
      case Stop::too_large:
        return std::unexpected(Error{ErrorKind::too_large,
                                     fmt::format("Response body exceeds the limit of {} bytes", request.body_cap),
                                     status});
      case Stop::aborted:
        return std::unexpected(Error{ErrorKind::aborted, "Response body reading was stopped", status});
      case Stop::cancelled:
        return std::unexpected(Error{ErrorKind::cancelled, "The request was cancelled", status});
      default:
        break;
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl::easy_strerror(rc));
    const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::transport;
    const bool unreached = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    long os_error = 0, connect_code = 0;
    curl::easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
    Error error{kind, std::move(text), status, unreached, cause_of(rc, os_error)};
    if (proxy) {
      curl::easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      error.proxy = proxy_name(proxy->value);
      error.proxy_setting = proxy->setting;
      // Stays 0 when no CONNECT was answered, as for a plain http URL, which an HTTP proxy
      // forwards without a tunnel.
      error.proxy_status = static_cast<int>(connect_code);
      // Through a proxy the one connection made is the proxy's.
      error.proxy_unreached = rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    }
    return std::unexpected(std::move(error));
  }

  Response out = std::move(t.response);
  long code = 0;
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = code > 0 ? static_cast<int>(code) : t.status;
  const char* effective = nullptr;
  curl::easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied while the handle lives. fetch reads
  // the next Location against it.
  out.url = effective ? effective : url->text;
  return out;
}

// `location` read against `base`; nothing when it is no address.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  for (unsigned char ch : location)
    if (ch <= 0x20 || ch == 0x7f) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl::url_cleanup)> u(curl::url(), curl::url_cleanup);
  if (!u || curl::url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl::url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl::url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  // The text was allocated by libcurl and must go back through its own free function, after the
  // copy is made.
  curl::free(text);
  return out;
}

}  // namespace

Outcome<Response> fetch(const Request& request) {
  if (!request.redirects) return fetch_once(request);
  const RedirectPolicy& policy = *request.redirects;
  // A copy, because following a redirect changes the URL and perhaps the method and body. The
  // headers go along unchanged to each hop, so the policy also decides which hosts receive them.
  Request hop = request;
  for (int followed = 0;; ++followed) {
    auto answer = fetch_once(hop);
    if (!answer || !is_redirect(answer->status) || !answer->header("location")) return answer;
    // With max_redirects at 5 up to six requests are sent, and a sixth answer that redirects again
    // is the error. A limit of 0 fails on the first redirect.
    if (followed >= policy.max_redirects)
      return std::unexpected(Error{ErrorKind::redirect,
                                   fmt::format("Too many redirects (more than {})", policy.max_redirects),
                                   answer->status});
    auto next = resolve_location(answer->url, *answer->header("location"));
    // A policy without an `allowed` function refuses every target, and a location that cannot be
    // resolved gets the same error.
    if (!next || !policy.allowed || !policy.allowed(*next))
      return std::unexpected(Error{ErrorKind::redirect, policy.refused_text, answer->status});
    // For 301 and 302 only a POST becomes a GET, as browsers do it; 307 and 308 repeat the method
    // and body as they were.
    if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
    }
    hop.url = std::move(*next);
  }
}

namespace {

// The words of a failure on the way through a proxy, when it was the proxy's.
std::optional<std::string> proxy_failure_in_words(const Error& error, const std::string& host, Cause cause) {
  const std::string proxy = fmt::format("the proxy {} (set in {})", error.proxy, error.proxy_setting);
  constexpr std::string_view kCheck = "Check the proxy setting and retry.";
  // An answer to CONNECT shows that the proxy was reached but would not open the tunnel, as with
  // 407 when it wants a login.
  if (error.proxy_status >= 300)
    return fmt::format("{} could not be reached: {} answered {}. {}", host, proxy, error.proxy_status, kCheck);
  // No words here means the trouble lay beyond the proxy, and failure_in_words describes it as the
  // host's.
  if (!error.proxy_unreached) return std::nullopt;
  if (cause == Cause::refused)
    return fmt::format("{} could not be reached: {} refused the connection. {}", host, proxy, kCheck);
  return fmt::format("{} could not be reached: {} could not be reached. {}", host, proxy, kCheck);
}

}  // namespace

std::string failure_in_words(const Error& error, std::string_view url) {
  if (error.kind != ErrorKind::transport && error.kind != ErrorKind::timed_out) return error.text;
  constexpr std::string_view kInTheWay = "A proxy or a network's sign-in page may be in the way.";
  const auto parsed = parse_url(url);
  const std::string host = parsed && !parsed->host.empty() ? parsed->host : std::string("The service");
  // A failure of another kind once the answer's head was in broke the answer.
  Cause cause = error.kind == ErrorKind::timed_out ? Cause::timed_out : error.cause;
  if (cause == Cause::other && error.status > 0) cause = Cause::connection_lost;
  if (!error.proxy.empty()) {
    if (auto words = proxy_failure_in_words(error, host, cause)) return *words;
    // Clearing the proxy in a copy sends the nested call past this branch, so it words the failure
    // as a direct one and recurses no further.
    Error direct = error;
    direct.proxy.clear();
    return fmt::format("{} The request went through the proxy {} (set in {}).", failure_in_words(direct, url),
                       error.proxy, error.proxy_setting);
  }
  switch (cause) {
    case Cause::unresolved:
    case Cause::unreachable:
    case Cause::other:
      return fmt::format("{} could not be reached. Check that this computer is online and retry.", host);
    case Cause::refused:
      return fmt::format("{} refused the connection. The service may be down; retry later.", host);
    case Cause::timed_out:
      return fmt::format("{} timed out: no answer came in time. Check the connection and retry.", host);
    case Cause::certificate:
      return fmt::format("{} could not be trusted: its certificate did not verify. {}", host, kInTheWay);
    case Cause::secure_channel:
      return fmt::format("A secure connection to {} could not be made. {}", host, kInTheWay);
    case Cause::connection_lost:
      return fmt::format("The connection to {} broke before the answer was complete. Retry.", host);
  }
  // Reached only for a cause without a case above, so a new Cause needs its own sentence there or
  // users would see the raw text.
  return error.text;
}

void log_failure(const Error& error, std::string_view url) {
  if (error.kind != ErrorKind::transport && error.kind != ErrorKind::timed_out) return;
  const auto parsed = parse_url(url);
  // An address that does not parse is not written out either, as it may hold the same private
  // parts as a path or query.
  const std::string host = parsed ? parsed->host : std::string("an address that is no URL");
  append_log_line(fmt::format("HTTP request to {}{} failed: {}", host,
                              error.proxy.empty() ? "" : " through the proxy " + error.proxy, error.text));
}

std::string failure_for_user(const Error& error, std::string_view url) {
  log_failure(error, url);
  return failure_in_words(error, url);
}

#ifdef BUILDLOFT_LOOPBACK_ROUTES
namespace testing {

void route_to_loopback(std::map<std::string, std::uint16_t> hosts, std::filesystem::path ca_bundle) {
  auto next = std::make_shared<LoopbackRoutes>();
  for (auto& [name, port] : hosts) {
    // Keys are stored in lower case without trailing dots, because fetch_once strips the dots from
    // a URL's host before looking it up.
    std::string key;
    for (char ch : strip_trailing_dots(name)) key += ascii_lower(ch);
    // When two names reduce to the same key, emplace keeps the first in the map's order.
    next->hosts.emplace(std::move(key), port);
  }
  next->ca_bundle = ca_bundle.string();
  // The new set is built before the lock is taken and replaces the old one whole, so a request
  // sees either set but never a mixture.
  std::lock_guard lock(routes_mutex);
  routes = std::move(next);
}

void clear_loopback_routes() {
  std::lock_guard lock(routes_mutex);
  routes.reset();
}

}  // namespace testing
#endif

}  // namespace buildloft::http

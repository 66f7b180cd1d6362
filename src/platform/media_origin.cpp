// The media origin: a small HTTP/1.1 server on 127.0.0.1, one thread per
// connection, serving the asset allow-list. A connection waits in a queue of
// its own until it has sent a request that holds the token, so clients that
// never finish a head cannot take the places of those that have the address.
#include "platform/media_origin.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"

namespace buildloft::platform {

namespace {

// A request head larger than this is refused.
constexpr std::size_t kMaxHead = 16 * 1024;
// Connections that have not yet sent a request holding the token; a new one
// beyond this many ends the oldest of them.
constexpr std::size_t kMaxWaiting = 64;
// Connections that have; one more is answered 503 and closed.
constexpr std::size_t kMaxServing = 64;
// The time a request head may take in all, from the first byte awaited to
// its blank line: a few seconds for a connection without the token, longer
// for one that has used it (an idle kept-alive connection).
constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr auto kKeptAliveHeadTime = std::chrono::seconds(30);
// How long a closing connection's remaining input is read, in all.
constexpr auto kLingerTime = std::chrono::seconds(1);
// One sendfile call sends at most this much.
constexpr std::size_t kSendSlice = 1 << 20;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

// The request line and header fields of one head (without its blank line).
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    if (first) {
      first = false;
      const auto a = line.find(' ');
      const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 1);
      if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), token_char) || r.target.empty())
        return std::nullopt;
      if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;  // folded or nameless lines too
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), token_char)) return std::nullopt;
    r.headers.emplace_back(lower(name), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return std::nullopt;
  return r;
}

bool has_token(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      const auto comma = v.find(',');
      if (lower(trim(v.substr(0, comma))) == token) return true;
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
  }
  return false;
}

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
  enum class Kind { Whole, Slice, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0, last = 0;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Saturates: a position past any file is simply past its end.
    v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : v * 10 + d;
  }
  return v;
}

// "bytes=a-b", "bytes=a-" and "bytes=-n". A header that does not parse, or
// another unit, is ignored (the whole file); so is a list of several ranges
// that any of them satisfies. Nothing satisfiable is 416.
RangeAsk parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || lower(trim(header.substr(0, eq))) != "bytes") return {};
  std::string_view set = header.substr(eq + 1);
  std::vector<RangeAsk> slices;
  bool any = false;
  while (true) {
    const auto comma = set.find(',');
    const std::string_view spec = trim(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return {};
      const auto a = number(spec.substr(0, dash));
      const auto b = number(spec.substr(dash + 1));
      if (!a && spec.substr(0, dash).size()) return {};
      if (!b && spec.substr(dash + 1).size()) return {};
      if (!a && !b) return {};
      if (a && b && *b < *a) return {};
      RangeAsk r{RangeAsk::Kind::Slice};
      if (!a) {
        if (*b == 0 || size == 0) r.kind = RangeAsk::Kind::Unsatisfiable;
        r.first = *b >= size ? 0 : size - *b;
        r.last = size ? size - 1 : 0;
      } else if (*a >= size) {
        r.kind = RangeAsk::Kind::Unsatisfiable;
      } else {
        r.first = *a;
        r.last = b ? std::min(*b, size - 1) : size - 1;
      }
      slices.push_back(r);
    }
    if (comma == std::string_view::npos) break;
  }
  if (!any) return {};
  const auto satisfiable = std::count_if(slices.begin(), slices.end(),
                                         [](const RangeAsk& r) { return r.kind == RangeAsk::Kind::Slice; });
  if (satisfiable == 0) return {RangeAsk::Kind::Unsatisfiable};
  if (slices.size() > 1) return {};
  return slices.front();
}

bool send_file(int sock, int file, std::uint64_t offset, std::uint64_t length) {
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(sock, file, &off, static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendSlice)));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank ends the body early; the connection goes with it.
    if (n <= 0) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

using Clock = std::chrono::steady_clock;

// Receives what arrives before `deadline` into `chunk`: the byte count, 0 when
// the peer closed, -1 on failure or when the deadline passed.
ssize_t receive_until(int fd, char* chunk, std::size_t size, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

// Ends the sending side, then reads what the client still sends for a short
// while: closing with unread input would reset the connection and could
// discard the answer before the client has read it.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char chunk[4096];
  std::size_t total = 0;
  while (total < (1u << 20)) {
    const ssize_t n = receive_until(fd, chunk, sizeof chunk, deadline);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// Equal texts, in time that depends on the length alone.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct MediaOrigin::State {
  explicit State(const AssetScope& s) : scope(s) {}

  const AssetScope& scope;
  UniqueFd listener;
  UniqueFd wake;
  std::uint16_t port = 0;
  std::string token;
  std::string host;  // the one Host value accepted
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> connections;  // every open connection
  // Those without the token yet, by arrival (oldest first), and those with it.
  std::map<std::uint64_t, int> waiting;
  std::set<int> serving;
  std::uint64_t arrivals = 0;
  bool stopping = false;

  void accept_loop();
  void serve(int fd, std::uint64_t arrival);
  // Whether a request target starts with the token.
  bool holds_token(std::string_view target) const;
  // Moves a waiting connection to those served: false when it was ended meanwhile or no place is left.
  bool admit(int fd, std::uint64_t arrival, bool& full);
  // Answers one request; false when the connection must close.
  bool answer(int fd, const Request& request, bool keep_alive);
  bool refuse(int fd, int status, bool head, bool keep_alive, std::string_view extra = {});
};

bool MediaOrigin::State::holds_token(std::string_view target) const {
  const std::string prefix = "/" + token + "/";
  return target.size() > prefix.size() && same_secret(target.substr(0, prefix.size()), prefix);
}

bool MediaOrigin::State::admit(int fd, std::uint64_t arrival, bool& full) {
  std::lock_guard lock(mutex);
  full = false;
  const auto it = waiting.find(arrival);
  if (it == waiting.end()) return false;  // ended to make room
  waiting.erase(it);
  if (serving.size() >= kMaxServing) {
    full = true;
    return false;
  }
  serving.insert(fd);
  return true;
}

bool MediaOrigin::State::refuse(int fd, int status, bool head, bool keep_alive, std::string_view extra) {
  const std::string body = fmt::format("{}\n", reason(status));
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n{}Connection: {}\r\n\r\n",
      status, reason(status), body.size(), extra, keep_alive ? "keep-alive" : "close");
  if (!head) out += body;
  return send_all(fd, out) && keep_alive;
}

bool MediaOrigin::State::answer(int fd, const Request& r, bool keep_alive) {
  const bool head = r.method == "HEAD";
  const auto hosts = r.all("host");
  if (hosts.size() != 1 || hosts.front() != host) return refuse(fd, 403, head, false);
  if (r.method != "GET" && !head) return refuse(fd, 405, false, false, "Allow: GET, HEAD\r\n");

  const std::string_view target = r.target;
  if (!holds_token(target)) return refuse(fd, 404, head, keep_alive);
  auto opened = open_allowed(scope, target.substr(token.size() + 2));
  if (!opened) return refuse(fd, opened.error(), head, keep_alive);

  const std::uint64_t size = opened->size;
  RangeAsk ask;
  const auto ranges = r.all("range");
  // No validators are sent, so an If-Range never matches: the whole file.
  if (ranges.size() == 1 && r.all("if-range").empty()) ask = parse_range(ranges.front(), size);
  if (ask.kind == RangeAsk::Kind::Unsatisfiable)
    return refuse(fd, 416, head, keep_alive, fmt::format("Content-Range: bytes */{}\r\n", size));

  const bool slice = ask.kind == RangeAsk::Kind::Slice;
  const std::uint64_t first = slice ? ask.first : 0;
  const std::uint64_t length = slice ? ask.last - ask.first + 1 : size;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", slice ? 206 : 200, reason(slice ? 206 : 200));
  if (slice) out += fmt::format("Content-Range: bytes {}-{}/{}\r\n", ask.first, ask.last, size);
  out += fmt::format(
      "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: {}\r\n\r\n",
      opened->content_type, length, keep_alive ? "keep-alive" : "close");
  if (!send_all(fd, out)) return false;
  if (!head && !send_file(fd, opened->file.get(), first, length)) return false;
  return keep_alive;
}

void MediaOrigin::State::serve(int fd, std::uint64_t arrival) {
  std::string buffer;
  char chunk[4096];
  bool admitted = false;
  for (bool open = true; open;) {
    const auto deadline = Clock::now() + (admitted ? kKeptAliveHeadTime : kHeadTime);
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        refuse(fd, 431, false, false);
        return;
      }
      const ssize_t n = receive_until(fd, chunk, sizeof chunk, deadline);
      if (n <= 0) return;  // closed, failed, ended or too slow
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (end > kMaxHead) {
      refuse(fd, 431, false, false);
      return;
    }
    auto request = parse_head(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 4);
    if (!request) {
      refuse(fd, 400, false, false);
      return;
    }
    // A request body is never read: the connection ends after the answer.
    const auto lengths = request->all("content-length");
    const bool body = !request->all("transfer-encoding").empty() ||
                      std::any_of(lengths.begin(), lengths.end(), [](std::string_view v) { return v != "0"; });
    const auto connection = request->all("connection");
    const bool keep_alive = !body && request->version == "HTTP/1.1" && !has_token(connection, "close");
    if (!admitted && holds_token(request->target)) {
      bool full = false;
      if (!admit(fd, arrival, full)) {
        if (full) refuse(fd, 503, request->method == "HEAD", false);
        return;
      }
      admitted = true;
    }
    open = answer(fd, *request, keep_alive);
  }
}

void MediaOrigin::State::accept_loop() {
  // sendfile has no MSG_NOSIGNAL: a client gone mid-body must not raise
  // SIGPIPE. The connection threads inherit this mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (true) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays readable, so wait a little.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::unique_lock lock(mutex);
    if (stopping) {
      lock.unlock();
      ::close(fd);
      continue;
    }
    // The oldest waiting connection makes room: one that has the address
    // sends its request at once, so it is never the oldest for long.
    if (waiting.size() >= kMaxWaiting) {
      ::shutdown(waiting.begin()->second, SHUT_RDWR);
      waiting.erase(waiting.begin());
    }
    const std::uint64_t arrival = ++arrivals;
    connections.insert(fd);
    waiting.emplace(arrival, fd);
    try {
      std::thread([this, fd, arrival] {
        serve(fd, arrival);
        {
          std::lock_guard done(mutex);
          waiting.erase(arrival);
          serving.erase(fd);
        }
        linger(fd);
        // Closed under the lock, so the stop never shuts down a number reused meanwhile.
        std::lock_guard done(mutex);
        connections.erase(fd);
        ::close(fd);
        idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      waiting.erase(arrival);
      connections.erase(fd);
      ::close(fd);
    }
  }
}

Result<std::unique_ptr<MediaOrigin>> MediaOrigin::open(const AssetScope& scope) {
  auto state = std::make_unique<State>(scope);
  unsigned char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return fail("Could not draw the media origin's token: " + os_error(errno));
  for (unsigned char b : random) state->token += fmt::format("{:02x}", b);

  state->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return fail("Could not open the media origin: " + os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener.get(), 64) != 0 ||
      ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("Could not open the media origin: " + os_error(errno));
  state->port = ntohs(addr.sin_port);
  state->host = fmt::format("127.0.0.1:{}", state->port);
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return fail("Could not open the media origin: " + os_error(errno));
  try {
    state->acceptor = std::thread([s = state.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("Could not start the media origin: ") + e.what());
  }
  return std::unique_ptr<MediaOrigin>(new MediaOrigin(std::move(state)));
}

MediaOrigin::MediaOrigin(std::unique_ptr<State> state) : state_(std::move(state)) {}

MediaOrigin::~MediaOrigin() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::unique_lock lock(state_->mutex);
  for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  state_->idle.wait(lock, [this] { return state_->connections.empty(); });
}

std::uint16_t MediaOrigin::port() const { return state_->port; }

std::string MediaOrigin::origin() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::string MediaOrigin::base() const { return fmt::format("http://127.0.0.1:{}/{}/", state_->port, state_->token); }

}  // namespace buildloft::platform

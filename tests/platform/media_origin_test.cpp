/*
 * Exercises an HTTP server that hands out local media files over loopback, speaking to it through
 * raw sockets so that the tests decide exactly which bytes arrive and when. The fixture makes a
 * private folder with a ten-byte clip, opens the origin on a shared scope and cuts the secret
 * token out of its base address. Requests are built as text from that token, sent over a Client
 * and parsed back into a Reply. A file has to be allowed in the scope before its request can
 * succeed, and the later tests add large files, stalled peers and slow peers on top.
 */
#include "platform/media_origin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::platform;

namespace {

// Percent-encodes a path byte by byte, slashes included, so a whole path becomes one segment after
// the token: "/a b" turns into "%2Fa%20b". The loop variable is unsigned because isalnum is
// undefined for negative values, and because a byte such as 0xC3 must print as two hex digits.
std::string encode(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Reply {
  // Stays 0 when no answer was parsed, which matches no status a test expects.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A missing header reads as an empty string, so a test can expect "" for a header that must be
  // absent. It can't be told apart from a header sent with no value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection, reading answers by their Content-Length.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The outcome is stored rather than asserted, since one test needs a refused connection to be
    // an ordinary result.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Thirty seconds without data makes recv fail, so a silent server turns into a failed
    // expectation instead of a hung test.
    timeval limit{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next answer; its body is left unread when `body` is false.
  std::optional<Reply> read(bool body = true) {
    // Received data may end in the middle of a head or run on into the body or the next answer.
    // Reading continues until the blank line is found, and whatever follows it stays in buffer_
    // for later calls.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string_view head = std::string_view(buffer_).substr(0, end);
    const auto line_end = head.find("\r\n");
    // In "HTTP/1.1 206 ..." the version and the blank take nine characters, so the code is the
    // three characters from index 9.
    r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!head.empty()) {
      const auto e = head.find("\r\n");
      // The last header has no line break after it, because the head was cut before the final
      // blank line. Then e is npos, substr takes the whole rest, and head becomes empty to end the
      // loop.
      const std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      // Names are folded to lower case because HTTP header names ignore case; lookups must
      // therefore use lower case too.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A repeated header overwrites the earlier value. The text is copied, so it survives the
      // erase below.
      r.headers[name] = std::string(value);
    }
    // The views above point into buffer_, so the head can be erased only after the last of them
    // has been used. The 4 is the length of the blank-line mark.
    buffer_.erase(0, end + 4);
    if (body) {
      // An answer without Content-Length is taken to have an empty body. For an answer to HEAD the
      // caller must pass false, as the length there describes a body that never comes and the wait
      // would last until the timeout.
      const std::size_t length = std::stoull(r.header("content-length").empty() ? "0" : r.header("content-length"));
      while (buffer_.size() < length)
        if (!fill()) return std::nullopt;
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return r;
  }

  // Reads and counts `length` body bytes without keeping them; the bytes
  // that were not zero are counted too.
  std::pair<std::uint64_t, std::uint64_t> drain(std::uint64_t length) {
    // Body bytes that arrived together with the head are already in buffer_ and have to be counted
    // before the socket is read.
    std::uint64_t got = std::min<std::uint64_t>(buffer_.size(), length), nonzero = 0;
    for (std::size_t i = 0; i < got; ++i) nonzero += buffer_[i] != 0;
    buffer_.erase(0, got);
    std::vector<char> chunk(1 << 16);
    while (got < length) {
      // Asking for no more than the remainder leaves the start of a following answer in the
      // socket.
      const ssize_t n = ::recv(fd_.get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), length - got), 0);
      // A close, an error or a timeout ends the count early, so callers must compare the first
      // number with the length they asked for.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) nonzero += chunk[static_cast<std::size_t>(i)] != 0;
      got += static_cast<std::uint64_t>(n);
    }
    return {got, nonzero};
  }

  // Whether the server has closed the connection (nothing more to read).
  bool closed() {
    // Unread bytes mean the server sent more than the test consumed, which counts as not closed.
    // Otherwise recv blocks until data, a close or the timeout, and only an orderly close returns
    // 0; a reset or a timeout gives false.
    if (!buffer_.empty()) return false;
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0;
  }

 private:
  // Appends one chunk of up to 4096 bytes. Close, error and timeout all come back as false, which
  // read() passes on as an empty optional.
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  UniqueFd fd_;
  bool connected_ = false;
  std::string buffer_;
};

// Gives each test a fresh folder, scope and origin. Nothing is allowed at the start, so a test
// calls scope_.allow itself, after the origin is already open.
class MediaOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
    // The base may not exist yet, hence the weak form here and the strict one after the folder is
    // created. The process id keeps test processes that run side by side out of each other's
    // files.
    dir_ = fs::weakly_canonical(fs::path(base ? base : "/tmp")) / "media-origin" / std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The scope is asked for exact canonical names, so a symlink in the scratch path must be
    // resolved before file paths are built from it.
    dir_ = fs::canonical(dir_);
    // The blank in the name makes the tests depend on correct percent-encoding.
    clip_ = dir_ / "clip one.mp4";
    { std::ofstream(clip_) << "0123456789"; }
    auto opened = MediaOrigin::open(scope_);
    ASSERT_TRUE(opened) << opened.error();
    origin_ = std::move(*opened);
    base_ = origin_->base();
    const std::string prefix = origin_->origin() + "/";
    ASSERT_EQ(base_.substr(0, prefix.size()), prefix);
    // The base reads origin, slash, token, slash. Cutting the prefix from the front and one more
    // character from the end leaves the bare token.
    token_ = base_.substr(prefix.size(), base_.size() - prefix.size() - 1);
  }
  void TearDown() override {
    // The server is stopped before its files are removed.
    origin_.reset();
    fs::remove_all(dir_);
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", origin_->port()); }
  std::string target(const fs::path& p) const { return "/" + token_ + "/" + encode(p.string()); }
  // Builds a complete request. `extra` holds whole header lines, each with its own line break,
  // such as "Range: bytes=0-3\r\n"; the final break then forms the blank line that ends the head.
  std::string get(const std::string& target, const std::string& extra = {}, const std::string& method = "GET") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", method, target, host(), extra);
  }
  // Sends one request on a new connection. When no answer comes, the expectation fails and an
  // empty Reply is returned, so the caller's checks still run without touching an empty optional.
  Reply ask(const std::string& raw, bool body = true) {
    Client c(origin_->port());
    EXPECT_TRUE(c.connected());
    c.send(raw);
    auto r = c.read(body);
    EXPECT_TRUE(r) << raw;
    return r.value_or(Reply{});
  }

  AssetScope scope_;
  std::unique_ptr<MediaOrigin> origin_;
  fs::path dir_, clip_;
  std::string base_, token_;
};

// Thirty-two hex digits at four bits each make the 128 bits. A second origin opened on the same
// scope must have a different token.
TEST_F(MediaOriginTest, AddressIsLoopbackAndTokenIs128Bits) {
  EXPECT_EQ(origin_->origin(), fmt::format("http://127.0.0.1:{}", origin_->port()));
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = MediaOrigin::open(scope_);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->base().substr((*other)->origin().size()), "/" + token_ + "/");
}

TEST_F(MediaOriginTest, ServesOnlyExactAllowedFiles) {
  fs::create_symlink(clip_, dir_ / "link.mp4");
  { std::ofstream(dir_ / "other.mp4") << "secret"; }
  EXPECT_EQ(ask(get(target(clip_))).status, 403);  // nothing allowed yet
  ASSERT_TRUE(scope_.allow(clip_));

  const Reply whole = ask(get(target(clip_)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), "10");

  // The token and Host are right in every row, so the path alone decides the answer. Joining with
  // "." or ".." does not normalise an fs::path, so those spellings reach the server as written,
  // although they name the allowed clip or would lead to it.
  const struct {
    std::string target;
    int status;
  } refused[] = {
      {target(dir_ / "other.mp4"), 403},                        // not on the list
      {target(dir_ / "link.mp4"), 403},                         // another name for an allowed file
      {target(dir_ / "." / "clip one.mp4"), 403},               // not canonical
      {target(dir_ / "x" / ".." / "clip one.mp4"), 403},
      {target(dir_), 403},                                      // a folder
      {"/" + token_ + "/" + clip_.string(), 400},              // a raw blank breaks the request line
  };
  for (const auto& c : refused) EXPECT_EQ(ask(get(c.target)).status, c.status) << c.target;

  // The same file under its own name but unencoded slashes works too: the path is the decoded text.
  std::string plain = "/" + token_ + clip_.parent_path().string() + "/clip%20one.mp4";
  EXPECT_EQ(ask(get(plain)).status, 200);

  // The name is still on the list but the file is gone, which gives 404 rather than the 403 of a
  // name that was never allowed.
  fs::remove(clip_);
  EXPECT_EQ(ask(get(target(clip_))).status, 404);
}

TEST_F(MediaOriginTest, MediaTypesOfTheSavedOutputs) {
  const std::pair<const char*, const char*> types[] = {
      {"01.mp4", "video/mp4"},  {"02.wav", "audio/wav"},   {"03.mp3", "audio/mpeg"}, {"04.flac", "audio/flac"},
      {"05.ogg", "audio/ogg"},  {"06.png", "image/png"},   {"07.jpg", "image/jpeg"}, {"08.webp", "image/webp"},
      {"09.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    { std::ofstream(dir_ / name) << "x"; }
    ASSERT_TRUE(scope_.allow(dir_ / name));
    const Reply r = ask(get(target(dir_ / name)));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("content-type"), type) << name;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << name;
  }
}

TEST_F(MediaOriginTest, WrongTokenOrHostIsRefused) {
  ASSERT_TRUE(scope_.allow(clip_));
  std::string wrong = token_;
  // Changes a single digit and guarantees a difference: 'a' becomes 'b' and anything else becomes
  // 'a'. The token keeps its length, so the refusal can't come from a length check; the row with
  // 31 digits covers that case.
  wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
  const std::string path = encode(clip_.string());
  // A bad or missing token, or a token with no path, gives 404. With the right token, a Host that
  // isn't exactly the loopback address with its port gives 403, and so does an absent or doubled
  // Host, even under HTTP/1.0. The last row shows that the same clip is served when both are
  // right.
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {get("/" + wrong + "/" + path), 404},
      {get("/" + token_.substr(0, 31) + "/" + path), 404},
      {get("/" + path), 404},
      {get("/" + token_ + "/"), 404},
      {get("/" + token_), 404},
      {fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", target(clip_), origin_->port()), 403},
      {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target(clip_)), 403},
      {fmt::format("GET {} HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", target(clip_), origin_->port()), 403},
      {fmt::format("GET {} HTTP/1.1\r\n\r\n", target(clip_)), 403},
      {fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nHost: evil.example\r\n\r\n", target(clip_), host()), 403},
      {fmt::format("GET {} HTTP/1.0\r\n\r\n", target(clip_)), 403},
      {get(target(clip_)), 200},
  };
  for (const auto& c : cases) {
    const Reply r = ask(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    // A refusal must not carry any of the clip's content in its error page.
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("0123"), std::string::npos) << c.raw;
    }
  }
}

TEST_F(MediaOriginTest, OnlyGetAndHead) {
  ASSERT_TRUE(scope_.allow(clip_));
  // Methods are case-sensitive in HTTP, so "get" is refused like the others. Each request carries
  // a four-byte body, which would be read as the start of the next request if the connection
  // stayed open.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "get"}) {
    Client c(origin_->port());
    c.send(get(target(clip_), "Content-Length: 4\r\n", method) + "body");
    auto r = c.read();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->header("allow"), "GET, HEAD") << method;
    EXPECT_TRUE(c.closed()) << method;  // the unread body never counts as a request
  }

  // HEAD: the same headers as GET, no body: the next answer on the
  // connection starts right after the head.
  Client c(origin_->port());
  // Three requests go out in a single send. If either HEAD answer carried a body, its bytes would
  // stand where the next status line is expected and the later checks would fail.
  c.send(get(target(clip_), {}, "HEAD") + get(target(clip_), "Range: bytes=2-4\r\n", "HEAD") +
         get(target(clip_), "Range: bytes=2-4\r\n"));
  auto head = c.read(false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(head->header("content-type"), "video/mp4");
  auto ranged_head = c.read(false);
  ASSERT_TRUE(ranged_head);
  EXPECT_EQ(ranged_head->status, 206);
  EXPECT_EQ(ranged_head->header("content-range"), "bytes 2-4/10");
  EXPECT_EQ(ranged_head->header("content-length"), "3");
  auto ranged = c.read();
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->body, "234");
}

TEST_F(MediaOriginTest, EachRangeForm) {
  ASSERT_TRUE(scope_.allow(clip_));
  // The clip has ten bytes, so valid positions are 0 to 9. "-4" starts at 10 - 4 = 6, "-20" is
  // clamped to the start and "5-100" to position 9. A start of 10 or more, or a suffix of 0, can't
  // be met and gives 416 with the size. The very long numbers don't fit in 64 bits: as an end they
  // clamp, as a start they are out of reach. A list with no reachable part gives 416, while one
  // with two valid parts gets the whole file.
  const struct {
    std::string header;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-9/10", "0123456789"},
      {"Bytes = 1-2", 206, "bytes 1-2/10", "12"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=10-20", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=20-30, 40-", 416, "bytes */10", ""},
      {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
      // Ignored: the whole file.
      {"bytes=3-1", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes=abc", 200, "", "0123456789"},
      {"bytes=", 200, "", "0123456789"},
      {"bytes=0-1,4-5", 200, "", "0123456789"},
      {"bytes=--1", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    const Reply r = ask(get(target(clip_), "Range: " + c.header + "\r\n"));
    EXPECT_EQ(r.status, c.status) << c.header;
    // For the rows answered with 200 this checks that the header is absent, as a missing header
    // reads as empty.
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.header;
    // The text of a 416 answer is left open.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.header;
    }
  }
  // No validators are sent, so a conditional range is always the whole file.
  EXPECT_EQ(ask(get(target(clip_), "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n")).status, 200);

  // An empty file has no satisfiable range.
  const fs::path empty = dir_ / "empty.wav";
  { std::ofstream{empty}; }
  ASSERT_TRUE(scope_.allow(empty));
  EXPECT_EQ(ask(get(target(empty), "Range: bytes=0-\r\n")).status, 416);
  // Without a Range header the same empty file is an ordinary success with length 0.
  const Reply whole = ask(get(target(empty)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(whole.header("content-type"), "audio/wav");
}

TEST_F(MediaOriginTest, ConnectionsStayOpenUnlessAskedOrMalformed) {
  ASSERT_TRUE(scope_.allow(clip_));
  {
    Client c(origin_->port());
    // Byte i of the clip is the digit i, so an answer that was late, repeated or shifted on the
    // shared connection would show a wrong body.
    for (int i = 0; i < 3; ++i) {
      c.send(get(target(clip_), "Range: bytes=" + std::to_string(i) + "-" + std::to_string(i) + "\r\n"));
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, std::to_string(i));
      EXPECT_EQ(r->header("connection"), "keep-alive");
    }
    c.send(get(target(clip_), "Connection: close\r\n"));
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "0123456789");
    EXPECT_TRUE(c.closed());
  }
  // These cover a request line that can't be parsed, an unsupported version, a folded header line
  // and a header of 20000 bytes. After such input the end of the request is unknown, so the server
  // must answer and then close; a new connection is needed for each row.
  const struct {
    std::string raw;
    int status;
  } broken[] = {
      {"nonsense\r\n\r\n", 400},
      {fmt::format("GET {} HTTP/2.0\r\nHost: {}\r\n\r\n", target(clip_), host()), 400},
      {fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n folded\r\n\r\n", target(clip_), host()), 400},
      {fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nX: {}\r\n\r\n", target(clip_), host(), std::string(20000, 'a')), 431},
  };
  for (const auto& b : broken) {
    Client c(origin_->port());
    c.send(b.raw);
    auto r = c.read();
    ASSERT_TRUE(r) << b.raw.substr(0, 60);
    EXPECT_EQ(r->status, b.status) << b.raw.substr(0, 60);
    EXPECT_TRUE(c.closed()) << b.raw.substr(0, 60);
  }
}

// On Linux ru_maxrss is in KiB. It is a high-water mark that never falls, so a difference of two
// readings shows how far the peak grew in between, even if the memory has since been freed.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(MediaOriginTest, TwoGibibyteSparseFileIsStreamed) {
  const fs::path big = dir_ / "big.mp4";
  // The size is 2147483664 bytes, just past what a signed 32-bit offset can hold, and the 16 bytes
  // of text begin exactly at 2147483648.
  const std::uint64_t size = (std::uint64_t{2} << 30) + 16;
  {
    UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Extending the file leaves a hole that reads as zeros and takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    const std::string tail = "end-of-the-file!";
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size())), 16);
  }
  ASSERT_TRUE(scope_.allow(big));
  // Taken before the first request on this file, so that growth caused by any of the answers
  // counts against the limit of 64 MiB at the end.
  const long before = peak_rss_kib();

  // The range starts 8 bytes before the 2 GiB mark, so the body is 8 zeros from the hole followed
  // by the 16 bytes of text.
  const Reply tail = ask(get(target(big), "Range: bytes=2147483640-\r\n"));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("content-range"), fmt::format("bytes 2147483640-{}/{}", size - 1, size));
  EXPECT_EQ(tail.body, std::string(8, '\0') + "end-of-the-file!");

  const Reply suffix = ask(get(target(big), "Range: bytes=-4\r\n"));
  EXPECT_EQ(suffix.body, "ile!");

  // 256 MiB across the 2 GiB mark, read as it comes.
  const std::uint64_t first = (std::uint64_t{2} << 30) - (128u << 20), last = size - 1;
  Client c(origin_->port());
  c.send(get(target(big), fmt::format("Range: bytes={}-\r\n", first)));
  auto slice = c.read(false);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->status, 206);
  EXPECT_EQ(slice->header("content-range"), fmt::format("bytes {}-{}/{}", first, last, size));
  EXPECT_EQ(slice->header("content-length"), std::to_string(last - first + 1));
  // The slice is 134217744 bytes: 128 MiB before the mark plus the 16 after it. It is counted and
  // dropped, because a copy kept by the client would raise the same process-wide peak that is
  // being measured.
  const auto [got, nonzero] = c.drain(last - first + 1);
  EXPECT_EQ(got, last - first + 1);
  // The hole reads as zeros, so the 16 text characters are the only bytes that may differ.
  EXPECT_EQ(nonzero, 16u);

  // The whole file is announced with its size.
  const Reply head = ask(get(target(big), {}, "HEAD"), false);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  // The server's memory is this process's: the body never sat in it.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST_F(MediaOriginTest, ClosingEndsConnectionsThatStall) {
  const fs::path big = dir_ / "big.mp4";
  {
    UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // One GiB is far more than socket buffers hold, so the server can't finish sending while the
    // client doesn't read.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  ASSERT_TRUE(scope_.allow(big));
  // One connection receives a body it never reads, one is idle mid-head,
  // one has sent nothing at all.
  Client reading(origin_->port()), half(origin_->port()), silent(origin_->port());
  reading.send(get(target(big)));
  // Receiving the head proves that this answer is under way before the origin is closed.
  ASSERT_TRUE(reading.read(false));
  half.send("GET / HTTP/1.1\r\n");
  // Copied now because the origin no longer exists when the port is tried again.
  const std::uint16_t port = origin_->port();
  const auto start = std::chrono::steady_clock::now();
  // Destroying the origin has to end the three stalled connections by itself; none of the clients
  // closes or sends anything more.
  origin_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  Client late(port);
  EXPECT_FALSE(late.connected());
}

// Clients that open a head and send one byte of it at a time, each
// reconnecting as soon as the server ends its connection.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, std::size_t count) : port_(port), slots_(count) {
    // The first connections are opened before the thread starts. From then on the thread alone
    // touches slots_, so the slots need no lock.
    for (auto& slot : slots_) slot.fd = open();
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    // The loop sees the flag after its current poll at the latest, which lasts no longer than the
    // 200 ms pace. The join must come before the members the thread uses are destroyed.
    stop_ = true;
    thread_.join();
  }
  // How many of the first connections the server has ended.
  std::size_t first_ones_ended() const { return first_ended_.load(); }

 private:
  struct Slot {
    UniqueFd fd;
    // Makes the count one per slot: later connections in the same slot can end too without being
    // counted again.
    bool ended_once = false;
  };
  UniqueFd open() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // Begins a request line but never finishes it, so the server is left waiting for the rest of
    // the head.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      (void)::send(fd.get(), "GET /", 5, MSG_NOSIGNAL);
    return fd;
  }
  // Reconnects at once, which keeps up the pressure on the server's places for waiting
  // connections.
  void ended(Slot& slot) {
    if (!slot.ended_once) ++first_ended_;
    slot.ended_once = true;
    slot.fd = open();
  }
  void run() {
    const auto pace = std::chrono::milliseconds(200);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      // Every 200 ms each slot gets one more byte, so no connection is ever idle for long. EAGAIN
      // just means a full send buffer and doesn't count as an end.
      if (std::chrono::steady_clock::now() >= next) {
        for (auto& slot : slots_)
          if (::send(slot.fd.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) ended(slot);
        next += pace;
      }
      // Rebuilt on every pass because ended() may have replaced descriptors. The order matches
      // slots_, so index i means the same connection in both.
      std::vector<pollfd> fds;
      for (auto& slot : slots_) fds.push_back({slot.fd.get(), POLLIN, 0});
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event leads to a one-byte read: 0 or a real error means the server ended the
        // connection. A byte of an answer is dropped, and poll reports the socket again until the
        // close is reached.
        if (!fds[i].revents) continue;
        char c;
        const ssize_t n = ::recv(slots_[i].fd.get(), &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ended(slots_[i]);
      }
    }
  }

  std::uint16_t port_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> first_ended_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MediaOriginTest, SlowHeadsAreCutAndNeverLockOutTheAddress) {
  ASSERT_TRUE(scope_.allow(clip_));
  // A page's kept-alive connection, used once before the slow clients come.
  Client page(origin_->port());
  // Completing one request first marks this connection as kept alive between requests, as opposed
  // to one still sending its head.
  page.send(get(target(clip_)));
  ASSERT_TRUE(page.read());

  {
    Tricklers slow(origin_->port(), 64);
    // Previews load while every place for a waiting connection is taken.
    for (int i = 0; i < 3; ++i) {
      const Reply r = ask(get(target(clip_)));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "0123456789");
    }
    // A head gets a few seconds in all, however steadily its bytes come.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // Waits for all 64 first connections to be cut, but for 25 seconds at most, so a server that
    // never cuts them fails the check below instead of hanging the test.
    while (slow.first_ones_ended() < 64 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slow.first_ones_ended(), 64u);
    EXPECT_EQ(ask(get(target(clip_))).status, 200);

    // The page's connection, idle for longer than a head may take, still answers.
    page.send(get(target(clip_), "Range: bytes=1-2\r\n"));
    auto again = page.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "12");
  }
}

}  // namespace

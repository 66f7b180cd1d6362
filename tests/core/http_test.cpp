/*
 * Drives http::fetch against scripted HTTPS and plain HTTP fakes, and against raw loopback sockets
 * where a server library would hide the bytes or the failure. A test scripts answers by method and
 * path, sets routes that lead host names to the fakes and trust the run's certificate authority,
 * then fetches and compares the answer or the error's kind, cause, status and text. The fake's
 * journal tells what arrived, so an empty one proves that a request was stopped before it was
 * sent. Routes and environment variables belong to the whole process and must not be left set for
 * the next test.
 */
#include "core/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/https_fake.hpp"

using namespace buildloft;
using namespace std::chrono_literals;
using buildloft::testing::FakeAnswer;
using buildloft::testing::FakeRequest;
using buildloft::testing::HttpsFake;
using buildloft::testing::LoopbackRoutes;
using buildloft::testing::Transport;

namespace {

// The .test domain is reserved and has no public hosts, so a missing route shows up as a failure
// instead of reaching a real server.
constexpr const char* kHost = "api.buildloft.test";

// Sets both limits, since a request without a time limit is refused; the method stays at its
// default, GET. Tests of time limits shorten the timeout afterwards.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.timeout = 20s;
  r.connect_timeout = 10s;
  return r;
}

// Restores an environment variable when it goes.
struct EnvVar {
  std::string name;
  // Empty optional means the variable was not set at all, which is not the same as set to an empty
  // string.
  std::optional<std::string> saved;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer that
    // getenv returned. A null value unsets the variable for the lifetime of this object.
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Gives each test a running fake whose certificate names kHost. Starting it in SetUp rather than
// in the constructor lets a failed assertion skip the test body.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.start()) << "fake server"; }
  HttpsFake fake{{kHost}};
};

}  // namespace

TEST_F(HttpClient, SendsMethodsAndBodiesAndReadsTheAnswer) {
  // The answer repeats the method and body that arrived, so the client's side alone already shows
  // what was sent.
  fake.on("*", "/echo", [](const FakeRequest& r) {
    return FakeAnswer{.status = 201, .body = r.method + ":" + r.body, .content_type = "text/plain"};
  });
  LoopbackRoutes routes({&fake});
  struct Case {
    const char* method;
    // No body and an empty body are different cases: the last entry posts "" and must still send a
    // content length, while GET and DELETE send none.
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", std::nullopt}, {"POST", R"({"a":1})"}, {"PUT", "put body"}, {"DELETE", std::nullopt},
      {"PATCH", "p"},        {"POST", ""},
  };
  for (const Case& c : cases) {
    // Each round starts with an empty journal, so a size of 1 also means that the request was sent
    // once and not repeated.
    fake.clear_journal();
    http::Request r = get(fmt::format("https://{}/echo", kHost));
    r.method = c.method;
    r.body = c.body;
    auto answer = http::fetch(r);
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 201) << c.method;
    EXPECT_EQ(answer->body, std::string(c.method) + ":" + c.body.value_or("")) << c.method;
    // The answer names the URL that was asked for, not the loopback address and port it was routed
    // to.
    EXPECT_EQ(answer->url, fmt::format("https://{}/echo", kHost)) << c.method;
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 1u) << c.method;
    EXPECT_EQ(journal[0].method, c.method);
    EXPECT_EQ(journal[0].body, c.body.value_or(""));
    EXPECT_EQ(journal[0].has_header("content-length"), c.body.has_value()) << c.method;
    // No content type or 100-continue of libcurl's own.
    EXPECT_FALSE(journal[0].has_header("content-type")) << c.method;
    EXPECT_FALSE(journal[0].has_header("expect")) << c.method;
  }
}

TEST_F(HttpClient, HeadersRoundTrip) {
  // Carries a repeated header, mixed case in a name and spaces around a value, to see what the
  // client joins, folds or trims.
  fake.on("GET", "/h", FakeAnswer{.status = 200,
                                  .headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Mixed-Case", " v "}},
                                  .body = "{}"});
  LoopbackRoutes routes({&fake});
  http::Request r = get(fmt::format("https://{}/h?x=1&y=%20", kHost));
  r.headers = {{"Accept", "application/json"},
               {"Authorization", "Bearer t0k"},
               {"Cookie", "quorlenix-auth-token=t0k"},
               {"User-Agent", "probe/1"}};
  auto answer = http::fetch(r);
  ASSERT_TRUE(answer) << answer.error().text;
  // Repeated headers stay separate and in order. Joining them with commas would spoil cookies,
  // whose values may hold commas.
  EXPECT_EQ(answer->header_values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(answer->header("X-MIXED-CASE"), "v");
  // The script sets no content type, so this is the fake's default.
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->header("x-missing"), std::nullopt);
  // Names are stored in lower case, which lets code that walks the list, such as a head callback,
  // compare them with ==.
  for (const http::Header& h : answer->headers)
    for (char c : h.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h.name;

  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 1u);
  const FakeRequest& seen = journal[0];
  EXPECT_EQ(seen.path, "/h");
  // The query goes out as written: %20 is neither decoded nor encoded a second time.
  EXPECT_EQ(seen.query, "x=1&y=%20");
  EXPECT_EQ(seen.host, kHost);
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen.header("cookie"), "quorlenix-auth-token=t0k");
  EXPECT_EQ(seen.header("user-agent"), "probe/1");
  // Compression is asked for only when the request turns on gzip decoding.
  EXPECT_FALSE(seen.has_header("accept-encoding"));
}

TEST(HttpClientWire, SendsEmptyHeaderValuesAndBodiesOfAnyMethod) {
  // The fake's server library drops empty header values and GET bodies, so
  // this looks at the bytes on the wire.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the server thread runs means the client can connect even if accept has not
  // been reached yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Filled by the server thread and read by the test only after the join, so it needs no lock.
  std::string wire;
  std::thread server([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // Head and body may come in separate reads, so reading goes on until the body has been seen.
    // It also ends if the client closes or the read fails, or the join below would hang.
    while (wire.find("with body") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      wire.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  http::Request r = get(fmt::format("http://127.0.0.1:{}/w", ntohs(addr.sin_port)));
  // A proxy set in the environment would otherwise receive the request in place of this listener.
  r.proxy = http::Proxy::none;
  // libcurl takes a header line with nothing after the colon as an order to drop that header, and
  // it adds an Accept of its own, so empty values need special handling to reach the wire.
  r.headers = {{"X-Empty", ""}, {"Accept", ""}};
  // Nine bytes, hence the Content-Length of 9 expected below, and sent with a GET, for which many
  // libraries drop the body.
  r.body = "with body";
  auto answer = http::fetch(r);
  // Joined before the checks: an assertion that left the test with the thread still joinable would
  // end the whole program.
  server.join();
  ::close(listener);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204);
  EXPECT_TRUE(wire.starts_with("GET /w HTTP/1.1\r\n")) << wire;
  EXPECT_NE(wire.find("\r\nX-Empty:\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nAccept:\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Length: 9\r\n"), std::string::npos) << wire;
  // The body follows the blank line directly and nothing comes after it.
  EXPECT_TRUE(wire.ends_with("\r\n\r\nwith body")) << wire;
}

TEST_F(HttpClient, RefusesUnsafeRequestsBeforeSendingAnything) {
  LoopbackRoutes routes({&fake});
  const std::string url = fmt::format("https://{}/x", kHost);
  struct Case {
    std::string name;
    std::string value;
    const char* error;
  };
  // Values are refused for characters that could end the header line and begin another. Names are
  // refused when empty or when they hold a space, a colon or a line break.
  const Case cases[] = {
      {"X-A", "a\rb", "HTTP header X-A holds a line break or NUL character"},
      {"X-A", "a\nb", "HTTP header X-A holds a line break or NUL character"},
      {"X-A", "ok\r\nInjected: 1", "HTTP header X-A holds a line break or NUL character"},
      {"X-A", std::string("a\0b", 3), "HTTP header X-A holds a line break or NUL character"},
      {"", "v", "Invalid HTTP header name"},
      {"Bad Name", "v", "Invalid HTTP header name"},
      {"X:Y", "v", "Invalid HTTP header name"},
      {"X\r\nY", "v", "Invalid HTTP header name"},
  };
  for (const Case& c : cases) {
    http::Request r = get(url);
    // A valid header goes first, so the check has to look past it to the bad one.
    r.headers = {{"Accept", "*/*"}, {c.name, c.value}};
    auto answer = http::fetch(r);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, http::ErrorKind::invalid_request);
    EXPECT_EQ(answer.error().text, c.error);
  }

  http::Request bad_method = get(url);
  // The space would split the request line into one word too many.
  bad_method.method = "GE T";
  http::Request no_limit = get(url);
  // libcurl reads a timeout of 0 as no limit at all, so zero is refused instead of passed on.
  no_limit.timeout = 0ms;
  for (const auto& [r, error] : {std::pair{bad_method, "Invalid HTTP method"},
                                 std::pair{no_limit, "HTTP request has no time limit"}}) {
    auto answer = http::fetch(r);
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error().kind, http::ErrorKind::invalid_request);
    EXPECT_EQ(answer.error().text, error);
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(HttpClient, RefusesUrlsOtherThanHttpAndHttps) {
  const std::string port = std::to_string(fake.port());
  // Where the form allows it, the URLs point at the fake's own port, so a request that got out
  // would show in its journal. The last two are https but hold a raw space, inside the path or in
  // front.
  const std::string urls[] = {
      "ftp://127.0.0.1:" + port + "/",
      "file:///etc/hostname",
      "gopher://127.0.0.1:" + port + "/",
      "ws://127.0.0.1:" + port + "/",
      "mailto:someone@example.com",
      "/relative/path",
      "https://127.0.0.1:" + port + "/a b",
      " https://127.0.0.1:" + port + "/",
  };
  for (const std::string& url : urls) {
    auto answer = http::fetch(get(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, http::ErrorKind::invalid_request) << url << ": " << answer.error().text;
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(HttpClient, PlainHttpWorksUnlessHttpsIsRequired) {
  HttpsFake plain({"plain.buildloft.test"}, Transport::plain_http);
  ASSERT_TRUE(plain.start());
  plain.on("GET", "/p", FakeAnswer{.body = "plain"});
  LoopbackRoutes routes({&plain});

  auto answer = http::fetch(get("http://plain.buildloft.test/p"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "plain");

  http::Request strict = get("http://plain.buildloft.test/p");
  strict.https_only = true;
  auto refused = http::fetch(strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::invalid_request);
  EXPECT_EQ(refused.error().text, "Only https URLs are allowed");
  // Still the one entry from the first fetch: the strict request was refused before it reached the
  // server.
  EXPECT_EQ(plain.journal().size(), 1u);
}

TEST_F(HttpClient, TimeLimitsAndConnectionFailures) {
  fake.on("GET", "/slow", FakeAnswer{.body = "late", .delay = 10s});
  LoopbackRoutes routes({&fake});
  http::Request slow = get(fmt::format("https://{}/slow", kHost));
  // Far below the answer's delay of 10 seconds, so the limit has to end the request.
  slow.timeout = 300ms;
  auto answer = http::fetch(slow);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::timed_out);
  EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
  // Status 0 means that no status line arrived, although the journal shows that the request did.
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_EQ(fake.journal().size(), 1u);

  // A bound port that does not listen refuses the connection.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound without listen, and kept open until the fetch is over, so that no other process can take
  // the port and answer.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto refused = http::fetch(get(fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port))));
  ::close(sock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::transport);
  EXPECT_NE(refused.error().text.find("127.0.0.1"), std::string::npos) << refused.error().text;
}

TEST_F(HttpClient, BodyCapCountsDecodedBytes) {
  const std::string big(100'000, 'a');
  const std::string exact(50'000, 'b');
  struct Case {
    const char* name;
    std::string body;  // what the server sends
    bool gzip_encoded;
    bool decode;
    // Left empty, the request's own default is used, which the entries at the end test at its
    // exact edge.
    std::optional<std::uint64_t> cap;     // none: the client's default
    std::optional<std::string> expected;  // none: too large
  };
  const std::string gz_big = buildloft::testing::gzip(big);
  const std::string gz_exact = buildloft::testing::gzip(exact);
  // Makes the gzip cases meaningful: the compressed bytes fit under the cap of 50000, so only
  // counting the 100000 decoded ones can exceed it.
  ASSERT_LT(gz_big.size(), 50'000u);
  const Case cases[] = {
      {"at the cap", std::string(1000, 'x'), false, false, 1000, std::string(1000, 'x')},
      {"one byte over", std::string(1001, 'x'), false, false, 1000, std::nullopt},
      {"the default cap", big, false, false, std::nullopt, big},
      {"gzip expanding over the cap", gz_big, true, true, 50'000, std::nullopt},
      {"gzip expanding to the cap", gz_exact, true, true, 50'000, exact},
      {"gzip left encoded", gz_big, true, false, 50'000, gz_big},
      {"at the default cap", std::string(http::kDefaultBodyCap, 'd'), false, false, std::nullopt,
       std::string(http::kDefaultBodyCap, 'd')},
      {"one byte over the default cap", std::string(http::kDefaultBodyCap + 1, 'd'), false, false, std::nullopt,
       std::nullopt},
  };
  LoopbackRoutes routes({&fake});
  for (const Case& c : cases) {
    FakeAnswer a{.body = c.body, .content_type = "application/octet-stream"};
    if (c.gzip_encoded) a.headers = {{"Content-Encoding", "gzip"}};
    fake.on("GET", "/body", a);
    http::Request r = get(fmt::format("https://{}/body", kHost));
    // With decoding off the cap counts the bytes as sent, which is why the same compressed body
    // passes in one case and fails in another.
    if (c.cap) r.body_cap = *c.cap;
    r.decode_gzip = c.decode;
    auto answer = http::fetch(r);
    if (c.expected) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(answer->body, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().kind, http::ErrorKind::too_large) << c.name;
      // The head had already arrived when the body grew too large, so the error still carries the
      // status.
      EXPECT_EQ(answer.error().status, 200) << c.name;
      EXPECT_EQ(answer.error().text, fmt::format("Response body exceeds the limit of {} bytes", c.cap.value_or(http::kDefaultBodyCap)));
    }
  }
  const auto journal = fake.journal();
  // One entry per case in the same order, so index 3 below is the first case that decodes gzip and
  // index 5 the one that leaves it encoded.
  ASSERT_EQ(journal.size(), std::size(cases));
  EXPECT_EQ(journal[3].header("accept-encoding"), "gzip");
  EXPECT_FALSE(journal[5].has_header("accept-encoding"));
}

TEST_F(HttpClient, RedirectsAreReturnedNotFollowed) {
  LoopbackRoutes routes({&fake});
  for (const char* location : {"/next", "https://elsewhere.buildloft.test/next"}) {
    fake.clear_journal();
    fake.on("GET", "/start", FakeAnswer{.status = 302, .headers = {{"Location", location}}});
    // The relative target exists and would answer "followed", so following it by mistake would
    // show in both the body and the journal.
    fake.on("GET", "/next", FakeAnswer{.body = "followed"});
    const std::string url = fmt::format("https://{}/start", kHost);
    auto answer = http::fetch(get(url));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->header("location"), location);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->url, url);
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, "/start");
  }
}

TEST_F(HttpClient, FollowsOnlyTheRedirectsItsPolicyAllows) {
  // This server would answer if it were asked, so its empty journal at the end proves that the
  // refused redirect was never tried.
  HttpsFake other({"elsewhere.buildloft.test"});
  ASSERT_TRUE(other.start());
  other.on("GET", "/next", FakeAnswer{.body = "elsewhere"});
  fake.on("*", "/next", [](const FakeRequest& r) {
    return FakeAnswer{.body = r.method + ":" + r.body, .content_type = "text/plain"};
  });
  // The chain runs from /hop0 up to /hop5 and then to /next. From /hop1 that makes five redirects,
  // the most allowed; from /hop0 it makes six.
  fake.on("GET", "/hop5", FakeAnswer{.status = 307, .headers = {{"Location", "/next"}}});
  for (int i = 4; i >= 0; --i)
    fake.on("GET", fmt::format("/hop{}", i),
            FakeAnswer{.status = 302, .headers = {{"Location", fmt::format("/hop{}", i + 1)}}, .body = "skipped"});
  LoopbackRoutes routes({&fake, &other});
  const http::RedirectPolicy same_host{
      .allowed = [](std::string_view url) { return url.starts_with(fmt::format("https://{}/", kHost)); },
      .refused_text = "redirect to an untrusted origin"};
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::string start;  // path on the fake
    FakeAnswer first;
    // One field serves both outcomes; the flag after it tells which is meant.
    std::string expected;  // the answer's body, or the error text
    bool fails;
  };
  const Case cases[] = {
      {"relative, kept a GET", "GET", std::nullopt, "/start", {.status = 302, .headers = {{"Location", "/next"}}},
       "GET:", false},
      {"307 keeps the method and body", "POST", "data", "/start",
       {.status = 307, .headers = {{"Location", "/next"}}}, "POST:data", false},
      {"303 becomes a GET without body", "POST", "data", "/start",
       {.status = 303, .headers = {{"Location", fmt::format("https://{}/next", kHost)}}}, "GET:", false},
      {"to a refused host", "GET", std::nullopt, "/start",
       {.status = 301, .headers = {{"Location", "https://elsewhere.buildloft.test/next"}}},
       "redirect to an untrusted origin", true},
      {"to no address", "GET", std::nullopt, "/start", {.status = 308, .headers = {{"Location", "https://"}}},
       "redirect to an untrusted origin", true},
      {"without a location it is the answer", "GET", std::nullopt, "/start", {.status = 302, .body = "here"}, "here",
       false},
      {"five hops are followed", "GET", std::nullopt, "/hop1", {}, "GET:", false},
      {"a sixth is not", "GET", std::nullopt, "/hop0", {}, "Too many redirects (more than 5)", true},
  };
  for (const Case& c : cases) {
    // Replaces the script for /start in each round. The two hop cases begin elsewhere and leave it
    // unused.
    fake.on("*", "/start", c.first);
    http::Request r = get(fmt::format("https://{}{}", kHost, c.start));
    r.method = c.method;
    r.body = c.body;
    r.redirects = same_host;
    auto answer = http::fetch(r);
    if (c.fails) {
      ASSERT_FALSE(answer) << c.name;
      // A refusal by the policy and too many hops share one kind, so only the text tells them
      // apart.
      EXPECT_EQ(answer.error().kind, http::ErrorKind::redirect) << c.name;
      EXPECT_EQ(answer.error().text, c.expected) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(answer->body, c.expected) << c.name;
    }
  }
  EXPECT_TRUE(other.journal().empty());

  // Streamed bodies never see a redirect's own body.
  std::string seen;
  // From /hop4 two redirects lead to /next. The first has the body "skipped", which must not reach
  // the sink.
  http::Request streamed = get(fmt::format("https://{}/hop4", kHost));
  streamed.redirects = same_host;
  streamed.on_body = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  auto answer = http::fetch(streamed);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(seen, "GET:");
  // After redirects the answer names the last URL, not the one first asked for.
  EXPECT_EQ(answer->url, fmt::format("https://{}/next", kHost));
}

TEST_F(HttpClient, ErrorStatusesMayFailTheRequest) {
  fake.on("GET", "/gone", FakeAnswer{.status = 404, .body = "not here"});
  fake.on("GET", "/fine", FakeAnswer{.status = 204});
  LoopbackRoutes routes({&fake});
  http::Request r = get(fmt::format("https://{}/gone", kHost));
  r.error_status_fails = true;
  bool streamed = false;
  // The assignment also yields true, so the sink would let the transfer go on if it were called.
  r.on_body = [&](std::string_view) { return streamed = true; };
  auto gone = http::fetch(r);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, http::ErrorKind::status);
  EXPECT_EQ(gone.error().text, "HTTP status 404");
  // The status is kept in the error, so a caller can still tell a 404 from other failures.
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_FALSE(streamed);

  // The same request with the same flag succeeds on 204, so the flag concerns error statuses only.
  r.url = fmt::format("https://{}/fine", kHost);
  auto fine = http::fetch(r);
  ASSERT_TRUE(fine) << fine.error().text;
  EXPECT_EQ(fine->status, 204);
}

TEST_F(HttpClient, RoutesHostNamesToLoopbackAndTrustsTheRunAuthority) {
  fake.on("GET", "/v1/ping", FakeAnswer{.body = "pong"});
  {
    LoopbackRoutes routes({&fake});
    // Three ways to one server: the routed name, the same name in other letter case, since host
    // names ignore case, and the loopback address itself.
    for (const std::string& url : {fmt::format("https://{}/v1/ping", kHost), std::string("https://API.Buildloft.TEST/v1/ping"),
                                  fake.url("/v1/ping")}) {
      auto answer = http::fetch(get(url));
      ASSERT_TRUE(answer) << url << ": " << answer.error().text;
      EXPECT_EQ(answer->body, "pong") << url;
    }
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].host, kHost);

    // Host names without a test server never reach the network.
    auto unrouted = http::fetch(get("https://other.buildloft.test/v1/ping"));
    ASSERT_FALSE(unrouted);
    EXPECT_EQ(unrouted.error().kind, http::ErrorKind::transport);
    // The text says that the route was missing, so a forgotten route is not mistaken for a network
    // fault.
    EXPECT_EQ(unrouted.error().text, "Could not resolve host: other.buildloft.test (not a test server)");
  }
  fake.clear_journal();

  // Without the test configuration the run's authority is not trusted.
  http::Request direct = get(fake.url("/v1/ping"));
  direct.proxy = http::Proxy::none;
  auto untrusted = http::fetch(direct);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, http::ErrorKind::transport);
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  // Certificate checks come before the request, so nothing of it reached the server.
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(HttpClient, CertificateMustNameTheHost) {
  HttpsFake other({"other.buildloft.test"});
  ASSERT_TRUE(other.start());
  // The routed name is not in this server's certificate.
  http::testing::route_to_loopback({{kHost, other.port()}}, *buildloft::testing::test_ca_file());
  auto answer = http::fetch(get(fmt::format("https://{}/", kHost)));
  // Cleared before the assertions, which could leave the test early and keep the route for the
  // next one.
  http::testing::clear_loopback_routes();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::transport);
  EXPECT_TRUE(other.journal().empty());
}

TEST_F(HttpClient, ErrorBodiesMayBeLeftUnread) {
  fake.on("GET", "/pay", FakeAnswer{.status = 402, .body = R"({"error":"balance"})"});
  LoopbackRoutes routes({&fake});
  http::Request r = get(fmt::format("https://{}/pay", kHost));
  auto with_body = http::fetch(r);
  ASSERT_TRUE(with_body) << with_body.error().text;
  EXPECT_EQ(with_body->status, 402);
  EXPECT_EQ(with_body->body, R"({"error":"balance"})");

  // Only the body is given up; the status and the headers are still returned, and the request does
  // not fail.
  r.read_error_body = false;
  auto without = http::fetch(r);
  ASSERT_TRUE(without) << without.error().text;
  EXPECT_EQ(without->status, 402);
  EXPECT_EQ(without->body, "");
  EXPECT_EQ(without->header("content-type"), "application/json");
}

TEST_F(HttpClient, StreamsTheBodyToASink) {
  // The delay lets the chunks arrive as separate pieces, which the check on the capped transfer
  // below relies on.
  fake.on("GET", "/stream", FakeAnswer{.chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"},
                                       .chunk_delay = 20ms});
  LoopbackRoutes routes({&fake});
  std::string seen;
  http::Request r = get(fmt::format("https://{}/stream", kHost));
  r.on_body = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  auto answer = http::fetch(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Bytes handed to a sink are not gathered in the answer as well.
  EXPECT_EQ(answer->body, "");

  // The cap applies to streamed bytes too; the sink may stop the transfer.
  r.body_cap = 12;
  seen.clear();
  auto capped = http::fetch(r);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, http::ErrorKind::too_large);
  // Each event is 9 bytes. The first fits under the cap of 12; the second would make 18, so it is
  // withheld whole and not cut to the 3 bytes left.
  EXPECT_EQ(seen, "data: 1\n\n");

  // The cap is lifted again, so that the sink's false is the only thing that can stop this
  // transfer.
  r.body_cap = http::kDefaultBodyCap;
  r.on_body = [](std::string_view) { return false; };
  auto stopped = http::fetch(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::aborted);
  EXPECT_EQ(stopped.error().status, 200);
}

TEST_F(HttpClient, BrokenBodyFailsAfterTheHead) {
  fake.on("GET", "/cut", FakeAnswer{.status = 200, .body = "partial", .cut_off = true});
  LoopbackRoutes routes({&fake});
  auto answer = http::fetch(get(fmt::format("https://{}/cut", kHost)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::transport);
  // The head had arrived before the break, so the status is known even though the fetch fails.
  EXPECT_EQ(answer.error().status, 200);
}

TEST_F(HttpClient, AConnectionResetBeforeTheAnswerFailsWithoutAStatus) {
  fake.on("POST", "/reset", FakeAnswer{.reset = true});
  LoopbackRoutes routes({&fake});
  http::Request r = get(fmt::format("https://{}/reset", kHost));
  r.method = "POST";
  r.body = "{}";
  auto answer = http::fetch(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::transport);
  EXPECT_NE(answer.error().text.find("reset"), std::string::npos) << answer.error().text;
  EXPECT_EQ(answer.error().status, 0);
  // The request reached the server and was not sent a second time after the reset; repeating a
  // POST could carry out its effect twice.
  EXPECT_EQ(fake.journal().size(), 1u);
}

TEST_F(HttpClient, AHeldAnswerComesOnceItsGateOpens) {
  // Shared, because both the scripted answer and the test hold the gate.
  auto gate = std::make_shared<buildloft::testing::Gate>();
  FakeAnswer held{.body = "late"};
  held.hold = gate;
  fake.on("GET", "/held", held);
  LoopbackRoutes routes({&fake});
  // Runs on another thread, since fetch does not return before the gate opens.
  auto pending = std::async(std::launch::async, [&] { return http::fetch(get(fmt::format("https://{}/held", kHost))); });
  // Waits until the server is holding the answer, so the checks that follow do not race with the
  // request still on its way.
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_EQ(fake.journal().size(), 1u);
  // A wait of zero only polls: the fetch must still be pending while the gate is closed.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  gate->open();
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "late");
}

TEST_F(HttpClient, ProxyComesFromTheEnvironmentUnlessSwitchedOff) {
  HttpsFake proxy({"proxy.buildloft.test"}, Transport::plain_http);
  HttpsFake target({"target.buildloft.test"}, Transport::plain_http);
  ASSERT_TRUE(proxy.start());
  ASSERT_TRUE(target.start());
  EnvVar http_proxy("http_proxy", proxy.url("").c_str());
  // Both spellings are unset, because an exemption for loopback addresses on the test machine
  // would bypass the proxy.
  EnvVar no_proxy("no_proxy", nullptr);
  EnvVar no_proxy_upper("NO_PROXY", nullptr);
  const std::string url = target.url("/t");

  auto proxied = http::fetch(get(url));
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(proxied->status, 404);  // the proxy has no script
  ASSERT_EQ(proxy.journal().size(), 1u);
  // A proxy is given the full URL on the request line, while the direct request further down sends
  // only the path.
  EXPECT_EQ(proxy.journal()[0].path, url);
  EXPECT_TRUE(target.journal().empty());

  http::Request direct = get(url);
  direct.proxy = http::Proxy::none;
  auto answer = http::fetch(direct);
  ASSERT_TRUE(answer) << answer.error().text;
  // Unchanged from the first fetch, so the direct request did not touch the proxy.
  EXPECT_EQ(proxy.journal().size(), 1u);
  ASSERT_EQ(target.journal().size(), 1u);
  EXPECT_EQ(target.journal()[0].path, "/t");
}

TEST_F(HttpClient, ServesRequestsFromManyThreadsAtOnce) {
  fake.on("GET", "/n", [](const FakeRequest& r) { return FakeAnswer{.body = r.query}; });
  LoopbackRoutes routes({&fake});
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      auto answer = http::fetch(get(fmt::format("https://{}/n?{}", kHost, i)));
      // A failure's text takes the place of the body, so the comparison after the join prints the
      // cause.
      bodies[i] = answer ? answer->body : answer.error().text;
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
  EXPECT_EQ(fake.journal().size(), bodies.size());
}

TEST_F(HttpClient, TheHeadArrivesBeforeTheBodyAndMayStopIt) {
  auto gate = std::make_shared<buildloft::testing::Gate>();
  FakeAnswer a{.headers = {{"X-Mode", "stream"}}, .content_type = "text/event-stream", .chunks = {"one", "two"}};
  a.chunked = true;
  // One gate for each chunk: the first goes out at once, the second waits until the gate opens.
  a.gates = {nullptr, gate};
  fake.on("GET", "/s", a);
  fake.on("GET", "/e", FakeAnswer{.status = 500, .body = "secret"});
  LoopbackRoutes routes({&fake});
  std::vector<std::string> seen;
  http::Request r = get(fmt::format("https://{}/s", kHost));
  r.on_head = [&](int status, const std::vector<http::Header>& headers) {
    std::string mode;
    for (const auto& h : headers)
      if (h.name == "x-mode") mode = h.value;
    seen.push_back(fmt::format("head {} {}", status, mode));
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    seen.push_back(std::string(piece));
    // The first piece releases the second. A client that gathered the whole body before calling
    // the sink would never open the gate and would run into its time limit.
    if (piece == "one") gate->open();
    return true;
  };
  ASSERT_TRUE(http::fetch(r));
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 stream", "one", "two"}));

  // Returning false from the head callback ends the transfer as aborted, the same kind as a sink
  // that returns false.
  r.on_head = [](int, const std::vector<http::Header>&) { return false; };
  auto stopped = http::fetch(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::aborted);

  // An error answer left unread never reaches the head callback.
  bool called = false;
  http::Request e = get(fmt::format("https://{}/e", kHost));
  e.read_error_body = false;
  e.on_head = [&](int, const std::vector<http::Header>&) { return called = true; };
  auto answered = http::fetch(e);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 500);
  EXPECT_TRUE(answered->body.empty());
  EXPECT_FALSE(called);
}

TEST_F(HttpClient, TheCancelFlagStopsAnIdleTransfer) {
  // Nobody opens this gate, so after its first piece the transfer stays idle and only the flag or
  // the time limit can end it.
  auto never = std::make_shared<buildloft::testing::Gate>();
  FakeAnswer a{.chunks = {"first", "never"}};
  a.chunked = true;
  a.gates = {nullptr, never};
  fake.on("GET", "/idle", a);
  LoopbackRoutes routes({&fake});
  std::atomic<bool> cancel = false;
  http::Request r = get(fmt::format("https://{}/idle", kHost));
  // The request holds only a pointer, so the flag must outlive each fetch that uses it.
  r.cancel = &cancel;
  // Raised once the first piece is in; the next never comes.
  r.on_body = [&](std::string_view) {
    // Returns true as well, so it is the flag and not the sink's answer that stops the transfer.
    cancel = true;
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto got = http::fetch(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::cancelled);
  EXPECT_EQ(got.error().status, 200);
  // Well under the request's limit of 20 seconds, which shows that the flag ended the wait and not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // Raised before the start: nothing is sent.
  fake.clear_journal();
  // The flag is still raised from the first fetch, and the same request is used again.
  EXPECT_EQ(http::fetch(r).error().kind, http::ErrorKind::cancelled);
  EXPECT_TRUE(fake.journal().empty());
  fake.stop();
}

namespace {

// A socket of 127.0.0.1 on a free port: bound only (connections are refused)
// or listening without ever accepting (nothing is ever answered).
struct LocalSocket {
  int fd = -1;
  // Stays 0 when a setup step fails. The constructor cannot return a result, so tests check the
  // port before they use it.
  std::uint16_t port = 0;
  // With listening set, the kernel completes connections from the backlog although accept is never
  // called. A client therefore connects and then waits, which gives a timeout where the socket
  // that is only bound gives a refusal.
  explicit LocalSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (listening && ::listen(fd, 8) != 0))
      return;
    port = ntohs(addr.sin_port);
  }
  // The socket holds its port for as long as the object lives, so no other process can start
  // answering there. It is closed even if a later setup step failed.
  ~LocalSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST_F(HttpClient, TransportFailuresAreToldInWords) {
  fake.on("GET", "/reset", FakeAnswer{.reset = true});
  fake.on("GET", "/cut", FakeAnswer{.body = "partial", .cut_off = true});
  HttpsFake plain({"plain.buildloft.test"}, Transport::plain_http);
  ASSERT_TRUE(plain.start());
  LocalSocket closed(false), silent(true);
  ASSERT_NE(closed.port, 0);
  ASSERT_NE(silent.port, 0);
  const std::string in_the_way = "A proxy or a network's sign-in page may be in the way.";

  struct Case {
    const char* name;
    std::string url;
    bool routed;  // through the test routes, which trust the run's authority
    http::ErrorKind kind;
    // Finer than the kind: refused, unresolved and certificate failures are all transport errors,
    // but each needs different advice to the user.
    http::Cause cause;
    std::string words;
  };
  const Case cases[] = {
      {"unresolvable host", "https://offline.buildloft.test/x", true, http::ErrorKind::transport,
       http::Cause::unresolved,
       "offline.buildloft.test could not be reached. Check that this computer is online and retry."},
      {"closed port", fmt::format("https://127.0.0.1:{}/x", closed.port), false, http::ErrorKind::transport,
       http::Cause::refused, "127.0.0.1 refused the connection. The service may be down; retry later."},
      {"server that never answers", fmt::format("https://127.0.0.1:{}/x", silent.port), false,
       http::ErrorKind::timed_out, http::Cause::timed_out,
       "127.0.0.1 timed out: no answer came in time. Check the connection and retry."},
      {"certificate of an unknown authority", fake.url("/x"), false, http::ErrorKind::transport,
       http::Cause::certificate, "127.0.0.1 could not be trusted: its certificate did not verify. " + in_the_way},
      {"certificate for another name", "https://plain-name.buildloft.test/x", true, http::ErrorKind::transport,
       http::Cause::certificate,
       "plain-name.buildloft.test could not be trusted: its certificate did not verify. " + in_the_way},
      {"no TLS on the other end", "https://plain.buildloft.test/x", true, http::ErrorKind::transport,
       http::Cause::secure_channel,
       "A secure connection to plain.buildloft.test could not be made. " + in_the_way},
      {"connection reset", fmt::format("https://{}/reset", kHost), true, http::ErrorKind::transport,
       http::Cause::connection_lost,
       "The connection to api.buildloft.test broke before the answer was complete. Retry."},
      {"body cut off", fmt::format("https://{}/cut", kHost), true, http::ErrorKind::transport,
       http::Cause::connection_lost,
       "The connection to api.buildloft.test broke before the answer was complete. Retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // plain-name.buildloft.test is served by the fake whose certificate does
    // not name it.
    if (c.routed)
      http::testing::route_to_loopback(
          {{kHost, fake.port()}, {"plain-name.buildloft.test", fake.port()}, {"plain.buildloft.test", plain.port()}},
          *buildloft::testing::test_ca_file());
    http::Request r = get(c.url);
    // Keeps a proxy of the environment out of these cases, since it would change both the cause
    // and the words.
    r.proxy = http::Proxy::none;
    // Keeps the silent server's case short; the other failures should come well before it.
    r.timeout = 1500ms;
    auto answer = http::fetch(r);
    // Cleared in every round and ahead of the assertions, because the unrouted cases depend on the
    // run's authority not being trusted.
    http::testing::clear_loopback_routes();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().text;
    EXPECT_EQ(answer.error().cause, c.cause) << answer.error().text;
    EXPECT_EQ(http::failure_in_words(answer.error(), c.url), c.words);
    // The raw cause is kept beside the words.
    EXPECT_FALSE(answer.error().text.empty());
    // The words are for the user; the raw text must stay distinct, so that the technical cause is
    // not lost.
    EXPECT_NE(answer.error().text, c.words);
  }

  // Any other transport failure: unreached before an answer, broken after one.
  EXPECT_EQ(http::failure_in_words(http::Error{http::ErrorKind::transport, "x", 0}, "https://a.test/"),
            "a.test could not be reached. Check that this computer is online and retry.");
  // A status of 200 means the head had come, so the host was reached and the connection broke
  // later; with status 0 it counts as not reached.
  EXPECT_EQ(http::failure_in_words(http::Error{http::ErrorKind::transport, "x", 200}, "https://a.test/"),
            "The connection to a.test broke before the answer was complete. Retry.");
  // Without a host to take from the URL, the sentence speaks of the service instead.
  EXPECT_EQ(http::failure_in_words(http::Error{http::ErrorKind::transport, "x", 0}, "no url"),
            "The service could not be reached. Check that this computer is online and retry.");

  // Failures that are not about the way there keep their text.
  fake.on("GET", "/big", FakeAnswer{.body = std::string(64, 'x')});
  LoopbackRoutes routes({&fake});
  http::Request big = get(fmt::format("https://{}/big", kHost));
  // The 64 bytes of the answer exceed this cap, which gives a failure that has nothing to do with
  // the connection.
  big.body_cap = 8;
  auto capped = http::fetch(big);
  ASSERT_FALSE(capped);
  EXPECT_EQ(http::failure_in_words(capped.error(), big.url), capped.error().text);
}

// Through a proxy of the environment, the words name the proxy: its own
// failures as its own, any other failure with a sentence naming it.
TEST_F(HttpClient, ThroughAProxyTheWordsNameIt) {
  LocalSocket closed(false), silent(true);
  ASSERT_NE(closed.port, 0);
  ASSERT_NE(silent.port, 0);
  HttpsFake refusing({"proxy.buildloft.test"}, Transport::plain_http);  // answers CONNECT with 400
  ASSERT_TRUE(refusing.start());
  const std::string target = "https://releases.buildloft.test/manifest.json";
  const std::string closed_proxy = fmt::format("127.0.0.1:{}", closed.port);
  const std::string check = "Check the proxy setting and retry.";
  // Cleared before each case, so settings of the test machine cannot decide the outcome.
  // HTTP_PROXY is not in the list, as the client is expected not to read it, which the last case
  // below checks.
  const char* const variables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                                   "no_proxy",    "NO_PROXY"};

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    // Host and port only: the scheme, user name and password of the setting are left out.
    std::string proxy;  // named in the error; empty: a direct connection
    std::string words;
  };
  const Case cases[] = {
      {"https_proxy on a closed port", {{"https_proxy", "http://" + closed_proxy}}, target, closed_proxy,
       "releases.buildloft.test could not be reached: the proxy " + closed_proxy +
           " (set in https_proxy) refused the connection. " + check},
      {"HTTPS_PROXY, with a user and password", {{"HTTPS_PROXY", "http://me:secret@" + closed_proxy}}, target,
       closed_proxy,
       "releases.buildloft.test could not be reached: the proxy " + closed_proxy +
           " (set in HTTPS_PROXY) refused the connection. " + check},
      {"all_proxy without a scheme", {{"all_proxy", closed_proxy}}, target, closed_proxy,
       "releases.buildloft.test could not be reached: the proxy " + closed_proxy +
           " (set in all_proxy) refused the connection. " + check},
      {"ALL_PROXY", {{"ALL_PROXY", "http://" + closed_proxy}}, target, closed_proxy,
       "releases.buildloft.test could not be reached: the proxy " + closed_proxy +
           " (set in ALL_PROXY) refused the connection. " + check},
      {"http_proxy for plain http", {{"http_proxy", "http://" + closed_proxy}}, "http://releases.buildloft.test/x",
       closed_proxy,
       "releases.buildloft.test could not be reached: the proxy " + closed_proxy +
           " (set in http_proxy) refused the connection. " + check},
      {"a proxy that refuses the tunnel", {{"https_proxy", refusing.url("")}}, target,
       fmt::format("127.0.0.1:{}", refusing.port()),
       fmt::format("releases.buildloft.test could not be reached: the proxy 127.0.0.1:{} (set in https_proxy) "
                   "answered 400. ",
                   refusing.port()) +
           check},
      {"a proxy that never answers", {{"https_proxy", fmt::format("http://127.0.0.1:{}", silent.port)}}, target,
       fmt::format("127.0.0.1:{}", silent.port),
       fmt::format("releases.buildloft.test timed out: no answer came in time. Check the connection and retry. "
                   "The request went through the proxy 127.0.0.1:{} (set in https_proxy).",
                   silent.port)},
      // Not through the proxy: the words are the host's.
      {"an empty https_proxy before all_proxy",
       {{"https_proxy", ""}, {"all_proxy", "http://" + closed_proxy}},
       fmt::format("https://127.0.0.1:{}/x", closed.port), "",
       "127.0.0.1 refused the connection. The service may be down; retry later."},
      {"HTTP_PROXY is not read for plain http", {{"HTTP_PROXY", "http://" + closed_proxy}},
       fmt::format("http://127.0.0.1:{}/x", closed.port), "",
       "127.0.0.1 refused the connection. The service may be down; retry later."},
  };
  // Clears the known variables first and then applies the case's own, so the order of the two
  // loops matters. A variable given as "" stays set but empty, which the case with an empty
  // https_proxy needs: it must stop the search before all_proxy.
  const auto run = [&](const Case& c) {
    // Held by pointer so that the vector moves pointers as it grows. Copies of the objects would
    // run their destructors and undo the settings too soon.
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const char* name : variables) env.push_back(std::make_unique<EnvVar>(name, nullptr));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvVar>(name, value.c_str()));
    http::Request r = get(c.url);
    r.timeout = 1500ms;
    return http::fetch(r);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(c);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().proxy, c.proxy) << answer.error().text;
    EXPECT_EQ(http::failure_in_words(answer.error(), c.url), c.words);
    // Matters for the case whose proxy setting holds a password, which must not appear in text
    // shown to the user.
    EXPECT_EQ(http::failure_in_words(answer.error(), c.url).find("secret"), std::string::npos);
  }

  // no_proxy as libcurl reads it: which hosts skip the proxy.
  struct Skip {
    const char* no_proxy;
    const char* host;
    bool skipped;
  };
  const Skip skips[] = {
      {"*", "releases.buildloft.test", true},
      {"buildloft.test", "releases.buildloft.test", true},
      {".buildloft.test", "releases.buildloft.test", true},
      {"other.test, releases.buildloft.test", "releases.buildloft.test", true},
      {"other.test releases.buildloft.test", "releases.buildloft.test", true},
      {"RELEASES.buildloft.test.", "releases.buildloft.test", true},
      {"loft.test", "releases.buildloft.test", false},
      {"releases.buildloft.test.example", "releases.buildloft.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"[::1]", "[::1]", true},
      {"::/0", "[::1]", true},
      {"", "releases.buildloft.test", false},
  };
  for (const Skip& s : skips) {
    // Both spellings must act alike; run clears the other one, so each is tested by itself.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      SCOPED_TRACE(fmt::format("{}={} for {}", name, s.no_proxy, s.host));
      // The proxy and the target use the same closed port, so the fetch fails either way, and what
      // differs is whether the error names a proxy. The empty fields at the end are not read here.
      Case c{"", {{"https_proxy", "http://" + closed_proxy}, {name, s.no_proxy}},
             fmt::format("https://{}:{}/x", s.host, closed.port), "", ""};
      auto answer = run(c);
      ASSERT_FALSE(answer);
      // Direct, the closed port refuses or the name is not resolved; through
      // the proxy, the proxy is named.
      EXPECT_EQ(answer.error().proxy.empty(), s.skipped) << answer.error().text;
    }
  }
}

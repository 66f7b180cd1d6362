/*
 * Exercises the provider HTTP client, the reader for its JSON answers and the check on job URLs.
 * The fixture starts a local HTTPS fake and routes three provider hosts to it, so tests use the
 * providers' real URLs. A network test registers answers by method and path, calls through a media
 * HTTP agent, then compares the error or the parsed value. A call returns once the answer's head
 * has arrived and the body is read in a second step, so some failures belong to the call and
 * others to the reading. The last tests need no network and pass texts and URLs straight to the
 * functions.
 */
#include "media_byok/provider_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_root.hpp"
#include "core/url.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/media_fakes.hpp"
#include "support/scratch.hpp"

using namespace buildloft;
using namespace buildloft::media_byok;
using namespace std::chrono_literals;
namespace bt = buildloft::testing;
using buildloft::testing::FakeAnswer;
using buildloft::testing::Gate;
using buildloft::testing::HttpsFake;
using buildloft::testing::LoopbackRoutes;

namespace {

// Expected both when a limit runs out and when the caller cancels: in either case the request may
// already have reached the provider, so the text warns against simply starting another job.
constexpr const char* kInterrupted =
    "Provider connection interrupted. Check the provider dashboard before starting another job";

class ProviderHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before any route is made, and GoogleTest then skips the
    // test body, so no test runs without a listening fake.
    ASSERT_TRUE(fake.start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&fake});
  }
  HttpsFake fake{{bt::kFalHost, bt::kReplicateHost, bt::kOpenRouterHost}};
  // Optional because the routes can only be built in SetUp, after the fake has started. Declared
  // after the fake they point to, so they are destroyed before it.
  std::optional<LoopbackRoutes> routes;
  // Roomy limits for tests whose answers come at once. Tests that wait for a limit to run out set
  // shorter ones of their own.
  ProviderHttpSettings quick{.total = 20s, .connect = 10s};
};

// Folds three outcomes into one string for table tests: a failed call gives its description, a
// body that cannot be read or parsed gives the reader's error, and a good body gives its compact
// dump. Because of the dump, white space around or inside the value does not show in the result.
std::string text_of(const ProviderCall& call) {
  if (!call) return describe_provider_error(call.error());
  auto value = read_provider_json(*call);
  return value ? value->dump() : value.error();
}

TEST_F(ProviderHttp, SendsTheConnectionsAuthorizationAndJsonBody) {
  fake.on("POST", "/fal-ai/flux/dev", FakeAnswer{.body = R"({"request_id":"r-1"})"});
  fake.on("POST", "/v1/predictions", FakeAnswer{.body = R"({"id":"p1"})"});
  const MediaHttpAgent agent = media_http_agent(quick);

  auto fal = agent.post_json("https://queue.fal.run/fal-ai/flux/dev", {provider_auth("fal", "k-1")}, R"({"a":1})");
  auto rep = agent.post_json("https://api.replicate.com/v1/predictions", {provider_auth("replicate", "k-2")}, "{}");
  ASSERT_TRUE(fal && rep);
  EXPECT_EQ(text_of(fal), R"({"request_id":"r-1"})");

  // The calls ran one after the other, so entry 0 is the fal request and entry 1 the replicate
  // request.
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].host, "queue.fal.run");
  // The scheme word depends on the provider: fal takes "Key", while replicate, openrouter and
  // openai-compatible take "Bearer".
  EXPECT_EQ(journal[0].header("authorization"), "Key k-1");
  EXPECT_EQ(journal[0].header("content-type"), "application/json");
  EXPECT_EQ(journal[0].body, R"({"a":1})");
  EXPECT_NE(journal[0].header("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(journal[1].header("authorization"), "Bearer k-2");
  EXPECT_EQ(provider_auth_header("openrouter", "x"), "Bearer x");
  EXPECT_EQ(provider_auth_header("openai-compatible", "x"), "Bearer x");
}

TEST_F(ProviderHttp, ErrorStatusesFailWithoutTheirBodyBeingRead) {
  // A body that never finishes: reading it would run into the time limit.
  auto never = std::make_shared<Gate>();
  // Each round registers the same path again and expects its own status, so the latest
  // registration has to replace the one before.
  for (int status : {400, 402, 404, 500}) {
    fake.on("POST", "/v1/models/o/m/predictions",
            FakeAnswer{.status = status, .chunks = {"{", "}"}, .chunked = true, .gates = {nullptr, never}});
    // The first chunk is sent and the second waits at the closed gate. A client that tried to read
    // the body would sit there until the 3 s limit and report that instead of an error of kind
    // status.
    ProviderHttpSettings short_wait{.total = 3s, .connect = 2s};
    auto call = media_http_agent(short_wait).post_json("https://api.replicate.com/v1/models/o/m/predictions", {}, "{}");
    ASSERT_FALSE(call) << status;
    EXPECT_EQ(call.error().status, status);
    EXPECT_EQ(call.error().kind, http::ErrorKind::status) << call.error().detail;
    EXPECT_EQ(describe_provider_error(call.error()),
              fmt::format("Provider returned HTTP {}; check this account's model access, balance and parameters",
                          status));
  }
  // Opened at the end so that no answer is still held at the gate when the fixture is torn down.
  never->open();
}

// A call that may have reached the provider is interrupted; one that never
// reached it says so in the HTTP client's words.
TEST_F(ProviderHttp, CallsThatBringNoAnswerAreInterruptedOrUnreached) {
  // A port that refuses connections.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. The socket never listens and is closed, which leaves a port number where a connection is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);

  // The head is held back for 10 s against an overall limit of 1 s, so this call runs out of time
  // after its request was sent.
  fake.on("GET", "/slow", FakeAnswer{.body = "{}", .delay = 10s});
  const ProviderHttpSettings short_limits{.total = 1s, .connect = 1s};
  bt::ScratchRuntimeRoot scratch("provider-http-log");
  auto ca = bt::test_ca_file();
  ASSERT_TRUE(ca);

  struct Case {
    const char* name;
    std::string url;
    // Host byte order. The port read back by getsockname is in network order, hence the ntohs in
    // the last row.
    std::uint16_t port;
    // True when no connection to the provider was made, so the request cannot have started a job
    // and the text may suggest a retry. The slow row is false because its request did go out.
    bool unreached;
    std::string text;
  } cases[] = {
      {"slow head past the overall limit", "https://queue.fal.run/slow", fake.port(), false, kInterrupted},
      {"unknown host", "https://unknown.fal.run/x", fake.port(), true,
       "unknown.fal.run could not be reached. Check that this computer is online and retry."},
      {"refused connection", "https://queue.fal.run/x", ntohs(addr.sin_port), true,
       "queue.fal.run refused the connection. The service may be down; retry later."},
  };
  for (const Case& c : cases) {
    // Sets the routing anew in each round, with queue.fal.run alone and at the row's port.
    // unknown.fal.run has no entry, which is what makes it the unreachable host.
    http::testing::route_to_loopback({{"queue.fal.run", c.port}}, *ca);
    auto call = media_http_agent(short_limits).get(c.url);
    ASSERT_FALSE(call) << c.name;
    // Status 0 stands for no HTTP status at all, which sets these failures apart from an error
    // answer such as 404.
    EXPECT_EQ(call.error().status, 0) << c.name;
    EXPECT_EQ(call.error().unreached, c.unreached) << c.name;
    EXPECT_EQ(describe_provider_error(call.error()), c.text) << c.name;
    // The raw cause is logged with the host alone.
    const std::string log = bt::read_bytes(log_file_path().value());
    EXPECT_NE(log.find("HTTP request to " + parse_url(c.url)->host + " failed: "), std::string::npos) << c.name;
    // Searches the whole log rather than one entry, so a full URL written anywhere in it fails the
    // test, even if the expected line with the bare host is there too.
    EXPECT_EQ(log.find("https://"), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(ProviderHttp, ExitFlagStopsACallAtOnce) {
  fake.on("GET", "/slow", FakeAnswer{.body = "{}", .delay = 30s});
  std::atomic<bool> exiting = false;
  // The answer comes after 30 s and the limit is 60 s, so a call that ignored the flag would end
  // with a good answer and fail the check that it did not succeed.
  const ProviderHttpSettings settings{.total = 60s, .connect = 10s, .cancel = &exiting};
  // Raises the flag only once the fake has recorded the request, so the call is stopped while it
  // waits for the answer and not before it has sent anything.
  std::thread raise([&] {
    while (fake.journal().empty()) std::this_thread::sleep_for(10ms);
    exiting = true;
  });
  auto call = media_http_agent(settings).get("https://queue.fal.run/slow");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  raise.join();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, http::ErrorKind::cancelled);
  EXPECT_EQ(describe_provider_error(call.error()), kInterrupted);
}

// The cap applies to the decoded size and is inclusive. A compressed body of exactly the cap is
// read, while one byte more is refused, compressed or plain.
TEST_F(ProviderHttp, AnswerBodiesAreCappedAfterGzipDecoding) {
  // A JSON text of exactly the cap once decoded, and one byte more.
  const auto json_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  const std::string exact = bt::gzip(json_of(kMaxProviderJsonBytes));
  const std::string over = bt::gzip(json_of(kMaxProviderJsonBytes + 1));
  // Shows that the compressed body is under 1 MiB, so its size on the wire cannot be what trips
  // the 48 MiB cap.
  ASSERT_LT(over.size(), 1u << 20);
  const std::vector<std::pair<std::string, std::string>> gz = {{"Content-Encoding", "gzip"}};
  fake.on("GET", "/exact", FakeAnswer{.headers = gz, .body = exact});
  fake.on("GET", "/over", FakeAnswer{.headers = gz, .body = over});
  fake.on("GET", "/over-plain", FakeAnswer{.generated_size = kMaxProviderJsonBytes + 1, .pattern = " "});

  auto read = media_http_agent(quick).get("https://openrouter.ai/exact");
  ASSERT_TRUE(read);
  auto value = read_provider_json(*read);
  ASSERT_TRUE(value) << value.error();
  // Two less than the cap, since the quotes are not part of the parsed string. The reference
  // avoids copying the large text.
  EXPECT_EQ(value->get_ref<const std::string&>().size(), kMaxProviderJsonBytes - 2);

  for (const char* path : {"/over", "/over-plain"}) {
    auto call = media_http_agent(quick).get(std::string("https://openrouter.ai") + path);
    // The call itself succeeds even for a body that is too large. The cap is applied when text_of
    // reads the body.
    ASSERT_TRUE(call) << path;
    EXPECT_EQ(text_of(call), "Provider response exceeds 48 MiB") << path;
  }
}

TEST_F(ProviderHttp, AnswersBelow400AreReadAsOneJsonValue) {
  // Stays closed during the whole table, so the second chunk of the stalled row is not sent while
  // that row runs.
  auto stall = std::make_shared<Gate>();
  struct Case {
    const char* name;
    FakeAnswer answer;
    // What text_of returns: the compact dump for a good body or the reader's error text.
    std::string expected;
  } cases[] = {
      {"302 is not followed; its empty body is no JSON",
       FakeAnswer{.status = 302, .headers = {{"Location", "https://openrouter.ai/elsewhere"}}},
       "Provider returned invalid JSON"},
      {"302 with a JSON body", FakeAnswer{.status = 302, .headers = {{"Location", "/x"}}, .body = "[1]"}, "[1]"},
      {"white space around the value", FakeAnswer{.body = " \n{\"a\":\"b\"}\n "}, R"({"a":"b"})"},
      {"trailing text", FakeAnswer{.body = R"({"a":1} x)"}, "Provider returned invalid JSON"},
      {"two values", FakeAnswer{.body = "1 2"}, "Provider returned invalid JSON"},
      {"a scalar", FakeAnswer{.body = "5"}, "5"},
      {"invalid UTF-8 in a text", FakeAnswer{.body = "\"\xff\""}, "Provider returned invalid JSON"},
      {"100,000 nested arrays", FakeAnswer{.body = std::string(100000, '[') + std::string(100000, ']')},
       "Provider returned invalid JSON"},
      {"a stalled body", FakeAnswer{.chunks = {"{\"a\":", "1}"}, .chunked = true, .gates = {nullptr, stall}},
       "Could not read provider response"},
      {"a body cut off", FakeAnswer{.body = "{\"a\":1}", .cut_off = true}, "Could not read provider response"},
  };
  for (auto& c : cases) {
    fake.on("GET", "/answer", c.answer);
    // The 2 s limit also covers reading the body. It is what ends the stalled row, whose head
    // arrives at once but whose text stops after {"a":.
    auto call = media_http_agent({.total = 2s, .connect = 2s}).get("https://openrouter.ai/answer");
    // Holds for the stalled and cut-off rows too, because their heads arrive whole and the failure
    // appears only on reading.
    ASSERT_TRUE(call) << c.name << ": " << call.error().detail;
    EXPECT_EQ(text_of(call), c.expected) << c.name;
  }
  stall->open();
}

TEST(ProviderJson, NestingDeeperThanAReceiptCanHoldIsInvalid) {
  // Opens and closes the same number of arrays, so the text is well formed at each depth and only
  // the nesting can get it refused. A depth of 3 gives [[[]]].
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The depth limit is inclusive: this many levels still parse, and one more does not.
  EXPECT_TRUE(parse_provider_json(nested(kMaxProviderJsonDepth)));
  EXPECT_EQ(parse_provider_json(nested(kMaxProviderJsonDepth + 1)).error(), "Provider returned invalid JSON");
  // 200 KB of brackets: refused without building or serialising the tree.
  EXPECT_EQ(parse_provider_json(nested(100000)).error(), "Provider returned invalid JSON");
  EXPECT_EQ(parse_provider_json("").error(), "Provider returned invalid JSON");
}

TEST(ProviderJson, RequiredTextMembersAndJobIds) {
  // The longest job ID accepted. The last check adds one letter, and 201 characters are refused.
  const std::string id200(200, 'a');
  // Job IDs are held to a narrower rule than required texts. "abc-DEF_09" passes both, while a
  // dot, a space or an accented letter passes only as text. An empty string, a number, null, a key
  // in other letter case or an answer that is an array counts as a missing member for both.
  struct Case {
    const char* answer;
    std::string member_text;  // required_string_field
    std::string job_id;       // read_provider_job_id
  } cases[] = {
      {R"({"id":"abc-DEF_09"})", "abc-DEF_09", "abc-DEF_09"},
      {R"({"id":"a.b"})", "a.b", "Provider returned an invalid job ID"},
      {R"({"id":"a b"})", "a b", "Provider returned an invalid job ID"},
      {R"({"id":"caf\u00e9"})", "caf\u00e9", "Provider returned an invalid job ID"},
      {R"({"id":""})", "Provider response is missing id", "Provider response is missing id"},
      {R"({"id":5})", "Provider response is missing id", "Provider response is missing id"},
      {R"({"id":null})", "Provider response is missing id", "Provider response is missing id"},
      {R"({"ID":"x"})", "Provider response is missing id", "Provider response is missing id"},
      {R"([{"id":"x"}])", "Provider response is missing id", "Provider response is missing id"},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(c.answer);
    auto text = required_string_field(answer, "id");
    EXPECT_EQ(text ? *text : text.error(), c.member_text) << c.answer;
    auto id = read_provider_job_id(answer, "id");
    EXPECT_EQ(id ? *id : id.error(), c.job_id) << c.answer;
  }
  EXPECT_EQ(read_provider_job_id(json{{"id", id200}}, "id").value(), id200);
  EXPECT_EQ(read_provider_job_id(json{{"id", id200 + "a"}}, "id").error(), "Provider returned an invalid job ID");
}

TEST(ProviderJobUrl, OnlyTheConnectionsOriginAndPath) {
  // Refusal of a well-formed HTTPS URL that points to another host, another port or a path outside
  // the base.
  constexpr const char* kUnexpected = "Provider returned an unexpected job URL";
  // Refusal for the form of a URL. It applies to the base as well: the last row has a plain http
  // base and gets this text although its job URL is in order.
  constexpr const char* kPlain = "Provider URLs must use HTTPS without credentials, query or fragment";
  // Paths are compared after dot segments are resolved, written plainly or as %2e. With base path
  // /api, /api/x/%2e%2e resolves to /api/ and passes, while /api/%2e%2e resolves to / and fails.
  // The prefix must end at a slash, so /apix/abc fails, and so does /api with nothing after it.
  // Letter case in the host and an explicit port 443 make no difference.
  struct Case {
    const char* base;
    const char* url;
    const char* error;  // null: accepted unchanged
  } cases[] = {
      {"https://api.example.com/api", "https://api.example.com/api/predictions/abc", nullptr},
      {"https://api.example.com/api/", "https://api.example.com/api/predictions/abc", nullptr},
      {"https://api.example.com/api", "https://api.example.com:443/api/x", nullptr},
      {"https://api.example.com/api", "https://API.example.com/api/x", nullptr},
      {"https://api.example.com/api", "https://api.example.com/apix/abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/other/abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com:8443/api/abc", kUnexpected},
      {"https://api.example.com/api", "https://other.example.com/api/abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api/../other/abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api/%2e%2e/other/abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api/x/.%2E/%2E./abc", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api\\..\\other", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api/%2e/abc", nullptr},
      {"https://api.example.com/api", "https://api.example.com/api/x/%2e%2e", nullptr},
      {"https://api.example.com/api", "https://api.example.com/api/%2e%2e", kUnexpected},
      {"https://api.example.com/api", "https://api.example.com/api/x?y=1", kPlain},
      {"https://api.example.com/api", "https://api.example.com/api/x#f", kPlain},
      {"https://api.example.com/api", "https://u:p@api.example.com/api/x", kPlain},
      {"https://api.example.com/api", "http://api.example.com/api/x", kPlain},
      {"https://api.example.com/api", "not a url", "Enter a valid HTTPS API base URL"},
      {"https://queue.fal.run", "https://queue.fal.run/fal-ai/flux/requests/1/status", nullptr},
      {"https://queue.fal.run", "https://rest.fal.run/fal-ai/flux/requests/1/status", kUnexpected},
      {"https://queue.fal.run", "https://queue.fal.run", nullptr},
      {"http://queue.fal.run", "https://queue.fal.run/x", kPlain},
  };
  for (const Case& c : cases) {
    auto checked = check_provider_job_url(c.base, c.url);
    if (c.error) {
      ASSERT_FALSE(checked) << c.base << " " << c.url;
      EXPECT_EQ(checked.error(), c.error) << c.base << " " << c.url;
    } else {
      ASSERT_TRUE(checked) << c.base << " " << c.url << ": " << checked.error();
      // The accepted URL comes back as it was written, not in the normalised form used for
      // comparing: API.example.com keeps its capitals and %2e stays encoded.
      EXPECT_EQ(*checked, c.url);
    }
  }
}

}  // namespace

/*
 * Checks the calls to the service and the links taken from its answers. Requests go through
 * call_service to a local fake server; describe_service_error then tells whether an answer came at
 * all, and read_service_json reads its body, in that order. The last test needs no server and runs
 * link texts through resolve_asset_url.
 */
#include "assistant/service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assistant/assets.hpp"
#include "core/runtime_root.hpp"
#include "core/url.hpp"
#include "support/event_stream.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"

using namespace buildloft;
using namespace buildloft::assistant;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {


TEST(AssistantService, AnswersAreReadAsJsonWithinTheirCap) {
  HttpsFake fake{{kHelmsmanTestHost}};
  ASSERT_TRUE(fake.start());
  // The two quotes count towards the cap, hence the 2 taken off the filler. One space more is
  // still valid JSON, so in the second case only the size can be the reason for the refusal.
  LoopbackRoutes routes({&fake});
  // A JSON text of exactly the cap, and one byte more.
  const std::string at_cap = "\"" + std::string(kServiceBodyCap - 2, 'j') + "\"";
  FakeAnswer generated{.content_type = "application/json"};
  // A run of opening brackets is no valid JSON, so the expected error also shows that the size is
  // judged before the text is parsed.
  generated.generated_size = kServiceBodyCap + 1;
  generated.pattern = "[";
  FakeAnswer reset{.body = "{\"a\":"};
  reset.cut_off = true;
  FakeAnswer redirect{.status = 302, .headers = {{"Location", "https://helmsman.quorlenix.io/json"}}, .body = "{}"};
  struct Case {
    std::string path;
    FakeAnswer answer;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"/cap", FakeAnswer{.body = at_cap}, "ok " + std::to_string(at_cap.size())},
      {"/over", FakeAnswer{.body = at_cap + " "}, std::string("error ") + kResponseTooLarge},
      {"/generated", generated, std::string("error ") + kResponseTooLarge},
      {"/empty", FakeAnswer{}, std::string("error ") + kInvalidResponse},
      {"/text", FakeAnswer{.body = "{\"a\":1}", .content_type = "text/plain"}, "ok 7"},
      {"/reset", reset, std::string("error ") + kCouldNotReadResponse},
      // A redirect is not followed: its own body is the answer.
      {"/redirect", redirect, "ok 2"},
  };
  for (const auto& c : cases) {
    fake.on("POST", c.path, c.answer);
    const ServiceOutcome outcome =
        call_service(service_request(std::string("https://") + kHelmsmanTestHost + c.path, json::object(), 20s));
    // This has to hold for every case, the broken body and the redirect included: an answer has
    // begun, and what is wrong with it comes out only when the body is read.
    ASSERT_TRUE(describe_service_error(outcome)) << c.path;
    auto value = read_service_json(outcome);
    // The number is the size of the value written out again, so {"a":1} gives 7 and the redirect's
    // {} gives 2. The content type text/plain does not keep a body from being read as JSON.
    EXPECT_EQ(value ? "ok " + std::to_string(value->dump().size()) : "error " + value.error(), c.result) << c.path;
  }
  fake.stop();
}

TEST(AssistantService, NoAnswerTellsAnUnreachableServiceFromALostConnection) {
  HttpsFake fake{{kHelmsmanTestHost}};
  ASSERT_TRUE(fake.start());
  LoopbackRoutes routes({&fake});
  fake.on("POST", "/reset", FakeAnswer{.reset = true});
  // Folds the call and its description into one text, since only the kind of failure matters here.
  const auto outcome_of = [](const std::string& url) {
    const Status described = describe_service_error(call_service(service_request(url, json::object(), 5s)));
    return described ? std::string("ok") : described.error();
  };
  const std::string helmsman = std::string("https://") + kHelmsmanTestHost;
  // The request reached the service and the connection ended: a result may exist.
  EXPECT_EQ(outcome_of(helmsman + "/reset"), kNoAnswer);
  // A name that does not resolve, as offline.
  EXPECT_EQ(outcome_of("https://nowhere.quorlenix.io/api"), kUnreachable);
  // Nothing listens any more: the connection is refused.
  fake.stop();
  EXPECT_EQ(outcome_of(helmsman + "/"), kUnreachable);
}

// A call that brought no answer leaves its raw cause in the log, with the
// host alone: the path and query stay out.
TEST(AssistantService, ACallWithoutAnAnswerLogsItsCauseWithTheHostAlone) {
  // Gives the test a runtime root of its own, so the log read below holds what these calls wrote.
  ScratchRuntimeRoot scratch("assistant-service-log");
  HttpsFake fake{{kHelmsmanTestHost}};
  ASSERT_TRUE(fake.start());
  LoopbackRoutes routes({&fake});
  fake.on("POST", "/reset", FakeAnswer{.reset = true});
  const std::string helmsman = std::string("https://") + kHelmsmanTestHost;
  for (const std::string& url : {helmsman + "/reset?secret=1", std::string("https://nowhere.quorlenix.io/api?secret=2")}) {
    (void)call_service(service_request(url, json::object(), 5s));
    // The log is read after each call and keeps growing. The second pass therefore looks for its
    // own host, and it would also notice a secret left by the first.
    const std::string log = read_bytes(log_file_path().value());
    const std::string host = parse_url(url)->host;
    EXPECT_NE(log.find("HTTP request to " + host + " failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret="), std::string::npos) << log;
  }
  fake.stop();
}

TEST(AssistantAssets, OnlyTheMakersHostsOverPlainHttps) {
  const AssetHosts hosts = default_asset_hosts();
  struct Case {
    const char* text;
    const char* accepted;  // nullptr: refused
  };
  // A link is judged by its parsed parts and not by how the text begins or ends: user names, other
  // ports, hosts below or merely starting with an accepted one, and schemes other than https are
  // refused. A host of the same domain that is not listed is refused too. Accepted links come back
  // in normal form, so /s/../t.mp3 becomes /t.mp3, while a query is kept.
  const Case cases[] = {
      {"/files/a.png", "https://helmsman.quorlenix.io/files/a.png"},
      {"https://HELMSMAN.QUORLENIX.IO/x", "https://helmsman.quorlenix.io/x"},
      {"https://melody.quorlenix.io:443/s/../t.mp3", "https://melody.quorlenix.io/t.mp3"},
      {"https://portal.quorlenix.io/d.pdf?v=1", "https://portal.quorlenix.io/d.pdf?v=1"},
      {"http://helmsman.quorlenix.io/a.png", nullptr},
      {"https://u@helmsman.quorlenix.io/a.png", nullptr},
      {"https://u:p@helmsman.quorlenix.io/a.png", nullptr},
      {"https://helmsman.quorlenix.io:8443/a.png", nullptr},
      {"https://x.helmsman.quorlenix.io/a.png", nullptr},
      {"https://helmsman.quorlenix.io.evil.test/a.png", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://releases.quorlenix.io/a", nullptr},
  };
  for (const Case& c : cases) {
    auto got = resolve_asset_url(hosts, c.text);
    // A refusal has no value, so both sides are turned into the same marker text and compared as
    // strings.
    EXPECT_EQ(got.value_or("<refused>"), c.accepted ? c.accepted : "<refused>") << c.text;
  }
}

}  // namespace

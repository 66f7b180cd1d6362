/*
 * Checks what device_request sends to the Helmsman host and what it hands back, with HTTPS fakes
 * on loopback standing for the hosts. A request has to pass checks on its URL, path, method and
 * claim and needs a usable pairing token from the vault; the answer comes back as JSON with a
 * status, a content type and a binary body. The fakes keep a journal of what arrived, so an empty
 * journal proves that a refusal came before anything was sent. The fakes must be running before
 * the routes to them are set up.
 */
#include "native_social/device_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "native_social/device_state.hpp"
#include "native_social/services.hpp"
#include "native_social/social_support.hpp"
#include "native_social/uploads.hpp"
#include "core/http.hpp"
#include "support/https_fake.hpp"
#include "support/memory_vault.hpp"

using namespace buildloft;
using namespace buildloft::native_social;
using buildloft::testing::FakeAnswer;
using buildloft::testing::FakeRequest;
using buildloft::testing::HttpsFake;
using buildloft::testing::LoopbackRoutes;

namespace {

// A std::string copy, so that test paths can be appended with +. It ends in a slash: adding "jobs"
// reaches /api/vantorell/device/jobs on the fake.
const std::string kPrefix(services::kDeviceApiPrefix);
constexpr const char* kToken = "pair-token-1";

// The vault refers to secrets, so secrets has to be declared before it and outlive it. Tests
// change secrets directly to alter the pairing behind the vault's back.
struct DeviceProxy : ::testing::Test {
  buildloft::testing::SocialFolders folders;
  buildloft::testing::MemoryBackend secrets;
  SecretVault vault{secrets};
  NativeSocialState state;
  HttpsFake helmsman{{std::string(services::kHelmsmanHost)}};
  HttpsFake elsewhere{{"elsewhere.quorlenix.io"}};
  // Optional because the routes can be built only once both servers run, and because one test
  // drops them to install its own.
  std::optional<LoopbackRoutes> routes;
  // Passed along with each request, so a test can shorten a limit before it sends.
  DeviceProxyLimits limits;

  void SetUp() override {
    ASSERT_TRUE(helmsman.start());
    ASSERT_TRUE(elsewhere.start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&helmsman, &elsewhere});
    buildloft::testing::put_file(folders.state_file(), R"({"pairing":{"device_id":"d-1"}})");
    // The state file names the paired device, but the token comes from the vault; both are set so
    // that tests start out paired.
    secrets.put(std::string(kPairingEntry), kToken);
    helmsman.on("*", "/api/vantorell/device/jobs", FakeAnswer{.status = 200, .body = R"({"jobs":[]})"});
  }

  Result<json> request(json data) { return device_request(state, vault, data, limits); }
  // Folds success and failure into one string, so a case that unexpectedly succeeds prints its
  // answer in the failure message.
  std::string show(const Result<json>& r) { return r ? "ok " + r->dump() : "error " + r.error(); }
  // The body, which the answer holds as bytes.
  std::string body_of(const json& answer) {
    const json& body = answer.at("body");
    // A body of another JSON type is turned into a marker text, so a comparison fails with a
    // readable message instead of an exception.
    if (!body.is_binary()) return "<not bytes: " + body.dump() + ">";
    return std::string(body.get_binary().begin(), body.get_binary().end());
  }
};

}  // namespace

TEST_F(DeviceProxy, RefusedRequestsSendNothing) {
  const std::string path220(220, 'a'), path221(221, 'a');
  // The URL cases show that the prefix is matched exactly, letter case included, although host
  // names ignore case. The path cases cover an empty path, one character past the bound, a query,
  // a fragment, percent signs, backslashes, dot segments, control characters, spaces and non-ASCII
  // bytes. The claim cases cover excess length, a line break and a NUL, which could otherwise
  // reach a header line.
  struct Case {
    json data;
    std::string answer;
  } cases[] = {
      {json::object(), "Missing Helmsman request."},
      {json{{"url", 5}}, "Missing Helmsman request."},
      {json{{"url", "https://helmsman.quorlenix.io/api/vantorell/jobs"}}, "Only the paired Helmsman device API is allowed."},
      {json{{"url", "https://HELMSMAN.quorlenix.io/api/vantorell/device/jobs"}},
       "Only the paired Helmsman device API is allowed."},
      {json{{"url", "https://helmsman.quorlenix.io/api/Vantorell/device/jobs"}},
       "Only the paired Helmsman device API is allowed."},
      {json{{"url", "http://helmsman.quorlenix.io/api/vantorell/device/jobs"}},
       "Only the paired Helmsman device API is allowed."},
      {json{{"url", "https://helmsman.quorlenix.io.evil/api/vantorell/device/jobs"}},
       "Only the paired Helmsman device API is allowed."},
      {json{{"url", kPrefix}}, "Invalid device request path."},
      {json{{"url", kPrefix + path221}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs?x=1"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs#x"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs%2F.."}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs\\x"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs/./x"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "."}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs/.."}}, "Invalid device request path."},
      {json{{"url", kPrefix + "../pair"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs\r\nHost: x"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs x"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs\x7f"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs\xc3\xa9"}}, "Invalid device request path."},
      {json{{"url", kPrefix + "jobs"}, {"method", "post"}}, "Unsupported device method."},
      {json{{"url", kPrefix + "jobs"}, {"method", "PUT"}}, "Unsupported device method."},
      {json{{"url", kPrefix + "jobs"}, {"claim", std::string(257, 'c')}}, "Invalid job claim."},
      {json{{"url", kPrefix + "jobs"}, {"claim", "c\r\nX-Other: 1"}}, "Invalid job claim."},
      {json{{"url", kPrefix + "jobs"}, {"claim", std::string("c\0d", 3)}}, "Invalid job claim."},
  };
  for (const Case& c : cases) EXPECT_EQ(show(request(c.data)), "error " + c.answer) << c.data.dump();
  // The fake answers any method on the jobs path, so a request that slipped through would have
  // been recorded here.
  EXPECT_TRUE(helmsman.journal().empty());

  // Unpaired, or a token that could not be sent: nothing goes out.
  secrets.put(std::string(kPairingEntry), "bad\ntoken");
  EXPECT_EQ(show(request({{"url", kPrefix + "jobs"}})), "error Pair this application with Helmsman first.");
  // Writing nullopt deletes the secret, which gives the ordinary unpaired state.
  ASSERT_TRUE(write_vault_secret(vault, kPairingEntry, std::nullopt));
  EXPECT_EQ(show(request({{"url", kPrefix + "jobs"}})), "error Pair this application with Helmsman first.");
  // A vault that cannot be read is reported as such and not as unpaired, so the user is not told
  // to pair again for no reason.
  secrets.unavailable = true;
  EXPECT_EQ(show(request({{"url", kPrefix + "jobs"}})), "error " + std::string(kVaultReadFailed));
  EXPECT_TRUE(helmsman.journal().empty());

  // Paths at the bound, and empty segments, are sent.
  secrets.unavailable = false;
  secrets.put(std::string(kPairingEntry), kToken);
  // 220 characters after the prefix is the longest path accepted; the 221 in the table above is
  // the first one refused.
  helmsman.on("GET", "/api/vantorell/device/" + path220, FakeAnswer{.status = 204, .body = ""});
  EXPECT_EQ(request({{"url", kPrefix + path220}})->at("status"), 204);
  helmsman.on("GET", "/api/vantorell/device/a//b", FakeAnswer{.status = 200, .body = "ab"});
  EXPECT_EQ(request({{"url", kPrefix + "a//b"}})->at("status"), 200);
}

TEST_F(DeviceProxy, RequestsCarryTheTokenAndTheClaim) {
  // Without a method the request goes out as GET, and a null claim counts as no claim.
  auto got = request({{"url", kPrefix + "jobs"}, {"claim", nullptr}, {"body", "ignored"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("status"), 200);
  EXPECT_EQ(got->at("contentType"), "application/json");
  EXPECT_EQ(body_of(*got), R"({"jobs":[]})");
  // A claim of 256 characters is the longest accepted. This POST has no body, and the journal
  // below shows that an empty JSON object is sent in its place.
  got = request({{"url", kPrefix + "jobs"}, {"method", "POST"}, {"claim", std::string(256, 'c')}});
  ASSERT_TRUE(got) << got.error();
  // A claim that is not a string is left out rather than refused, so no x-job-token header goes
  // out.
  got = request({{"url", kPrefix + "jobs"}, {"method", "POST"}, {"body", R"({"a":1})"}, {"claim", 5}});
  ASSERT_TRUE(got) << got.error();
  // Read after all three calls, so the entries stand in the order of the requests above.
  const auto journal = helmsman.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(journal[0].has_header("x-job-token"));
  EXPECT_EQ(journal[1].method, "POST");
  EXPECT_EQ(journal[1].body, "{}");
  EXPECT_EQ(journal[1].header("content-type"), "application/json");
  EXPECT_EQ(journal[1].header("x-job-token"), std::string(256, 'c'));
  EXPECT_EQ(journal[2].body, R"({"a":1})");
  EXPECT_FALSE(journal[2].has_header("x-job-token"));
}

TEST_F(DeviceProxy, AnswersAreHandedOnAsTheyCame) {
  // Error statuses and redirects are still answers: the call succeeds and the caller reads the
  // status. Only a failed exchange or a refusal becomes an error.
  helmsman.on("GET", "/api/vantorell/device/gone", FakeAnswer{.status = 401, .body = R"({"error":"unpaired"})"});
  // An empty body goes out without a Content-Type.
  helmsman.on("GET", "/api/vantorell/device/raw", FakeAnswer{.status = 200, .body = ""});
  // A NUL and a 0xff byte are not valid UTF-8 text together, which is why the body has to travel
  // as bytes and not as a JSON string.
  helmsman.on("GET", "/api/vantorell/device/bytes",
              FakeAnswer{.status = 200, .body = std::string("\x00\xff", 2), .content_type = "image/png"});
  helmsman.on("GET", "/api/vantorell/device/typed",
              FakeAnswer{.status = 500, .body = "x", .content_type = "text/plain; charset=utf-8"});
  helmsman.on("GET", "/api/vantorell/device/moved",
              FakeAnswer{.status = 302,
                         .headers = {{"Location", "https://elsewhere.quorlenix.io/api/vantorell/device/jobs"}},
                         .body = "moved"});
  // The redirect target is given a working answer, so that a followed redirect would succeed and
  // show up in this journal.
  elsewhere.on("*", "/api/vantorell/device/jobs", FakeAnswer{.status = 200, .body = "{}"});

  auto gone = request({{"url", kPrefix + "gone"}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->at("status"), 401);
  EXPECT_EQ(body_of(*gone), R"({"error":"unpaired"})");
  auto raw = request({{"url", kPrefix + "raw"}});
  ASSERT_TRUE(raw) << raw.error();
  // An answer without a content type is reported as plain binary data, so the field is present
  // either way.
  EXPECT_EQ(raw->at("contentType"), "application/octet-stream");
  EXPECT_EQ(body_of(*raw), "");
  auto bytes = request({{"url", kPrefix + "bytes"}});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(body_of(*bytes), std::string("\x00\xff", 2));
  auto typed = request({{"url", kPrefix + "typed"}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->at("contentType"), "text/plain; charset=utf-8");
  auto moved = request({{"url", kPrefix + "moved"}});
  ASSERT_TRUE(moved) << moved.error();
  // The 302 itself is handed on. Following it would take the request, token included, to another
  // host.
  EXPECT_EQ(moved->at("status"), 302);
  EXPECT_EQ(body_of(*moved), "moved");
  EXPECT_TRUE(elsewhere.journal().empty());
}

// The body is read into the answer's bytes however it is framed: with a
// length, chunked, in pieces, empty, every byte value, and a length past the cap.
TEST_F(DeviceProxy, TheBodyArrivesWholeHowEverItIsFramed) {
  // Holds each byte value from 0 to 255 once, so a step that treats the body as text or stops at a
  // NUL changes the result.
  std::string every(256, '\0');
  for (int i = 0; i < 256; i++) every[static_cast<std::size_t>(i)] = static_cast<char>(i);
  // The 7 extra bytes keep the size, 3145735, from being a multiple of a power-of-two read buffer,
  // so the last read is a partial one.
  const std::string large(3 * 1024 * 1024 + 7, 'm');
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string expected;
  };
  // Each name is also the last path segment of its request. In the chunked case the expected body
  // is 2 + 256 + 2 = 260 bytes, with no trace of the chunk framing.
  const std::vector<Case> cases = {
      {"sized", FakeAnswer{.status = 200, .body = large}, large},
      {"chunked", FakeAnswer{.status = 200, .chunks = {"ab", every, "cd"}, .chunked = true}, "ab" + every + "cd"},
      {"pieces", FakeAnswer{.status = 200, .chunks = {every, every}}, every + every},
      {"empty-chunked", FakeAnswer{.status = 200, .chunked = true}, ""},
      {"error", FakeAnswer{.status = 503, .body = every}, every},
  };
  for (const auto& c : cases) {
    helmsman.on("GET", "/api/vantorell/device/" + c.name, c.answer);
    auto r = request({{"url", kPrefix + c.name}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->at("status"), c.answer.status) << c.name;
    EXPECT_EQ(body_of(*r), c.expected) << c.name;
  }
  // A head announcing more than the cap is refused, not made room for.
  helmsman.on("GET", "/api/vantorell/device/announced",
              FakeAnswer{.status = 200, .headers = {{"Content-Length", std::to_string(kMaxDeviceAnswerBytes * 4)}},
                         .body = "short", .cut_off = true});
  EXPECT_FALSE(request({{"url", kPrefix + "announced"}}));
}

// The cap is inclusive: a body of exactly kMaxDeviceAnswerBytes arrives whole, and one more byte
// turns the answer into an error instead of a shortened body.
TEST_F(DeviceProxy, BodyCap) {
  helmsman.on("GET", "/api/vantorell/device/full",
              FakeAnswer{.status = 200, .content_type = "video/mp4", .generated_size = kMaxDeviceAnswerBytes});
  helmsman.on("GET", "/api/vantorell/device/over",
              FakeAnswer{.status = 200, .content_type = "video/mp4", .generated_size = kMaxDeviceAnswerBytes + 1});
  auto full = request({{"url", kPrefix + "full"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(body_of(*full).size(), kMaxDeviceAnswerBytes);
  EXPECT_EQ(show(request({{"url", kPrefix + "over"}})), "error Helmsman response exceeded the allowed media size.");
}

TEST_F(DeviceProxy, NoAnswerAndBrokenAnswers) {
  const std::string unreachable = "error Helmsman could not be reached. Check the connection and retry.";
  // An answer that breaks off has its own message, because the host was reached; the partial body
  // is not handed on as if it were complete.
  helmsman.on("GET", "/api/vantorell/device/cut", FakeAnswer{.status = 200, .body = "partial", .cut_off = true});
  auto cut = request({{"url", kPrefix + "cut"}});
  ASSERT_FALSE(cut);
  EXPECT_NE("error " + cut.error(), unreachable);
  EXPECT_EQ(cut.error(), "The connection to helmsman.quorlenix.io broke before the answer was complete. Retry.");

  // A certificate for another host.
  HttpsFake impostor{{"impostor.quorlenix.io"}};
  ASSERT_TRUE(impostor.start());
  // The fixture's routes are dropped first, as the Helmsman name is now to lead to the impostor's
  // port.
  routes.reset();
  // The test CA file must be there, so that the connection fails over the host name in the
  // certificate and not over an unknown issuer.
  ASSERT_TRUE(std::filesystem::exists(*buildloft::testing::test_ca_file()));
  http::testing::route_to_loopback({{std::string(services::kHelmsmanHost), impostor.port()}},
                                   *buildloft::testing::test_ca_file());
  EXPECT_EQ(show(request({{"url", kPrefix + "jobs"}})), unreachable);
  // The handshake fails before any request is written, so the token does not reach the wrong
  // server.
  EXPECT_TRUE(impostor.journal().empty());
  // A closed port.
  impostor.stop();
  EXPECT_EQ(show(request({{"url", kPrefix + "jobs"}})), unreachable);
  // These routes were set by hand and no fixture member removes them; left in place, they would
  // carry over into later tests.
  http::testing::clear_loopback_routes();
}

TEST_F(DeviceProxy, ASlowAnswerTimesOutWhileStorageProceeds) {
  // Long enough for the storage call below to finish first, short enough to keep the test quick.
  limits.overall = std::chrono::milliseconds(1500);
  auto gate = std::make_shared<buildloft::testing::Gate>();
  helmsman.on("GET", "/api/vantorell/device/slow",
              FakeAnswer{.status = 200, .chunks = {"a", "b"}, .gates = {nullptr, gate}});
  // The async policy forces a thread of its own; a deferred call would not start until get() and
  // the gate would not be reached.
  auto slow = std::async(std::launch::async, [this] { return request({{"url", kPrefix + "slow"}}); });
  ASSERT_TRUE(gate->wait_reached());
  // The request is in flight: the state lock is free.
  auto set = storage_set(state, vault, json{{"scheduleEnabled", true}});
  ASSERT_TRUE(set) << set.error();
  // The request is still pending after storage_set has returned. Had it held the state lock
  // throughout, storage_set would have waited for it and the future would be ready by now.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(show(slow.get()), "error Helmsman could not be reached. Check the connection and retry.");
  // Opened only after the result is in, so the second chunk cannot complete the answer before the
  // time limit ends it.
  gate->open();
}

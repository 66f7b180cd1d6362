/*
 * Follows media jobs from submission to saved files, with the commands on a real table and local
 * HTTPS fakes in place of the providers. SetUp starts the fakes, routes their hosts and connects
 * one profile per adapter; a test then scripts answers, calls submit() and refresh(), and compares
 * the command's answer, the stored receipt and the fakes' journals. The receipt is the state that
 * links the calls: it is written before the request goes out and decides what a later refresh or
 * second submission does. The last test checks request building alone, without a network.
 */
#include "media_byok/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "media_byok/connections.hpp"
#include "media_byok/storage.hpp"
#include "media_commands.hpp"
#include "support/files.hpp"
#include "support/samples.hpp"
#include "support/https_fake.hpp"

namespace buildloft::media_byok {
namespace {

using namespace std::chrono_literals;
using testing::MediaCommands;
using buildloft::testing::FakeAnswer;
using buildloft::testing::FakeRequest;
using buildloft::testing::Gate;
using buildloft::testing::HttpsFake;
using buildloft::testing::LoopbackRoutes;
using buildloft::testing::read_bytes;

constexpr const char* kKey = "sk-test-key";
// The eight bytes of the PNG signature, then filler. The data passes for a PNG by its start but
// cannot be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";

using buildloft::testing::id_of;

// Shorter limits keep a test whose fake does not answer from hanging: a request ends after 20
// seconds at the latest.
MediaSetup quick_limits() {
  MediaSetup s;
  s.http.total = 20s;
  s.http.connect = 5s;
  return s;
}

// Provider fakes under their real host names, the module on a real table,
// one connection per adapter.
struct MediaJobsFlow : ::testing::Test {
  HttpsFake fal{{"queue.fal.run"}};
  HttpsFake replicate{{"api.replicate.com"}};
  HttpsFake openrouter{{"openrouter.ai"}};
  HttpsFake images{{"images.example"}};
  // One fake stands for all the hosts that outputs are downloaded from, so its journal shows
  // downloads apart from calls to the providers.
  HttpsFake storage{{"v3.fal.media", "replicate.delivery", "storage.example"}};
  std::optional<LoopbackRoutes> routes;
  // No vault is passed, so the one in memory is used, which tests reach through m.memory.backend.
  MediaCommands m{"media-jobs-flow", nullptr, quick_limits()};
  // Built from m.base, so it has to stay declared after m.
  fs::path workspace = m.base / "project";
  std::map<std::string, std::string> profile_of;  // adapter -> connection id

  void SetUp() override {
    // All fakes run before any routing or connecting starts; a failed start ends the setup here.
    for (HttpsFake* f : {&fal, &replicate, &openrouter, &images, &storage}) ASSERT_TRUE(f->start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&fal, &replicate, &openrouter, &images, &storage});
    fs::create_directories(workspace);
    for (const char* adapter : {"fal", "replicate", "openrouter", "openai-compatible"}) {
      // The same address is given for every adapter, though only openai-compatible keeps it; the
      // others use their fixed ones.
      auto p = m.call("media_connect", {{"label", adapter},
                                        {"provider", adapter},
                                        {"baseUrl", "https://images.example/v1"},
                                        {"apiKey", kKey}});
      ASSERT_TRUE(p) << p.error();
      profile_of[adapter] = (*p)["id"];
    }
  }
  // A test may have stopped one of these fakes already, so stop has to bear a second call.
  void TearDown() override {
    for (HttpsFake* f : {&fal, &replicate, &openrouter, &images, &storage}) f->stop();
  }

  // The number alone fixes the request id: the same n means the same job, and a new n a new one.
  // The adapter must be one connected in SetUp, since an unknown name would yield an empty profile
  // id.
  json request(int n, const std::string& adapter, const std::string& kind, const std::string& model,
               json options = json::object()) {
    return {{"id", id_of(n)}, {"profileId", profile_of[adapter]}, {"kind", kind}, {"model", model},
            {"prompt", "a red fox"}, {"options", std::move(options)}};
  }
  Result<ordered_json> submit(const json& req) {
    return m.call("media_submit", {{"workspace", workspace.string()}, {"request", req}});
  }
  Result<ordered_json> refresh(int n) { return m.call("media_refresh", {{"id", id_of(n)}}); }
  // Reads the receipt from disk instead of asking a command, so a test sees what would outlast the
  // application. It throws if there is none, which fails the test.
  Job stored(int n) { return load_media_job(m.settings(), id_of(n)).value(); }
  // Counts POST requests only. Polls and downloads are GETs, so this is the number of times a job
  // was asked for.
  std::size_t posts(const HttpsFake& f) {
    std::size_t n = 0;
    for (const auto& r : f.journal()) n += r.method == "POST";
    return n;
  }
};

// Each case fixes the whole exchange for one adapter and kind: the address, the authorization
// scheme, the exact body, and the poll address kept from the answer.
TEST_F(MediaJobsFlow, EachAdapterAndKindPostsItsAddressAuthorizationAndBody) {
  // A version in the options moves the replicate request to /v1/predictions and goes beside
  // "input" in the body instead of inside it. Without one the model's own address is used.
  const std::string version(64, 'A');
  // Options are merged with the request, but fields the adapter sets itself win: the "prompt"
  // option is overwritten in the first case. A "model" option survives for fal and replicate,
  // whose bodies name no model of their own.
  struct Case {
    std::string adapter, kind, model;
    json options;
    HttpsFake* fake;
    std::string path;
    json answer;
    std::string authorization;
    std::string body;
    std::optional<std::string> poll_url;
  } cases[] = {
      {"openai-compatible", "image", "gpt-image-1", {{"n", 1}, {"prompt", "ignored"}}, &images,
       "/v1/images/generations", {{"data", json::array()}}, std::string("Bearer ") + kKey,
       R"({"model":"gpt-image-1","n":1,"prompt":"a red fox"})", std::nullopt},
      {"openrouter", "image", "google/gemini-image", json::object(), &openrouter, "/api/v1/images",
       {{"data", json::array()}}, std::string("Bearer ") + kKey,
       R"({"model":"google/gemini-image","prompt":"a red fox"})", std::nullopt},
      {"openrouter", "video", "google/veo", {{"duration", 8}}, &openrouter, "/api/v1/videos", {{"id", "vid_1"}},
       std::string("Bearer ") + kKey, R"({"duration":8,"model":"google/veo","prompt":"a red fox"})",
       "https://openrouter.ai/api/v1/videos/vid_1"},
      {"fal", "audio", "studio/model/fast", {{"model", "kept"}}, &fal, "/studio/model/fast",
       {{"request_id", "req-1"},
        {"status_url", "https://queue.fal.run/studio/model/requests/req-1/status"},
        {"response_url", "https://queue.fal.run/studio/model/requests/req-1"}},
       std::string("Key ") + kKey, R"({"model":"kept","prompt":"a red fox"})",
       "https://queue.fal.run/studio/model/requests/req-1/status"},
      {"replicate", "image", "owner/model", {{"version", version}, {"seed", 1}}, &replicate, "/v1/predictions",
       {{"id", "pred_1"}}, std::string("Bearer ") + kKey,
       R"({"input":{"prompt":"a red fox","seed":1},"version":")" + version + R"("})",
       "https://api.replicate.com/v1/predictions/pred_1"},
      {"replicate", "video", "owner/model", {{"model", "kept"}}, &replicate, "/v1/models/owner/model/predictions",
       {{"id", "pred_2"}}, std::string("Bearer ") + kKey, R"({"input":{"model":"kept","prompt":"a red fox"}})",
       "https://api.replicate.com/v1/predictions/pred_2"},
  };
  int n = 0;
  for (auto& c : cases) {
    ++n;
    // Several cases share a fake, and the journal must hold this case's request alone for the
    // count below.
    c.fake->clear_journal();
    c.fake->on("POST", c.path, FakeAnswer{.body = c.answer.dump()});
    auto r = submit(request(n, c.adapter, c.kind, c.model, c.options));
    ASSERT_TRUE(r) << c.adapter << " " << c.kind << ": " << r.error();
    // Images answered at once are also "processing": their outputs are saved by a later refresh,
    // not by the submission.
    EXPECT_EQ((*r)["status"], "processing") << c.adapter << " " << c.kind;
    // The page is not given the provider's raw result, even where the receipt holds one.
    EXPECT_TRUE((*r)["result"].is_null());
    const auto journal = c.fake->journal();
    ASSERT_EQ(journal.size(), 1u) << c.adapter << " " << c.kind;
    EXPECT_EQ(journal[0].path, c.path);
    EXPECT_EQ(journal[0].header("authorization"), c.authorization);
    EXPECT_EQ(journal[0].header("content-type"), "application/json");
    EXPECT_EQ(journal[0].body, c.body) << c.adapter << " " << c.kind;
    const Job job = stored(n);
    EXPECT_EQ(job.status, "processing");
    EXPECT_EQ(job.poll_url, c.poll_url) << c.adapter << " " << c.kind;
    // A new job has either a result to save or an address to poll, never both and never neither.
    EXPECT_EQ(job.result.has_value(), !c.poll_url) << "images answered at once are held";
    EXPECT_EQ(job.workspace, workspace.string());
  }
  // The fourth case is the fal one. It takes its provider id and both addresses from the answer,
  // while replicate and openrouter build the poll address from the id.
  EXPECT_EQ(stored(4).provider_id, "req-1");
  EXPECT_EQ(stored(4).result_url, "https://queue.fal.run/studio/model/requests/req-1");
}

// Once the provider has answered, a fault no longer makes the command fail. The job is kept with a
// message, because something may be running at the provider.
TEST_F(MediaJobsFlow, FaultyAcceptedAnswersNeedAttentionWithEarlierFieldsKept) {
  const std::string status_url = "https://queue.fal.run/m/x/requests/r/status";
  // The fields of a fal answer are taken in the order request_id, status_url, response_url, and a
  // fault stops there. A bad status_url leaves only the id; a missing response_url leaves the id
  // and the poll address.
  struct Case {
    std::string adapter;
    FakeAnswer answer;
    std::string message;
    std::optional<std::string> provider_id;
    std::optional<std::string> poll_url;
  } cases[] = {
      {"fal",
       {.body = json{{"request_id", "r"}, {"status_url", "https://evil.example/m/x/status"},
                     {"response_url", "https://queue.fal.run/m/x/requests/r"}}
                    .dump()},
       "Provider returned an unexpected job URL", "r", std::nullopt},
      {"fal",
       {.body = json{{"request_id", "r"}, {"status_url", status_url + "?a=1"},
                     {"response_url", "https://queue.fal.run/m/x/requests/r"}}
                    .dump()},
       "Provider URLs must use HTTPS without credentials, query or fragment", "r", std::nullopt},
      {"fal", {.body = json{{"request_id", "r"}, {"status_url", status_url}}.dump()},
       "Provider response is missing response_url", "r", status_url},
      {"replicate", {.body = R"({"id":"a.b"})"}, "Provider returned an invalid job ID", std::nullopt, std::nullopt},
      {"replicate", {.body = json{{"id", std::string(201, 'a')}}.dump()}, "Provider returned an invalid job ID",
       std::nullopt, std::nullopt},
      {"replicate", {.status = 402, .body = "payment required"},
       "Provider returned HTTP 402; check this account's model access, balance and parameters", std::nullopt,
       std::nullopt},
      {"openai-compatible", {.body = "not json"}, "Provider returned invalid JSON", std::nullopt, std::nullopt},
      // Deeper than a receipt could be read back (and than the writer may recurse): refused.
      {"openai-compatible", {.body = std::string(100'000, '[') + std::string(100'000, ']')},
       "Provider returned invalid JSON", std::nullopt, std::nullopt},
  };
  int n = 100;
  for (auto& c : cases) {
    ++n;
    const bool fal_case = c.adapter == "fal";
    // Each adapter gets a model in the form it accepts, so that the request passes its checks and
    // the answer is what fails.
    const std::string model = fal_case ? "m/x" : c.adapter == "replicate" ? "owner/model" : "m";
    (fal_case ? fal : c.adapter == "replicate" ? replicate : images)
        .on("POST", fal_case ? "/m/x" : c.adapter == "replicate" ? "/v1/models/owner/model/predictions"
                                                                 : "/v1/images/generations",
            c.answer);
    auto r = submit(request(n, c.adapter, "image", model));
    // The command itself succeeds; the trouble is reported in the job's status and message.
    ASSERT_TRUE(r) << c.message << ": " << r.error();
    EXPECT_EQ((*r)["status"], "needs_attention") << c.message;
    EXPECT_EQ((*r)["message"], c.message);
    const Job job = stored(n);
    EXPECT_EQ(job.status, "needs_attention");
    EXPECT_EQ(job.provider_id, c.provider_id) << c.message;
    EXPECT_EQ(job.poll_url, c.poll_url) << c.message;
    // Without a result or a complete set of addresses, nothing faulty is held that a refresh could
    // take for an output.
    EXPECT_FALSE(job.result);
  }
}

// The receipt's own object adds one level around the result, so 127 brackets make 128 in the file.
// This is the deepest answer that can still be read back.
TEST_F(MediaJobsFlow, AnAnswerAsDeepAsAReceiptHoldsIsKeptAndReadsBack) {
  images.on("POST", "/v1/images/generations",
            FakeAnswer{.body = std::string(127, '[') + std::string(127, ']')});
  auto r = submit(request(1, "openai-compatible", "image", "m"));
  ASSERT_TRUE(r) << r.error();
  // An array is not checked for outputs at this point; it is simply held.
  EXPECT_EQ((*r)["status"], "processing");
  EXPECT_TRUE(stored(1).result);
}

// Options nested `depth` levels ({} is one level).
json nested_options(std::size_t depth) {
  json options = json::object();
  // Each turn wraps the object once more, and {} counts as the first level: a depth of 3 gives
  // {"a":{"a":{}}}.
  for (std::size_t i = 1; i < depth; ++i) options = json{{"a", std::move(options)}};
  return options;
}

// Options lie two levels down, inside the request inside the receipt, so 126 levels make 128
// there. That is one less than a provider's answer may have.
TEST_F(MediaJobsFlow, OptionsDeeperThanAReceiptCanHoldAreRefusedBeforeAnything) {
  fal.on("POST", "/m/x",
         FakeAnswer{.body = json{{"request_id", "r"},
                                 {"status_url", "https://queue.fal.run/m/x/requests/r/status"},
                                 {"response_url", "https://queue.fal.run/m/x/requests/r"}}
                            .dump()});
  // As deep as a receipt holds: sent, listed and refreshed like any other.
  auto kept = submit(request(1, "fal", "image", "m/x", nested_options(126)));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["status"], "processing");
  // Listing reads the receipt back from disk, which would fail here if it had been written too
  // deep.
  auto listed = m.call("media_jobs", {{"workspace", workspace.string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["request"]["id"], id_of(1));
  EXPECT_TRUE(load_media_job(m.settings(), id_of(1)));

  // One level more, as an agent's request file or a page may give it: nothing written or sent.
  for (std::size_t depth : {127u, 128u, 400u}) {
    // The answer is the one for any unusable request, whether the options are one level too deep
    // or hundreds.
    EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()},
                                          {"request", request(2, "fal", "image", "m/x", nested_options(depth))}}),
              std::string(kChooseRequest))
        << depth;
  }
  EXPECT_FALSE(fs::exists(m.settings() / "jobs" / (id_of(2) + ".json")));
  // The one POST is that of the accepted request.
  EXPECT_EQ(posts(fal), 1u);
}

// Receipts and answers are JSON, which has to be UTF-8, so a path holding the byte 0xFF could not
// be written down in them.
TEST_F(MediaJobsFlow, AFolderWhoseNameIsNotUtf8IsRefusedBeforeTheReceipt) {
  // The page names it through a link: its canonical path holds the byte 0xFF.
  const fs::path odd = m.base / "caf\xff";
  fs::create_directories(odd);
  // The link's own name is plain ASCII, so the argument passes as text. Only resolving the link
  // brings the odd byte to light.
  fs::create_symlink(odd, m.base / "linked");
  // The fake would accept the request, so the count of zero below shows that it was refused here.
  fal.on("POST", "/m/x", FakeAnswer{.body = R"({"request_id":"r"})"});
  EXPECT_EQ(m.error_of("media_submit",
                       {{"workspace", (m.base / "linked").string()}, {"request", request(1, "fal", "image", "m/x")}}),
            "Choose an existing workspace folder");
  EXPECT_TRUE(fs::is_empty(m.settings() / "jobs"));
  // Nothing is created in the chosen folder either.
  EXPECT_FALSE(fs::exists(odd / ".quorlenix"));
  EXPECT_EQ(posts(fal), 0u);
}

// Every case changes one thing about the same good request, so each error has a single cause.
TEST_F(MediaJobsFlow, SubmissionRefusalsWriteNoReceipt) {
  const json good = request(1, "fal", "image", "m/x");
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", (m.base / "gone").string()}, {"request", good}}),
            "Choose an existing workspace folder");
  json removed = good;
  // A well-formed id that belongs to no connection.
  removed["profileId"] = id_of(777);
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", removed}}),
            "This media connection was removed");
  json bad_kind = good;
  bad_kind["kind"] = "Image";
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", bad_kind}}),
            "Choose a media type, model, prompt and a JSON options object");
  // The key gone from the vault while its connection stays.
  auto& backend = m.memory.backend;
  // Clearing the vault directly leaves the connection listed, which the disconnect command would
  // not do.
  ASSERT_TRUE(backend.clear(profile_of["fal"]));
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", good}}),
            "Reconnect this provider in Settings");
  // A vault that cannot be read gets a different answer from one without the key: the first calls
  // for unlocking, the second for connecting again.
  backend.unavailable = true;
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", good}}),
            "Could not read the OS credential vault; unlock it and try again");
  backend.unavailable = false;
  EXPECT_TRUE(fs::is_empty(m.settings() / "jobs"));
  EXPECT_EQ(posts(fal), 0u);
  // This request fails while the arguments are decoded, before the command runs. The first 50
  // characters are the fixed part of the message, up to and including the colon.
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", json{{"id", 1}}}}).substr(0, 50),
            "invalid args `request` for command `media_submit`:");
}

// A failed answer does not prove that the provider did no work, so an HTTP 500 still leaves a
// receipt that blocks a second submission.
TEST_F(MediaJobsFlow, ARequestWithAReceiptIsNeverSentAgain) {
  replicate.on("POST", "/v1/models/owner/model/predictions", FakeAnswer{.status = 500, .body = "x"});
  auto first = submit(request(1, "replicate", "image", "owner/model"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "needs_attention");
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()},
                                        {"request", request(1, "replicate", "image", "owner/model")}}),
            "This request already has a job. Refresh its status instead of submitting again");
  EXPECT_EQ(posts(replicate), 1u);

  // Whatever stands under the receipt's name counts as a receipt: nothing is sent.
  const fs::path jobs = m.settings() / "jobs";
  // Neither a folder nor a link is a readable receipt, but both take the name.
  fs::create_directory(jobs / (id_of(2) + ".json"));
  // The link points to nothing. A test for existence that follows links would call the name free,
  // so the check has to look at the name itself.
  fs::create_symlink(jobs / "nowhere.json", jobs / (id_of(3) + ".json"));
  for (int n : {2, 3}) {
    EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()},
                                          {"request", request(n, "replicate", "image", "owner/model")}}),
              "This request already has a job. Refresh its status instead of submitting again")
        << n;
  }
  // Still the single POST of the first request.
  EXPECT_EQ(posts(replicate), 1u);
  // What stood in the receipt's place is neither replaced nor removed.
  EXPECT_TRUE(fs::is_directory(jobs / (id_of(2) + ".json")));
  EXPECT_TRUE(fs::is_symlink(jobs / (id_of(3) + ".json")));
}

// A submission that never reached its provider leaves no receipt or mirror
// behind, so the same request may be generated again; one that may have
// reached it keeps its receipt.
TEST_F(MediaJobsFlow, ASubmissionThatNeverReachedItsProviderLeavesNoJob) {
  // No fake answers for this host, so the request cannot get as far as a provider.
  auto offline = m.call("media_connect", {{"label", "offline"},
                                          {"provider", "openai-compatible"},
                                          {"baseUrl", "https://offline.example/v1"},
                                          {"apiKey", kKey}});
  ASSERT_TRUE(offline) << offline.error();
  // A job leaves a mirror in the workspace beside the receipt in the settings, and both have to go
  // when the submission is undone.
  const fs::path mirrors = workspace / ".quorlenix" / "media-results";
  const auto mirror = [&](int n) { return mirrors / (id_of(n) + ".json"); };
  const auto receipt = [&](int n) { return m.settings() / "jobs" / (id_of(n) + ".json"); };

  json unresolved = request(1, "openai-compatible", "image", "gpt-image-1");
  unresolved["profileId"] = (*offline)["id"];
  // The second round shows that the first left nothing behind: a remaining receipt would change
  // the answer to one about an existing job.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", unresolved}}),
              "offline.example could not be reached. Check that this computer is online and retry.")
        << attempt;
    EXPECT_FALSE(fs::exists(receipt(1)));
    EXPECT_FALSE(fs::exists(mirror(1)));
  }

  // Reached, then cut off: the provider may hold a job, so the receipt stays.
  images.on("POST", "/v1/images/generations", FakeAnswer{.reset = true});
  // The fake takes the request and then drops the connection. Unlike a failed connect, this leaves
  // open whether a job was made.
  auto cut = submit(request(2, "openai-compatible", "image", "gpt-image-1"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["status"], "needs_attention");
  EXPECT_EQ((*cut)["message"], std::string(kProviderInterrupted));
  // The receipt blocks a second submission of what may already be running.
  EXPECT_TRUE(fs::exists(receipt(2)));
  EXPECT_TRUE(fs::exists(mirror(2)));

  // The provider's port closed: refused, nothing left, and sent again once it is back.
  images.stop();
  // A closed port is a failure before anything was sent, so it is treated like the host that could
  // not be found.
  const json refused = request(3, "openai-compatible", "image", "gpt-image-1");
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()}, {"request", refused}}),
            "images.example refused the connection. The service may be down; retry later.");
  EXPECT_FALSE(fs::exists(receipt(3)));
  EXPECT_FALSE(fs::exists(mirror(3)));
  // Undoing the third request must not touch the receipt of the second.
  EXPECT_TRUE(fs::exists(receipt(2)));
  // Only the one request of the broken answer reached the provider.
  EXPECT_EQ(posts(images), 1u);
}

// Every case submits a fresh job, polls it once and compares the answer with the receipt. Status
// words count by exact case, so "Succeeded" is unknown, and an "error" that is set outweighs a
// "succeeded" beside it.
TEST_F(MediaJobsFlow, PollOutcomes) {
  struct Case {
    const char* name;
    FakeAnswer poll;
    std::string status;
    std::optional<std::string> message;
  } cases[] = {
      {"running", {.body = R"({"status":"starting"})"}, "processing", std::nullopt},
      {"failed word", {.body = R"({"status":"canceled"})"}, "failed",
       "Provider could not complete this job. Review its dashboard for details"},
      {"error set", {.body = R"({"status":"succeeded","error":"boom"})"}, "failed",
       "Provider could not complete this job. Review its dashboard for details"},
      {"capital S", {.body = R"({"status":"Succeeded"})"}, "needs_attention", "Provider returned an unknown job status"},
      {"an array", {.body = R"(["succeeded"])"}, "needs_attention", "Provider returned an unknown job status"},
      {"404", {.status = 404, .body = "gone"}, "needs_attention",
       "Provider returned HTTP 404; check this account's model access, balance and parameters"},
  };
  int n = 200;
  for (auto& c : cases) {
    ++n;
    // A prediction id of its own gives each case its own poll address, so no earlier answer can be
    // met by mistake.
    const std::string pred = fmt::format("p{}", n);
    replicate.on("POST", "/v1/models/owner/model/predictions", FakeAnswer{.body = json{{"id", pred}}.dump()});
    ASSERT_TRUE(submit(request(n, "replicate", "image", "owner/model")));
    // An earlier message is removed once the job runs again.
    Job job = stored(n);
    // Puts the job into "needs_attention", which is no final state: the refresh has to poll it all
    // the same.
    job.message = "earlier";
    job.status = "needs_attention";
    ASSERT_TRUE(save_media_job(m.settings(), job));
    replicate.clear_journal();
    replicate.on("GET", "/v1/predictions/" + pred, c.poll);
    auto r = refresh(n);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.name;
    const Job after = stored(n);
    EXPECT_EQ(after.status, c.status) << c.name;
    // For the running case this is no message at all, which shows that "earlier" was cleared.
    EXPECT_EQ(after.message, c.message) << c.name;
    // One refresh sends one poll; it does not wait for the job to finish.
    ASSERT_EQ(replicate.journal().size(), 1u) << c.name;
    EXPECT_EQ(replicate.journal()[0].header("authorization"), std::string("Bearer ") + kKey);
  }
  // Final states are answered as stored, nothing sent.
  replicate.clear_journal();
  // Job 202 is the second case, the cancelled one, since numbering starts at 201.
  auto again = refresh(202);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "failed");
  EXPECT_TRUE(replicate.journal().empty());
}

// Takes both ways to a result: replicate puts the outputs into the poll answer, while fal needs a
// second request to its result address.
TEST_F(MediaJobsFlow, CompletedJobsSaveTheirOutputs) {
  // Replicate: the poll answer is the result; its output is downloaded without the key.
  replicate.on("POST", "/v1/models/owner/model/predictions", FakeAnswer{.body = R"({"id":"p1"})"});
  ASSERT_TRUE(submit(request(1, "replicate", "image", "owner/model")));
  replicate.on("GET", "/v1/predictions/p1",
               FakeAnswer{.body = R"({"status":"succeeded","error":null,"output":["https://replicate.delivery/o.png"]})"});
  storage.on("GET", "/o.png", FakeAnswer{.body = kPng, .content_type = "image/png"});
  auto done = refresh(1);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["status"], "completed") << (*done)["message"];
  ASSERT_EQ((*done)["files"].size(), 1u);
  const fs::path file = (*done)["files"][0].get<std::string>();
  // Outputs go into a folder named by the job id, so files of different jobs cannot collide.
  EXPECT_EQ(file.parent_path(), workspace / ".quorlenix" / "media-output" / id_of(1));
  // The number in front is the output's place in the result, starting at 01.
  EXPECT_EQ(file.filename().string().substr(0, 3), "01-");
  EXPECT_EQ(read_bytes(file), kPng);
  // Once the files are saved, the held result is dropped from the receipt.
  EXPECT_FALSE(stored(1).result);
  ASSERT_EQ(storage.journal().size(), 1u);
  // The key belongs to the provider alone and is not sent to the host that stores the output.
  EXPECT_FALSE(storage.journal()[0].has_header("authorization"));
  // The copy in the workspace follows the job's state beyond its submission.
  const std::string mirror = read_bytes(workspace / ".quorlenix" / "media-results" / (id_of(1) + ".json"));
  EXPECT_NE(mirror.find("\"completed\""), std::string::npos);

  // fal: COMPLETED leads to a GET of the result address, with the key.
  fal.on("POST", "/m/x",
         FakeAnswer{.body = json{{"request_id", "r2"},
                                 {"status_url", "https://queue.fal.run/m/x/requests/r2/status"},
                                 {"response_url", "https://queue.fal.run/m/x/requests/r2"}}
                                .dump()});
  ASSERT_TRUE(submit(request(2, "fal", "image", "m/x")));
  fal.on("GET", "/m/x/requests/r2/status", FakeAnswer{.body = R"({"status":"COMPLETED"})"});
  fal.on("GET", "/m/x/requests/r2",
         FakeAnswer{.body = R"({"images":[{"url":"https://v3.fal.media/a.png"},{"url":"https://v3.fal.media/a.png"}]})"});
  storage.on("GET", "/a.png", FakeAnswer{.body = kPng, .content_type = "image/png"});
  // Drops the POST, so that the status request is entry 0 and the result request entry 1.
  fal.clear_journal();
  auto fal_done = refresh(2);
  ASSERT_TRUE(fal_done) << fal_done.error();
  EXPECT_EQ((*fal_done)["status"], "completed") << (*fal_done)["message"];
  // The same address twice gives two files: outputs are not merged, even when their bytes are
  // equal.
  EXPECT_EQ((*fal_done)["files"].size(), 2u) << "two identical images";
  const auto journal = fal.journal();
  ASSERT_EQ(journal.size(), 2u);
  // The result address is the one stored at submission; the COMPLETED answer does not contain it.
  EXPECT_EQ(journal[1].path, "/m/x/requests/r2");
  EXPECT_EQ(journal[1].header("authorization"), std::string("Key ") + kKey);
}

// A video takes three addresses: the poll, the provider's content address, and the storage host it
// redirects to.
TEST_F(MediaJobsFlow, AnOpenRouterVideoIsPolledThenFetchedWithTheKeyAndRedirectedWithout) {
  openrouter.on("POST", "/api/v1/videos", FakeAnswer{.body = R"({"id":"vid_9"})"});
  ASSERT_TRUE(submit(request(1, "openrouter", "video", "google/veo", {{"duration", 4}})));
  // The first answer keeps the job running; it is replaced below, before the second refresh.
  openrouter.on("GET", "/api/v1/videos/vid_9", FakeAnswer{.body = R"({"status":"in_progress"})"});
  auto running = refresh(1);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ((*running)["status"], "processing");

  // The length is given because the text starts with null bytes, which would end it otherwise:
  // four bytes of size and eight of "ftypisom" make 12. The literal is split after \x18 because
  // the "f" that follows is a hex digit and would be read as part of the escape.
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(100, 'v');
  openrouter.on("GET", "/api/v1/videos/vid_9", FakeAnswer{.body = R"({"status":"completed"})"});
  // The content address is the poll address with /content added, since the completed answer names
  // none.
  openrouter.on("GET", "/api/v1/videos/vid_9/content",
                FakeAnswer{.status = 302, .headers = {{"Location", "https://storage.example/clip.mp4"}}});
  storage.on("GET", "/clip.mp4", FakeAnswer{.body = mp4, .content_type = "video/mp4"});
  openrouter.clear_journal();
  auto done = refresh(1);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["status"], "completed") << (*done)["message"];
  ASSERT_EQ((*done)["files"].size(), 1u);
  // The bytes saved are those of the redirect's target, unchanged.
  EXPECT_EQ(read_bytes((*done)["files"][0].get<std::string>()), mp4);
  const auto journal = openrouter.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].path, "/api/v1/videos/vid_9/content");
  EXPECT_EQ(journal[1].header("authorization"), std::string("Bearer ") + kKey);
  const auto stored_hop = storage.journal();
  ASSERT_EQ(stored_hop.size(), 1u);
  EXPECT_FALSE(stored_hop[0].has_header("authorization")) << "the key goes only with the first hop";
}

TEST_F(MediaJobsFlow, AHeldResultIsSavedWithoutPollingAndSurvivesAFailedDownload) {
  // An image answered at once, whose output host fails first.
  images.on("POST", "/v1/images/generations",
            FakeAnswer{.body = R"({"data":[{"url":"https://storage.example/i.png"}]})"});
  // The answer already holds the result, so the receipt has no poll address and a refresh goes
  // straight to the download.
  ASSERT_TRUE(submit(request(1, "openai-compatible", "image", "m")));
  storage.on("GET", "/i.png", FakeAnswer{.status = 503, .body = "busy"});
  auto failed = refresh(1);
  ASSERT_TRUE(failed);
  // A failed download is no final state, so the next refresh may try again.
  EXPECT_EQ((*failed)["status"], "needs_attention");
  // Losing it here would lose the output for good, as there is no address to ask the provider at
  // again.
  EXPECT_TRUE(stored(1).result) << "the result is kept";
  storage.on("GET", "/i.png", FakeAnswer{.body = kPng, .content_type = "image/png"});
  images.clear_journal();
  auto saved = refresh(1);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["status"], "completed");
  EXPECT_TRUE(images.journal().empty()) << "the provider is not asked again";
}

// Faults found before a request goes out are answered as errors and leave the receipt as it was.
// Only faults met later are written into it.
TEST_F(MediaJobsFlow, RefreshFaultsBeforeThePollLeaveTheReceiptAlone) {
  replicate.on("POST", "/v1/models/owner/model/predictions", FakeAnswer{.body = R"({"id":"p1"})"});
  ASSERT_TRUE(submit(request(1, "replicate", "image", "owner/model")));
  // Kept to compare byte for byte after all the refused calls.
  const std::string before = read_bytes(m.settings() / "jobs" / (id_of(1) + ".json"));

  EXPECT_EQ(m.error_of("media_refresh", {{"id", "ABC"}}), "Invalid request or connection ID");
  EXPECT_EQ(m.error_of("media_refresh", {{"id", id_of(2)}}), "Media job was not found");
  // The key goes first and the connection after it, so that each of the two errors is met in turn.
  ASSERT_TRUE(m.memory.backend.clear(profile_of["replicate"]));
  EXPECT_EQ(m.error_of("media_refresh", {{"id", id_of(1)}}), "Reconnect this provider before refreshing");
  // Disconnecting succeeds although the key is gone already.
  ASSERT_TRUE(m.call("media_disconnect", {{"id", profile_of["replicate"]}}));
  EXPECT_EQ(m.error_of("media_refresh", {{"id", id_of(1)}}), "This media connection was removed");
  EXPECT_EQ(read_bytes(m.settings() / "jobs" / (id_of(1) + ".json")), before);

  // An edited poll address is refused before anything is sent.
  ASSERT_TRUE(m.call("media_connect", {{"label", "r"}, {"provider", "replicate"}, {"baseUrl", ""}, {"apiKey", kKey}}));
  Job job = stored(1);
  // Connections are listed in the order added, so the last one is the one just made. Pointing the
  // job at it gets past the connection check, and only the address is left to fail.
  job.request.profile_id = m.call("media_profiles").value().back()["id"];
  job.poll_url = "https://evil.example/v1/predictions/p1";
  ASSERT_TRUE(save_media_job(m.settings(), job));
  replicate.clear_journal();
  auto r = refresh(1);
  // Unlike the errors above, this fault becomes the job's message and the call succeeds.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["message"], "Provider returned an unexpected job URL");
  // The key must not go to an address that was changed in the file, so the check comes before the
  // request.
  EXPECT_TRUE(replicate.journal().empty());
}

TEST_F(MediaJobsFlow, ARefreshWhileTheSubmissionIsHeldIsRefused) {
  // The gate holds the fake's answer back, which keeps the submission in flight for as long as the
  // test needs.
  auto gate = std::make_shared<Gate>();
  replicate.on("POST", "/v1/models/owner/model/predictions",
               FakeAnswer{.body = "", .chunks = {R"({"id":"p1"})"}, .gates = {gate}});
  // Runs on another thread because submit returns only once the provider has answered.
  auto held = std::async(std::launch::async, [&] { return submit(request(1, "replicate", "image", "owner/model")); });
  // Waiting until the fake is at the gate makes sure the POST has arrived. Without this the
  // refresh could run before the submission holds the job.
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_EQ(m.error_of("media_refresh", {{"id", id_of(1)}}), "This media job is already being processed");
  // A submission still running is reported before its receipt is looked at; otherwise the answer
  // would be that the request already has a job.
  EXPECT_EQ(m.error_of("media_submit", {{"workspace", workspace.string()},
                                        {"request", request(1, "replicate", "image", "owner/model")}}),
            "This media job is already being processed");
  auto listed = m.call("media_jobs", {{"workspace", workspace.string()}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The receipt on disk looks the same as after a crash. The list of held jobs is what tells the
  // two apart.
  EXPECT_EQ((*listed)[0]["status"], "submitting") << "held, so not interrupted";
  // Has to come before get(), which would otherwise wait until the request times out.
  gate->open();
  auto answer = held.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "processing");
  // The hold ends with the call, so the job can be refreshed from now on.
  EXPECT_FALSE(m.state->active_jobs.holds(id_of(1)));
}

// The exit must not rewrite the receipt: the application cannot know whether the provider took the
// job.
TEST_F(MediaJobsFlow, ExitCutsAHeldSubmissionOffWithoutWritingMore) {
  auto gate = std::make_shared<Gate>();
  replicate.on("POST", "/v1/models/owner/model/predictions",
               FakeAnswer{.body = "", .chunks = {R"({"id":"p1"})"}, .gates = {gate}});
  auto held = std::async(std::launch::async, [&] { return submit(request(1, "replicate", "image", "owner/model")); });
  ASSERT_TRUE(gate->wait_reached());
  m.table.finish();  // the exit steps
  // Ten seconds is less than the 20 a request may take, so being ready in time means it was cut
  // off and did not just run out.
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready) << "the exit does not wait for the provider";
  EXPECT_FALSE(held.get());
  // Lets the fake go on once the submission has ended.
  gate->open();
  // The next start finds this state and reports the job as interrupted.
  EXPECT_EQ(stored(1).status, "submitting");
}

TEST_F(MediaJobsFlow, KilledDuringASubmissionIsListedAsInterruptedAndNeverSentAgain) {
  auto gate = std::make_shared<Gate>();
  replicate.on("POST", "/v1/models/owner/model/predictions",
               FakeAnswer{.body = "", .chunks = {R"({"id":"p1"})"}, .gates = {gate}});
  const json req = request(1, "replicate", "image", "owner/model");
  // A real process is needed, because SIGKILL leaves no chance to tidy up as a normal exit would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never goes on with the test: it is killed while waiting at the gate or leaves
  // through _exit, so the fixture is torn down by the parent alone.
  if (child == 0) {
    // A state of its own on the same config folder, so the receipt lands where the parent will
    // look.
    MediaState other;
    other.config_dir = [dir = m.config] { return std::optional<fs::path>(dir); };
    (void)submit_media_job(other, m.host.vault, workspace.string(), Request::from_json(req).value());
    ::_exit(0);
  }
  // Remembered here but asserted only after the child is killed and collected, so a failed wait
  // leaves no process behind.
  const bool reached = gate->wait_reached();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  gate->open();
  ASSERT_TRUE(reached);

  // A new run of the application.
  MediaCommands relaunched("media-jobs-flow-relaunch", &m.host.vault, quick_limits());
  // The new run shares the vault and the settings folder but not the list of held jobs, just as
  // after a real restart.
  relaunched.state->config_dir = [dir = m.config] { return std::optional<fs::path>(dir); };
  auto listed = relaunched.call("media_jobs", {{"workspace", workspace.string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // A receipt still "submitting" that no running call holds is taken as interrupted.
  EXPECT_EQ((*listed)[0]["status"], "needs_attention");
  EXPECT_EQ((*listed)[0]["message"], std::string(kInterruptedSubmission));
  // An interruption does not free the request id: whether the provider has the job is unknown.
  EXPECT_EQ(relaunched.error_of("media_submit", {{"workspace", workspace.string()}, {"request", req}}),
            "This request already has a job. Refresh its status instead of submitting again");
  auto r = relaunched.call("media_refresh", {{"id", id_of(1)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "needs_attention");
  // The receipt has neither a poll address nor a result, so a refresh has nothing to ask for or
  // save and can only say so.
  EXPECT_EQ((*r)["message"], std::string(kReceiptUnavailable));
  // The message from the refresh replaces the one about the interruption on disk.
  EXPECT_EQ(stored(1).message, std::string(kReceiptUnavailable));
  EXPECT_EQ(posts(replicate), 1u) << "no second POST";
}

// ---- the request checks, without a network ----

TEST(MediaSubmission, RequestChecks) {
  // All the profiles share one id, which matches the profile id in each request; the cases differ
  // only in adapter and request.
  const Profile fal{id_of(1), "f", "fal", "https://queue.fal.run"};
  const Profile replicate{id_of(1), "r", "replicate", "https://api.replicate.com/v1"};
  const Profile openai{id_of(1), "o", "openai-compatible", "https://images.example/v1"};
  const Profile openrouter{id_of(1), "o", "openrouter", "https://openrouter.ai/api/v1"};
  // An adapter no code supports, used to show where in the order of checks it is refused.
  const Profile unknown{id_of(1), "u", "midjourney", "https://x.example"};
  // The defaults make a valid prompt and empty options, so a case spells out only what it tests.
  auto req = [](std::string kind, std::string model, json options = json::object(), std::string prompt = "p") {
    return Request{id_of(2), id_of(1), std::move(kind), std::move(model), std::move(prompt), std::move(options)};
  };
  const std::string choose(kChooseRequest);
  // Prompt length counts before trimming: 15,990 letters and 11 spaces make 16,001 and are
  // refused, while 16,000 letters pass. The ideographic space U+3000 counts as blank. A model of
  // "a/" and 199 letters is 201 long, one too many.
  struct Case {
    const char* name;
    // The adapter decides the form of the model: fal takes two or three parts without a colon,
    // replicate exactly two. An empty part is refused.
    Profile profile;
    Request request;
    // An accepted request is recognised by its address, which also shows the effect of a version:
    // 64 hex digits in either case lead to /v1/predictions, while 63 digits or a number are
    // refused.
    std::string answer;  // the error, or the address posted to
  } cases[] = {
      {"capital I", fal, req("Image", "a/b"), choose},
      {"spaces prompt", fal, req("image", "a/b", json::object(), " \u3000 "), choose},
      {"prompt of 16,000", fal, req("image", "a/b", json::object(), std::string(16'000, 'p')),
       "https://queue.fal.run/a/b"},
      {"prompt of 16,001 with spaces", fal, req("image", "a/b", json::object(), std::string(15'990, 'p') + std::string(11, ' ')),
       choose},
      {"model of 201", fal, req("image", "a/" + std::string(199, 'b')), choose},
      {"options array", fal, req("image", "a/b", json::array()), choose},
      {"options null", fal, req("image", "a/b", nullptr), choose},
      {"options too large", fal, req("image", "a/b", {{"x", std::string(32'000, 'x')}}), choose},
      {"options 126 deep", fal, req("image", "a/b", nested_options(126)), "https://queue.fal.run/a/b"},
      {"options 127 deep", fal, req("image", "a/b", nested_options(127)), choose},
      {"upper-case id", fal, Request{"0F8FAD5B-D9CB-469F-A165-70867728950E", id_of(1), "image", "a/b", "p", json::object()},
       "Invalid request or connection ID"},
      {"openai video", openai, req("video", "m"), std::string(kImagesApiOnly)},
      {"openrouter audio", openrouter, req("audio", "m"), std::string(kChooseAudioAdapter)},
      {"fal three parts", fal, req("image", "studio/model/fast"), "https://queue.fal.run/studio/model/fast"},
      {"fal one part", fal, req("image", "model"), std::string(kUseModelId)},
      {"fal empty part", fal, req("image", "studio//fast"), std::string(kUseModelId)},
      {"fal colon", fal, req("image", "studio/model:fast"), std::string(kUseModelId)},
      {"replicate three parts", replicate, req("image", "owner/model/variant"), std::string(kUseModelId)},
      {"replicate two", replicate, req("image", "owner/model"), "https://api.replicate.com/v1/models/owner/model/predictions"},
      {"apiKey", fal, req("image", "a/b", {{"apiKey", "x"}}), std::string(kNoCredentialsInOptions)},
      {"webhook", replicate, req("image", "o/m", {{"webhook", "https://x"}}), std::string(kNoCredentialsInOptions)},
      {"ApiKey", fal, req("image", "a/b", {{"ApiKey", "x"}}), "https://queue.fal.run/a/b"},
      {"nested apiKey", fal, req("image", "a/b", {{"x", {{"apiKey", "y"}}}}), "https://queue.fal.run/a/b"},
      {"version 63", replicate, req("image", "o/m", {{"version", std::string(63, 'a')}}), std::string(kReplicateVersion)},
      {"version number", replicate, req("image", "o/m", {{"version", 5}}), std::string(kReplicateVersion)},
      {"version 64 upper", replicate, req("image", "o/m", {{"version", std::string(64, 'F')}}),
       "https://api.replicate.com/v1/predictions"},
      {"unknown adapter", unknown, req("image", "m"), std::string(kUnsupportedAdapter)},
      {"unknown adapter checks first", unknown, req("image", "m", {{"apiKey", 1}}), std::string(kNoCredentialsInOptions)},
  };
  for (const auto& c : cases) {
    // The call only builds the request and sends nothing. Credential names in the options are
    // looked for before the adapter is chosen, as the last case shows; they match by exact case
    // and at the top level alone.
    auto r = build_provider_submission(c.profile, c.request);
    EXPECT_EQ(r ? r->url : r.error(), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace buildloft::media_byok

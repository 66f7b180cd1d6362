/*
 * Checks which models media_models lists for a connection, against a local HTTPS fake that answers
 * under the router's host name. SetUp starts the fake, routes its host to it and writes four
 * connections into a scratch config folder. Each test then sets the fake's answer for a path, asks
 * through models(), and reads the fake's journal to see what was sent, or that nothing was.
 */
#include "media_byok/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media_byok/storage.hpp"
#include "support/https_fake.hpp"
#include "support/media_fakes.hpp"
#include "support/scratch.hpp"

namespace buildloft::media_byok {
namespace {

namespace bt = buildloft::testing;
using namespace std::chrono_literals;
using bt::FakeAnswer;
using bt::HttpsFake;

constexpr const char* kRouterId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kFalId = "00000000-0000-4000-8000-000000000002";
constexpr const char* kReplicateId = "00000000-0000-4000-8000-000000000003";
constexpr const char* kOpenAiId = "00000000-0000-4000-8000-000000000004";

class MediaCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // The routes are given a pointer to the fake. Being declared after it, they are destroyed
    // before it.
    routes.emplace(std::initializer_list<const HttpsFake*>{&fake});
    auto dir = media_settings_dir(config);
    // The folder has to be there before the connections file is written into it.
    ASSERT_TRUE(dir);
    // The stored address of a connection plays no part: the catalog is OpenRouter's own.
    ASSERT_TRUE(write_media_connections(
        media_connections_path(*dir),
        {{kRouterId, "router", "openrouter", "https://elsewhere.example/api/v1"},
         {kFalId, "fal", "fal", "https://queue.fal.run"},
         {kReplicateId, "rep", "replicate", "https://api.replicate.com/v1"},
         {kOpenAiId, "images", "openai-compatible", "https://openrouter.ai/api/v1"}}));
  }
  Result<json> models(std::string_view id, std::string_view kind) {
    return media_models(config, id, kind, {.total = 20s, .connect = 10s});
  }

  fs::path config = bt::scratch_folder("media-catalog", "config");
  HttpsFake fake{{bt::kOpenRouterHost}};
  std::optional<bt::LoopbackRoutes> routes;
};

// Five of the first six items are odd on purpose: each tests one way in which an entry is
// completed or dropped.
TEST_F(MediaCatalog, EntriesFromTheFirst300ItemsWithoutAKey) {
  json items = json::array();
  for (int i = 0; i < 500; ++i) items.push_back({{"id", fmt::format("maker/model-{}", i)}});
  items[0] = {{"id", "google/veo"},
              {"name", "Veo"},
              {"supported_parameters", {"seed", "duration"}},
              {"supported_durations", {4, 8}},
              {"supported_resolutions", {"720p"}},
              {"supported_aspect_ratios", {"16:9"}},
              {"pricing_skus", {{"video", "0.5"}}},
              {"extra", true}};
  // A name that is null or not a text is replaced by the id, as items 1 and 2 show.
  items[1]["name"] = nullptr;
  items[2]["name"] = 7;
  // Items 3 to 5 give no entry: one has no id, one has a number as its id, one is no object.
  items[3] = {{"name", "no id"}};
  items[4] = {{"id", 12}};
  items[5] = "a text";
  fake.on("GET", "/api/v1/videos/models", FakeAnswer{.body = json{{"data", items}}.dump()});
  fake.on("GET", "/api/v1/images/models", FakeAnswer{.body = R"({"data": []})"});

  auto list = models(kRouterId, "video");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 297u);  // 300 looked at, three of them give no entry
  // Keys come out sorted, the provider's names are changed to the page's, and an unknown field
  // such as "extra" is left out.
  EXPECT_EQ((*list)[0].dump(),
            R"({"aspectRatios":["16:9"],"durations":[4,8],"id":"google/veo","name":"Veo",)"
            R"("parameters":["seed","duration"],"pricing":{"video":"0.5"},"resolutions":["720p"]})");
  // Details the provider did not give are written as null, so every key is present in this entry
  // too.
  EXPECT_EQ((*list)[1].dump(),
            R"({"aspectRatios":null,"durations":null,"id":"maker/model-1","name":"maker/model-1",)"
            R"("parameters":null,"pricing":null,"resolutions":null})");
  EXPECT_EQ((*list)[2]["name"], "maker/model-2");
  // With items 3, 4 and 5 dropped, index 3 holds item 6.
  EXPECT_EQ((*list)[3]["id"], "maker/model-6");
  // The cut at 300 comes before the dropping. Were dropped items made up for by later ones, the
  // last entry would be model-302.
  EXPECT_EQ(list->back()["id"], "maker/model-299");

  EXPECT_EQ(models(kRouterId, "image").value(), json::array());

  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].host, "openrouter.ai");
  EXPECT_EQ(journal[0].path, "/api/v1/videos/models");
  EXPECT_EQ(journal[1].path, "/api/v1/images/models");
  for (const auto& r : journal) EXPECT_FALSE(r.has_header("authorization"));
}

TEST_F(MediaCatalog, OtherConnectionsAndKindsTypeTheirModelId) {
  // The fourth connection's stored address is on the router's host, yet only its provider word
  // counts, so it has no catalog here. Kinds are matched by exact case: "Image" is no kind with a
  // list.
  const std::pair<const char*, const char*> cases[] = {
      {kFalId, "image"},  {kReplicateId, "video"}, {kOpenAiId, "image"},
      {kRouterId, "audio"}, {kRouterId, "Image"},  {kRouterId, ""},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(models(id, kind).error(), kEnterModelId) << id << " " << kind;
  // A well-formed id that no connection has is told apart from a malformed one, which the capital
  // A in the next call makes.
  EXPECT_EQ(models("00000000-0000-4000-8000-0000000000ff", "image").error(), "This media connection was removed");
  EXPECT_EQ(models("00000000-0000-4000-8000-00000000000A", "image").error(), "Invalid request or connection ID");
  // All the calls above are settled locally, without a request.
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_EQ(media_models(std::nullopt, kRouterId, "image").error(), "App config directory is unavailable");
}

TEST_F(MediaCatalog, AnswersWithoutAListAreRefused) {
  // The first three bodies are valid JSON without a list under "data": an object there, another
  // key, and a bare array.
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {FakeAnswer{.body = R"({"data": {"id": "x"}})"}, "Provider returned no model catalog"},
      {FakeAnswer{.body = R"({"models": []})"}, "Provider returned no model catalog"},
      {FakeAnswer{.body = R"([{"id": "x"}])"}, "Provider returned no model catalog"},
      {FakeAnswer{.body = "<html>"}, "Provider returned invalid JSON"},
      {FakeAnswer{.status = 429, .body = "slow down"},
       "Provider returned HTTP 429; check this account's model access, balance and parameters"},
  };
  for (const Case& c : cases) {
    // Each turn replaces the answer set for the same path by the turn before.
    fake.on("GET", "/api/v1/images/models", c.answer);
    EXPECT_EQ(models(kRouterId, "image").error(), c.error) << c.answer.body;
  }
}

}  // namespace
}  // namespace buildloft::media_byok

/*
 * Checks the media command table through the MediaCommands harness: which names are registered,
 * which window labels may ask for models, and what text a caller gets when the work behind a
 * command throws. Each test builds its own harness, so a replaced config_dir or a held job claim
 * does not carry over into the next.
 */
#include "media_byok/media_byok.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "media_commands.hpp"

namespace buildloft::media_byok {
namespace {

using testing::MediaCommands;
namespace fs = std::filesystem;

TEST(MediaCommandTable, TheNineCommandsAreRegistered) {
  MediaCommands m("media-command-table");
  for (const char* name : {"media_models", "media_output", "media_profiles", "media_connect", "media_disconnect",
                           "media_requests", "media_jobs", "media_submit", "media_refresh"})
    EXPECT_TRUE(m.table.has(name)) << name;
}

TEST(MediaCommandTable, ModelsAnswerOnlyTheMainWindow) {
  MediaCommands m("media-command-table");
  // "Main" differs from an accepted label only by case, so matching must be exact. The malformed
  // profileId proves order: the window refusal has to win over the ID error.
  for (const char* label : {"social-console", "assistant-asset", "Main"}) {
    auto r = m.call("media_models", {{"profileId", "not even an id"}, {"kind", "image"}}, label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Open models in Buildloft.") << label;
  }
  EXPECT_FALSE(fs::exists(m.settings())) << "refused before any work";
  // With no label given, the call gets past the window check and reaches ID validation. This is
  // the UUID used in the fault test below, but in upper case, so only the lower-case form is
  // accepted.
  auto r = m.call("media_models", {{"profileId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, {"kind", "image"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid request or connection ID");
}

TEST(MediaCommandTable, WorkerFaultsAnswerEachCommandsOwnText) {
  MediaCommands m("media-command-table");
  // A configuration folder that throws: the fault inside the worker.
  m.state->config_dir = []() -> std::optional<fs::path> { throw std::runtime_error("boom"); };
  // Arguments must be well formed, or validation would answer before the throwing config_dir is
  // reached.
  struct Case {
    const char* command;
    json args;
    const char* text;
  } cases[] = {
      {"media_profiles", json::object(), "Media settings task failed"},
      {"media_connect", {{"label", "l"}, {"provider", "fal"}, {"baseUrl", ""}, {"apiKey", "k"}},
       "Media connection task failed"},
      {"media_disconnect", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, "Media disconnect task failed"},
      {"media_jobs", {{"workspace", "/"}}, "Media jobs task failed"},
      {"media_submit",
       {{"workspace", "/"},
        {"request",
         {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"profileId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"kind", "image"}, {"model", "m"}, {"prompt", "p"}}}},
       "Media submission task failed; inspect job history before retrying"},
      {"media_refresh", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, "Media refresh task failed"},
      {"media_models", {{"profileId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"kind", "image"}},
       "Model discovery task failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.error_of(c.command, c.args), c.text) << c.command;
  // Submit and refresh both ran with this ID, so a claim left behind by either would show here.
  EXPECT_FALSE(m.state->active_jobs.holds("0f8fad5b-d9cb-469f-a165-70867728950e")) << "claims end with the fault";
}

}  // namespace
}  // namespace buildloft::media_byok

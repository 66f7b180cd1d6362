/*
 * Runs the connection commands through a command table on a scratch settings folder, with a vault
 * kept in memory unless a test passes its own. The tests compare three places after a call: the
 * answer, profiles.json and the vault. Together they fix the order of work: arguments are checked
 * and the list is read before the vault is touched, connecting stores the key before the record,
 * and disconnecting removes the key before the record.
 */
#include "media_byok/connections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "media_byok/storage.hpp"
#include "media_commands.hpp"
#include "support/files.hpp"

namespace buildloft::media_byok {
namespace {

using testing::MediaCommands;
using buildloft::testing::read_bytes;
using buildloft::testing::write_bytes;

// Takes all four arguments as texts, so a case can leave one empty but not leave it out.
json connect_args(std::string label, std::string provider, std::string base, std::string key) {
  return {{"label", std::move(label)}, {"provider", std::move(provider)}, {"baseUrl", std::move(base)},
          {"apiKey", std::move(key)}};
}

// Listing creates the jobs folder but writes no empty profiles.json; a missing file reads as an
// empty list.
TEST(MediaConnections, FreshInstallListsNothingAndMakesOnlyTheFolders) {
  MediaCommands m("media-connections");
  auto listed = m.call("media_profiles");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, ordered_json::array());
  EXPECT_TRUE(fs::is_directory(m.settings() / "jobs"));
  EXPECT_FALSE(fs::exists(m.settings() / "profiles.json"));
}

// Several cases are wrong in more than one way, and the answer shows which check comes first: the
// provider word, then the address, then name and key. With everything but the provider empty, the
// address is what gets reported.
TEST(MediaConnections, ArgumentChecksInTheirOrder) {
  MediaCommands m("media-connections");
  // Exactly the longest key allowed; the case that adds one more byte is refused.
  const std::string key(8'192, 'k');
  // Lengths are counted before trimming: 98 letters and three spaces make 101 and are refused,
  // while 100 letters pass. A line break in a key is refused even at its end, where trimming could
  // have removed it. The last case passes because fal ignores the address given.
  struct Case {
    json args;
    std::string answer;  // "ok" or the error text
  } cases[] = {
      {connect_args("", "OpenRouter", "", ""), "Unsupported provider adapter"},
      {connect_args("", "", "", ""), "Unsupported provider adapter"},
      {connect_args("L", "openai-compatible", "http://images.example", "k"),
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {connect_args("L", "openai-compatible", "https://u@images.example", "k"),
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {connect_args("L", "openai-compatible", "https://images.example/v1?x=1", "k"),
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {connect_args("L", "openai-compatible", "https://images.example/v1#f", "k"),
       "Provider URLs must use HTTPS without credentials, query or fragment"},
      {connect_args("", "openai-compatible", "", ""), "Enter a valid HTTPS API base URL"},
      {connect_args("   ", "fal", "", "k"), "Enter a connection name and valid API key"},
      {connect_args(std::string(98, 'l') + "   ", "fal", "", "k"), "Enter a connection name and valid API key"},
      {connect_args(std::string(100, 'l'), "fal", "", " \t "), "Enter a connection name and valid API key"},
      {connect_args("L", "fal", "", key + "k"), "Enter a connection name and valid API key"},
      {connect_args("L", "fal", "", "key\n"), "Enter a connection name and valid API key"},
      {connect_args("L", "fal", "", "k\rey"), "Enter a connection name and valid API key"},
      {connect_args(std::string(100, 'l'), "fal", "not even a URL", "k"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.error_of("media_connect", c.args), c.answer) << c.args.dump();
  EXPECT_EQ(m.memory.backend.size(), 1u) << "only the accepted connection reached the vault";
}

// Only openai-compatible uses the given address, without its outer spaces and closing slashes. The
// other three providers have a fixed address, whatever is typed.
TEST(MediaConnections, BaseAddressesKeysAndTheStoredRecord) {
  MediaCommands m("media-connections");
  struct Case {
    const char* provider;
    const char* given;
    const char* stored;
  } cases[] = {
      {"fal", "", "https://queue.fal.run"},
      {"replicate", "https://elsewhere.example", "https://api.replicate.com/v1"},
      {"openrouter", "x", "https://openrouter.ai/api/v1"},
      {"openai-compatible", "  https://images.example/v1///  ", "https://images.example/v1"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto r = m.call("media_connect", connect_args("  My label ", c.provider, c.given, "  sk-secret \t"));
    ASSERT_TRUE(r) << c.provider << ": " << r.error();
    EXPECT_EQ((*r)["baseUrl"], c.stored) << c.provider;
    EXPECT_EQ((*r)["label"], "My label");
    EXPECT_EQ((*r)["provider"], c.provider);
    const std::string id = (*r)["id"];
    EXPECT_TRUE(validate_media_id(id));
    // Index 14 is the first digit of the third group: eight digits, a dash, four digits and a dash
    // stand before it.
    EXPECT_EQ(id[14], '4') << "version 4";
    // The vault entry is named by the connection id, and the key is stored without its outer
    // blanks.
    EXPECT_EQ(m.memory.backend.peek(id), "sk-secret");
    // The key must not travel back to the page in the answer, nor, as checked below, reach
    // profiles.json.
    EXPECT_EQ(r->dump().find("sk-secret"), std::string::npos);
    ids.push_back(id);
  }
  const std::string file = read_bytes(m.settings() / "profiles.json");
  EXPECT_EQ(file.find("sk-secret"), std::string::npos);
  auto listed = m.call("media_profiles");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*listed)[i]["id"], ids[i]) << "in the order added";
  // The listing is ordered JSON, so this also fixes the order of its keys, which sorted JSON would
  // change.
  const std::vector<std::string> keys{"id", "label", "provider", "baseUrl"};
  std::vector<std::string> seen;
  for (const auto& [k, v] : (*listed)[0].items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
}

// The 50 records are written straight to the file. Padding the number to eight hex digits keeps
// each id well formed and distinct: 49 gives 00000031.
TEST(MediaConnections, FiftyIsTheLimit) {
  MediaCommands m("media-connections");
  std::vector<Profile> full;
  for (int i = 0; i < 50; ++i)
    full.push_back({fmt::format("{:08x}-0000-4000-8000-000000000000", i), "l", "fal", "https://queue.fal.run"});
  // No command has run yet, so the folders have to be made by hand.
  fs::create_directories(m.settings() / "jobs");
  ASSERT_TRUE(write_media_connections(m.settings() / "profiles.json", full));
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", "k")),
            "Remove an unused connection before adding another");
  // The limit is checked before the key is stored, so a refused connection leaves nothing in the
  // vault.
  EXPECT_EQ(m.memory.backend.size(), 0u);
}

TEST(MediaConnections, DisconnectRemovesKeyThenRecord) {
  MediaCommands m("media-connections");
  // Capital letters make the id malformed, and it is refused before the file is touched.
  EXPECT_EQ(m.error_of("media_disconnect", {{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}),
            "Invalid request or connection ID");
  EXPECT_FALSE(fs::exists(m.settings() / "profiles.json"));
  // An id that is well formed but unknown is no error, so removing twice is harmless.
  auto unknown = m.call("media_disconnect", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->is_null());
  EXPECT_EQ(read_bytes(m.settings() / "profiles.json"), "[]") << "rewritten even when nothing was removed";

  auto a = m.call("media_connect", connect_args("A", "fal", "", "ka")).value();
  auto b = m.call("media_connect", connect_args("B", "replicate", "", "kb")).value();
  // A locked vault makes the first step fail. The record has to stay then, or the key would be
  // left behind with nothing in the list to remove it by.
  m.memory.backend.locked = true;
  EXPECT_EQ(m.error_of("media_disconnect", {{"id", a["id"]}}), "Could not update the OS credential vault");
  EXPECT_EQ(m.call("media_profiles").value().size(), 2u) << "profiles.json left unchanged";
  m.memory.backend.locked = false;
  EXPECT_EQ(m.error_of("media_disconnect", {{"id", a["id"]}}), "ok");
  EXPECT_FALSE(m.memory.backend.peek(a["id"]));
  auto left = m.call("media_profiles").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], b["id"]);
}

// A file that is valid JSON but no list stops all three commands.
TEST(MediaConnections, CorruptProfilesBlockEveryCommand) {
  MediaCommands m("media-connections");
  write_bytes(m.settings() / "profiles.json", R"({"not":"a list"})");
  fs::create_directories(m.settings() / "jobs");
  EXPECT_EQ(m.error_of("media_profiles"), "Media connections file is invalid");
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", "k")), "Media connections file is invalid");
  EXPECT_EQ(m.error_of("media_disconnect", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
            "Media connections file is invalid");
  // The file is left byte for byte as it was, rather than replaced by a fresh list.
  EXPECT_EQ(read_bytes(m.settings() / "profiles.json"), R"({"not":"a list"})");
  EXPECT_EQ(m.memory.backend.size(), 0u);
}

// A store that runs a step after each successful store.
struct HookedBackend : buildloft::testing::MemoryBackend {
  std::function<void()> after_store;
  // The hook runs between the storing of the key and whatever the caller does next, which lets a
  // test break that next step. It is skipped when storing failed or no hook is set, and the base
  // result is passed on either way.
  Status store(std::string_view entry, std::string_view secret) override {
    auto r = MemoryBackend::store(entry, secret);
    if (r && after_store) after_store();
    return r;
  }
};

TEST(MediaConnections, VaultFailures) {
  HookedBackend backend;
  // The vault works on the backend and the commands on the vault, so they are declared in this
  // order and destroyed in the reverse one.
  SecretVault vault(backend);
  MediaCommands m("media-connections", &vault);

  backend.unavailable = true;
  // An unreachable Secret Service is a failed update, never "not found".
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", "k")), "Could not update the OS credential vault");
  backend.unavailable = false;
  EXPECT_EQ(read_bytes(m.settings() / "profiles.json"), "") << "nothing in profiles.json";

  // 1,281 UTF-16 units (within the 8,192-byte limit): the vault refuses it.
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", std::string(1'281, 'k'))),
            "Could not update the OS credential vault");
  EXPECT_EQ(backend.size(), 0u);
  // One unit less is the longest key the vault takes.
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", std::string(1'280, 'k'))), "ok");
  EXPECT_EQ(backend.size(), 1u);

  // The profiles file cannot be replaced once the key is stored: the key goes again.
  backend.after_store = [&] {
    // A folder that is not empty takes the file's place, so writing the new list over it fails
    // while the vault still works.
    fs::remove(m.settings() / "profiles.json");
    fs::create_directories(m.settings() / "profiles.json" / "in-the-way");
  };
  EXPECT_EQ(m.error_of("media_connect", connect_args("Second", "replicate", "", "k2")),
            "Could not replace " + (m.settings() / "profiles.json").string() + ": Is a directory (os error 21)");
  // The one key left is that of the connection made before, which the failed attempt must not
  // disturb.
  EXPECT_EQ(backend.size(), 1u) << "the new key was removed again";
}

// Runs against the desktop's own keyring and skips where there is none, so it leaves no failure on
// a machine without a session.
TEST(MediaConnections, RealSecretServiceHoldsTheKey) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside dbus-run-session)";
  LibsecretBackend backend{std::string(kByokVaultService)};
  // An entry that does not exist is a successful lookup without a value; only a service that
  // cannot be reached makes the lookup itself fail.
  if (!backend.lookup("buildloft-probe")) GTEST_SKIP() << "no Secret Service on the session bus";
  SecretVault vault(backend);
  MediaCommands m("media-connections", &vault);
  auto made = m.call("media_connect", connect_args("Keyring", "openrouter", "", "sk-or-real"));
  ASSERT_TRUE(made) << made.error();
  const std::string id = (*made)["id"];
  EXPECT_EQ(read_vault_secret(vault, id).value(), "sk-or-real");
  // The length limit holds with the real keyring as with the one in memory.
  EXPECT_EQ(m.error_of("media_connect", connect_args("L", "fal", "", std::string(1'281, 'k'))),
            "Could not update the OS credential vault");
  // Besides testing removal, this takes the test's key out of the keyring again.
  EXPECT_EQ(m.error_of("media_disconnect", {{"id", id}}), "ok");
  EXPECT_FALSE(read_vault_secret(vault, id).value());
}

}  // namespace
}  // namespace buildloft::media_byok

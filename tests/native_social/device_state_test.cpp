/*
 * Tests the device state file and the pairing token that belongs to it but is kept in the vault.
 * Storage calls take and return JSON, while the tests also look at the raw file bytes and the
 * vault's contents, because a refused or failed call must leave both as they were. A write goes
 * through a pending file that is gone once the state file is in place. The last tests run writers
 * in parallel and kill them midway to show that updates are not lost and the file stays readable.
 */
#include "native_social/device_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "native_social/social_support.hpp"
#include "support/memory_vault.hpp"

using namespace buildloft;
using namespace buildloft::native_social;
using buildloft::testing::file_bytes;
using buildloft::testing::put_file;

namespace {

// A plain struct and not a test fixture class, so a loop can build a fresh folder, vault and state
// for each case. The vault refers to secrets, which must therefore be declared first.
struct StateFixture {
  buildloft::testing::SocialFolders folders;
  buildloft::testing::MemoryBackend secrets;
  SecretVault vault{secrets};
  NativeSocialState state;

  std::string show(const Result<json>& r) { return r ? "ok " + r->dump() : "error " + r.error(); }
  std::string get() { return show(storage_get(state, vault)); }
  // Takes JSON text and parses it, so spacing in a test's argument does not reach the stored file.
  std::string set(const std::string& data) { return show(storage_set(state, vault, json::parse(data))); }
  std::string remove(const std::string& data) { return show(storage_remove(state, vault, json::parse(data))); }
  std::optional<std::string> file() { return file_bytes(folders.state_file()); }
};

// A compact object text of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  // Head and tail take 10 and 2 bytes, so a size of 20 gets 8 letters between them. A size below
  // 12 would wrap the unsigned subtraction.
  const std::string head = R"({"inbox":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(DeviceState, NoFileReadsEmptyAndTheFirstSetMakesPrivateFiles) {
  StateFixture f;
  EXPECT_EQ(f.get(), "ok {}");
  // Reading alone must not create the file; an absent file simply counts as an empty object.
  EXPECT_FALSE(std::filesystem::exists(f.folders.state_file()));
  EXPECT_EQ(f.set(R"({"scheduleEnabled": true})"), "ok null");
  EXPECT_EQ(f.file(), R"({"scheduleEnabled":true})");
  EXPECT_EQ(buildloft::testing::mode_of(f.folders.state_folder()), 0700u);
  EXPECT_EQ(buildloft::testing::mode_of(f.folders.state_file()), 0600u);
  // The pending file must not stay behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(f.folders.pending_file()));
  EXPECT_EQ(f.get(), R"(ok {"scheduleEnabled":true})");
}

TEST(DeviceState, RefusedUpdatesLeaveTheFileByteIdentical) {
  // The uneven spacing is deliberate: storage writes compact JSON, so even a rewrite with the same
  // content would change these bytes.
  const std::string stored = R"({"inbox":[1,2],  "pairing" : {"device_id":"d-1"}})";
  // The first case pairs a valid key with an unsupported one, which shows that an update is
  // applied as a whole or not at all. The last one starts from a small file and fails because the
  // merged result would pass the limit.
  struct Case {
    std::string stored;
    bool remove;
    std::string data;
    std::string answer;
  } cases[] = {
      {stored, false, R"({"pairing": {"device_id": "d-2"}, "tabId": 5})", "error Unsupported state key."},
      {stored, false, R"([{"pairing": null}])", "error Invalid state update."},
      {stored, false, R"("scheduleEnabled")", "error Invalid state update."},
      {stored, true, R"("pairing")", "error Invalid state selection."},
      {stored, true, R"(["pairing", 3])", "error Invalid state key."},
      {stored, true, R"(["inbox", "tabs"])", "error Unsupported state key."},
      {"[]", false, R"({"scheduleEnabled": true})", "error Invalid device state."},
      {"[]", true, R"(["inbox"])", "error Invalid device state."},
      {R"({"inbox":[1,)", false, R"({"scheduleEnabled": true})",
       "error Local publication state needs recovery; automatic publishing is paused."},
      {R"({"inbox":[1,)", true, R"(["inbox"])",
       "error Local publication state needs recovery; automatic publishing is paused."},
      {object_of_size(kDeviceStateLimit + 1), false, R"({"scheduleEnabled": true})",
       "error Local publication state is too large. Review it before continuing."},
      {stored, false, R"({"inbox": ")" + std::string(kDeviceStateLimit, 'y') + R"("})",
       "error Publication history exceeded the local state limit."},
  };
  for (const Case& c : cases) {
    StateFixture f;
    put_file(f.folders.state_file(), c.stored);
    EXPECT_EQ(c.remove ? f.remove(c.data) : f.set(c.data), c.answer) << c.data.substr(0, 80);
    EXPECT_EQ(f.file(), c.stored) << c.data.substr(0, 80);
    // A refused update must not have touched the vault on its way to the error either.
    EXPECT_EQ(f.secrets.size(), 0u);
  }
}

TEST(DeviceState, WhatIsReadAsItIsStored) {
  // Reading is more lenient than updating: an array or a bare true is returned as it stands, and
  // value types are not checked. An empty file is an error, unlike an absent one, since it does
  // not parse.
  struct Case {
    std::string stored;
    std::string answer;
  } cases[] = {
      {"[]", "ok []"},
      {"true", "ok true"},
      {R"({"scheduleEnabled":"true","x":{"y":null}})", R"(ok {"scheduleEnabled":"true","x":{"y":null}})"},
      {R"({"inbox":[1,)", "error Local publication state needs recovery; automatic publishing is paused."},
      {"", "error Local publication state needs recovery; automatic publishing is paused."},
      {object_of_size(kDeviceStateLimit + 1), "error Local publication state is too large. Review it before continuing."},
  };
  for (const Case& c : cases) {
    StateFixture f;
    put_file(f.folders.state_file(), c.stored);
    EXPECT_EQ(f.get(), c.answer) << c.stored.substr(0, 40);
    EXPECT_EQ(f.file(), c.stored);
  }
  // Exactly the limit is accepted.
  StateFixture f;
  put_file(f.folders.state_file(), object_of_size(kDeviceStateLimit));
  auto r = read_social_state();
  ASSERT_TRUE(r) << r.error();
  // The object's own 12 bytes of JSON leave the limit minus 12 for the string.
  EXPECT_EQ(r->at("inbox").get_ref<const std::string&>().size(), kDeviceStateLimit - 12);
}

TEST(DeviceState, SetAndRemoveChangeOnlyTheirKeys) {
  StateFixture f;
  EXPECT_EQ(f.set(R"({"pairing": {"device_id": "d-1"}, "inbox": [1]})"), "ok null");
  // The value of inbox is replaced and not merged, so [1] becomes [2], while pairing, which the
  // update does not name, stays.
  EXPECT_EQ(f.set(R"({"scheduleEnabled": false, "inbox": [2]})"), "ok null");
  EXPECT_EQ(f.get(), R"(ok {"inbox":[2],"pairing":{"device_id":"d-1"},"scheduleEnabled":false})");
  // A key that is not there is no error.
  EXPECT_EQ(f.remove(R"(["pairing", "inbox", "lastDiagnostic"])"), "ok null");
  EXPECT_EQ(f.file(), R"({"scheduleEnabled":false})");
  // Empty updates still rewrite the file.
  std::filesystem::remove(f.folders.state_file());
  EXPECT_EQ(f.set("{}"), "ok null");
  EXPECT_EQ(f.file(), "{}");
  EXPECT_EQ(f.remove("[]"), "ok null");
  EXPECT_EQ(f.file(), "{}");
}

TEST(DeviceState, ThePairingTokenLivesInTheVaultOnly) {
  StateFixture f;
  EXPECT_EQ(f.set(R"({"pairing": {"device_id": "d-1", "token": "secret-1"}})"), "ok null");
  // One set call splits the pairing: the token goes to the vault and the remaining fields go to
  // the file.
  EXPECT_EQ(f.secrets.peek(std::string(kPairingEntry)), "secret-1");
  EXPECT_EQ(f.file(), R"({"pairing":{"device_id":"d-1"}})");
  EXPECT_EQ(f.get(), R"(ok {"pairing":{"device_id":"d-1"}})");
  auto token = read_pairing_token(f.state, f.vault);
  // Two layers are checked here: the result says whether the vault could be read, and the optional
  // inside says whether there is a usable token.
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "secret-1");
  EXPECT_EQ(f.remove(R"(["pairing"])"), "ok null");
  // Removing the pairing key also deletes the secret, so no token outlives its pairing.
  EXPECT_FALSE(f.secrets.peek(std::string(kPairingEntry)));
  EXPECT_EQ(f.file(), "{}");

  // A file of an earlier version: the first storage action moves the token.
  put_file(f.folders.state_file(), R"({"pairing":{"device_id":"d-2","token":"old"},"scheduleEnabled":true})");
  EXPECT_EQ(f.get(), R"(ok {"pairing":{"device_id":"d-2"},"scheduleEnabled":true})");
  EXPECT_EQ(f.secrets.peek(std::string(kPairingEntry)), "old");
  EXPECT_EQ(f.file(), R"({"pairing":{"device_id":"d-2"},"scheduleEnabled":true})");

  // A token that would break a header line counts as no pairing.
  f.secrets.put(std::string(kPairingEntry), "to\r\nX-Other: 1");
  token = read_pairing_token(f.state, f.vault);
  ASSERT_TRUE(token);
  // The call succeeds with an empty optional, so callers treat it as unpaired and not as a vault
  // failure.
  EXPECT_FALSE(*token);
}

TEST(DeviceState, AVaultThatIsDownChangesNothing) {
  const std::string with_token = R"({"pairing":{"device_id":"d","token":"t"}})";
  const std::string paired = R"({"pairing":{"device_id":"d"}})";
  // In the conversion cases the stored file still contains a token, so even a get, or a change to
  // an unrelated key, has to write to the vault first and fails with it.
  struct Case {
    const char* name;
    std::string stored;
    int action;  // 0 get, 1 set, 2 remove
    std::string data;
  } cases[] = {
      {"set", paired, 1, R"({"pairing": {"device_id": "e", "token": "new"}})"},
      {"remove", paired, 2, R"(["pairing"])"},
      {"conversion on get", with_token, 0, "null"},
      {"conversion on set", with_token, 1, R"({"scheduleEnabled": true})"},
      {"conversion on remove", with_token, 2, R"(["inbox"])"},
  };
  for (const Case& c : cases) {
    StateFixture f;
    put_file(f.folders.state_file(), c.stored);
    f.secrets.put(std::string(kPairingEntry), "kept");
    // Set after the put, so the vault already holds a value whose survival can be checked.
    f.secrets.unavailable = true;
    const std::string answer = c.action == 0 ? f.get() : c.action == 1 ? f.set(c.data) : f.remove(c.data);
    EXPECT_EQ(answer, "error " + std::string(kVaultUpdateFailed)) << c.name;
    // The file keeps its old text, token included, because dropping the token there before the
    // vault has it would lose it.
    EXPECT_EQ(f.file(), c.stored) << c.name;
    EXPECT_EQ(f.secrets.peek(std::string(kPairingEntry)), "kept") << c.name;
  }
  // Reading the token for a request gives the vault's read text.
  StateFixture f;
  put_file(f.folders.state_file(), paired);
  f.secrets.unavailable = true;
  auto token = read_pairing_token(f.state, f.vault);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), kVaultReadFailed);
}

TEST(DeviceState, ConcurrentSetsAreAppliedOneAfterAnother) {
  StateFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&f, i] {
      // Writer i sets key i % 8, so four writers compete for each key: key 3 gets 3, 11, 19 and
      // 27.
      json update{{std::string(kDeviceStateKeys[i % 8]), json{{"writer", i}}}};
      auto r = storage_set(f.state, f.vault, update);
      EXPECT_TRUE(r) << r.error();
    });
  for (auto& t : threads) t.join();
  auto stored = read_social_state();
  ASSERT_TRUE(stored) << stored.error();
  // If two updates read the same old file, the later write would drop the other's key and fewer
  // than eight could remain. Which of a key's four writers comes last is open, so only the
  // remainder is compared.
  ASSERT_EQ(stored->size(), 8u) << stored->dump();
  for (std::size_t k = 0; k < 8; ++k)
    EXPECT_EQ(stored->at(std::string(kDeviceStateKeys[k])).at("writer").get<int>() % 8, static_cast<int>(k));
}

TEST(DeviceState, AStalePendingFileIsTruncatedAndReused) {
  StateFixture f;
  // Far longer than the new state, so without truncation the leftover letters would follow the
  // JSON and spoil it.
  put_file(f.folders.pending_file(), std::string(100'000, 'z'));
  // The wider mode shows that reusing the file also tightens its permissions, since the finished
  // state file has to be 0600.
  std::filesystem::permissions(f.folders.pending_file(), std::filesystem::perms(0644));
  put_file(f.folders.state_file(), R"({"inbox":[]})");
  EXPECT_EQ(f.set(R"({"scheduleEnabled": true})"), "ok null");
  EXPECT_EQ(f.file(), R"({"inbox":[],"scheduleEnabled":true})");
  EXPECT_EQ(buildloft::testing::mode_of(f.folders.state_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(f.folders.pending_file()));
}

TEST(DeviceState, AWriterKilledAtAnyInstantLeavesAWholeFile) {
  StateFixture f;
  // Gives the first round something to read if the child is killed before it completes a write.
  ASSERT_TRUE(write_social_state(json{{"inbox", "first"}}));
  std::mt19937 random(std::random_device{}());
  // Up to 20 milliseconds, so kills fall at different points of the child's loop, from before its
  // first write to the middle of a later one.
  std::uniform_int_distribution<int> micros(0, 20'000);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's loop has no end, so it cannot fall through into the rest of the test; the kill
    // is its only way out.
    if (child == 0) {
      // Large values, so that a kill often lands inside a write.
      for (int i = 0;; ++i) (void)write_social_state(json{{"inbox", std::string(1'000'000 + i % 7, 'a' + i % 26)}});
    }
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that it is gone before the file is read, and leaves no zombie
    // process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A kill may leave a half-written pending file, but the state file must hold the last
    // completed write, or "first" if there was none.
    auto r = read_social_state();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error();
    EXPECT_TRUE(r->at("inbox").is_string());
  }
}

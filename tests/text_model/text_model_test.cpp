/*
 * Checks how the saved provider address, model and key are read and changed through the two
 * commands get_byok_status and set_byok_config, and how require_text_key reads the key for an
 * agent. The address and model live in a YAML file under HOME, the key in the vault entry
 * "v4-text", and the tests look at both after a call to see that a refused change touched neither.
 * Many tests write a file by hand, run a command and compare the file byte for byte. Where the
 * layout may change, canon() compares the parsed values, tags and order instead. Steps within one
 * test share the file and the vault, so their order matters.
 */
#include "text_model/text_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

constexpr const char* kKeyAgain = "Enter the key again when changing its provider URL";
constexpr const char* kNoKey = "Save a text BYOK key in Settings before starting this agent";
constexpr const char* kInvalidYaml = "V4 config is invalid YAML; it was not changed";
constexpr const char* kNotMapping = "V4 config must contain a mapping";
constexpr const char* kBadScheme = "Provider URLs must use HTTPS without credentials, query or fragment";
constexpr const char* kNotUrl = "Enter a valid HTTPS API base URL";

// An application with the text-model commands, its HOME in the scratch area.
struct TextModel : ::testing::Test {
  // Declared first because user, home and config are built from scratch.root. Members end in
  // reverse order, so the environment is put back before the scratch area ends.
  buildloft::testing::ScratchRuntimeRoot scratch{"text_model"};
  buildloft::testing::TestApp t;
  UserFolders user{scratch.root};
  fs::path home = scratch.root / "home";
  // Lies under HOME, while UserFolders points XDG_CONFIG_HOME at another folder, scratch.root /
  // "config". A path taken from that variable would therefore fail the configPath comparisons.
  fs::path config = home / ".config/quorlenix/config.yaml";

  void SetUp() override { text_model::register_text_model_commands(t.table); }

  void write_config(const std::string& text) { write_bytes(config, text); }

  command::Answer call(const std::string& command, json args = json::object()) { return t.call(command, std::move(args)); }
  command::Answer status() { return call("get_byok_status"); }
  command::Answer save(json args) { return call("set_byok_config", std::move(args)); }

  // A success becomes "ok: " and the answer's JSON, so a call that should have failed shows its
  // answer in the test output instead of matching an error text.
  static std::string error_of(const command::Answer& a) { return a ? "ok: " + a->dump() : a.error(); }
  // Looks straight into the test's secret store, past the code under test. An absent entry gives
  // nullopt, which a comparison tells apart from a stored text.
  std::optional<std::string> key() { return t.secrets.peek("v4-text"); }
  // "key:<key>" or the error of require_text_key.
  std::string required() {
    // Called directly with the vault, not through the command table as status() and save() are.
    auto r = text_model::require_text_key(t.vault);
    return r ? "key:" + *r : r.error();
  }
};

// The node as text with its tags, in document order (aliases followed).
std::string canon(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Scalar:
      // The tag keeps quoting visible: a plain 1.10 gives ?'1.10' and a quoted "1.10" gives
      // !'1.10'. Without it, a rewrite that turned a text into a number would compare equal.
      return n.Tag() + "'" + n.Scalar() + "'";
    case YAML::NodeType::Sequence: {
      std::string out = n.Tag() + "[";
      // Each item ends in a comma, the last one too, so [1, "2"] gives ?[?'1',!'2',].
      for (auto it = n.begin(); it != n.end(); ++it) out += canon(*it) + ",";
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = n.Tag() + "{";
      for (auto it = n.begin(); it != n.end(); ++it) out += canon(it->first) + ":" + canon(it->second) + ",";
      return out + "}";
    }
    default:
      return "?";
  }
}

// canon() of every top-level entry but `byok`.
std::string canon_without_byok(const std::string& text) {
  // Entries are joined in file order, one a line, so an entry that moved shows up as a difference
  // just as a changed value does.
  const YAML::Node doc = YAML::Load(text);
  std::string out;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it->first.Scalar() != "byok") out += canon(it->first) + ":" + canon(it->second) + "\n";
  return out;
}

// Reading must leave no trace, and the first save must create both the folder and the file.
TEST_F(TextModel, MissingFileAnswersEmptyAndCreatesNothingUntilSaved) {
  auto s = status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, ordered_json({{"hasApiKey", false}, {"baseUrl", ""}, {"model", ""}, {"configPath", config.string()}}));
  EXPECT_EQ(config.string(), home.string() + "/.config/quorlenix/config.yaml");
  // Not even the parent folder may appear from a status call.
  EXPECT_FALSE(fs::exists(home / ".config"));

  // hasApiKey follows the vault: it turns true here while there is still no file.
  t.secrets.put("v4-text", "sk-vault");
  EXPECT_EQ(status()->at("hasApiKey"), true);

  // The model is trimmed before it is stored, so " gpt-4o " comes back as "gpt-4o". The key
  // already in the vault stays, and the file gets an empty api_key rather than a copy of it.
  auto saved = save({{"baseUrl", ""}, {"model", " gpt-4o "}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved,
            ordered_json({{"hasApiKey", true}, {"baseUrl", ""}, {"model", "gpt-4o"}, {"configPath", config.string()}}));
  EXPECT_EQ(read_bytes(config), "byok:\n  api_key: \"\"\n  base_url: \"\"\n  model: \"gpt-4o\"\n");
  struct stat st;
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TextModel, StatusRecordKeepsItsKeyOrder) {
  // Compared as dumped text, which pins the order of the members as well as their values.
  text_model::ByokStatus s{true, "https://api.example/v1", "m", "/h/.config/quorlenix/config.yaml"};
  EXPECT_EQ(s.to_json().dump(),
            R"({"hasApiKey":true,"baseUrl":"https://api.example/v1","model":"m","configPath":"/h/.config/quorlenix/config.yaml"})");
}

TEST_F(TextModel, AnswersKeepTheStatusKeyOrder) {
  const std::string expected = R"({"hasApiKey":false,"baseUrl":"","model":"m","configPath":")" + config.string() + "\"}";
  // The save answers with the same record that a later status reads back from the file, so both
  // calls are held to one expected text.
  EXPECT_EQ(error_of(save({{"baseUrl", ""}, {"model", "m"}})), "ok: " + expected);
  EXPECT_EQ(error_of(status()), "ok: " + expected);
}

// Runs each file text through the status, and the broken ones through a save and require_text_key
// too. All three must give the same error for the same file.
TEST_F(TextModel, FileShapes) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // the status answer's error, or "ok"
  } cases[] = {
      {"white space only", " \n\t\n", "ok"},
      {"comments only", "# nothing set yet\n", "ok"},
      {"top-level list", "- a\n- b\n", kNotMapping},
      {"top-level text", "just text\n", kNotMapping},
      {"invalid YAML", "byok: [unclosed\n", kInvalidYaml},
      {"two documents", "a: 1\n---\nb: 2\n", kInvalidYaml},
      {"byok given twice", "byok: {}\nbyok: {}\n", kInvalidYaml},
      {"not UTF-8", "byok:\n  model: \"\xff\"\n", "Could not read V4 config"},
  };
  // Stored before the loop so that each case can show that the vault entry survived.
  t.secrets.put("v4-text", "sk-vault");
  for (const auto& c : cases) {
    write_config(c.text);
    const auto s = status();
    EXPECT_EQ(s ? "ok" : s.error(), c.expected) << c.what;
    if (c.expected != "ok") {
      // The save brings a new key on purpose. If the vault were updated before the file was
      // parsed, the entry would read "sk-new" in the check below.
      EXPECT_EQ(error_of(save({{"baseUrl", ""}, {"model", "m"}, {"apiKey", "sk-new"}})), c.expected) << c.what;
      EXPECT_EQ(required(), c.expected) << c.what;
    }
    EXPECT_EQ(read_bytes(config), c.text) << c.what << ": the file is left as it was";
    EXPECT_EQ(key(), "sk-vault") << c.what;
  }

  // A folder in the file's place exists but cannot be read as a file, so it must give the read
  // error and not pass for a missing file.
  fs::remove(config);
  fs::create_directories(config);
  EXPECT_EQ(error_of(status()), "Could not read V4 config");
}

// A byok value that is no mapping reads as if nothing were set. A save puts a full mapping in its
// place between the neighbours, which keep their position and spelling.
TEST_F(TextModel, ByokAsPlainTextIsReplacedInPlace) {
  write_config("first: 1\nbyok: legacy text\nlast: 2\n");
  EXPECT_EQ(*status(),
            ordered_json({{"hasApiKey", false}, {"baseUrl", ""}, {"model", ""}, {"configPath", config.string()}}));
  ASSERT_TRUE(save({{"baseUrl", "https://api.example/v1"}, {"model", "m"}}));
  EXPECT_EQ(read_bytes(config),
            "first: 1\nbyok:\n  api_key: \"\"\n  base_url: \"https://api.example/v1\"\n  model: \"m\"\nlast: 2\n");
}

TEST_F(TextModel, TextValuesOnly) {
  // Values that are not texts (numbers, booleans, null, mappings) read as empty.
  write_config("byok:\n  base_url: 42\n  model: true\n");
  EXPECT_EQ(status()->at("baseUrl"), "");
  EXPECT_EQ(status()->at("model"), "");
  // The tag or the quotes decide, not the look of the value: 42 marked !!str and '1.5' in quotes
  // are texts, while the plain 42 above was not.
  write_config("byok:\n  base_url: !!str 42\n  model: '1.5'\n");
  EXPECT_EQ(status()->at("baseUrl"), "42");
  EXPECT_EQ(status()->at("model"), "1.5");
  // Plain values that resolve to no other type count as texts without quotes.
  write_config("byok:\n  base_url: https://api.example/v1\n  model: gpt-4o\n");
  EXPECT_EQ(status()->at("baseUrl"), "https://api.example/v1");
  EXPECT_EQ(status()->at("model"), "gpt-4o");
}

// Covers the move that a status call makes when the file still holds a key: into the vault if
// there is no entry, then out of the file. The blocks run on one vault, so the entry from the
// first is still there when the second begins.
TEST_F(TextModel, LegacyKeyMovesIntoTheVault) {
  const std::string legacy = "other: keep\nbyok:\n  api_key: \" sk-legacy \"\n  model: m\n";
  {
    SCOPED_TRACE("no vault entry: the file's key moves, untrimmed");
    write_config(legacy);
    auto s = status();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->at("hasApiKey"), true);
    // The blanks around the key survive the move, unlike a key given to a save, which is trimmed.
    EXPECT_EQ(key(), " sk-legacy ");
    // The api_key member stays with an empty text; only its value goes.
    EXPECT_EQ(read_bytes(config), "other: keep\nbyok:\n  api_key: \"\"\n  model: m\n");
  }
  {
    SCOPED_TRACE("an entry already there stays; the file's key is dropped");
    write_config(legacy);
    // Replaces the entry left by the first block with a value unlike the file's key, so the check
    // can tell which of the two was kept.
    t.secrets.put("v4-text", "sk-vault");
    auto s = status();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->at("hasApiKey"), true);
    EXPECT_EQ(key(), "sk-vault");
    EXPECT_EQ(read_bytes(config), "other: keep\nbyok:\n  api_key: \"\"\n  model: m\n");
  }
  {
    SCOPED_TRACE("an unreadable vault stops the load before the file changes");
    write_config(legacy);
    // The vault has to answer before the key is taken out of the file. In the other order, a
    // locked vault would cost the user the only copy of the key.
    t.secrets.locked = true;
    EXPECT_EQ(error_of(status()), std::string(kVaultReadFailed));
    EXPECT_EQ(read_bytes(config), legacy);
    t.secrets.locked = false;
  }
  {
    SCOPED_TRACE("an empty key is no legacy key");
    // A rewrite would spell the empty text with double quotes, so the single quotes in the
    // unchanged bytes show that the file was not written at all.
    const std::string empty = "byok:\n  api_key: ''\n";
    write_config(empty);
    ASSERT_TRUE(status());
    EXPECT_EQ(read_bytes(config), empty);
  }
}

// The blocks build on one another: the key and address saved first are what the later ones keep,
// clear or fail to replace. The address stays the same in the successful saves, so the rule about
// entering the key again does not come into play.
TEST_F(TextModel, KeyChanges) {
  {
    SCOPED_TRACE("a new key is stored trimmed");
    ASSERT_TRUE(save({{"apiKey", "  sk-one  "}, {"baseUrl", "https://api.example/v1"}, {"model", "m"}}));
    EXPECT_EQ(key(), "sk-one");
  }
  {
    SCOPED_TRACE("a blank or null key keeps the stored one");
    ASSERT_TRUE(save({{"apiKey", "   "}, {"baseUrl", "https://api.example/v1"}, {"model", "m2"}}));
    // Null counts as not given for both optional arguments, so it neither replaces nor clears the
    // key. The model still changes to "m3", which shows that the rest of the save went through.
    ASSERT_TRUE(save({{"apiKey", nullptr}, {"baseUrl", "https://api.example/v1"}, {"model", "m3"}, {"clearApiKey", nullptr}}));
    EXPECT_EQ(key(), "sk-one");
    EXPECT_EQ(status()->at("model"), "m3");
  }
  {
    SCOPED_TRACE("clearApiKey wins over a given key");
    // With both given, the old key goes and the new one is not stored, so the answer reports no
    // key.
    auto s = save({{"apiKey", "sk-two"}, {"baseUrl", "https://api.example/v1"}, {"model", "m"}, {"clearApiKey", true}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->at("hasApiKey"), false);
    EXPECT_EQ(key(), std::nullopt);
  }
  {
    SCOPED_TRACE("a key over the vault's limit: nothing is written");
    const std::string before = read_bytes(config);
    // The address and model are new as well. If the file were written before the vault took the
    // key, they would show in it after the failure.
    EXPECT_EQ(error_of(save({{"apiKey", std::string(1281, 'k')}, {"baseUrl", "https://new.example"}, {"model", "x"}})),
              std::string(kVaultUpdateFailed));
    EXPECT_EQ(read_bytes(config), before);
  }
}

// A stored key belongs to the address it was saved with. Pointing it at another address without
// entering it again is refused, so it cannot be sent to a host it was not meant for.
TEST_F(TextModel, ChangingTheAddressNeedsTheKeyAgain) {
  ASSERT_TRUE(save({{"apiKey", "sk-one"}, {"baseUrl", "https://a.example/v1"}, {"model", "m"}}));
  // The state that each refused case must leave behind. The accepted case in the middle saves the
  // same trimmed address and model, so the bytes still match for the cases after it.
  const std::string saved = read_bytes(config);
  struct Case {
    const char* what;
    json args;
    std::string expected;  // "ok" or the error
  } cases[] = {
      {"a new address, no key", {{"baseUrl", "https://b.example/v1"}, {"model", "m"}}, kKeyAgain},
      {"an empty address is a change too", {{"baseUrl", ""}, {"model", "m"}}, kKeyAgain},
      {"the same address with blanks around", {{"baseUrl", "  https://a.example/v1\t"}, {"model", "m"}}, "ok"},
      {"http", {{"baseUrl", "http://a.example/v1"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"a user name", {{"baseUrl", "https://me@a.example/v1"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"a password", {{"baseUrl", "https://:pw@a.example/v1"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"a query", {{"baseUrl", "https://a.example/v1?x=1"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"a bare ?", {{"baseUrl", "https://a.example/v1?"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"a fragment", {{"baseUrl", "https://a.example/v1#x"}, {"model", "m"}, {"apiKey", "sk"}}, kBadScheme},
      {"not an address", {{"baseUrl", "a.example/v1"}, {"model", "m"}, {"apiKey", "sk"}}, kNotUrl},
  };
  for (const auto& c : cases) {
    const auto r = save(c.args);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.what;
    // A refusal must leave both halves alone, the address in the file and the key in the vault, or
    // the two would no longer belong together.
    if (c.expected != "ok") {
      EXPECT_EQ(read_bytes(config), saved) << c.what;
      EXPECT_EQ(key(), "sk-one") << c.what;
    }
  }

  // With a new key, or once no key is stored, a new address is accepted.
  ASSERT_TRUE(save({{"apiKey", "sk-b"}, {"baseUrl", "https://b.example/v1"}, {"model", "m"}}));
  EXPECT_EQ(key(), "sk-b");
  // The address is unchanged here, so clearing needs no key. With none stored, the next save may
  // change the address freely, even to an empty one.
  ASSERT_TRUE(save({{"baseUrl", "https://b.example/v1"}, {"model", "m"}, {"clearApiKey", true}}));
  auto s = save({{"baseUrl", ""}, {"model", "m"}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->at("baseUrl"), "");

  // A stored address a hand edit left with blanks differs from every trimmed one.
  write_config("byok:\n  base_url: ' https://c.example '\n");
  t.secrets.put("v4-text", "sk-c");
  EXPECT_EQ(error_of(save({{"baseUrl", "https://c.example"}, {"model", "m"}})), kKeyAgain);
}

TEST_F(TextModel, ArgumentsAreCheckedByTheShell) {
  EXPECT_EQ(error_of(save({{"model", "m"}})),
            "invalid args `baseUrl` for command `set_byok_config`: command set_byok_config missing required key baseUrl");
  // 56 is the length of the expected text, so only that opening part is pinned and the detail
  // after it may vary.
  EXPECT_EQ(error_of(save({{"baseUrl", ""}, {"model", "m"}, {"clearApiKey", "yes"}})).substr(0, 56),
            "invalid args `clearApiKey` for command `set_byok_config`");
  // Bad arguments are turned down before the command writes, so no file appears.
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(TextModel, RequireTextKey) {
  write_config("byok:\n  base_url: https://api.example/v1\n  model: m\n");
  EXPECT_EQ(required(), kNoKey);
  t.secrets.put("v4-text", "sk-live");
  EXPECT_EQ(required(), "key:sk-live");
  // A vault that cannot be reached must not look like a missing key, or the user would be told to
  // save one that is already there.
  t.secrets.unavailable = true;
  EXPECT_EQ(required(), std::string(kVaultReadFailed));
}

TEST_F(TextModel, RequireTextKeyOnlyReads) {
  // Starting an agent never writes the shared file: a key left in it is not
  // the saved key, and the move into the vault waits for the settings panel.
  const std::string legacy = "other: keep\nbyok:\n  api_key: sk-legacy\n  model: m\n";
  write_config(legacy);
  // A fixed time far in the past makes a rewrite with the very same bytes visible, since it would
  // set a new modification time.
  const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  // Compares bytes, inode and time: a replacement by rename changes the inode, a write in place
  // the time. A failed ASSERT here leaves only the lambda, not the test.
  auto unchanged = [&] {
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    EXPECT_EQ(read_bytes(config), legacy);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  // The file does hold a key, but only the vault counts here. A status call on the same file would
  // have moved it.
  EXPECT_EQ(required(), kNoKey);
  EXPECT_EQ(key(), std::nullopt);
  unchanged();
  t.secrets.put("v4-text", "sk-vault");
  EXPECT_EQ(required(), "key:sk-vault");
  EXPECT_EQ(key(), "sk-vault");
  unchanged();
  // The file's errors still come first.
  write_config("byok: [\n");
  // The vault still holds "sk-vault", so the error shows that the file is checked even when a key
  // could be answered.
  EXPECT_EQ(required(), kInvalidYaml);
  write_config("- a\n");
  EXPECT_EQ(required(), kNotMapping);
}

// One save must change byok alone in a file full of values that a YAML rewrite easily alters:
// numbers and words in quotes, old-style booleans, nulls, block texts, custom tags, anchors and
// merge keys.
TEST_F(TextModel, EverythingButByokSurvivesWithItsQuoting) {
  const std::string original = R"(# The runtime's own settings
version: "1.10"        # quoted: a text, not 1.1
enabled: 'yes'
legacy_flag: yes
ratio: 1.10
empty:
tilde: ~
date: 2024-01-02
hex: 0x1F
big: |
  line one
  line two
folded: >
  folded
  text
tagged: !!str 5
custom: !runtime value
list: [1, "2", three]
nested:
  zeta: {b: 1, a: "2"}
  alpha:
    - name: "007"
      on: true
    - plain
defaults: &defaults
  retries: "3"
  timeout: 30
profile:
  <<: *defaults
  timeout: 60
"quoted key": value
byok:
  model: old
  extra: "kept"
  base_url: https://old.example/v1
last: "end"
)";
  write_config(original);
  auto s = save({{"apiKey", "sk-new"}, {"baseUrl", "https://new.example/v2"}, {"model", "gpt-4o"}});
  ASSERT_TRUE(s) << s.error();
  const std::string rewritten = read_bytes(config);

  // Compares values, tags and order, not layout.
  EXPECT_EQ(canon_without_byok(rewritten), canon_without_byok(original)) << rewritten;
  // byok: existing keys in their places, missing ones appended, all quoted texts.
  EXPECT_EQ(canon(YAML::Load(rewritten)["byok"]),
            "?{?'model':!'gpt-4o',?'extra':!'kept',?'base_url':!'https://new.example/v2',?'api_key':!'',}");
  // Shared values stay shared rather than copied out.
  EXPECT_NE(rewritten.find("&"), std::string::npos) << rewritten;
  // canon() follows aliases, so it cannot tell a shared mapping from a copy. The search in the raw
  // text can.
  EXPECT_NE(rewritten.find("<<: *"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("version: \"1.10\""), std::string::npos) << rewritten;
  // Must stay a bare yes, neither quoted nor turned into true.
  EXPECT_NE(rewritten.find("legacy_flag: yes"), std::string::npos) << rewritten;

  // A second save of the same values changes nothing more.
  ASSERT_TRUE(save({{"baseUrl", "https://new.example/v2"}, {"model", "gpt-4o"}}));
  // The address equals the stored one, so no key is needed, and writing the program's own output
  // again has to reproduce it byte for byte.
  EXPECT_EQ(read_bytes(config), rewritten);
}

// Here byok is itself an anchor and its model an alias, so changing the nodes in place would also
// change keep and mirror. The save has to give byok values of its own.
TEST_F(TextModel, ValuesSharedWithByokStayAsTheyWere) {
  write_config("keep: &m old-model\nbyok: &b\n  model: *m\n  note: x\nmirror: *b\n");
  ASSERT_TRUE(save({{"baseUrl", ""}, {"model", "new-model"}}));
  const YAML::Node doc = YAML::Load(read_bytes(config));
  EXPECT_EQ(doc["keep"].Scalar(), "old-model");
  // mirror keeps the old model and gains neither base_url nor api_key from the save.
  EXPECT_EQ(canon(doc["mirror"]), "?{?'model':?'old-model',?'note':?'x',}");
  EXPECT_EQ(doc["byok"]["model"].Scalar(), "new-model");
  EXPECT_EQ(doc["byok"]["note"].Scalar(), "x");
}

TEST_F(TextModel, InvalidYamlIsNeverOverwritten) {
  const std::string broken = "byok:\n  base_url: https://a.example\n  model: [gpt\n";
  write_config(broken);
  t.secrets.put("v4-text", "sk-kept");
  EXPECT_EQ(error_of(status()), kInvalidYaml);
  // Asks for a new key and for clearing at once. Neither may reach the vault, because the file is
  // parsed first and its error ends the save.
  EXPECT_EQ(error_of(save({{"apiKey", "sk-new"}, {"baseUrl", "https://b.example"}, {"model", "m"}, {"clearApiKey", true}})),
            kInvalidYaml);
  EXPECT_EQ(required(), kInvalidYaml);
  EXPECT_EQ(read_bytes(config), broken);
  EXPECT_EQ(key(), "sk-kept");
}

}  // namespace

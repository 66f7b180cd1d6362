/*
 * Tests the conversation store on real files in a scratch folder, with a vault in memory and a
 * clock that the tests set. Conversations are written as one JSON file each, then read, listed or
 * changed by a message save, and the bytes on disk are compared as well as the values. Reads and
 * writes of single conversations need the lock that store.lock() returns, while listing and saving
 * a message are called without it. Events and log lines are collected, so that a test can also
 * prove that nothing was sent or logged.
 */
#include "assistant/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "support/files.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::assistant;
using namespace buildloft::testing;

namespace {

// The store's callbacks capture the fixture and use the members above it, so the store is declared
// last: it is built after them and destroyed before them.
struct Store : ::testing::Test {
  fs::path data = scratch_folder("assistant_store");
  fs::path folder = data / "assistant";
  MemoryVault vault;
  std::vector<std::pair<std::string, json>> events;
  // Starts at 1,000 ms after the epoch. A test that moves it sets the stamp that the next message
  // save will write.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
  std::vector<std::string> logged;
  ConversationStore store{StoreEnvironment{
      .vault = &vault.vault,
      .emit = [this](std::string_view e, const json& p) { events.emplace_back(std::string(e), p); },
      .data_dir = [this]() -> std::optional<fs::path> { return data; },
      .wall_clock = [this] { return clock; },
      .log = [this](std::string_view line) { logged.emplace_back(line); }}};

  // Both ids are new on each call, so a message made here never matches one that is already
  // stored.
  static Message message(std::string role, std::string status, std::string content = "text") {
    return Message{random_uuid_hyphenated(), random_uuid_hyphenated(), std::move(role), std::move(content),
                   std::move(status), "", {}};
  }
  static Conversation conversation(std::string route, std::string owner, std::uint64_t updated = 5) {
    return Conversation{random_uuid_hyphenated(), "New conversation", std::move(route), std::nullopt, "", {},
                        updated, std::move(owner)};
  }
  // Holds the lock just for the write and hands the conversation back, so that the test keeps its
  // random id.
  Conversation saved(Conversation c) {
    auto held = store.lock();
    EXPECT_TRUE(store.write_conversation(held, c));
    return c;
  }
  // Puts the account straight into the vault, as if a login had stored it; a second call replaces
  // the first user.
  void connect(std::string user_id) {
    vault.backend.put("helmsman-assistant",
                      json{{"token", "t"}, {"user_id", user_id}, {"email", "a@b.c"}}.dump());
  }
  // The titles listed, then the files that could not be read.
  std::string listing() {
    std::vector<std::string> unreadable;
    auto list = store.list_conversations(&unreadable);
    if (!list) return "error " + list.error();
    std::string out;
    for (const auto& c : *list) out += c.title + ";";
    // The order in which a folder is read is not fixed, so the unreadable names are sorted for
    // comparison. The titles stay as they came, because their order is part of what is tested.
    std::sort(unreadable.begin(), unreadable.end());
    for (const auto& name : unreadable) out += " unreadable " + name;
    return out;
  }
  fs::path file_of(const Conversation& c) { return folder / (c.id + ".json"); }
};

TEST_F(Store, RecordsReadByTheirRulesAndWriteBackInDeclaredOrder) {
  const std::string id = "0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001";
  const std::string message =
      R"({"id":"m","requestId":"r","role":"assistant","content":"c","status":"weird","progress":"p","assets":[{"kind":"image","url":"https://x/a.png"}],"extra":1})";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // Puts the id in front of the given fields. Since rest already has a title, adding another one
  // in front gives the case with a key twice.
  auto conv = [&](std::string fields) { return R"({"id":")" + id + R"(",)" + fields + "}"; };
  const std::string rest = R"("title":"T","route":"byok","workspaceName":"","messages":[)" + message +
                           R"(],"updatedAt":7,"owner":"byok-local")";
  const std::vector<Case> cases = {
      {"no workspaceId", conv(rest), true},
      {"null workspaceId", conv(R"("workspaceId":null,)" + rest), true},
      {"unknown key", conv(R"("later":{"a":[1]},)" + rest), true},
      {"negative updatedAt", conv(R"("title":"T","route":"byok","workspaceName":"","messages":[],"updatedAt":-1,"owner":"byok-local")"), false},
      {"fractional updatedAt", conv(R"("title":"T","route":"byok","workspaceName":"","messages":[],"updatedAt":1.5,"owner":"byok-local")"), false},
      {"updatedAt as text", conv(R"("title":"T","route":"byok","workspaceName":"","messages":[],"updatedAt":"1","owner":"byok-local")"), false},
      {"key twice", conv(R"("title":"T",)" + rest), false},
      {"message without progress",
       conv(R"("title":"T","route":"byok","workspaceName":"","messages":[{"id":"m","requestId":"r","role":"user","content":"c","status":"complete","assets":[]}],"updatedAt":1,"owner":"byok-local")"),
       false},
      {"message without assets",
       conv(R"("title":"T","route":"byok","workspaceName":"","messages":[{"id":"m","requestId":"r","role":"user","content":"c","status":"complete","progress":""}],"updatedAt":1,"owner":"byok-local")"),
       false},
      {"missing owner", conv(R"("title":"T","route":"byok","workspaceName":"","messages":[],"updatedAt":1)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(folder / (id + ".json"), c.text);
    auto held = store.lock();
    auto read = store.read_conversation(held, id);
    ASSERT_EQ(read.has_value(), c.readable) << (read ? "" : read.error());
    if (!c.readable) {
      EXPECT_EQ(read.error(), kConversationNeedsRecovery);
      // A file that cannot be read must stay as it is byte for byte, so that its content can still
      // be recovered.
      EXPECT_EQ(read_bytes(folder / (id + ".json")), c.text);
      continue;
    }
    // A status the program does not know is kept as text and does not make the file unreadable.
    EXPECT_EQ(read->messages.at(0).status, "weird");
    ASSERT_TRUE(store.write_conversation(held, *read));
    // Whichever readable form came in, the same bytes go out: keys in the declared order, a
    // missing workspaceId written as null, and the unknown keys "later" and "extra" gone.
    EXPECT_EQ(read_bytes(folder / (id + ".json")),
              R"({"id":")" + id +
                  R"(","title":"T","route":"byok","workspaceId":null,"workspaceName":"","messages":[{"id":"m","requestId":"r","role":"assistant","content":"c","status":"weird","progress":"p","assets":[{"kind":"image","url":"https://x/a.png"}]}],"updatedAt":7,"owner":"byok-local"})");
  }
}

TEST_F(Store, AccountsNeedEveryKeyAndIgnoreExtraOnes) {
  struct Case {
    std::string stored;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {R"({"token":"t","user_id":"u","email":"e","plan":"pro"})", "account u"},
      {R"({"token":"t","user_id":"u"})", std::string(kReconnectHelmsman)},
      {"not json", std::string(kReconnectHelmsman)},
  };
  for (const auto& c : cases) {
    vault.backend.put("helmsman-assistant", c.stored);
    auto a = store.load_helmsman_account();
    // Tells three outcomes apart: an account, no account, and an account that cannot be used. A
    // missing key belongs to the last, not to the second.
    EXPECT_EQ(a ? (*a ? "account " + (*a)->user_id : "none") : a.error(), c.expect) << c.stored;
  }
  // A locked vault has to be reported as such; otherwise the user would seem to have no account.
  vault.backend.locked = true;
  EXPECT_EQ(store.route_owner("helmsman").error(), kVaultReadFailed);
}

TEST_F(Store, RoutesGiveTheirOwners) {
  EXPECT_EQ(store.route_owner("byok").value(), "byok-local");
  EXPECT_EQ(store.route_owner("helmsman").error(), kConnectHelmsmanFirst);
  // Route names are matched with their case, so this one is unknown, while the one above is known
  // but has no account yet.
  EXPECT_EQ(store.route_owner("Helmsman").error(), kUnknownRoute);
  connect("");
  // An empty user id is still an account, and its owner is the bare prefix.
  EXPECT_EQ(store.route_owner("helmsman").value(), "helmsman:");
  connect("u1");
  EXPECT_EQ(store.route_owner("helmsman").value(), "helmsman:u1");
}

TEST_F(Store, IdsAreCheckedAndNameTheFileExactly) {
  auto held = store.lock();
  // A plain word, an id one digit short, a path that leaves the folder and an id with the file
  // ending are all refused before any file is looked for.
  for (std::string bad : {"notes", "0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a00", "../0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001",
                          "0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001.json"})
    EXPECT_EQ(store.read_conversation(held, bad).error(), kInvalidConversationId) << bad;
  // Other ways to write a UUID are valid, so the error is that nothing was found. The text is used
  // as given for the file name and not brought into one form, so the upper-case id does not reach
  // the lower-case file.
  for (std::string form : {"0B0E7A36-8F0E-4C3E-9A39-39F4C8F1A001", "{0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001}",
                           "urn:uuid:0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001", "0b0e7a368f0e4c3e9a3939f4c8f1a001"}) {
    EXPECT_EQ(store.read_conversation(held, form).error(), kConversationNotFound) << form;
    EXPECT_EQ(store.conversation_path(held, form).value(), folder / (form + ".json"));
  }
}

TEST_F(Store, AFileNamingAnotherConversationIsNeverWrittenThrough) {
  Conversation other = saved(conversation("byok", "byok-local"));
  const std::string alias = random_uuid_hyphenated();
  // The copy has the alias as its file name but still carries the other conversation's id inside.
  // A save that trusted the inner id would write to the other file.
  fs::copy_file(file_of(other), folder / (alias + ".json"));
  const std::string before = read_bytes(file_of(other));
  // The message is in neither file, yet the error is about the conversation: the id is checked
  // before the message is looked for.
  EXPECT_EQ(store.save_assistant_message(alias, message("assistant", "complete")).error(), kConversationNeedsRecovery);
  EXPECT_EQ(listing(), "New conversation; unreadable " + alias + ".json");
  EXPECT_EQ(read_bytes(file_of(other)), before);
}

TEST_F(Store, AFileThatIsNotRegularIsRefusedWithoutBlocking) {
  const std::string id = random_uuid_hyphenated();
  fs::create_directories(folder);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((folder / (id + ".json")).c_str(), 0600), 0);
  // Listing on another thread lets the test notice a hang after 20 seconds instead of waiting
  // without end.
  auto listed = std::async(std::launch::async, [&] { return listing(); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(listed.get(), " unreadable " + id + ".json");
  fs::remove(folder / (id + ".json"));
  // A directory with a fitting name must come out as unreadable in the same way.
  fs::create_directory(folder / (id + ".json"));
  EXPECT_EQ(listing(), " unreadable " + id + ".json");
}

TEST_F(Store, SizesUpToFourMebibytesAreReadAndWritten) {
  Conversation c = conversation("byok", "byok-local");
  c.title.clear();
  const std::string empty = encode_compact(record::to_json(c)).value();
  // With an empty title the encoding shows the size of everything else; each x then adds one byte,
  // so the file comes to exactly the limit.
  c.title.assign(kConversationMaxBytes - empty.size(), 'x');
  {
    // The lock is held for this block only and is given back before the listing below.
    auto held = store.lock();
    ASSERT_TRUE(store.write_conversation(held, c));
    EXPECT_EQ(fs::file_size(file_of(c)), kConversationMaxBytes);
    EXPECT_TRUE(store.read_conversation(held, c.id));
    const std::string at_cap = read_bytes(file_of(c));
    c.title += 'x';
    EXPECT_EQ(store.write_conversation(held, c).error(), kConversationFull);
    // The refused write must not have touched the file, which still holds the last version that
    // fitted.
    EXPECT_EQ(read_bytes(file_of(c)), at_cap);
    // The space after the closing brace would be harmless to a JSON parser, so it is the size
    // alone that makes this file unreadable.
    write_bytes(file_of(c), at_cap + " ");
    EXPECT_EQ(store.read_conversation(held, c.id).error(), kConversationTooLarge);
  }
  EXPECT_EQ(listing(), " unreadable " + c.id + ".json");
  // The failed direct read above logged nothing; the one line comes from the listing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(kConversationTooLarge), std::string::npos) << logged[0];
}

// A readable file holds what the writer never writes: its title and its
// progress texts are read clipped to the writer's limits, in characters, by
// every reader (a read, a listing, a save that writes it back).
TEST_F(Store, StoredTextsPastTheWritersLimitsAreReadClipped) {
  struct Case {
    std::string name;
    std::string unit;  // repeated to 1 MiB
  };
  const std::vector<Case> cases = {{"ASCII words", "word "}, {"two-byte letters", "\u00e9"},
                                   {"four-byte letters", "\U0001F600"}, {"exactly at the limit", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c = conversation("byok", "byok-local");
    Message answer = message("assistant", "complete");
    std::string long_text;
    // An empty unit stands for a text of exactly the limit, which has to come back uncut.
    if (k.unit.empty()) long_text.assign(kProgressMaxChars, 'p');
    else
      while (long_text.size() < 1'048'576) long_text += k.unit;
    // Title and progress together come to about 2 MiB in the long cases, so the file stays under
    // its own size limit and is not refused for that.
    c.title = k.unit.empty() ? std::string(kTitleMaxChars, 't') : long_text;
    answer.progress = long_text;
    c.messages = {message("user", "complete"), answer};
    saved(c);
    const std::string title = first_characters(c.title, kTitleMaxChars);
    const std::string progress = first_characters(long_text, kProgressMaxChars);
    {
      auto held = store.lock();
      auto read = store.read_conversation(held, c.id);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->title, title);
      EXPECT_EQ(read->messages.at(1).progress, progress);
      EXPECT_EQ(read->messages.at(0).progress, "");
    }
    auto list = store.list_conversations();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).title, title);
    EXPECT_EQ(list->at(0).messages.at(1).progress, progress);
    answer.content = "saved";
    answer.progress = "done";
    ASSERT_TRUE(store.save_assistant_message(c.id, answer));
    auto stored = json::parse(read_bytes(file_of(c)));
    // The save replaced one message, but it writes the whole conversation from what it read, so
    // the stored title is now the clipped one.
    EXPECT_EQ(stored["title"], title);
    // Each case expects exactly one conversation in the listing, so its file has to go before the
    // next.
    fs::remove(file_of(c));
  }
  // The limit counts characters and not bytes: the three kept here take 2, 1 and 4 bytes.
  EXPECT_EQ(first_characters("\u00e9t\U0001F600x", 3), "\u00e9t\U0001F600");
}

// A file that cannot be read as a conversation hides none of the others:
// each is listed as unreadable, kept as it is and logged once.
TEST_F(Store, ListingSkipsEveryUnreadableFileKeepsItAndLogsItOnce) {
  Conversation a = saved(conversation("byok", "byok-local"));
  a.title = "Readable";
  saved(a);
  // The time 4 lies below the other's default of 5, which fixes this one in second place.
  Conversation b = conversation("byok", "byok-local", 4);
  b.title = "Also readable";
  saved(b);
  // None of these names is something before a lower-case ".json", so they are passed over without
  // being reported. The last has the look of a temporary file beside a conversation.
  for (std::string name : {"x.JSON", "x.json.bak", ".json", "notes.txt", ".0b0e7a36-8f0e-4c3e-9a39-39f4c8f1a001.1.tmp"})
    write_bytes(folder / name, "junk");
  EXPECT_EQ(listing(), "Readable;Also readable;");
  EXPECT_TRUE(logged.empty());

  const std::string whole = read_bytes(file_of(a));
  const std::string alias = random_uuid_hyphenated();
  const fs::path fifo = folder / (random_uuid_hyphenated() + ".json");
  const fs::path dir = folder / (random_uuid_hyphenated() + ".json");
  // Name, bytes (none: made below).
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.json", "{}"},
      {random_uuid_hyphenated() + ".json", "not json"},
      {random_uuid_hyphenated() + ".json", whole.substr(0, whole.size() / 2)},
      {random_uuid_hyphenated() + ".json", "[]"},
      {random_uuid_hyphenated() + ".json", R"({"id":"x"})"},
      {alias + ".json", whole},  // names another conversation
      {random_uuid_hyphenated() + ".json", std::string(kConversationMaxBytes + 1, ' ')},
  };
  // Gathers all nine names, the seven files and then the FIFO and the directory, and sorts them
  // the way listing() does.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    write_bytes(folder / name, bytes);
    names.push_back(name);
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir);
  names.push_back(fifo.filename().string());
  names.push_back(dir.filename().string());
  std::sort(names.begin(), names.end());
  std::string expected = "Readable;Also readable;";
  for (const auto& name : names) expected += " unreadable " + name;

  auto listed = std::async(std::launch::async, [&] { return listing(); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a FIFO blocked the listing";
  EXPECT_EQ(listed.get(), expected);
  EXPECT_EQ(listing(), expected) << "listed again";
  // Logged once each, with the name and the reason.
  ASSERT_EQ(logged.size(), names.size());
  for (const auto& name : names)
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(name) != std::string::npos; }), 1) << name;
  // Left as they were.
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_bytes(folder / name), bytes) << name;
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(Store, ListingKeepsOnlyConnectedOwnersNewestFirst) {
  // Sets the title before saving, so that the listing shows by name which conversations passed.
  auto named = [](Conversation c, std::string title) {
    c.title = std::move(title);
    return c;
  };
  saved(named(conversation("byok", "byok-local", 10), "own-old"));
  saved(named(conversation("byok", "byok-local", 30), "own-new"));
  saved(named(conversation("helmsman", "helmsman:u1", 20), "u1"));
  saved(named(conversation("helmsman", "helmsman:u2", 40), "u2"));
  // Here the route and the owner do not fit together. It stays hidden even while u1 is connected,
  // as does the unknown route below with its local owner, so both have to match.
  saved(named(conversation("byok", "helmsman:u1", 50), "byok-of-u1"));
  saved(named(conversation("other", "byok-local", 60), "other-route"));
  EXPECT_EQ(listing(), "own-new;own-old;");
  connect("u1");
  EXPECT_EQ(listing(), "own-new;u1;own-old;");
  connect("u2");
  EXPECT_EQ(listing(), "u2;own-new;own-old;");
  // When the vault cannot be reached, the listing does not fail: it leaves out the account's
  // conversations and still shows the local ones.
  vault.backend.unavailable = true;
  EXPECT_EQ(listing(), "own-new;own-old;");
  // Hidden conversations are only left out of the list; all six files are still there.
  EXPECT_EQ(names_in(folder).size(), 6u);
}

TEST_F(Store, EqualTimesKeepTheFoldersOrder) {
  // All six have the same time, so sorting by time gives no order among them, and a sort that is
  // not stable could shuffle them.
  for (int i = 0; i < 6; ++i) saved(conversation("byok", "byok-local", 9));
  std::string folder_order;
  for (const auto& e : fs::directory_iterator(folder)) folder_order += e.path().stem().string() + ";";
  auto list = store.list_conversations().value();
  std::string listed;
  for (const auto& c : list) listed += c.id + ";";
  EXPECT_EQ(listed, folder_order);
}

TEST_F(Store, AnswersWithoutARunningTurnListAsInterruptedOnly) {
  Conversation c = conversation("byok", "byok-local");
  // Only running and stopping claim that a turn is at work, so only these two are expected to
  // change.
  c.messages = {message("user", "complete"), message("assistant", "running"), message("assistant", "stopping"),
                message("assistant", "needs_attention")};
  saved(c);
  const std::string before = read_bytes(file_of(c));
  auto list = store.list_conversations().value();
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> statuses;
  for (const auto& m : list[0].messages) statuses.push_back(m.status + "|" + m.progress);
  EXPECT_EQ(statuses, (std::vector<std::string>{"complete|", "interrupted|" + std::string(kInterruptedProgress),
                                                "interrupted|" + std::string(kInterruptedProgress),
                                                "needs_attention|"}));
  // The interruption is worked out for the list and is not written back to the file.
  EXPECT_EQ(read_bytes(file_of(c)), before);

  {
    auto held = store.lock();
    // With a turn registered for this conversation, the same stored message is listed as running
    // again.
    store.running_turns().insert(held, c.id, std::make_shared<std::atomic<bool>>(false));
  }
  EXPECT_EQ(store.list_conversations().value()[0].messages[1].status, "running");
  store.running_turns().remove(c.id);
  EXPECT_FALSE(store.running_turns().any());
}

TEST_F(Store, SavingAMessageReplacesItStampsAndTellsMain) {
  Conversation c = conversation("byok", "byok-local", 1);
  c.messages = {message("user", "complete"), message("assistant", "running")};
  saved(c);
  Message m = c.messages[1];
  m.content = "answer";
  m.status = "complete";
  m.assets = {{"image", "https://x/y.png"}};
  // A new time, unlike both the starting clock and the stored 1, proves that the stamp is taken
  // when the message is saved.
  clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(123'456'789));
  ASSERT_TRUE(store.save_assistant_message(c.id, m));
  {
    auto held = store.lock();
    auto read = store.read_conversation(held, c.id).value();
    EXPECT_EQ(read.messages[1], m);
    EXPECT_EQ(read.messages[0], c.messages[0]);
    EXPECT_EQ(read.updated_at, 123'456'789u);
  }
  // The direct write in saved() sent no event; this one comes from saving the message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "assistant-changed");
  EXPECT_EQ(events[0].second, (json{{"conversationId", c.id}}));

  Message stranger = message("assistant", "complete");
  EXPECT_EQ(store.save_assistant_message(c.id, stranger).error(), kResponseRecordMissing);
  fs::remove(file_of(c));
  EXPECT_EQ(store.save_assistant_message(c.id, m).error(), kConversationNotFound);
  // Neither failed save, the one for an unknown message and the one for a missing file, may
  // announce a change.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Store, AClockBefore1970StampsZero) {
  Conversation c = conversation("byok", "byok-local", 1);
  c.messages = {message("assistant", "running")};
  saved(c);
  // A day before the epoch is minus 86,400,000 ms. The stamp is unsigned, so without the floor at
  // zero it would turn into a huge number and put the conversation first for good.
  clock = std::chrono::system_clock::time_point(-std::chrono::hours(24));
  ASSERT_TRUE(store.save_assistant_message(c.id, c.messages[0]));
  auto held = store.lock();
  EXPECT_EQ(store.read_conversation(held, c.id).value().updated_at, 0u);
  // Parts of a millisecond are dropped and not rounded: 1,999,999 ns is just short of 2 ms and
  // gives 1.
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'999'999))), 1u);
}

TEST_F(Store, StorageFoldersThatCannotBeHadAreNamed) {
  // This store gets no data folder at all, which has an error of its own, apart from a folder that
  // cannot be created.
  ConversationStore nowhere{StoreEnvironment{.vault = &vault.vault, .data_dir = [] { return std::optional<fs::path>(); }}};
  EXPECT_EQ(nowhere.list_conversations().error(), kApplicationStorageUnavailable);
  // A regular file stands where the data folder should be, so no folder can be made beneath it.
  write_bytes(data / "blocked", "a file");
  ConversationStore blocked{StoreEnvironment{.vault = &vault.vault, .data_dir = [this] {
                                               return std::optional<fs::path>(data / "blocked");
                                             }}};
  EXPECT_EQ(blocked.list_conversations().error(), kCouldNotCreateStorage);
}

}  // namespace

/*
 * Runs the Assistant commands through a real command table against a fake HTTPS server, scratch
 * folders and a test store of secrets. A test usually creates a conversation, sends a message and
 * waits until no turn is running, then reads the conversation file from disk. Turns run beside the
 * test, so gates in the fake's answers and the `seam` callback hold one at a known point while the
 * test acts. Work must end before the fake server stops, which the fixture's teardown takes care
 * of. The remaining tests call the history functions directly.
 */
#include "assistant/assistant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/helmsman.hpp"
#include "assistant/provider.hpp"
#include "assistant/service.hpp"
#include "command/table.hpp"
#include "core/uuid.hpp"
#include "support/files.hpp"
#include "support/event_stream.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::assistant;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProviderHost = "models.provider.test";

// Waits for a condition, polling; false after `limit`.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once, and a result that turns
  // true late still counts.
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Members are built in this order and destroyed in reverse: `user` needs `scratch`, and `routes`
// points at `fake`, so it has to go first.
struct Commands : ::testing::Test {
  ScratchRuntimeRoot scratch{"assistant_commands"};
  UserFolders user{scratch.root};
  fs::path folder = scratch.root / "data/io.quorlenix.buildloft/assistant";
  TestApp t;
  // One fake answers for both hosts, so its journal holds the requests of both routes.
  HttpsFake fake{{kHelmsmanTestHost, kProviderHost}};
  std::optional<LoopbackRoutes> routes;
  // Called from the turn after its final save. An empty function means no pause.
  std::function<void()> seam;
  std::shared_ptr<Assistant> a;

  // The fake must be listening before the routes to it are made, and both must exist before a
  // command can send a request.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&fake});
    // The callback looks at `seam` when it runs, not when it is registered, so a test can set or
    // clear it later.
    a = register_assistant(t.table, AssistantSetup{.workspaces = &t.modules.workspaces,
                                                   .after_final_save = [this] {
                                                     if (seam) seam();
                                                   }});
  }
  // Finishes the table first: a turn still at work could otherwise call a server that has stopped,
  // or a `seam` that is being destroyed.
  void TearDown() override {
    t.table.finish(5s);
    fake.stop();
  }

  // Gives the result as one text, such as "ok null" or "error Project not found", so both outcomes
  // can be compared in one line.
  std::string call(const std::string& command, json args = json::object()) { return show(t.call(command, std::move(args))); }
  // For calls that must succeed. A failure is recorded and null is returned, because a fatal
  // assertion cannot be used in a function that returns a value.
  json value(const std::string& command, json args = json::object()) {
    auto r = t.call(command, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json(*r) : json();
  }
  // Writes the session straight into the secrets, so no login request appears in the journal.
  void connect(std::string user_id = "u1", std::string token = "tok-1") {
    t.secrets.put("helmsman-assistant", json{{"token", token}, {"user_id", user_id}, {"email", "a@b.c"}}.dump());
  }
  std::string create(std::string route = "helmsman") { return value("assistant_create", {{"route", route}})["id"]; }
  // The default request ID is made anew for each call, so two plain sends are two requests. Pass
  // the ID to repeat one.
  json send(const std::string& id, const std::string& text, std::string request = random_uuid_hyphenated()) {
    return value("assistant_send", {{"conversationId", id}, {"message", text}, {"requestId", request}});
  }
  // Asks the store, not the file: the final status is saved before the turn is taken off the list.
  bool turn_ended() { return eventually([&] { return !a->store.running_turns().any(); }); }
  // Reads the disk directly, past the store, so it shows what was really saved and not what a
  // listing makes of it.
  json stored(const std::string& id) { return json::parse(read_bytes(folder / (id + ".json"))); }
  // Needs at least one message, since `back()` of an empty array is undefined.
  json last_stored(const std::string& id) { return stored(id)["messages"].back(); }
  // Copies under the lock, because turns send events from another thread while the test reads.
  std::vector<std::string> events() {
    std::lock_guard lock(t.shell.mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : t.shell.events) out.push_back(e + " " + p.dump());
    return out;
  }
  // Sets up the user's own provider: address and model in the settings file, key in the secrets. A
  // later call replaces both.
  void byok(const std::string& base, std::string model = "m1") {
    write_bytes(scratch.root / "home/.config/quorlenix/config.yaml",
                "byok:\n  base_url: \"" + base + "\"\n  model: " + model + "\n");
    t.secrets.put("v4-text", "sk-own");
  }
};

TEST_F(Commands, EveryCommandChecksItsCallerFirst) {
  write_bytes(folder / "notes.json", "{}");
  // The ID "x" would be refused on its own account too, so getting the caller message instead
  // shows that the caller is checked before the arguments.
  for (auto [command, args] : std::vector<std::pair<std::string, json>>{
           {"assistant_status", {}},
           {"assistant_login", {{"email", "a"}, {"password", "b"}}},
           {"assistant_disconnect", {}},
           {"assistant_list", {}},
           {"assistant_create", {{"route", "byok"}}},
           {"assistant_send", {{"conversationId", "x"}, {"message", "m"}, {"requestId", "r"}}},
           {"assistant_stop", {{"conversationId", "x"}}}}) {
    // Builds the call by hand to give it a foreign window label and page.
    platform::Call c;
    c.command = command;
    c.args = args;
    c.caller = {"social-console", "buildloft://localhost/social/index.html"};
    EXPECT_EQ(show(t.table.run_now(c)), "error Open this action in Buildloft.") << command;
  }
  // Even the login, which needs the network, sent nothing.
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(Commands, StatusTellsWhichRoutesCanBeUsed) {
  EXPECT_EQ(value("assistant_status"),
            (json{{"byokConfigured", false}, {"byokModel", ""}, {"email", nullptr}, {"helmsmanConnected", false}}));
  connect();
  byok("https://models.provider.test/v1");
  EXPECT_EQ(value("assistant_status"),
            (json{{"byokConfigured", true}, {"byokModel", "m1"}, {"email", "a@b.c"}, {"helmsmanConnected", true}}));
  // An entry that is there but lacks its fields is an error, unlike a missing entry, which just
  // reads as not connected.
  t.secrets.put("helmsman-assistant", "{}");
  EXPECT_EQ(call("assistant_status"), "error Reconnect your Helmsman account.");
}

// A refused sign-in must leave the stored session byte for byte as it was.
TEST_F(Commands, SignInStoresOnlyAUsableSession) {
  connect("old", "tok-old");
  const std::string old = *t.secrets.peek("helmsman-assistant");
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string result;
  };
  auto answer = [](json body) { return FakeAnswer{.body = body.dump()}; };
  // The 1,300-character token passes the session check and fails only when it is stored, hence its
  // different message. The length 3 for the NUL token is needed, because a plain literal would end
  // at the NUL and give "a".
  const std::vector<Case> refused = {
      {"token of 16,384 bytes", answer({{"token", std::string(16384, 't')}, {"user", {{"user_id", "u"}}}}),
       "error Sign-in did not return a session"},
      {"empty token", answer({{"token", ""}, {"user", {{"user_id", "u"}}}}), "error Sign-in did not return a session"},
      {"token with a line break", answer({{"token", "a\r\nX-Evil: 1"}, {"user", {{"user_id", "u"}}}}),
       "error Sign-in did not return a session"},
      {"token with NUL", answer({{"token", std::string("a\0b", 3)}, {"user", {{"user_id", "u"}}}}),
       "error Sign-in did not return a session"},
      {"no user id", answer({{"token", "t"}, {"user", {{"email", "x"}}}}), "error Sign-in did not return an identity"},
      {"token beyond the vault's limit", answer({{"token", std::string(1300, 't')}, {"user", {{"user_id", "u"}}}}),
       "error Could not update the OS credential vault"},
      {"401", FakeAnswer{.status = 401, .body = "{}"},
       "error Authentication failed or the session expired. Check this route\u2019s account or provider key."},
      {"not JSON", FakeAnswer{.body = "<html>"}, "error The service returned an invalid response."},
  };
  // Each round sets its own answer for the same path and compares the secret again, so the failing
  // case is known by its name.
  for (const auto& c : refused) {
    fake.on("POST", "/api/auth/login", c.answer);
    EXPECT_EQ(call("assistant_login", {{"email", "me@x.y"}, {"password", "pw"}}), c.result) << c.name;
    EXPECT_EQ(*t.secrets.peek("helmsman-assistant"), old) << c.name;
  }
  EXPECT_EQ(call("assistant_login", {{"email", std::string(321, 'e')}, {"password", "pw"}}),
            "error Invalid sign-in details.");
  EXPECT_EQ(call("assistant_login", {{"email", "e"}, {"password", std::string(4097, 'p')}}),
            "error Invalid sign-in details.");

  // Drops the requests of the refused rounds, so entry 0 below is the successful one.
  fake.clear_journal();
  // A user ID that is empty but present is accepted, while the missing one above was refused.
  fake.on("POST", "/api/auth/login", answer({{"token", "tok-new"}, {"user", {{"user_id", ""}}}}));
  EXPECT_EQ(call("assistant_login", {{"email", "me@x.y"}, {"password", "pw"}}), "ok null");
  // The answer has no email, so the stored one comes from the command's arguments. The password is
  // not kept.
  EXPECT_EQ(*t.secrets.peek("helmsman-assistant"), R"({"token":"tok-new","user_id":"","email":"me@x.y"})");
  EXPECT_EQ(fake.journal().at(0).body, R"({"email":"me@x.y","password":"pw"})");
  // The old session's token must not go out with a new sign-in.
  EXPECT_FALSE(fake.journal().at(0).has_header("authorization"));
  // The owner is the route name, a colon and the user ID, so an empty ID leaves just the prefix.
  EXPECT_EQ(a->store.route_owner("helmsman").value(), "helmsman:");
}

TEST_F(Commands, CreateChecksRouteWorkspaceAndRoom) {
  // Route names are matched with their case.
  EXPECT_EQ(call("assistant_create", {{"route", "Helmsman"}}), "error Unknown Assistant route.");
  EXPECT_EQ(call("assistant_create", {{"route", "helmsman"}}), "error Connect your Helmsman account first.");
  // An empty workspace ID is looked up and not found, while null means that the conversation
  // belongs to no project.
  EXPECT_EQ(call("assistant_create", {{"route", "byok"}, {"workspaceId", ""}}), "error Project not found");
  // The provider route can be created before any provider is set up; only helmsman asks for a
  // session first.
  json c = value("assistant_create", {{"route", "byok"}, {"workspaceId", nullptr}});
  EXPECT_EQ(c["title"], "New conversation");
  EXPECT_EQ(c["owner"], "byok-local");
  EXPECT_EQ(c["workspaceId"], nullptr);
  // The limit counts every entry in the folder, not just conversations: 1 conversation, 97
  // temporary files and 1 stray file make 99. One more create brings it to 100, and the next is
  // refused.
  for (int i = 0; i < 97; ++i) write_bytes(folder / ("." + random_uuid_hyphenated() + ".1.tmp"), "");
  write_bytes(folder / "stray", "");
  ASSERT_EQ(names_in(folder).size(), 99u);
  EXPECT_TRUE(t.call("assistant_create", {{"route", "byok"}}));
  EXPECT_EQ(call("assistant_create", {{"route", "byok"}}),
            "error Conversation limit reached. Continue an existing conversation or contact support to archive local "
            "history.");
}

TEST_F(Commands, SendValidatesAndStoresTheTurn) {
  const std::string id = create("byok");
  const std::string request = random_uuid_hyphenated();
  // The blank text holds U+3000, the ideographic space, so more than ASCII whitespace counts as
  // empty. The size limit is in bytes.
  for (auto [text, req, expect] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string(24001, 'a'), request, "error Write a message up to 24,000 bytes."},
           {" \n\t\u3000", request, "error Write a message up to 24,000 bytes."},
           {"hi", "not-a-uuid", "error Invalid request ID"}})
    EXPECT_EQ(call("assistant_send", {{"conversationId", id}, {"message", text}, {"requestId", req}}), expect);
  EXPECT_EQ(call("assistant_send", {{"conversationId", "nope"}, {"message", "x"}, {"requestId", request}}),
            "error Invalid conversation ID");

  // With its two leading spaces the message has 82 characters. The title keeps the first 70, which
  // are the 2 spaces and 68 of the x, so it is neither trimmed nor cut at a word.
  const std::string eighty = std::string(79, 'x') + "\u00e9";
  // A UUID in braces is accepted and stored exactly as sent.
  const std::string braces = "{" + random_uuid_hyphenated() + "}";
  json c = send(id, "  " + eighty, braces);
  EXPECT_EQ(c["title"], "  " + std::string(68, 'x'));
  // The answer comes back while the turn is starting: the user's message plus a placeholder for
  // the reply, which the turn fills in later.
  ASSERT_EQ(c["messages"].size(), 2u);
  EXPECT_EQ(c["messages"][0]["requestId"], braces);
  EXPECT_EQ(c["messages"][1]["status"], "running");
  EXPECT_EQ(c["messages"][1]["progress"], "Connecting\u2026");
  // The same request again answers the stored conversation and starts nothing.
  EXPECT_EQ(send(id, "  " + eighty, braces)["messages"].size(), 2u);
  // Checked before the rule that allows one running turn, so the message is the same whether the
  // turn is still at work here or already over. The call after the wait covers the second case for
  // certain.
  EXPECT_EQ(call("assistant_send", {{"conversationId", id}, {"message", "other"}, {"requestId", braces}}),
            "error This request ID was already used with another message.");
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(call("assistant_send", {{"conversationId", id}, {"message", "other"}, {"requestId", braces}}),
            "error This request ID was already used with another message.");
  // The saves made by the turn must not change the title.
  EXPECT_EQ(stored(id)["title"], "  " + std::string(68, 'x'));
}

// A send adds two messages, the user's and the reply. With 98 in the file it just fits, 98 + 2 =
// 100, and the next send is refused.
TEST_F(Commands, AConversationHoldsAtMostOneHundredMessages) {
  const std::string id = create("byok");
  json file = stored(id);
  for (int i = 0; i < 98; ++i)
    file["messages"].push_back({{"id", random_uuid_hyphenated()}, {"requestId", random_uuid_hyphenated()},
                                {"role", "user"}, {"content", "x"}, {"status", "complete"}, {"progress", ""},
                                {"assets", json::array()}});
  // The send has to read this file from disk, which is why editing it behind the store works.
  write_bytes(folder / (id + ".json"), file.dump());
  EXPECT_EQ(send(id, "one more")["messages"].size(), 100u);
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(call("assistant_send", {{"conversationId", id}, {"message", "x"}, {"requestId", random_uuid_hyphenated()}}),
            "error Start a new conversation to continue.");
}

TEST_F(Commands, AHelmsmanTurnStreamsIntoTheFile) {
  connect();
  // The status line is not part of the reply, so only "Hi" ends up in `content`.
  fake.on("POST", "/api/chat/stream",
          stream({data({{"type", "status"}, {"content", "Planning"}}), data({{"type", "token"}, {"content", "Hi"}}),
                  data({{"type", "done"}, {"image_url", "/r/a.png"}})}));
  const std::string id = create();
  send(id, "hello");
  ASSERT_TRUE(turn_ended());
  json last = last_stored(id);
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["content"], "Hi");
  // The relative image address is completed with the helmsman host before it is saved.
  EXPECT_EQ(last["assets"], (json::array({{{"kind", "image"}, {"url", "https://helmsman.quorlenix.io/r/a.png"}}})));
  // Events may arrive a little after the turn is off the list, so they are waited for.
  ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
  EXPECT_EQ(events().back(), "assistant-changed {\"conversationId\":\"" + id + "\"}");
}

TEST_F(Commands, StopMarksStoppingCancelsAndTheNextLineEndsTheTurn) {
  connect();
  auto gate = std::make_shared<Gate>();
  // The pauses match the chunks by position: "part" goes out at once, "late" waits for the gate.
  fake.on("POST", "/api/chat/stream",
          stream({data({{"type", "token"}, {"content", "part"}}), data({{"type", "token"}, {"content", "late"}})},
                 {nullptr, gate}));
  fake.on("POST", "/api/chat/cancel", FakeAnswer{.body = "{}"});
  a->env.limits.save_interval = -1ms;  // every line saved: the first one is seen to arrive
  const std::string id = create();
  json sent = send(id, "hello");
  // Makes sure the stop meets a turn that has already received text.
  ASSERT_TRUE(eventually([&] { return last_stored(id)["content"] == "part"; }));
  EXPECT_EQ(call("assistant_stop", {{"conversationId", id}}), "ok null");
  EXPECT_EQ(last_stored(id)["status"], "stopping");
  EXPECT_EQ(last_stored(id)["progress"],
            "Stop requested. Waiting for the current connection to finish; remote work may continue.");
  // The stop only marks the turn and asks the server to cancel. The turn itself ends when its next
  // line arrives.
  EXPECT_TRUE(a->store.running_turns().any());
  std::optional<FakeRequest> cancel;
  for (const auto& r : fake.journal())
    if (r.path == "/api/chat/cancel") cancel = r;
  ASSERT_TRUE(cancel);
  // The cancel names the turn by the request ID kept on the reply message.
  EXPECT_EQ(cancel->body, json({{"request_id", sent["messages"][1]["requestId"]}}).dump());
  EXPECT_EQ(cancel->header("authorization"), "Bearer tok-1");

  // Releases "late", at which the turn sees the mark and ends. Its text is dropped, so `content`
  // stays "part".
  gate->open();
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(last_stored(id)["status"], "stopped");
  EXPECT_EQ(last_stored(id)["progress"], "Stopped waiting. Remote work may continue; check results before submitting again.");
  EXPECT_EQ(last_stored(id)["content"], "part");
  // Stop without a running turn changes nothing.
  const auto before = events().size();
  EXPECT_EQ(call("assistant_stop", {{"conversationId", id}}), "ok null");
  EXPECT_EQ(events().size(), before);
}

TEST_F(Commands, StopBetweenTheFinalSaveAndTheUnregisteringKeepsTheAnswer) {
  connect();
  fake.on("POST", "/api/chat/stream", stream({data({{"type", "done"}, {"response", "done"}})}));
  fake.on("POST", "/api/chat/cancel", FakeAnswer{.body = "{}"});
  // `at_seam` tells the test that the turn has arrived, and `go_on` lets it continue. A promise
  // can be set only once, so this seam serves a single turn.
  std::promise<void> at_seam, go_on;
  auto go = go_on.get_future().share();
  // Set before the send, because the turn reads it from its own thread.
  seam = [&] {
    at_seam.set_value();
    go.wait();
  };
  const std::string id = create();
  send(id, "hello");
  ASSERT_EQ(at_seam.get_future().wait_for(30s), std::future_status::ready);
  // The turn is still listed as running but its answer is already saved, so the stop must not
  // replace "complete" with "stopping".
  EXPECT_EQ(call("assistant_stop", {{"conversationId", id}}), "ok null");
  go_on.set_value();
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(last_stored(id)["status"], "complete");
}

TEST_F(Commands, WhileATurnRunsNoSecondSendNorAccountChange) {
  connect();
  auto gate = std::make_shared<Gate>();
  // The empty first chunk opens the stream without a line, and the gate then keeps the turn
  // running.
  fake.on("POST", "/api/chat/stream", stream({"", data({{"type", "done"}})}, {nullptr, gate}));
  fake.on("POST", "/api/auth/login", FakeAnswer{.body = R"({"token":"t2","user":{"user_id":"u1"}})"});
  const std::string id = create();
  const std::string other = create();
  send(id, "hello");
  // Uses the other conversation to show that one turn blocks sends everywhere, not just in its own
  // conversation.
  EXPECT_EQ(call("assistant_send", {{"conversationId", other}, {"message", "x"}, {"requestId", random_uuid_hyphenated()}}),
            "error An Assistant response is already running. Wait or stop it before sending another message.");
  // A usable login answer is ready, so the refusal can only come from the running turn.
  EXPECT_EQ(call("assistant_login", {{"email", "e"}, {"password", "p"}}),
            "error Wait for the current Assistant task before changing accounts.");
  EXPECT_EQ(call("assistant_disconnect"), "error Wait for the current Assistant task to stop before disconnecting.");
  gate->open();
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(call("assistant_disconnect"), "ok null");
  // Disconnecting again without a session is no error.
  EXPECT_EQ(call("assistant_disconnect"), "ok null");
  // Without an account the two helmsman conversations leave the list, and they do not count as
  // unreadable.
  EXPECT_EQ(value("assistant_list"), (json{{"conversations", json::array()}, {"unreadable", json::array()}}));
}

TEST_F(Commands, TheListNamesTheFilesItCouldNotReadBesideTheOthers) {
  const std::string first = create("byok");
  const std::string second = create("byok");
  // Has a proper conversation file name, so only its content is at fault.
  const std::string broken = random_uuid_hyphenated() + ".json";
  write_bytes(folder / broken, "{not json");
  const json listed = value("assistant_list");
  std::vector<std::string> ids;
  for (const json& c : listed.at("conversations")) ids.push_back(c.at("id"));
  // Both sides are sorted because the order of the list is not tested here.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(listed.at("unreadable"), json::array({broken}));
  // Listing must not repair, move or delete the broken file.
  EXPECT_EQ(read_bytes(folder / broken), "{not json");
}

// Two gates hold two requests apart: `line` the turn's stream, `cancel` the answer to the stop.
TEST_F(Commands, StopWhileTheCancelHangsStillEndsTheTurn) {
  connect();
  auto line = std::make_shared<Gate>();
  auto cancel = std::make_shared<Gate>();
  fake.on("POST", "/api/chat/stream", stream({"", data({{"type", "token"}, {"content", "x"}})}, {nullptr, line}));
  fake.on("POST", "/api/chat/cancel", stream({"", "{}"}, {nullptr, cancel}));
  const std::string id = create();
  send(id, "hello");
  // The stop waits for the answer to its cancel, so it needs a thread of its own while the test
  // goes on.
  auto stopping = std::async(std::launch::async, [&] { return call("assistant_stop", {{"conversationId", id}}); });
  // Once the cancel request is at its gate, the "stopping" mark has to be on disk already: it is
  // saved before the request is sent.
  ASSERT_TRUE(cancel->wait_reached());
  EXPECT_EQ(last_stored(id)["status"], "stopping");
  // The turn must end while the cancel is still waiting, so it does not depend on that answer.
  line->open();
  ASSERT_TRUE(turn_ended());
  EXPECT_EQ(last_stored(id)["status"], "stopped");
  // Has to come before `get()`, which would otherwise wait for a command that is still held.
  cancel->open();
  EXPECT_EQ(stopping.get(), "ok null");
}

TEST_F(Commands, TheExitCancelsTheStreamAndTheAnswerListsAsInterrupted) {
  connect();
  auto gate = std::make_shared<Gate>();
  fake.on("POST", "/api/chat/stream",
          stream({data({{"type", "token"}, {"content", "x"}}), data({{"type", "done"}})}, {nullptr, gate}));
  const std::string id = create();
  send(id, "hello");
  // Waits until the stream is open, so the exit meets a turn in the middle of its work.
  ASSERT_TRUE(gate->wait_reached());
  const auto started = std::chrono::steady_clock::now();
  // The gate is still closed, so finishing in time proves that the stream is cut off and not
  // waited for.
  ASSERT_TRUE(t.table.finish(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The cancelled turn saves no final status, so "running" stays in the file. The listing turns it
  // into "interrupted", since no turn stands behind it any more.
  EXPECT_EQ(last_stored(id)["status"], "running");
  json listed = a->store.list_conversations().value().at(0).messages.back().status;
  EXPECT_EQ(listed, "interrupted");
  // Releases the answer that the fake is still holding before it is stopped.
  gate->open();
}

TEST_F(Commands, ATurnEndsOnEveryWayOut) {
  const std::string id = create("byok");
  // Stands for a table that takes no more jobs. No turn starts, so the outcome is already in the
  // file when the send returns and nothing is waited for.
  a->submit = [](std::function<void()>) { return false; };
  send(id, "first");
  EXPECT_FALSE(a->store.running_turns().any());
  EXPECT_EQ(last_stored(id)["status"], "needs_attention");
  EXPECT_EQ(last_stored(id)["progress"], "The Assistant task could not be started.");

  // Puts real submitting back for the turns that follow.
  a->submit = [this](std::function<void()> job) { return t.table.submit(std::move(job)); };
  // Throws inside the turn after its final save. The turn must still leave the list, or each later
  // send would be refused.
  seam = [] { throw std::runtime_error("seam fault"); };
  send(id, "second");
  ASSERT_TRUE(turn_ended());
  // Cleared only after the turn has ended, since the turn reads `seam` from its own thread.
  seam = nullptr;
  // Would be answered with "already running" if the throwing turn were still listed.
  EXPECT_TRUE(t.call("assistant_send", {{"conversationId", id}, {"message", "third"}, {"requestId", random_uuid_hyphenated()}}));
  ASSERT_TRUE(turn_ended());
}

TEST_F(Commands, ASaveThatFailsAtTheEndIsReportedAndTheTurnStillEnds) {
  connect();
  auto gate = std::make_shared<Gate>();
  fake.on("POST", "/api/chat/stream", stream({"", data({{"type", "done"}})}, {nullptr, gate}));
  const std::string id = create();
  send(id, "hello");
  // The file may go only once the turn is under way, because the send itself needs it.
  ASSERT_TRUE(gate->wait_reached());
  // The file goes while the turn runs: its saves cannot find it.
  fs::remove(folder / (id + ".json"));
  gate->open();
  ASSERT_TRUE(turn_ended());
  ASSERT_TRUE(eventually([&] {
    auto e = events();
    return e.size() >= 2 && e.back().starts_with("assistant-changed");
  }));
  auto e = events();
  // The error comes just before the last event, so the change is announced even when the save
  // failed.
  EXPECT_EQ(e[e.size() - 2], "assistant-storage-error {\"message\":\"Conversation not found\"}");
}

// `requested` is false where the turn must be refused before anything is sent to the provider.
struct ProviderCase {
  std::string name;
  std::string base;
  FakeAnswer answer;
  std::string status;
  std::string progress;
  bool requested = true;
};

TEST_F(Commands, OwnProviderTurns) {
  // Sent as the reply text, so the response body is larger still than the 200,001 bytes of its
  // case name.
  const std::string big(200'001, 'w');
  // The braces give an object whose `choices` is an array of one object, like
  // {"choices":[{"message":{"content":"fine"}}]}.
  auto ok = [](std::string content) {
    return FakeAnswer{.body = json{{"choices", {{{"message", {{"content", content}}}}}}}.dump()};
  };
  // The base with two slashes must still reach /v1/chat/completions, the one path the fake
  // answers, so the slashes at the end are removed before the path is added.
  const std::vector<ProviderCase> cases = {
      {"base ending in two slashes", "https://models.provider.test/v1//", ok("fine"), "complete",
       "Text response received from your provider."},
      {"base with a query", "https://models.provider.test/v1?x=1", ok("fine"), "needs_attention",
       "Provider URLs must use HTTPS without credentials, query or fragment", false},
      {"empty choices", "https://models.provider.test/v1", FakeAnswer{.body = R"({"choices":[]})"}, "needs_attention",
       "The provider did not return a text response"},
      {"200,001 bytes", "https://models.provider.test/v1", ok(big), "needs_attention",
       "Provider response exceeded the supported size."},
      {"401", "https://models.provider.test/v1", FakeAnswer{.status = 401, .body = "{}"}, "needs_attention",
       "Authentication failed or the session expired. Check this route\u2019s account or provider key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    byok(c.base);
    // Clears the journal so that the count below belongs to this case alone.
    fake.clear_journal();
    fake.on("POST", "/v1/chat/completions", c.answer);
    const std::string id = create("byok");
    send(id, "plan");
    ASSERT_TRUE(turn_ended());
    EXPECT_EQ(last_stored(id)["status"], c.status);
    EXPECT_EQ(last_stored(id)["progress"], c.progress);
    // One request even after a 401 or an unusable answer: the turn does not try again.
    EXPECT_EQ(fake.journal().size(), c.requested ? 1u : 0u);
    if (c.requested) EXPECT_EQ(fake.journal()[0].header("authorization"), "Bearer sk-own");
  }
}

TEST_F(Commands, TheProviderGetsTheNewest24EligibleMessagesOldestFirst) {
  Conversation c{random_uuid_hyphenated(), "T", "byok", std::nullopt, "", {}, 1, "byok-local"};
  // Replies with an even number need attention and are not eligible, so each two rounds give 3
  // messages, two from the user and one reply. The newest 24 thus cover 24 / 3 = 8 such pairs,
  // rounds 14 to 29. That starts with u14, skips a14 and goes on with u15 and a15.
  for (int i = 0; i < 30; ++i) {
    c.messages.push_back({random_uuid_hyphenated(), "r", "user", "u" + std::to_string(i), "complete", "", {}});
    c.messages.push_back({random_uuid_hyphenated(), "r", "assistant", "a" + std::to_string(i),
                          i % 2 ? "complete" : "needs_attention", "", {}});
  }
  json history = provider_history(c);
  ASSERT_EQ(history.size(), 24u);
  EXPECT_EQ(history.front(), (json{{"role", "user"}, {"content", "u14"}}));
  EXPECT_EQ(history[1], (json{{"role", "user"}, {"content", "u15"}}));
  EXPECT_EQ(history[2], (json{{"role", "assistant"}, {"content", "a15"}}));
  EXPECT_EQ(history.back(), (json{{"role", "assistant"}, {"content", "a29"}}));
}

TEST_F(Commands, HistorySummarisesEachConversation) {
  connect();
  const std::string draft = create("byok");
  const std::string id = create("byok");
  json file = stored(id);
  // A time far in the future puts this conversation first for certain. Two created so close
  // together could otherwise have equal times.
  file["updatedAt"] = 99999999999999;
  // A running reply with no turn behind it, as an exit would leave it. The summary must be the
  // interrupted text and not the stored progress "p".
  file["messages"] = {{{"id", "m1"}, {"requestId", "r"}, {"role", "assistant"}, {"content", ""}, {"status", "running"},
                       {"progress", "p"}, {"assets", json::array()}}};
  write_bytes(folder / (id + ".json"), file.dump());
  json h = assistant_history(*a);
  ASSERT_EQ(h["conversations"].size(), 2u);
  EXPECT_EQ(h["conversations"][0]["status"], "interrupted");
  EXPECT_EQ(h["conversations"][0]["summary"], kInterruptedProgress);
  EXPECT_EQ(h["conversations"][1]["status"], "draft");
  EXPECT_EQ(h["conversations"][1]["summary"], "No request sent");
  EXPECT_EQ(h["conversations"][1]["id"], draft);
  // The key is missing, not empty, when every file could be read.
  EXPECT_FALSE(h.contains("error"));
  // A file it cannot read hides none of the others.
  write_bytes(folder / "notes.json", "{}");
  json with_bad = assistant_history(*a);
  EXPECT_EQ(with_bad["conversations"], h["conversations"]);
  EXPECT_EQ(with_bad["error"], "Assistant history could not be read. Open Assistant for recovery details.");
}

}  // namespace

namespace {

TEST_F(Commands, ResultsOpenInOneWindowOfTheirOwn) {
  EXPECT_EQ(call("assistant_open_asset", {{"url", "https://evil.test/a.png"}}),
            "error This asset destination is not supported");
  // A path without a host is completed with the helmsman host, as the address below shows.
  EXPECT_EQ(call("assistant_open_asset", {{"url", "/files/a.png"}}), "ok null");
  {
    // The lock has a block of its own so that it is released before the next command uses the
    // shell.
    std::lock_guard lock(t.shell.mutex);
    ASSERT_EQ(t.shell.configs.size(), 1u);
    const auto& w = t.shell.configs[0];
    EXPECT_EQ(w.label, "assistant-asset");
    EXPECT_EQ(w.url, "https://helmsman.quorlenix.io/files/a.png");
    EXPECT_EQ(w.title, "Assistant result");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 800);
    EXPECT_FALSE(w.program_page);
    EXPECT_FALSE(w.focus);
    EXPECT_TRUE(w.download_unsupported);
  }
  // The host is put in lower case and the default port 443 dropped before the address is used. The
  // window exists by now, so it is navigated, shown and focused instead of a second one being
  // made.
  EXPECT_EQ(call("assistant_open_asset", {{"url", "https://MELODY.quorlenix.io:443/s.mp3"}}), "ok null");
  EXPECT_TRUE(t.shell.called("navigate:assistant-asset:https://melody.quorlenix.io/s.mp3"));
  EXPECT_TRUE(t.shell.called("show:assistant-asset"));
  EXPECT_TRUE(t.shell.called("focus:assistant-asset"));
  EXPECT_EQ(t.shell.configs.size(), 1u);
  // Works because the window is still open: this call goes through navigation too, and its failure
  // must reach the caller.
  t.shell.navigate_fails = true;
  EXPECT_EQ(call("assistant_open_asset", {{"url", "/b.png"}}), "error Could not open asset");
}

}  // namespace

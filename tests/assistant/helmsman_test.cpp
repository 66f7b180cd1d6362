/*
 * Drives run_helmsman_turn against a local fake HTTPS server and checks what different forms of
 * answer leave behind. The fixture stores a conversation whose second message is the running
 * answer; tests script the fake's reply to /api/chat/stream, and run() turns the outcome into "ok"
 * or the error text. The turn changes the fixture's answer in place and saves it through the
 * store, whose change event makes the fixture read the file back into saves. Gates in a scripted
 * reply hold back later pieces, so that a test can set the stop or exit flag while the stream is
 * idle.
 */
#include "assistant/helmsman.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/service.hpp"
#include "core/uuid.hpp"
#include "support/files.hpp"
#include "support/event_stream.hpp"
#include "support/https_fake.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::assistant;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {


// The turn sees the store and the exit flag through bare pointers in env, so no turn may outlive
// the fixture. Tests that run one on another thread collect its result before they return.
struct Helmsman : ::testing::Test {
  fs::path folder = scratch_folder("assistant_helmsman");
  MemoryVault vault;
  // The save callback can run on a turn's own thread while the test thread polls save_count().
  std::mutex saves_mutex;
  std::vector<Message> saves;  // the answer as each save left it in the file
  std::optional<ConversationStore> store;
  HttpsFake fake{{kHelmsmanTestHost, "melody.quorlenix.io"}};
  std::optional<LoopbackRoutes> routes;
  std::atomic<bool> exiting = false;
  TurnEnvironment env;
  Conversation conversation;
  Message answer;

  void SetUp() override {
    store.emplace(StoreEnvironment{
        .vault = &vault.vault,
        .emit = [this](std::string_view event, const json& payload) { record_save(event, payload); },
        .data_dir = [this]() -> std::optional<fs::path> { return folder; }});
    ASSERT_TRUE(fake.start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&fake});
    vault.backend.put("helmsman-assistant", R"({"token":"tok-1","user_id":"u1","email":"a@b.c"})");
    env.store = &*store;
    env.exiting = &exiting;
    // The owner "helmsman:u1" has to match the user_id u1 stored in the vault above, or every turn
    // would be refused at the account check.
    conversation = Conversation{random_uuid_hyphenated(), "T", "helmsman", std::nullopt, "Site", {}, 1, "helmsman:u1"};
    const std::string request = random_uuid_hyphenated();
    conversation.messages = {
        Message{random_uuid_hyphenated(), request, "user", "hello", "complete", "", {}},
        Message{random_uuid_hyphenated(), request, "assistant", "", "running", "Connecting\u2026", {}}};
    answer = conversation.messages[1];
    // Writing the conversation directly raises no change event, so saves is still empty when a
    // test begins and its counts cover the turn alone.
    auto held = store->lock();
    ASSERT_TRUE(store->write_conversation(held, conversation));
  }
  void TearDown() override { fake.stop(); }

  // Takes the answer from the file and not from the event's payload, so that saves shows what
  // reached the disk. Index 1 is the answer because SetUp puts it behind the user's message; a
  // file that does not parse adds nothing.
  void record_save(std::string_view event, const json&) {
    if (event != kChangedEvent) return;
    auto bytes = read_bytes(folder / "assistant" / (conversation.id + ".json"));
    auto stored = record::from_text<Conversation>(bytes);
    std::lock_guard lock(saves_mutex);
    if (stored) saves.push_back(stored->messages.at(1));
  }
  std::size_t save_count() {
    std::lock_guard lock(saves_mutex);
    return saves.size();
  }

  // Passes the answer by reference: whatever the result, its status, content and progress can be
  // checked afterwards.
  std::string run(std::atomic<bool>& stop) {
    auto r = run_helmsman_turn(env, conversation, "hello", answer, stop);
    return r ? "ok" : r.error();
  }
  std::string run() {
    std::atomic<bool> stop = false;
    return run(stop);
  }
};

TEST_F(Helmsman, SendsTheMessageWithTheAccountsToken) {
  fake.on("POST", "/api/chat/stream", stream({data({{"type", "done"}, {"response", "hi"}})}));
  ASSERT_EQ(run(), "ok");
  auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(journal[0].header("content-type"), "application/json");
  // The bodies are compared as text, so the order of the keys counts as well as their values. The
  // request id is the one that the user's message and the answer share.
  EXPECT_EQ(journal[0].body,
            json({{"chat_id", conversation.id},
                  {"client_context", {{"project_name", "Site"}, {"source", "quorlenix-buildloft"}}},
                  {"engine_choice", "local"},
                  {"message", "hello"},
                  {"mode", "chat"},
                  {"model", "auto"},
                  {"request_id", answer.request_id}})
                .dump());
}

TEST_F(Helmsman, AnAccountOtherThanTheOwnersIsRefusedBeforeAnyRequest) {
  // The vault now holds user u2 while the conversation still belongs to helmsman:u1, so this token
  // must not be sent for it.
  vault.backend.put("helmsman-assistant", R"({"token":"tok-2","user_id":"u2","email":"a@b.c"})");
  EXPECT_EQ(run(), kReconnectConversationAccount);
  // A stored account that does not parse gives an error of its own, distinct from the one for the
  // wrong account.
  vault.backend.put("helmsman-assistant", "{");
  EXPECT_EQ(run(), kReconnectHelmsman);
  EXPECT_TRUE(fake.journal().empty());
}

// One scripted reply with what the turn must return and leave in the answer. Result and status are
// separate: most errors here leave the message running, but content over the limit gives an error
// beside the status complete.
struct AnswerCase {
  std::string name;
  FakeAnswer answer;
  std::string result;
  std::string status;    // of the message afterwards (the runner's own)
  std::string content;
  std::string progress;  // empty: not checked
};

TEST_F(Helmsman, AnswersEndTheMessageAsTheirFormSays) {
  const std::string accented = data({{"type", "token"}, {"content", "caf\u00e9 \u2713"}});
  // The second write ends with C3 and the third begins with A9, neither of which is valid UTF-8 by
  // itself. The bytes must therefore be joined into a whole line before they are decoded.
  const auto split_at = accented.find("\xC3") + 1;  // inside the two bytes of é
  // One byte over the limit. The answer still keeps the whole text, and only the result reports
  // the excess.
  const std::string big(200'001, 'b');
  // In the first case the two tokens join to "Hello": event lines, comments and blank lines are
  // skipped, "data:" counts with or without a space after it, a CR before the LF is dropped,
  // [DONE] does not end the stream, and the last line counts without an LF. In the last case an
  // empty error text is already trouble, and it outranks cancelled.
  std::vector<AnswerCase> cases = {
      {"events among other lines",
       stream({"event: status\n", "data:{\"type\":\"status\",\"content\":\"Thinking\"}\n", ": keep-alive\n", "\n",
               "data: {\"type\":\"token\",\"content\":\"Hel\"}\r\n", "data: [DONE]\n",
               "data: {\"type\":\"token\",\"content\":\"lo\"}\n", "data: {\"type\":\"done\"}"}),
       "ok", "complete", "Hello", std::string(kResponseReceived)},
      {"a line split across writes",
       stream({accented.substr(0, 9), accented.substr(9, split_at - 9), accented.substr(split_at),
               data({{"type", "done"}, {"response", nullptr}})}),
       "ok", "complete", "caf\u00e9 \u2713", ""},
      {"invalid UTF-8 in a line", stream({data({{"type", "token"}, {"content", "a"}}), "data: {\"x\":\"\xff\"}\n"}),
       std::string(kStreamEndedUnexpectedly), "running", "a", ""},
      {"only status lines, then the end",
       stream({data({{"type", "status"}, {"content", "Step 1"}}), data({{"type", "token"}, {"content", "part"}})}),
       std::string(kNoReceipt), "running", "part", "Step 1"},
      {"a single final answer", FakeAnswer{.body = json({{"response", "one"}, {"image_url", "/files/a.png"}}).dump()},
       "ok", "complete", "one", std::string(kResponseReceived)},
      {"a single status answer", FakeAnswer{.body = R"({"type":"status","content":"later"})"},
       std::string(kNotConfirmed), "running", "", "later"},
      {"a single answer that is no JSON", FakeAnswer{.body = ""}, std::string(kInvalidResponse), "running", "", ""},
      {"an error event", stream({data({{"type", "token"}, {"content", "x"}}), data({{"type", "error"}, {"response", "no"}})}),
       std::string(kHelmsmanError), "running", "x", ""},
      {"content over 200,000 bytes", stream({data({{"type", "done"}, {"full_response", big}})}),
       std::string(kHelmsmanTooLong), "complete", big, ""},
      {"a cancelled final answer", stream({data({{"type", "done"}, {"cancelled", true}})}), "ok", "stopped", "",
       std::string(kResponseReceived)},
      {"a final answer with trouble", stream({data({{"type", "done"}, {"error", ""}, {"cancelled", true}})}), "ok",
       "needs_attention", "", ""},
  };
  FakeAnswer reset = stream({data({{"type", "token"}, {"content", "a"}})});
  // The connection breaks after the token instead of the body ending properly. That gives a
  // different error from a body that ends in order but without a final event.
  reset.cut_off = true;
  cases.push_back({"a reset in mid-body", reset, std::string(kStreamEndedUnexpectedly), "running", "a", ""});
  // For these codes the HTTP status alone decides: the body has a response field, yet the content
  // stays empty. 402 and 403 share one text, and codes without a text of their own are named by
  // number.
  for (auto [status, text] : std::vector<std::pair<int, std::string>>{
           {401, std::string(kUnauthorized)},
           {402, std::string(kNeedsAccess)},
           {403, std::string(kNeedsAccess)},
           {429, std::string(kBusy)},
           {404, "The service could not finish this request (HTTP 404). Check its status before trying again."},
           {500, "The service could not finish this request (HTTP 500). Check its status before trying again."}})
    cases.push_back({"status " + std::to_string(status), FakeAnswer{.status = status, .body = "{\"response\":1}"}, text,
                     "running", "", ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the stored running message; otherwise tokens would be appended
    // to the text the previous case left.
    answer = conversation.messages[1];
    fake.on("POST", "/api/chat/stream", c.answer);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content, c.content);
    if (!c.progress.empty()) EXPECT_EQ(answer.progress, c.progress);
  }
}

// Calls apply_helmsman_event without a server. Its value is true for a final event and false for
// one after which the stream goes on.
TEST_F(Helmsman, FinalEventsKeepOnlyAllowedLinksAndTellTroubleApart) {
  AssetHosts hosts = env.hosts;
  struct Case {
    json event;
    std::string status;
    std::vector<Asset> assets;
  };
  // The first event shows how links are treated: the host is put in lower case, port 443 is
  // dropped, /a/../b.png becomes /b.png, a path alone gets the Helmsman host, and the video on an
  // unlisted host vanishes without changing the status. Among the trouble marks, error counts when
  // true but not when false or null, image_generated counts when false, and a task_type counts by
  // its ending, so "unavailable_video" is no trouble. The last event has no type and is final all
  // the same.
  const std::vector<Case> cases = {
      {{{"type", "done"}, {"image_url", "https://HELMSMAN.quorlenix.io:443/a/../b.png"}, {"video_url", "https://x.quorlenix.io/v.mp4"},
        {"audio_url", "https://melody.quorlenix.io/s.mp3"}, {"download_url", "/files/d.pdf"}},
       "complete",
       {{"image", "https://helmsman.quorlenix.io/b.png"},
        {"audio", "https://melody.quorlenix.io/s.mp3"},
        {"document", "https://helmsman.quorlenix.io/files/d.pdf"}}},
      {{{"type", "done"}, {"image_url", "http://helmsman.quorlenix.io/a.png"}}, "complete", {}},
      {{{"type", "done"}, {"image_url", "https://user@helmsman.quorlenix.io/a.png"}}, "complete", {}},
      {{{"type", "done"}, {"image_url", "https://helmsman.quorlenix.io:8443/a.png"}}, "complete", {}},
      {{{"type", "done"}, {"image_url", "https://evil.helmsman.quorlenix.io/a.png"}}, "complete", {}},
      {{{"type", "done"}, {"error", true}}, "needs_attention", {}},
      {{{"type", "done"}, {"error", false}}, "complete", {}},
      {{{"type", "done"}, {"error", nullptr}}, "complete", {}},
      {{{"type", "done"}, {"image_generated", false}}, "needs_attention", {}},
      {{{"type", "done"}, {"image_generated", true}}, "complete", {}},
      {{{"type", "done"}, {"usage_limit_reached", true}}, "needs_attention", {}},
      {{{"type", "done"}, {"task_type", "video_unavailable"}}, "needs_attention", {}},
      {{{"type", "done"}, {"task_type", "music_quality_unmet"}}, "needs_attention", {}},
      {{{"type", "done"}, {"task_type", "unavailable_video"}}, "complete", {}},
      {{{"response", nullptr}, {"cancelled", true}}, "stopped", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    Message m = conversation.messages[1];
    // None of these events brings a text, and a null response counts as none, so the content
    // gathered earlier has to survive the final event.
    m.content = "kept";
    auto final = apply_helmsman_event(m, c.event, hosts);
    ASSERT_TRUE(final && *final);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.assets, c.assets);
    EXPECT_EQ(m.content, "kept");
  }
  Message m = conversation.messages[1];
  ASSERT_FALSE(*apply_helmsman_event(m, json{{"type", "status"}, {"content", std::string(600, 'p')}}, hosts));
  EXPECT_EQ(m.progress, std::string(500, 'p'));
  // Content that is not a text sets the general working text; the 500 characters from the event
  // before do not stay.
  ASSERT_FALSE(*apply_helmsman_event(m, json{{"type", "status"}, {"content", 5}}, hosts));
  EXPECT_EQ(m.progress, kWorking);
  // JSON that is not an object is passed over and does not end the stream.
  ASSERT_FALSE(*apply_helmsman_event(m, json::array({1}), hosts));
}

TEST_F(Helmsman, TheCapEndsTheBodyAndItsCutPieceIsTheLastLine) {
  const std::string last = data({{"type", "token"}, {"content", "tail"}});
  const std::string piece = last.substr(0, last.size() - 1);  // the line up to the cap, without its LF
  // The body is filled up with comment lines of 1,000 bytes, which the reader skips. The loop's
  // margin of 1,001 leaves at least 2 bytes before the piece, enough for the colon and LF of the
  // last filler, so the count below cannot go under zero.
  std::string body = data({{"type", "status"}, {"content", "busy"}});
  while (body.size() + piece.size() + 1001 < kStreamCap) body += ":" + std::string(998, 'c') + "\n";
  // Colon, filler and LF together take exactly the bytes left, so the cap falls right after the
  // token's closing brace.
  body += ":" + std::string(kStreamCap - body.size() - piece.size() - 2, 'c') + "\n";
  ASSERT_EQ(body.size() + piece.size(), kStreamCap);
  // The done event lies wholly past the cap. If it were read, the turn would return "ok" and not
  // the missing receipt.
  body += last + data({{"type", "done"}, {"response", "never"}});
  fake.on("POST", "/api/chat/stream", stream({body}));
  EXPECT_EQ(run(), kNoReceipt);
  EXPECT_EQ(answer.content, "tail");
  EXPECT_EQ(answer.progress, "busy");
}

TEST_F(Helmsman, TheTimeLimitEndsAnIdleStream) {
  auto never = std::make_shared<Gate>();
  FakeAnswer a = stream({data({{"type", "token"}, {"content", "a"}}), data({{"type", "done"}})});
  // The first piece goes out at once; the second waits at a gate that is never opened, so only the
  // time limit can end this turn.
  a.gates = {nullptr, never};
  fake.on("POST", "/api/chat/stream", a);
  env.limits.stream = 1500ms;
  EXPECT_EQ(run(), kStreamEndedUnexpectedly);
  EXPECT_EQ(answer.content, "a");
}

TEST_F(Helmsman, StopIsReadAfterTheNextLineWhichIsNotApplied) {
  auto gate = std::make_shared<Gate>();
  FakeAnswer a = stream({data({{"type", "token"}, {"content", "first"}}), data({{"type", "token"}, {"content", "second"}}),
                         data({{"type", "done"}})});
  // The second token is held back until the test has set stop, which fixes the order of the two.
  a.gates = {nullptr, gate};
  fake.on("POST", "/api/chat/stream", a);
  env.limits.save_interval = -1ms;  // every line saved: the test sees the first one arrive
  std::atomic<bool> stop = false;
  auto turn = std::async(std::launch::async, [&] { return run(stop); });
  // Waits up to 30 seconds (3,000 times 10 ms) for the first token to be saved, so that stop is
  // not set before that token has been applied.
  for (int i = 0; i < 3000 && save_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(save_count(), 1u);
  stop = true;
  ASSERT_EQ(turn.wait_for(200ms), std::future_status::timeout);  // idle: still waiting for a line
  gate->open();
  // The second token only wakes the reader, which then sees stop and leaves without applying or
  // saving it. The turn itself returns "ok" with the message still running; it does not mark it
  // stopped.
  EXPECT_EQ(turn.get(), "ok");
  EXPECT_EQ(answer.content, "first");
  EXPECT_EQ(answer.status, "running");
  EXPECT_EQ(save_count(), 1u);
}

TEST_F(Helmsman, SavesAreThrottledOnTheMonotonicClock) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= 20; ++i) pieces.push_back(data({{"type", "token"}, {"content", std::to_string(i) + ","}}));
  pieces.push_back(data({{"type", "done"}}));
  fake.on("POST", "/api/chat/stream", stream(pieces));
  // Each reading of the clock is 100 ms after the one before.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // With a counted clock the moments of saving depend on the number of readings and not on the
  // speed of the machine.
  env.monotonic = [ticks] { return std::chrono::steady_clock::time_point(100ms * (*ticks)++); };
  ASSERT_EQ(run(), "ok");
  std::vector<std::string> contents;
  for (const auto& m : saves) contents.push_back(m.status + " " + m.content);
  // Saves fall on the eighth and the sixteenth token. The done event is saved although only four
  // tokens followed the last save, so the final state does not wait for the interval.
  EXPECT_EQ(contents, (std::vector<std::string>{
                          "running 1,2,3,4,5,6,7,8,",
                          "running 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,",
                          "complete 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,",
                      }));
}

TEST_F(Helmsman, ATokenStreamRewritesTheFileAtMostOncePerInterval) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(data({{"type", "token"}, {"content", "t"}}));
  pieces.push_back(data({{"type", "done"}}));
  FakeAnswer a = stream(pieces);
  a.chunk_delay = 100ms;
  fake.on("POST", "/api/chat/stream", a);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(), "ok");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The final save is exempt from the interval, so it is taken off. With no save at all the
  // unsigned subtraction would wrap and the bound below would fail. A run of 2,100 ms, for
  // example, allows three saves.
  const std::size_t besides_final = save_count() - 1;
  EXPECT_LE(besides_final, static_cast<std::size_t>(took / 700ms)) << took.count() << " ms";
  EXPECT_EQ(saves.back().status, "complete");
}

TEST_F(Helmsman, TheExitCancelEndsTheStreamAndNothingMoreIsWritten) {
  auto gate = std::make_shared<Gate>();
  FakeAnswer a = stream({data({{"type", "token"}, {"content", "a"}}), data({{"type", "done"}})});
  a.gates = {nullptr, gate};
  fake.on("POST", "/api/chat/stream", a);
  auto turn = std::async(std::launch::async, [&] { return run(); });
  // Waiting until the fake stands at the gate makes sure that the request is under way before the
  // exit flag is set.
  ASSERT_TRUE(gate->wait_reached());
  exiting = true;
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(turn.get(), kTurnAbandoned);
  // Not even the token already sent is saved, and the gate is still closed here, so the end cannot
  // have come from the done event.
  EXPECT_EQ(save_count(), 0u);
  gate->open();
}

}  // namespace

/*
 * Runs a DevtoolsPipe over real system pipes while the test holds the far ends and plays the
 * browser: it reads requests, writes answers and events, and closes ends. Messages are JSON texts
 * ended by a zero byte in both directions. A call blocks until its answer, its limit or a drop, so
 * a test that must react meanwhile starts it with std::async and takes the request through the
 * peer. The callbacks write into a shared record by reference, so that record is declared before
 * the connection and outlives it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process/spawn.hpp"
#include "native_social/devtools_pipe.hpp"

using namespace buildloft;
using namespace buildloft::native_social;
using namespace std::chrono_literals;

namespace {

// The browser's side of the pipes, played by the test.
struct Peer {
  UniqueFd reads;   // what the connection sends
  UniqueFd writes;  // what the connection receives
  UniqueFd errors;  // the browser's standard error
  // Bytes read but not yet returned; one read may bring part of a message or several.
  std::string pending;

  // The next whole message the connection sent.
  json next() {
    char buf[4096];
    for (;;) {
      // Searched before reading: a whole message may already be held, and another read could then
      // block for good.
      if (auto nul = pending.find('\0'); nul != std::string::npos) {
        json m = json::parse(pending.substr(0, nul));
        pending.erase(0, nul + 1);
        return m;
      }
      const ssize_t n = ::read(reads.get(), buf, sizeof buf);
      // End of stream or a read error yields a null value, and an unfinished message is dropped.
      if (n <= 0) return json();
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view bytes) { ASSERT_TRUE(write_all(writes.get(), bytes)); }
};

struct Seen {
  // Guards events; closed is atomic because the test polls it without the lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // method, session
  std::atomic<bool> closed{false};
};

std::unique_ptr<DevtoolsPipe> connect(Peer& peer, Seen& seen) {
  auto to = process::make_pipe();
  auto from = process::make_pipe();
  auto err = process::make_pipe();
  peer.reads = std::move((*to)[0]);
  peer.writes = std::move((*from)[1]);
  peer.errors = std::move((*err)[1]);
  return std::make_unique<DevtoolsPipe>(
      std::move((*to)[1]), std::move((*from)[0]), std::move((*err)[0]),
      [&seen](const std::string& method, const json&, const std::string& session) {
        std::lock_guard lock(seen.mutex);
        seen.events.emplace_back(method, session);
      },
      [&seen] { seen.closed = true; });
}

}  // namespace

TEST(DevtoolsPipe, AnswersByIdEventsBySessionAcrossSplitMessages) {
  Peer peer;
  Seen seen;
  auto pipe = connect(peer, seen);

  auto first = std::async(std::launch::async, [&] { return pipe->call("A.one", {{"x", 1}}, "", 10s); });
  // Taking this request before the second call starts fixes which id belongs to which call.
  const json a = peer.next();
  auto second = std::async(std::launch::async, [&] { return pipe->call("B.two", json::object(), "S1", 10s); });
  const json b = peer.next();
  EXPECT_EQ(a["method"], "A.one");
  EXPECT_EQ(a["params"], (json{{"x", 1}}));
  EXPECT_FALSE(a.contains("sessionId"));
  EXPECT_EQ(b["sessionId"], "S1");
  ASSERT_NE(a["id"], b["id"]);

  // The second answer first, an event between, and messages cut at odd places.
  const std::string stream = json{{"id", b["id"]}, {"error", {{"code", -32000}, {"message", "No node"}}}}.dump() +
                             std::string(1, '\0') +
                             json{{"method", "Page.fileChooserOpened"}, {"params", json::object()}, {"sessionId", "S1"}}.dump() +
                             std::string(1, '\0') + "not json" + std::string(1, '\0') +
                             json{{"id", a["id"]}, {"result", {{"ok", true}}}}.dump() + std::string(1, '\0');
  // Pieces of seven bytes ignore message borders. The answer to A.one follows the unreadable text,
  // so that call succeeds only if the bad message is skipped and the connection stays open.
  for (std::size_t i = 0; i < stream.size(); i += 7) peer.send(stream.substr(i, 7));

  const CallOutcome two = second.get();
  EXPECT_EQ(two.kind, CallOutcome::Kind::ProtocolError);
  EXPECT_EQ(two.message, "No node");
  const CallOutcome one = first.get();
  EXPECT_EQ(one.kind, CallOutcome::Kind::Answer);
  EXPECT_EQ(one.value, (json{{"ok", true}}));
  std::lock_guard lock(seen.mutex);
  // The event was sent ahead of A.one's answer, so it is expected here without a further wait.
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0], std::make_pair(std::string("Page.fileChooserOpened"), std::string("S1")));
}

TEST(DevtoolsPipe, UnansweredCallsTimeOutDetachedSessionsAndClosedPipesDropAtOnce) {
  Peer peer;
  Seen seen;
  auto pipe = connect(peer, seen);

  // No answer: the limit ends the wait; a late answer is discarded.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pipe->call("Slow.method", json::object(), "", 200ms).kind, CallOutcome::Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // The timed-out request is still in the pipe. Reading it gives the id for the late answer and
  // keeps it from being taken for the next request.
  const json late = peer.next();
  peer.send(json{{"id", late["id"]}, {"result", json::object()}}.dump() + std::string(1, '\0'));

  // A detached session's calls end without waiting for their limit.
  auto on_session = std::async(std::launch::async, [&] { return pipe->call("X.y", json::object(), "S9", 60s); });
  // Once the request has arrived the call is surely waiting, so the detach cannot overtake it.
  peer.next();
  peer.send(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S9"}}}}.dump() +
            std::string(1, '\0'));
  // 20 s is well under the call's own 60 s, so a call that merely ran out its limit fails here.
  ASSERT_EQ(on_session.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(on_session.get().kind, CallOutcome::Kind::Dropped);

  // The browser's end: waiting calls end at once, with its last words kept.
  auto waiting = std::async(std::launch::async, [&] { return pipe->call("X.z", json::object(), "", 60s); });
  peer.next();
  const std::string noise(10000, 'n');
  ASSERT_TRUE(write_all(peer.errors.get(), noise + "\nfatal: the last line\n"));
  // Closed after the last text is written and before the message pipe ends, so the text is already
  // there when the connection sees the end.
  peer.errors.reset();
  peer.writes.reset();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind, CallOutcome::Kind::Dropped);
  EXPECT_TRUE(pipe->closed());
  EXPECT_EQ(pipe->call("After.close", json::object(), "", 60s).kind, CallOutcome::Kind::Dropped);
  // The closing callback may come after the waiting call is released; this polls for up to 2000 ×
  // 5 ms, about 10 s.
  for (int i = 0; i < 2000 && !seen.closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen.closed);
  const std::string tail = pipe->stderr_tail();
  EXPECT_LE(tail.size(), DevtoolsPipe::kStderrTail);
  // The size check keeps the unsigned subtraction from wrapping when the tail is under 40 bytes.
  EXPECT_TRUE(tail.ends_with("fatal: the last line\n")) << tail.substr(tail.size() > 40 ? tail.size() - 40 : 0);
}

TEST(DevtoolsPipe, AWriteTheBrowserNeverReadsEndsAtTheLimit) {
  Peer peer;
  Seen seen;
  auto pipe = connect(peer, seen);
  // Far more than a pipe holds, and nobody reads.
  const json big = {{"blob", std::string(4 << 20, 'b')}};
  const auto started = std::chrono::steady_clock::now();
  // The peer keeps its reading end open, so the write of over 4 MiB stalls instead of failing, and
  // the limit has to cover writing too.
  const CallOutcome out = pipe->call("Big.call", big, "", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The message was cut short, so the connection cannot be used again.
  EXPECT_EQ(out.kind, CallOutcome::Kind::Dropped);
  // A next message would be read as the continuation of the unfinished one, which has no zero byte
  // yet.
  EXPECT_TRUE(pipe->closed());
}

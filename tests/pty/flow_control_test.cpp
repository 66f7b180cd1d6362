// Sessions paced by the page that follows them: it acknowledges the output it
// has processed, and a session whose page is behind stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pty/pty_support.hpp"
#include "pty/session.hpp"
#include "pty/utf8_stream.hpp"

using namespace buildloft;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {

// What a session may owe beyond the high mark: the reads and the batch that
// were under way when it was reached.
constexpr std::size_t kSlack = 256 * 1024;

const platform::Caller kMain{"main", "buildloft://localhost/index.html"};

command::Answer call_as(PtyApp& t, const platform::Caller& caller, const std::string& command, json args) {
  platform::Call c;
  c.command = command;
  c.args = std::move(args);
  c.caller = caller;
  return t.table.run_now(c);
}

// Starts `sh -c script` followed by the page `caller` (whose emulator keeps
// `scrollback` lines, when given); the session id.
std::string spawn_followed(PtyApp& t, const std::string& script, const platform::Caller& caller = kMain,
                           std::optional<int> scrollback = std::nullopt) {
  json options = {{"shell", "/bin/sh"}, {"args", {"-c", script}}, {"cols", 80}, {"rows", 24}};
  json args = {{"options", options}, {"flowControl", true}};
  if (scrollback) args["scrollback"] = *scrollback;
  auto id = call_as(t, caller, "pty_spawn", args);
  EXPECT_TRUE(id && id->is_string()) << show(id);
  return id && id->is_string() ? id->get<std::string>() : std::string("<no session>");
}

std::shared_ptr<pty::PtySession> session_of(PtyApp& t, const std::string& id) {
  std::lock_guard lock(t.modules.pty_sessions->mutex);
  auto it = t.modules.pty_sessions->sessions.find(id);
  return it == t.modules.pty_sessions->sessions.end() ? nullptr : it->second;
}

// Takes the sessions' events as a page does, in order, and acknowledges
// what it took, counted as the page counts its text.
class Page {
 public:
  struct Followed {
    std::string text;  // unless only counted
    std::size_t chars = 0, owed = 0, largest_event = 0;
    bool only_count = false, exited = false;
  };

  explicit Page(PtyApp& t, platform::Caller caller = kMain) : t_(t), caller_(std::move(caller)) {}

  // Answers the size of the output taken.
  std::size_t take(bool acknowledge = true) {
    std::vector<std::pair<std::string, json>> events;
    {
      std::lock_guard lock(t_.shell.mutex);
      events.swap(t_.shell.events);
    }
    std::size_t taken = 0;
    for (auto& [event, payload] : events) {
      Followed& s = sessions[payload.value("id", "")];
      if (event == "pty-exit") s.exited = true;
      if (event != "pty-output") continue;
      const auto& data = payload["data"].get_ref<const std::string&>();
      if (!s.only_count) s.text += data;
      if (s.only_count && data.find_first_not_of('x') != std::string::npos) s.text = "not only x";
      s.chars += data.size();
      s.owed += pty::utf16_length(data);
      s.largest_event = std::max(s.largest_event, data.size());
      taken += data.size();
    }
    if (acknowledge)
      for (auto& [id, s] : sessions)
        if (s.owed > 0) {
          EXPECT_EQ(show(call_as(t_, caller_, "pty_ack", {{"id", id}, {"length", s.owed}})), "ok null");
          s.owed = 0;
        }
    return taken;
  }

  // Takes (and acknowledges) until `done` holds.
  bool until(const std::function<bool()>& done, bool acknowledge = true, std::chrono::seconds limit = 120s) {
    return PtyApp::wait_until(
        [&] {
          take(acknowledge);
          return done();
        },
        limit);
  }

  std::map<std::string, Followed> sessions;

 private:
  PtyApp& t_;
  platform::Caller caller_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

TEST(PtyFlowControl, APageThatFallsBehindHoldsTheProgramUntilItCatchesUp) {
  PtyApp t;
  Page page(t);
  const std::string id = spawn_followed(t, "yes | head -c 8M; echo end-of-flood");
  const auto session = session_of(t, id);
  ASSERT_TRUE(session);

  // Nothing acknowledged: the session reads up to the high mark and holds.
  ASSERT_TRUE(page.until([&] { return session->held(); }, false));
  std::this_thread::sleep_for(200ms);
  page.take(false);
  const std::size_t owed = session->unacknowledged();
  EXPECT_GE(owed, pty::kUnackedHigh);
  EXPECT_LE(owed, pty::kUnackedHigh + kSlack);
  EXPECT_EQ(page.sessions[id].owed, owed) << "the page and the session count alike";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page.take(false), 0u) << "output went on while the page was behind";
  EXPECT_FALSE(page.sessions[id].exited);

  // Acknowledged as it is taken, the rest comes, in order, and never owes more.
  std::size_t most = 0;
  ASSERT_TRUE(page.until([&] {
    most = std::max(most, session->unacknowledged());
    return page.sessions[id].exited;
  }));
  EXPECT_LE(most, pty::kUnackedHigh + kSlack);
  const std::string& text = page.sessions[id].text;
  EXPECT_EQ(count_of(text, "y\r\n"), 4u * 1024 * 1024);
  EXPECT_EQ(text.find_first_not_of("y\r\n"), text.find("end-of-flood"));
  EXPECT_EQ(text.substr(text.size() - 14), "end-of-flood\r\n");
}

TEST(PtyFlowControl, APageThatGoesAwayNoLongerHoldsItsSessions) {
  PtyApp t;
  Page page(t);
  const std::string held = spawn_followed(t, "yes | head -c 16M; echo end-of-flood");
  const std::string killed = spawn_followed(t, "yes");
  const auto session = session_of(t, held), other = session_of(t, killed);
  ASSERT_TRUE(session && other);
  ASSERT_TRUE(page.until([&] { return session->held() && other->held(); }, false));

  // A held session still ends when it is killed.
  EXPECT_EQ(show(t.call("pty_kill", {{"id", killed}})), "ok null");
  ASSERT_TRUE(page.until([&] { return page.sessions[killed].exited; }, false));

  // The window shows another document (a reload): nothing waits for the old
  // one, and the session runs to its end without acknowledgements.
  pty::pty_document_changed(*t.modules.pty_sessions, "main", 7);
  for (auto& [id, s] : page.sessions) s.only_count = true;
  page.sessions[held].text.clear();
  ASSERT_TRUE(page.until([&] { return page.sessions[held].exited; }, false));
  EXPECT_EQ(page.sessions[held].chars, 24u * 1024 * 1024 + 14);

  // The old document can pace nothing any more; the new one can.
  const std::string stale = spawn_followed(t, "yes | head -c 4M");
  Page old_page(t), new_page(t, {"main", "buildloft://localhost/index.html", 7});
  for (Page* p : {&old_page, &new_page}) p->sessions[stale].only_count = true;
  const auto unfollowed = session_of(t, stale);
  ASSERT_TRUE(unfollowed);
  ASSERT_TRUE(old_page.until([&] { return old_page.sessions[stale].exited; }, false));
  EXPECT_FALSE(unfollowed->held());
  EXPECT_EQ(unfollowed->unacknowledged(), 0u);

  const std::string followed = spawn_followed(t, "yes | head -c 8M", {"main", "buildloft://localhost/index.html", 7});
  const auto paced = session_of(t, followed);
  ASSERT_TRUE(paced);
  new_page.sessions[followed].only_count = true;
  ASSERT_TRUE(new_page.until([&] { return paced->held(); }, false));
  ASSERT_TRUE(new_page.until([&] { return new_page.sessions[followed].exited; }));
}

TEST(PtyFlowControl, AcknowledgementsOnlyFromTheMainWindow) {
  PtyApp t;
  const std::string id = t.sh("sleep 30");
  const platform::Caller social{"social-console", "buildloft://localhost/social/index.html"};
  EXPECT_EQ(show(call_as(t, social, "pty_ack", {{"id", id}, {"length", 5}})), "error Open this action in Buildloft.");
  EXPECT_EQ(show(t.call("pty_ack", {{"id", "no-such-session"}, {"length", 5}})), "ok null");
  EXPECT_EQ(show(t.call("pty_ack", {{"id", id}, {"length", -1}})).rfind("error invalid args `length`", 0), 0u);
  EXPECT_EQ(show(t.call("pty_kill", {{"id", id}})), "ok null");
}

// Sixteen sessions printing as fast as they can, each a numbered sequence:
// every line arrives once and in order, and what each owes stays bounded.
TEST(PtyFlowControl, SixteenFloodsKeepTheirOrder) {
  PtyApp t;
  Page page(t);
  constexpr int kSessions = 16, kLines = 200000;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<pty::PtySession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(spawn_followed(t, fmt::format("seq 1 {}", kLines)));
    sessions.push_back(session_of(t, ids.back()));
  }
  std::size_t most_owed = 0, most_taken = 0;
  ASSERT_TRUE(PtyApp::wait_until(
      [&] {
        most_taken = std::max(most_taken, page.take());
        for (const auto& s : sessions)
          if (s) most_owed = std::max(most_owed, s->unacknowledged());
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return page.sessions[id].exited; });
      },
      180s));
  std::string expected;
  for (int n = 1; n <= kLines; ++n) expected += fmt::format("{}\r\n", n);
  for (const auto& id : ids) EXPECT_TRUE(page.sessions[id].text == expected) << id << ": lines lost or reordered";
  EXPECT_LE(most_owed, pty::kUnackedHigh + kSlack);
  // Between two looks each session sent at most what it could owe.
  EXPECT_LE(most_taken, kSessions * (pty::kUnackedHigh + kSlack));
}

// One 64 MiB line without a line end, and invalid UTF-8 at full speed: the
// line arrives whole in bounded pieces, and the page's count of the replaced
// text agrees with the session's to the last unit.
TEST(PtyFlowControl, OneLongLineAndInvalidBytesAtFullSpeed) {
  PtyApp t;
  Page page(t);
  const std::string line = spawn_followed(t, "head -c 64M /dev/zero | tr '\\0' x");
  const std::string noise = spawn_followed(t, "head -c 16M /dev/urandom; echo; echo end-of-noise; exec sleep 60");
  page.sessions[line].only_count = true;
  const auto noisy = session_of(t, noise);
  ASSERT_TRUE(noisy);
  ASSERT_TRUE(page.until([&] {
    return page.sessions[line].exited && page.sessions[noise].text.find("end-of-noise\r\n") != std::string::npos;
  }));
  EXPECT_EQ(page.sessions[line].chars, 64u * 1024 * 1024);
  EXPECT_TRUE(page.sessions[line].text.empty()) << "the line held something other than x";
  EXPECT_LE(page.sessions[line].largest_event, pty::kMaxOutputEvent);
  EXPECT_GE(page.sessions[noise].chars, 16u * 1024 * 1024);
  EXPECT_EQ(noisy->unacknowledged(), 0u);
  EXPECT_FALSE(noisy->held());
  EXPECT_EQ(show(t.call("pty_kill", {{"id", noise}})), "ok null");
}

// A session whose page's emulator keeps 1,000 lines of scrollback: what
// waits is cut back to what the page can still show, so a flood runs to its
// end without a single acknowledgement, a small part of it is sent, and
// every line that arrives is whole, the last ones all there.
TEST(PtyFlowControl, AFloodThePageDoesNotAcknowledgeIsCutBackToWhatItCanShow) {
  PtyApp t;
  Page page(t);
  constexpr int kLines = 1000000;
  json options = {{"shell", "/bin/sh"}, {"args", {"-c", fmt::format("seq 1 {}; echo end-of-flood", kLines)}},
                  {"cols", 80}, {"rows", 24}};
  auto spawned = call_as(t, kMain, "pty_spawn", {{"options", options}, {"flowControl", true}, {"scrollback", 1000}});
  ASSERT_TRUE(spawned && spawned->is_string()) << show(spawned);
  const std::string id = spawned->get<std::string>();

  ASSERT_TRUE(page.until([&] { return page.sessions[id].exited; }, false));
  const std::string& text = page.sessions[id].text;
  std::size_t flood = 0;
  for (int n = 1; n <= kLines; ++n) flood += fmt::formatted_size("{}\r\n", n);
  EXPECT_LT(text.size(), flood / 4) << "of " << flood << " bytes";

  // Whole lines, in order; the last ones (those the scrollback and twice the
  // least rows counted hold) without a gap.
  std::vector<int> numbers;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = text.substr(at, end - at);
    if (line == "end-of-flood") break;
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
    numbers.push_back(std::stoi(line));
    ASSERT_TRUE(numbers.size() == 1 || numbers.back() > numbers[numbers.size() - 2]) << line;
  }
  EXPECT_EQ(text.substr(at), "end-of-flood\r\n");
  const std::size_t kept = 1000 + 2 * pty::kLeastRowsForUnseen;
  ASSERT_GE(numbers.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(numbers[numbers.size() - 1 - i], kLines - static_cast<int>(i));
  EXPECT_EQ(numbers.front(), 1);
}

// What cannot be cut back (one long line, invalid bytes) waits and is paced
// as in any session, to its end, also where lines may be left out and the
// page acknowledges a little at a time.
TEST(PtyFlowControl, OutputWithoutLinesToLeaveOutRunsToItsEnd) {
  PtyApp t;
  Page page(t);
  const std::string line = spawn_followed(t, "head -c 32M /dev/zero | tr '\\0' x", kMain, 1000);
  const std::string noise =
      spawn_followed(t, "head -c 8M /dev/urandom; echo; echo end-of-noise; exec sleep 60", kMain, 1000);
  page.sessions[line].only_count = true;
  const auto noisy = session_of(t, noise);
  ASSERT_TRUE(noisy);
  std::size_t most = 0;
  ASSERT_TRUE(page.until(
      [&] {
        most = std::max(most, noisy->unacknowledged());
        for (auto& [id, s] : page.sessions) {
          const std::size_t part = std::min<std::size_t>(s.owed, 96 * 1024);
          if (part == 0) continue;
          EXPECT_EQ(show(call_as(t, kMain, "pty_ack", {{"id", id}, {"length", part}})), "ok null");
          s.owed -= part;
        }
        return page.sessions[line].exited &&
               page.sessions[noise].text.find("end-of-noise\r\n") != std::string::npos;
      },
      false));
  EXPECT_EQ(page.sessions[line].chars, 32u * 1024 * 1024);
  EXPECT_TRUE(page.sessions[line].text.empty()) << "the line held something other than x";
  EXPECT_LE(page.sessions[line].largest_event, pty::kMaxOutputEvent);
  EXPECT_LE(most, pty::kUnackedHigh + kSlack);
  EXPECT_EQ(show(t.call("pty_kill", {{"id", noise}})), "ok null");
}

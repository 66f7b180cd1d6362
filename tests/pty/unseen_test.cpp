// Output that scrolls out unseen, left out of what waits for the page: whole
// lines only, colours kept, nothing once the screen's state is not known.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pty/unseen.hpp"
#include "pty/utf8_stream.hpp"

using buildloft::pty::UnseenLines;

namespace {

// Line feeds kept on the main screen and on the alternate screen.
constexpr std::size_t kKeep = 20;
constexpr std::size_t kAltKeep = 12;
constexpr buildloft::pty::UnseenKeep kKeeps{kKeep, kAltKeep};

std::string numbered(int n, const std::string& text = "line", int from = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{} {}\r\n", text, from + i);
  return out;
}

struct Filtered {
  std::string text;
  std::size_t dropped = 0;
};

// `text` decoded as the session decodes it (a character waits for its last
// byte) and taken in pieces of `piece` bytes (0: at once) while nothing is sent,
// then sent whole; with `send_every`, the pending output is sent after so
// many pieces.
Filtered filtered(const std::string& text, std::size_t piece, std::size_t send_every = 0) {
  UnseenLines unseen(kKeeps);
  buildloft::pty::Utf8Stream decoder;
  std::string pending, out;
  std::size_t pieces = 0;
  auto send = [&](bool last) {
    unseen.settle(pending, last);
    unseen.sending(pending, pending.size());
    out += pending;
    pending.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = piece == 0 ? text.size() : std::min(piece, text.size() - at);
    const std::size_t from = pending.size();
    decoder.feed(std::string_view(text).substr(at, n), pending);
    unseen.take(pending, from);
    at += n;
    if (send_every > 0 && ++pieces % send_every == 0) send(false);
  }
  send(true);
  return {out, unseen.dropped()};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Case {
  const char* name;
  std::string text;
  // What is left when everything waits until the end; empty: the text unchanged.
  std::string expected;
};

const std::string kRed = "\x1b[1;31m";

std::vector<Case> cases() {
  return {
      {"a flood after a prompt keeps the prompt's line and the last lines", "$ seq\r\n" + numbered(400) + "$ ",
       "$ seq\r\n" + numbered(kKeep, "line", 380) + "$ "},
      {"fewer line feeds than kept", numbered(kKeep), ""},
      {"lines ended by LF alone", [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "y\n";
         return s;
       }(),
       ""},
      {"colours of the lines left out stay, from the last reset on",
       "start\r\n" + numbered(100, "\x1b[32mgreen\x1b[0m") + kRed + "red from here\r\n" + numbered(100),
       "start\r\n\x1b[0m" + kRed + numbered(kKeep, "line", 80)},
      {"an erase within the line stays in the run", "go\r\n" + numbered(100, "x\x1b[K"),
       "go\r\n" + numbered(kKeep, "x\x1b[K", 80)},
      {"the alternate screen keeps fewer lines: it has no scrollback", "\x1b[?1049h" + numbered(300),
       "\x1b[?1049h" "line 0\r\n" + numbered(kAltKeep, "line", 300 - kAltKeep)},
      {"a scroll region keeps every line", "\x1b[2;10r" + numbered(300), ""},
      {"a region reaching the bottom by number may still be one", "\x1b[1;24r" + numbered(300), ""},
      {"cursor-up every few lines keeps every line",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += fmt::format("out {}\r\n{}", i, i % 5 == 4 ? "\x1b[A" : "");
         return s;
       }(),
       ""},
      {"a C1 control leaves the state unknown", "\xc2\x9b" + numbered(300), ""},
      {"a control string left open", "\x1b]0;title\r\n" + numbered(300), ""},
      {"a sequence left open", "\x1b[3\r\n" + numbered(300), ""},
      {"back on the main screen, its lines are kept as many", "\x1b[?1049h" + numbered(50, "alt") + "\x1b[?1049l" + numbered(100),
       "\x1b[?1049h" "alt 0\r\n" + numbered(kAltKeep, "alt", 50 - kAltKeep) + "\x1b[?1049l" "line 0\r\n" +
           numbered(kKeep, "line", 80)},
      {"a full reset on the alternate screen goes back to the main screen's lines",
       "\x1b[?1049h" + numbered(50, "alt") + "\x1b" "c" + numbered(100),
       "\x1b[?1049h" "alt 0\r\n" + numbered(kAltKeep, "alt", 50 - kAltKeep) + "\x1b" "c" "line 0\r\n" +
           numbered(kKeep, "line", 80)},
      {"a region reset, lines go again", "\x1b[2;10r" + numbered(50, "in") + "\x1b[r" + numbered(100),
       "\x1b[2;10r" + numbered(50, "in") + "\x1b[r" "line 0\r\n" + numbered(kKeep, "line", 80)},
      {"a soft reset clears the region", "\x1b[2;10r" + numbered(50, "in") + "\x1b[!p" + numbered(100),
       "\x1b[2;10r" + numbered(50, "in") + "\x1b[!p" "line 0\r\n" + numbered(kKeep, "line", 80)},
      {"a full reset after a C1 control, lines go again", "\xc2\x85" + numbered(50, "c1") + "\x1b" "c" + numbered(100),
       "\xc2\x85" + numbered(50, "c1") + "\x1b" "c" "line 0\r\n" + numbered(kKeep, "line", 80)},
      {"a region set on the alternate screen leaves with it",
       "\x1b[?1049h\x1b[2;5r" + numbered(30, "alt") + "\x1b[?1049l" + numbered(100),
       "\x1b[?1049h\x1b[2;5r" + numbered(30, "alt") + "\x1b[?1049l" "line 0\r\n" + numbered(kKeep, "line", 80)},
      {"a region of the main screen outlasts the alternate screen",
       "\x1b[2;5r\x1b[?1049h\x1b[r" + numbered(30, "alt") + "\x1b[?1049l" + numbered(100),
       "\x1b[2;5r\x1b[?1049h\x1b[r" "alt 0\r\n" + numbered(kAltKeep, "alt", 30 - kAltKeep) + "\x1b[?1049l" +
           numbered(100)},
      {"a screen switch among other modes", "\x1b[?1;1049h" + numbered(100),
       "\x1b[?1;1049h" "line 0\r\n" + numbered(kAltKeep, "line", 100 - kAltKeep)},
      {"a screen switch written with a leading zero", "\x1b[?01049h" + numbered(100),
       "\x1b[?01049h" "line 0\r\n" + numbered(kAltKeep, "line", 100 - kAltKeep)},
      // Beyond them the emulator ignores its parameters: which screen it shows is not known.
      {"a screen switch past the parameters the emulator takes",
       [] {
         std::string s = "\x1b[?";
         for (int i = 0; i < 32; ++i) s += "1;";
         return s + "1049h" + numbered(100);
       }(),
       ""},
      {"a screen switch within them",
       [] {
         std::string s = "\x1b[?";
         for (int i = 0; i < 31; ++i) s += "1;";
         return s + "1049h" + numbered(100);
       }(),
       [] {
         std::string s = "\x1b[?";
         for (int i = 0; i < 31; ++i) s += "1;";
         return s + "1049h" "line 0\r\n" + numbered(kAltKeep, "line", 100 - kAltKeep);
       }()},
      {"only the lines before cursor-up count", numbered(100) + "\x1b[A" + numbered(10, "after"),
       "line 0\r\n" + numbered(kKeep, "line", 80) + "\x1b[A" + numbered(10, "after")},
  };
}

}  // namespace

TEST(UnseenLines, LeavesOutOnlyWholeLinesThatScrollOutUnseen) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string& expected = c.expected.empty() ? c.text : c.expected;
    const Filtered whole = filtered(c.text, 0);
    EXPECT_EQ(whole.text, expected);
    EXPECT_EQ(whole.dropped, c.text.size() - whole.text.size());
    // In pieces, a run is cut back only once it is long, so a few more of
    // its lines may be left: looked at once more, the same.
    for (std::size_t piece : {1, 2, 3, 5, 8, 13, 31, 64, 97}) {
      SCOPED_TRACE(piece);
      const Filtered f = filtered(c.text, piece);
      EXPECT_EQ(f.dropped, c.text.size() - f.text.size());
      EXPECT_EQ(filtered(f.text, 0).text, expected);
      if (c.expected.empty()) EXPECT_EQ(f.text, c.text);
    }
  }
}

// Sent now and then while the lines come: what was sent stays, what waits is
// cut back, always at line ends, and the last lines arrive whole.
TEST(UnseenLines, WhatIsSentMeanwhileStaysAndTheRestIsCutAtLineEnds) {
  const std::string text = "$ go\r\n" + numbered(3000) + "$ ";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  for (std::size_t piece : {7, 50, 333, 4096}) {
    for (std::size_t every : {1, 3, 17, 100}) {
      SCOPED_TRACE(fmt::format("pieces of {}, sent every {}", piece, every));
      const Filtered f = filtered(text, piece, every);
      // Whole lines of the text, in order.
      std::size_t next = 0;
      for (std::size_t at = 0; at < f.text.size();) {
        const std::size_t end = f.text.find("\r\n", at);
        const std::string line = f.text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (next < lines.size() && lines[next] != line) ++next;
        ASSERT_LT(next, lines.size()) << "not a line of the text, or out of order: " << line;
        ++next;
        at = end == std::string::npos ? f.text.size() : end + 2;
      }
      // The last lines, with at least `keep` line feeds, are all there.
      const std::string tail = numbered(kKeep, "line", 3000 - kKeep) + "$ ";
      EXPECT_EQ(f.text.substr(f.text.size() - tail.size()), tail);
      EXPECT_EQ(f.text.substr(0, 6), "$ go\r\n");
      EXPECT_EQ(f.dropped, text.size() - f.text.size());
      if (piece * every >= 4096) EXPECT_GT(f.dropped, 0u);
    }
  }
}

// While nothing is sent what waits stays within twice the lines kept, and
// colours that reset each line collapse to one reset.
TEST(UnseenLines, WhatWaitsStaysBounded) {
  UnseenLines unseen(kKeeps);
  std::string pending = "$ yes\r\n";
  unseen.take(pending, 0);
  std::size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t from = pending.size();
    pending += fmt::format("\x1b[3{}mcolour {}\x1b[0m\r\n", i % 8, i);
    unseen.take(pending, from);
    most = std::max(most, count(pending, "\n"));
  }
  EXPECT_LE(most, 2 * kKeep + 2);
  unseen.settle(pending);
  EXPECT_EQ(count(pending, "\n"), kKeep + 1);
  EXPECT_EQ(pending.substr(0, 11), "$ yes\r\n\x1b[0m");
  EXPECT_EQ(count(pending, "\x1b["), 1 + 2 * kKeep);
}

TEST(UnseenLines, TheKeptLineFeedsFollowFromScrollbackAndRows) {
  const auto small = buildloft::pty::unseen_keep(30, 6);
  EXPECT_EQ(small.normal, 30u + 12 + 8);
  EXPECT_EQ(small.alternate, 12u + 8);
  const auto large = buildloft::pty::unseen_keep(10000, 24);
  EXPECT_EQ(large.normal, 10000u + 48 + 8);
  EXPECT_EQ(large.alternate, 48u + 8);
}

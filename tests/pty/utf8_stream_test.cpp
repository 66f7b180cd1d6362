/*
 * Feeds bytes in chunks to a Utf8Stream, which appends finished characters to the caller's string
 * and holds an incomplete tail until the next feed or finish, and compares the text that comes
 * out. Two helpers that work on such text are checked as well: one cuts it at character
 * boundaries, the other counts its UTF-16 units. The last tests cover the matchers that recognise
 * an agent by program name and by command line.
 */
#include "pty/utf8_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty/proc.hpp"
#include "support/samples.hpp"

using buildloft::testing::kReplacement;

using namespace buildloft;

namespace {


// A new stream for each call, so bytes held at the end of one case cannot leak into the next.
// Without finish, a truncated tail would stay in the stream and not show in the result.
std::string decode(const std::vector<std::string>& chunks, bool finish = true) {
  pty::Utf8Stream stream;
  std::string out;
  for (const auto& c : chunks) stream.feed(c, out);
  if (finish) stream.finish(out);
  return out;
}

}  // namespace

TEST(Utf8Stream, DecodesChunksLikeWhatwg) {
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    std::string out;
  };
  // A truncated but so far valid sequence becomes one replacement, while bytes that cannot
  // continue their lead count one by one: E2 82 then X gives one, ED A0 80 gives three, as A0 may
  // not follow ED. Literals such as "\xAC" "b" are split because b would be read as another hex
  // digit.
  const std::vector<Case> cases = {
      {"ascii", {"hello ", "world"}, "hello world"},
      {"3-byte split 2+1", {"a\xE2\x82", "\xAC" "b"}, "a\xE2\x82\xAC" "b"},
      {"4-byte split 1+1+1+1", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"invalid byte", {"a\xFF" "b"}, "a" + kReplacement + "b"},
      {"lone continuation", {"\x80x"}, kReplacement + "x"},
      {"truncated then ascii", {"\xE2\x82", "X"}, kReplacement + "X"},
      {"truncated inside one chunk", {"\xE2\x82X"}, kReplacement + "X"},
      {"held bytes then a bad continuation", {"\xF0\x9F", "\x41"}, kReplacement + "A"},
      {"overlong two-byte", {"\xC0\xAF"}, kReplacement + kReplacement},
      {"overlong three-byte", {"\xE0\x80\xAF"}, kReplacement + kReplacement + kReplacement},
      {"surrogate", {"\xED\xA0\x80"}, kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, kReplacement + kReplacement + kReplacement + kReplacement},
      {"not a lead byte", {"\xF5\x80"}, kReplacement + kReplacement},
      {"two truncated sequences", {"\xE2\x82\xE2\x82\xAC"}, kReplacement + "\xE2\x82\xAC"},
      {"incomplete at the end", {"z\xE2\x82"}, "z" + kReplacement},
      {"incomplete four-byte at the end", {"\xF0\x9F\x98"}, kReplacement},
      {"long ascii run with one invalid byte", {std::string(100, 'q') + "\xFE" + std::string(9, 'r')},
       std::string(100, 'q') + kReplacement + std::string(9, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.chunks), c.out) << c.what;
}

TEST(Utf8Stream, HoldsBackOnlyAnIncompleteTail) {
  pty::Utf8Stream stream;
  std::string out;
  // F0 announces four bytes and three are here, so they count as pending until 80 completes them
  // in the next feed.
  stream.feed("ok\xF0\x9F\x98", out);
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(stream.pending(), 3u);
  stream.feed("\x80!", out);
  EXPECT_EQ(out, "ok\xF0\x9F\x98\x80!");
  EXPECT_EQ(stream.pending(), 0u);
}

TEST(Utf8Stream, PrefixesEndOnCharacterBoundaries) {
  const std::string text = "ab\xE2\x82\xAC" "c";  // a b € c
  EXPECT_EQ(pty::utf8_prefix_within(text, 10), text.size());
  EXPECT_EQ(pty::utf8_prefix_within(text, 5), 5u);
  // The euro sign takes bytes 2 to 4, so a limit of 4 would cut it and the prefix falls back to 2;
  // a limit of 5 ends just behind it.
  EXPECT_EQ(pty::utf8_prefix_within(text, 4), 2u);
  EXPECT_EQ(pty::utf8_prefix_within(text, 3), 2u);
}

// What a page's string of the text counts: its UTF-16 code units.
TEST(Utf8Stream, Utf16LengthIsWhatThePageCounts) {
  // The rocket is four bytes but a surrogate pair, two units, so that text counts 9. The NUL case
  // needs its explicit length of 6, or the string would end at the NUL.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"plain\r\n", u"plain\r\n"},
      {"caf\xC3\xA9 \xE2\x9C\x93", u"caf\u00E9 \u2713"},
      {"\xF0\x9F\x9A\x80 rocket", u"\U0001F680 rocket"},
      {"\xEF\xBF\xBD\xEF\xBF\xBD", u"\uFFFD\uFFFD"},
      {std::string("nul\0in", 6), std::u16string(u"nul\0in", 6)},
  };
  for (const auto& [text, page] : cases) EXPECT_EQ(pty::utf16_length(text), page.size()) << text;
  // Whatever the decoder makes of invalid input counts as the page counts it.
  pty::Utf8Stream stream;
  std::string out;
  // FF, C3 cut short by the parenthesis, and F0 9F 98 cut short by E2 give one replacement each;
  // E2 82 waits for finish to become the fourth. With the parenthesis that makes 5 units.
  stream.feed("\xFF\xC3(\xF0\x9F\x98\xE2\x82", out);
  stream.finish(out);
  EXPECT_EQ(pty::utf16_length(out), std::u16string(u"\uFFFD\uFFFD(\uFFFD\uFFFD").size());
}

TEST(AgentMatch, ProgramNames) {
  for (const char* yes : {"node", "nodejs", "python", "python3", "python3.11", "Python3", "NODE"})
    EXPECT_TRUE(pty::is_agent_program_name(yes)) << yes;
  // A version suffix needs digits after its dot, and a longer word that starts with a known name
  // does not match.
  for (const char* no : {"sh", "bash", "python2", "python3.", "python3.x", "node.exe.old", "pythonw", "deno", ""})
    EXPECT_FALSE(pty::is_agent_program_name(no)) << no;
}

TEST(AgentMatch, CommandLines) {
  for (const char* yes : {"node /opt/quorlenix/agent.js", "node QUORLENIX-cli run AGENT", "python3 quorlenix_v4/main.py",
                          "python3 /srv/main_agent.py --port 1", "python3 -c pass quorlenix-agent"})
    EXPECT_TRUE(pty::is_agent_command_line(yes)) << yes;
  // Order matters: "agent" ahead of "quorlenix" does not match, nor does a newline between them.
  // The dot in main_agent.py is a literal dot.
  for (const char* no : {"node vite --port 5173", "python3 agent quorlenix", "python3 main_agentXpy", "node quorlenix\nagent",
                         "quorlenix"})
    EXPECT_FALSE(pty::is_agent_command_line(no)) << no;
}

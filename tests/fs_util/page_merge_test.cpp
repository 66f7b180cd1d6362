/*
 * Checks byte for byte how merge_html_body places an incoming page's body inside an existing page.
 * The incoming text is reduced to what lies between its body tags, or taken whole when no such
 * content is found, then wrapped in a marked block. The block goes before the last lowercase
 * closing body tag, else before the closing html tag, else at the end. A page that already carries
 * the marker comes back unchanged.
 */
#include "fs_util/page_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using buildloft::fs_util::merge_html_body;

namespace {

// Adds the wrapper without trimming, so each case spells out the white space it expects to
// survive.
std::string block(const std::string& content) {
  return "\n<!-- quorlenix-qel-inject -->\n<div data-quorlenix-qel=\"injected\">\n" + content + "\n</div>\n";
}

}  // namespace

TEST(PageMerge, InjectsTheIncomingBodyOnce) {
  const std::string page = "<html><body>x</body></html>";
  struct Case {
    std::string what, existing, incoming, expected;
  };
  // Extracted bodies are trimmed, whole fragments are not. Incoming tags match in either case; a
  // capital closing body tag in the existing page is passed over. In the non-ASCII row, Unicode
  // lowercasing can change a letter's byte length, so offsets taken from such a copy would cut the
  // original in the wrong place.
  const std::vector<Case> cases = {
      {"marked page unchanged", "<body>\n<!-- quorlenix-qel-inject -->\nold</body>", "<body>new</body>",
       "<body>\n<!-- quorlenix-qel-inject -->\nold</body>"},
      {"fragment injected whole", page, "  <p>hi</p>\n", "<html><body>x" + block("  <p>hi</p>\n") + "</body></html>"},
      {"capital tags with attributes", page, "<HTML><BODY class=\"a\">\n  <p>x</p>\n</BODY></HTML>",
       "<html><body>x" + block("<p>x</p>") + "</body></html>"},
      {"closing tag before opening tag", page, "</body><body>y",
       "<html><body>x" + block("</body><body>y") + "</body></html>"},
      {"no > after the opening tag", page, "a<body", "<html><body>x" + block("a<body") + "</body></html>"},
      {"empty body injected whole", page, "<body></body>", "<html><body>x" + block("<body></body>") + "</body></html>"},
      {"white-space body gives nothing", page, "<body> \n\t</body>", "<html><body>x" + block("") + "</body></html>"},
      {"last closing tag of the incoming page", page, "<body>a</body>b</body>",
       "<html><body>x" + block("a</body>b") + "</body></html>"},
      {"before the last closing body tag", "<body>1</body><body>2</body>\n", "<body>n</body>",
       "<body>1</body><body>2" + block("n") + "</body>\n"},
      {"capital body tag: before </html>", "<html><BODY>x</BODY></html>", "<body>n</body>",
       "<html><BODY>x</BODY>" + block("n") + "</html>"},
      {"neither tag: appended", "plain text", "<body>n</body>", "plain text\n" + block("n")},
      {"non-ASCII before the body tag", page, "\xC4\xB0\xC4\xB0\xC3\x87<BODY>\xC3\xA7\xC4\xB0</body>",
       "<html><body>x" + block("\xC3\xA7\xC4\xB0") + "</body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_html_body(c.existing, c.incoming), c.expected) << c.what;
}

TEST(PageMerge, SecondMergeLeavesThePageAlone) {
  const std::string once = merge_html_body("<html><body>x</body></html>", "<body>first</body>");
  EXPECT_EQ(once, "<html><body>x" + block("first") + "</body></html>");
  // The second body differs from the first, so replacing the block would fail here just as adding
  // another would.
  EXPECT_EQ(merge_html_body(once, "<body>second</body>"), once);
}

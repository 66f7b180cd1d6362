// The opener's rule and the question that shows a web address before the
// user's browser opens it.
#include "platform/web_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_shell.hpp"

namespace {

using buildloft::platform::open_link;
using buildloft::platform::opener_allows;
using buildloft::platform::Reach;
using buildloft::platform::read_web_link;
using buildloft::platform::web_link_question;
using buildloft::testing::FakeShell;

TEST(WebLinkRule, SchemesInAnyCaseAndNothingButWebMailAndPhone) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://x.y", true},           {"HTTP://EXAMPLE.COM/", true},    {"Https://x.y/p", true},
      {"MAILTO:a@b", true},            {"Tel:123", true},                {"https://[::1]:8080/", true},
      {"https://[fd00::1]/", true},    {"javascript:alert(1)", false},   {"JAVASCRIPT:alert(1)", false},
      {"data:text/html,x", false},     {"file:///etc/passwd", false},    {"FILE:///etc/passwd", false},
      {"https://", false},             {"https:///etc/passwd", false},   {" https://x.y", false},
      {"https://\xd1\x80\xd0\xb0\xd1\x83\xd1\x80\xd0\xb0l.com/", true}, {"javascript:x\nhttps://x.y", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

// What the question shows of each address: the address the browser is
// given, its site, and what the user should know about it.
TEST(WebLinkQuestion, ShowsTheWholeAddressAsOpenedWithWhatItHides) {
  struct Case {
    const char* what;
    const char* url;
    // Compared with the link's address and with the start of the question's detail, so what the
    // user reads and what is opened cannot drift apart.
    const char* address;  // as opened, and shown
    const char* host;
    Reach reach;
    // Used in both directions: each text must appear in the detail, and a warning that no text
    // here mentions must be absent. An empty list therefore asserts that the address carries none
    // of the four warnings checked below.
    std::vector<std::string> notes;  // texts the detail holds
  };
  const Case cases[] = {
      {"a plain address", "https://docs.quorlenix.io/guide?a=1#top", "https://docs.quorlenix.io/guide?a=1#top",
       "docs.quorlenix.io", Reach::internet, {}},
      {"upper-case scheme and host", "HTTP://Docs.Quorlenix.IO/Path", "http://docs.quorlenix.io/Path",
       "docs.quorlenix.io", Reach::internet, {}},
      {"user-info", "https://docs.quorlenix.io@evil.example/", "https://docs.quorlenix.io@evil.example/",
       "evil.example", Reach::internet, {"user name, not the site: this address goes to evil.example."}},
      {"user-info with a password", "https://a:b@evil.example/", "https://a:b@evil.example/", "evil.example",
       Reach::internet, {"user name and password, not the site"}},
      {"an IDN look-alike", "https://\xd1\x80\xd0\xb0\xd1\x83\xd1\x80\xd0\xb0l.com/login",
       "https://xn--l-7sba6dbr.com/login", "xn--l-7sba6dbr.com", Reach::internet, {"letters of other alphabets"}},
      {"punycode written out", "https://xn--80ak6aa92e.com/", "https://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com",
       Reach::internet, {"letters of other alphabets"}},
      {"loopback", "http://127.0.0.1:8101/admin", "http://127.0.0.1:8101/admin", "127.0.0.1", Reach::this_computer,
       {"a service on this computer"}},
      {"loopback in short form", "http://127.1/", "http://127.0.0.1/", "127.0.0.1", Reach::this_computer,
       {"a service on this computer"}},
      {"localhost", "http://localhost:3000/", "http://localhost:3000/", "localhost", Reach::this_computer,
       {"a service on this computer"}},
      {"a localhost name", "http://app.localhost/", "http://app.localhost/", "app.localhost", Reach::this_computer,
       {"a service on this computer"}},
      {"IPv6 loopback", "https://[::1]:8080/x", "https://[::1]:8080/x", "[::1]", Reach::this_computer,
       {"a service on this computer"}},
      {"IPv4-mapped IPv6 loopback", "https://[::ffff:127.0.0.1]/", "https://[::ffff:127.0.0.1]/",
       "[::ffff:127.0.0.1]", Reach::this_computer, {"a service on this computer"}},
      {"10/8", "http://10.1.2.3/", "http://10.1.2.3/", "10.1.2.3", Reach::local_network, {"local network"}},
      {"172.16/12", "http://172.31.255.1/", "http://172.31.255.1/", "172.31.255.1", Reach::local_network,
       {"local network"}},
      {"outside 172.16/12", "http://172.32.0.1/", "http://172.32.0.1/", "172.32.0.1", Reach::internet, {}},
      {"192.168/16", "http://192.168.1.1/", "http://192.168.1.1/", "192.168.1.1", Reach::local_network,
       {"local network"}},
      {"link-local", "http://169.254.169.254/latest/", "http://169.254.169.254/latest/", "169.254.169.254",
       Reach::local_network, {"local network"}},
      {"IPv6 unique local", "https://[fd12:3456::1]/", "https://[fd12:3456::1]/", "[fd12:3456::1]",
       Reach::local_network, {"local network"}},
      {"IPv6 link-local", "https://[fe80::1]/", "https://[fe80::1]/", "[fe80::1]", Reach::local_network,
       {"local network"}},
      {"an mDNS name", "http://printer.local/", "http://printer.local/", "printer.local", Reach::local_network,
       {"local network"}},
      {"a public IPv6 address", "https://[2001:db8::1]/", "https://[2001:db8::1]/", "[2001:db8::1]",
       Reach::internet, {}},
      {"bidi and non-ASCII in the path", "https://a.example/\xe2\x80\xae" "fdp.exe?q=\xc3\xa9",
       "https://a.example/%E2%80%AEfdp.exe?q=%C3%A9", "a.example", Reach::internet, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto link = read_web_link(c.url);
    // Stops the whole test at the first address that is not read, since the lines below
    // dereference the link.
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->address, c.address);
    EXPECT_EQ(link->host, c.host);
    EXPECT_EQ(link->reach, c.reach);
    const auto q = web_link_question(*link, "main");
    EXPECT_EQ(q.parent, "main");
    EXPECT_EQ(q.heading, "Open this address in your browser?");
    EXPECT_TRUE(q.detail.starts_with(std::string(c.address) + "\n\nSite: " + c.host)) << q.detail;
    for (const std::string& note : c.notes) EXPECT_NE(q.detail.find(note), std::string::npos) << note << "\n" << q.detail;
    for (const char* other : {"user name", "other alphabets", "this computer", "local network"}) {
      bool expected = false;
      for (const std::string& note : c.notes) expected = expected || note.find(other) != std::string::npos;
      EXPECT_EQ(q.detail.find(other) != std::string::npos, expected) << other << "\n" << q.detail;
    }
    // Cancel is where the box opens.
    EXPECT_EQ(q.default_choice, "cancel");
    // An assertion rather than an expectation, because the next lines index both choices.
    ASSERT_EQ(q.choices.size(), 2u);
    EXPECT_EQ(q.choices[0].text, "_Cancel");
    EXPECT_EQ(q.choices[1].text, "_Open in Browser");
  }
  // Narrower than opener_allows: mailto passes that rule but is no web address, so there is no
  // link to read and no question to build from it.
  for (const char* refused : {"javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "mailto:a@b",
                              "https://", "https://exa mple.com/", "ftp://x.y/"})
    EXPECT_FALSE(read_web_link(refused)) << refused;
}

// The browser is asked only after the user agreed, and for the address the
// user saw; the text the link showed plays no part.
TEST(WebLinkOpen, TheBrowserIsAskedOnlyOnceTheUserAgreed) {
  // The fake keeps each question with its answer callback at the same index, so the test can reply
  // later and look at what was opened in between.
  FakeShell shell;
  // Success here means that the question was put, not that anything was opened. The scheme given
  // in capitals already shows in lower case.
  ASSERT_TRUE(open_link(shell, "main", "HTTPS://docs.quorlenix.io@evil.example/x"));
  ASSERT_EQ(shell.questions.size(), 1u);
  EXPECT_TRUE(shell.questions[0].detail.starts_with("https://docs.quorlenix.io@evil.example/x\n")) << shell.questions[0].detail;
  EXPECT_EQ(shell.questions[0].parent, "main");
  // Checked before any answer as well as after "cancel", so opening too early is told apart from
  // ignoring the refusal.
  EXPECT_FALSE(shell.called("open:https://docs.quorlenix.io@evil.example/x"));
  shell.answers[0]("cancel");
  EXPECT_FALSE(shell.called("open:https://docs.quorlenix.io@evil.example/x"));

  ASSERT_TRUE(open_link(shell, "main", "https://\xd1\x80\xd0\xb0\xd1\x83\xd1\x80\xd0\xb0l.com/"));
  ASSERT_EQ(shell.questions.size(), 2u);
  shell.answers[1]("open");
  // The browser gets the xn-- form that read_web_link produces, not the Cyrillic letters passed
  // in.
  EXPECT_TRUE(shell.called("open:https://xn--l-7sba6dbr.com/"));

  // Closed otherwise than by a button: nothing opens.
  ASSERT_TRUE(open_link(shell, "main", "https://a.example/"));
  shell.answers[2]("");
  EXPECT_FALSE(shell.called("open:https://a.example/"));

  // E-mail and telephone links open at once; anything else is refused.
  ASSERT_TRUE(open_link(shell, "main", "mailto:a@b"));
  EXPECT_TRUE(shell.called("open:mailto:a@b"));
  // The last address has an allowed scheme but no host, so the scheme alone does not get it
  // through. The error repeats the address as it was given.
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "https:///etc/x"}) {
    auto r = open_link(shell, "main", refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), std::string("Not allowed to open ") + refused);
  }
  // Only the three web addresses led to a question; the mail link and the four refused addresses
  // added none.
  EXPECT_EQ(shell.questions.size(), 3u);
}

}  // namespace

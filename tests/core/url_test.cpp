/*
 * Checks the URL parser through three entry points: parse_https_base_url for provider addresses,
 * parse_url for addresses without a host, and parse_url_against for references resolved against a
 * base. Each test walks a table of texts and compares the parsed parts or the error.
 * parse_https_base_url adds rules of its own to the parsing: HTTPS only, and no credentials, query
 * or fragment. It also drops white space around the text.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace buildloft;

namespace {

constexpr const char* kInvalid = "Enter a valid HTTPS API base URL";
constexpr const char* kNotPlain = "Provider URLs must use HTTPS without credentials, query or fragment";

}  // namespace

TEST(ParseHttpsBaseUrl, AcceptsPlainHttpsAddresses) {
  struct Case {
    const char* text;
    const char* host;
    // nullopt when the text names no port; the default 443 is not filled in.
    std::optional<std::uint16_t> port;
    const char* path;
  };
  const Case cases[] = {
      {"https://api.example.com:8443/v1", "api.example.com", 8443, "/v1"},
      {"HTTPS://API.Example.COM/v1/", "api.example.com", std::nullopt, "/v1/"},
      {"https://example.com", "example.com", std::nullopt, "/"},
      {"  https://example.com/v1\t\n", "example.com", std::nullopt, "/v1"},
  };
  for (const Case& c : cases) {
    auto url = parse_https_base_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, "https") << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}

TEST(ParseHttpsBaseUrl, RefusesEverythingElseWithItsText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Presence counts, not content: a bare "?" or "#" at the end is refused like a full query or
  // fragment, and so is a password with an empty user name.
  const Case cases[] = {
      {"http://localhost:8080/v1", kNotPlain},
      {"ftp://example.com/", kNotPlain},
      {"mailto:a@example.com", kNotPlain},
      {"https://user@example.com/v1", kNotPlain},
      {"https://user:pw@example.com/v1", kNotPlain},
      {"https://:secret@example.com/v1", kNotPlain},
      {"https://example.com/v1?", kNotPlain},
      {"https://example.com/v1#", kNotPlain},
      {"https://example.com/?a=b", kNotPlain},
      {"https://example.com/#top", kNotPlain},
      {"example.com/v1", kInvalid},
      {"", kInvalid},
      {"   ", kInvalid},
  };
  for (const Case& c : cases) {
    auto url = parse_https_base_url(c.text);
    // url->text is evaluated only if the assertion fails, which is when url does hold a value.
    ASSERT_FALSE(url) << '"' << c.text << "\" was accepted as " << url->text;
    EXPECT_EQ(url.error(), c.error) << c.text;
  }
}

TEST(ParseHttpsBaseUrl, FollowsTheUrlStandardsParseFailures) {
  // Each failure beside a neighbour that parses (nullptr: accepted).
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // The host is required.
      {"https://", kInvalid},
      {"https:///", kInvalid},
      {"https://:443/v1", kInvalid},
      {"https://user@/v1", kInvalid},
      {"http://", kInvalid},
      {"https://a/", nullptr},
      // Ports: decimal, at most 65535; an empty port is none.
      {"https://a:99999", kInvalid},
      {"https://a:65536", kInvalid},
      {"https://a:x", kInvalid},
      {"https://a:8a", kInvalid},
      {"https://a:-1", kInvalid},
      {"https://a:65535", nullptr},
      {"https://a:", nullptr},
      // IPv6 literals: closed, well formed, no zone identifier.
      {"https://[::1", kInvalid},
      {"https://[1:2:3]", kInvalid},
      {"https://[::g]", kInvalid},
      {"https://[::1]x", kInvalid},
      {"https://[fe80::1%25eth0]", kInvalid},
      {"https://[", kInvalid},
      {"https://[::1]:8443/v1", nullptr},
      {"https://[::1.2.3.4]", nullptr},
      // Forbidden host code points, also when percent-encoded; a lone "%".
      {"https://a b", kInvalid},
      {"https://a<b", kInvalid},
      {"https://a>b", kInvalid},
      {"https://a^b", kInvalid},
      {"https://a|b", kInvalid},
      {"https://a[b", kInvalid},
      {"https://a]b", kInvalid},
      {"https://a\\b.example", kInvalid},
      {"https://a\x7f" "b", kInvalid},
      {"https://a%", kInvalid},
      {"https://a%2", kInvalid},
      {"https://a%zz", kInvalid},
      {"https://a%20b", kInvalid},
      {"https://a%7Cb", kInvalid},
      {"https://a%00b", kInvalid},
      {"https://a%2Fb", kInvalid},
      {"https://%41pi.example", nullptr},
      {"https://a_b.example", nullptr},
      // A host whose last label is a number is an IPv4 address.
      {"https://1.2.3.256", kInvalid},
      {"https://1.256.1", kInvalid},
      {"https://1.2.3.4.5", kInvalid},
      {"https://4294967296", kInvalid},
      {"https://0x100000000", kInvalid},
      {"https://08", kInvalid},
      {"https://api.1", kInvalid},
      {"https://api.0x1", kInvalid},
      {"https://api.1.", kInvalid},
      {"https://1.2.3.%32%35%36", kInvalid},
      {"https://1.2.3.4", nullptr},
      {"https://1.2.3.4.", nullptr},
      {"https://4294967295", nullptr},
      {"https://0x7f.1", nullptr},
      {"https://api.example.", nullptr},
      {"https://1.api", nullptr},
  };
  for (const Case& c : cases) {
    auto url = parse_https_base_url(c.text);
    if (c.error) {
      EXPECT_FALSE(url) << '"' << c.text << "\" was accepted as " << url->text;
      // EXPECT_FALSE does not leave the loop, so the error is read only when there is one.
      if (!url) {
        EXPECT_EQ(url.error(), c.error) << c.text;
      }
    } else {
      EXPECT_TRUE(url) << c.text << ": " << url.error();
    }
  }
}

TEST(ParseUrl, AddressesWithoutAuthorityHaveNoHost) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* path;
    // nullopt where the text has no "?" or "#".
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"about:blank", "about", "blank", std::nullopt, std::nullopt},
      {"mailto:a@b?subject=x", "mailto", "a@b", "subject=x", std::nullopt},
      {"data:text/html,<p>#x", "data", "text/html,<p>", std::nullopt, "x"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, "") << c.text;
    // Without an authority the path is kept as written, with no slash put in front.
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
}

TEST(ParseUrl, ReferencesResolveAgainstABase) {
  struct Case {
    const char* reference;
    const char* text;  // normalised: lower-case host, no default port
  };
  // The base's path ends in a slash, so b/../c.png becomes /base/b/../c.png and then /base/c.png.
  // A leading "/" replaces the whole path, and "//" keeps only the scheme of the base. Port 443 is
  // dropped with https and 80 with http, while 8443 stays.
  const Case cases[] = {
      {"/files/a.png", "https://svc.example/files/a.png"},
      {"b/../c.png?x=1#f", "https://svc.example/base/c.png?x=1#f"},
      {"//OTHER.example:443/x", "https://other.example/x"},
      {"https://Svc.Example:443/a/./b", "https://svc.example/a/b"},
      {"https://svc.example:8443/a", "https://svc.example:8443/a"},
      {"http://svc.example:80/", "http://svc.example/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url_against("https://svc.example/base/", c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error();
    EXPECT_EQ(normalized_url_text(*url), c.text) << c.reference;
  }
  EXPECT_FALSE(parse_url_against("not a base", "/x"));
  // The explicit length of 4 brings the NUL and the b into the reference; as a plain C string it
  // would end at "/a".
  EXPECT_FALSE(parse_url_against("https://svc.example/", std::string_view("/a\0b", 4)));
}

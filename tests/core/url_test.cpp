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
    ASSERT_FALSE(url) << '"' << c.text << "\" was accepted as " << url->text;
    EXPECT_EQ(url.error(), c.error) << c.text;
  }
}

TEST(ParseUrl, AddressesWithoutAuthorityHaveNoHost) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* path;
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
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
}

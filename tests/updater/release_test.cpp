/*
 * Pins the rules that decide whether a release is newer and whether its address, key and key id
 * are acceptable. The tests are tables of inputs and answers for free functions, so they need no
 * server and no order.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater/release.hpp"

using namespace buildloft::updater;

TEST(ReleaseRules, ComparesVersionsPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 2.10.0 beats 2.2.2, and absent ones count as 0. A part that
  // overflows 64 bits loses to 1, though the largest that fits wins. 2..1 reads as 2, 0, 1 and so
  // beats 2.0.0.9.
  const Case cases[] = {
      {"2.10.0", "2.2.2", true},      {"2.2.2", "2.2.2", false},       {"2.2.2.1", "2.2.2", true},
      {"v2.3", "2.3.0", false},       {"2.3.0", "v2.3", false},        {"v2.3.0-beta.1", "2.3.0", true},
      {"2.3.0-rc1", "2.3.0", false},  {"V9", "0.1", false},            {" 2.3.0 ", "2.2.2", true},
      {"vv3", "2.9", true},           {"18446744073709551616", "1", false},
      {"18446744073709551615", "1", true}, {"", "0", false},           {"2..1", "2.0.0.9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(parse_version("v2.3.0-beta.1"), (Version{2, 3, 0, 1}));
  // Only a small v is dropped: V2 counts as 0, which is why V9 above is not newer than 0.1.
  EXPECT_EQ(parse_version("V2.3"), (Version{0, 3}));
}

TEST(ReleaseRules, TrustsOnlyTheReleaseOrigin) {
  const std::string host = "releases.quorlenix.io";
  const char* trusted[] = {
      "https://releases.quorlenix.io/a.sh",  "https://RELEASES.Quorlenix.IO/a.sh", "https://releases.quorlenix.io./a",
      "https://releases.quorlenix.io:443/a", "  https://releases.quorlenix.io/a ",  "https://releases.quorlenix.io",
  };
  // The scheme must be in small letters and a port exactly 443; a subdomain, or a longer host that
  // starts the same, does not match.
  const char* refused[] = {
      "http://releases.quorlenix.io/a",          "https://releases.quorlenix.io/a#x",
      "https://user@releases.quorlenix.io/a",    "https://releases.quorlenix.io:8443/a",
      "https://releases.quorlenix.io:0443/a",    "https://releases.quorlenix.io:443:443/a",
      "https://evil.example/a",                  "https://cdn.releases.quorlenix.io/a",
      "HTTPS://releases.quorlenix.io/a",         "https:///a",
      "https://releases.quorlenix.io.evil.example/a", "https://releases.quorlenix.io:/a",
  };
  for (const char* url : trusted) EXPECT_TRUE(is_trusted_release_url(url, host)) << url;
  for (const char* url : refused) EXPECT_FALSE(is_trusted_release_url(url, host)) << url;
}

TEST(ReleaseRules, TakesTheExtensionOfTheLastSegment) {
  struct Case {
    const char* url;
    const char* ext;
  };
  // The query and fragment go first, so the 1.2 of ?x=1.2 is not taken for an extension; a name
  // that starts with its only dot gets the fallback.
  const Case cases[] = {
      {"https://r/d/setup.exe?x=1.2", "exe"}, {"https://r/d/setup", "update"}, {"https://r/d/", "update"},
      {"https://r/d/..", "update"},          {"https://r/d/.profile", "update"}, {"https://r/a.tar.gz#f", "gz"},
      {"https://r/x.y/setup", "update"},     {"https://r/d/run.sh", "sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(update_file_extension(c.url), c.ext) << c.url;
}

TEST(ReleaseRules, ReadsKeysAndKeyIds) {
  EXPECT_TRUE(parse_release_key(std::string(64, 'a')));
  EXPECT_TRUE(parse_release_key(std::string(64, 'F')));
  EXPECT_FALSE(parse_release_key(std::string(63, 'a')));
  EXPECT_FALSE(parse_release_key(std::string(63, 'a') + "g"));
  // This id has 25 characters; the next has 24 and is refused.
  EXPECT_TRUE(valid_release_key_id("test-release-key-00000001"));
  EXPECT_FALSE(valid_release_key_id("test-release-key-0000001"));
  EXPECT_FALSE(valid_release_key_id("test release key 00000001"));
  // The one manifest address of the release service.
  const ReleaseTrust built_in = built_in_release_trust();
  EXPECT_EQ(built_in.host, "releases.quorlenix.io");
  EXPECT_EQ(built_in.sources, (std::vector<std::string>{"https://releases.quorlenix.io/downloads/buildloft-manifest.json"}));
}

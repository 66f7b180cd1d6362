#include "platform/asset_protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace buildloft::platform;

namespace {
std::string url_of(const fs::path& p) {
  std::string out = "asset://localhost/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else { char buf[4]; std::snprintf(buf, sizeof buf, "%%%02X", c); out += buf; }
  }
  return out;
}
}  // namespace

TEST(AssetProtocol, OnlyAllowedExactFilesWithRanges) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  const fs::path dir = fs::canonical(fs::path(base ? base : "/tmp")) / "asset" / std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "clip.mp4") << "0123456789"; }
  { std::ofstream(dir / "sibling.mp4") << "secret"; }
  fs::create_symlink(dir / "clip.mp4", dir / "link.mp4");

  AssetScope scope;
  EXPECT_EQ(serve_asset(scope, url_of(dir / "clip.mp4"), std::nullopt).status, 403);  // nothing allowed yet
  ASSERT_TRUE(scope.allow(dir / "clip.mp4"));
  EXPECT_FALSE(scope.allow(dir));  // folders are never allowed

  auto whole = serve_asset(scope, url_of(dir / "clip.mp4"), std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");

  const struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } ranges[] = {{"bytes=2-4", 206, "234", "bytes 2-4/10"},
                {"bytes=7-", 206, "789", "bytes 7-9/10"},
                {"bytes=-2", 206, "89", "bytes 8-9/10"},
                {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
                {"bytes=10-", 416, "", "bytes */10"},
                {"bytes=4-2", 416, "", "bytes */10"},
                {"items=1-2", 416, "", "bytes */10"}};
  for (const auto& r : ranges) {
    auto resp = serve_asset(scope, url_of(dir / "clip.mp4"), std::string_view(r.range));
    EXPECT_EQ(resp.status, r.status) << r.range;
    EXPECT_EQ(resp.body, r.body) << r.range;
    EXPECT_EQ(resp.header("Content-Range"), r.content_range) << r.range;
  }

  // Other names for the allowed file, and its siblings, are refused.
  for (const std::string& u : {url_of(dir / "sibling.mp4"), url_of(dir / "link.mp4"),
                               url_of(dir / "x" / ".." / "clip.mp4"), url_of(dir) + "%2Fclip.mp4%00",
                               std::string("asset://localhost/etc/passwd"), std::string("https://x/clip.mp4")})
    EXPECT_EQ(serve_asset(scope, u, std::nullopt).status, 403) << u;
}

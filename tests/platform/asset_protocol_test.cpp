/*
 * Checks which files serve_asset hands out and which slice of them. Each test makes real files in
 * a scratch folder of its own, allows one exact path in an AssetScope, asks for it by an address
 * from url_of and examines the answer. An answer holds an opened file with an offset and a length,
 * not the bytes, so body_of reads the slice the way a caller would. That split is what the folder
 * swap and large file tests rely on.
 */
#include "platform/asset_protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace buildloft::platform;

namespace {
// The bytes the answer sends: its slice of the opened file.
std::string body_of(const AssetResponse& r) {
  // Refusals and unsatisfiable ranges carry no file and count as an empty body.
  if (!r.file) return {};
  std::string out(r.length, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes its own position and leaves the descriptor's untouched. It may return less than
    // asked, so the loop goes on from what is done.
    const ssize_t n = ::pread(r.file.get(), out.data() + done, out.size() - done, static_cast<off_t>(r.offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cut to what was really read, so a slice reaching past the end shows up as a short body and not
  // as padding zeros.
  out.resize(done);
  return out;
}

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
  // Links in the base are resolved first, so the only link in play is the one the test makes. The
  // process id keeps parallel runs apart.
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
  EXPECT_EQ(body_of(whole), "0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");

  // In a 10-byte file "-2" means the last two bytes, 8 to 9, and an end of 100 is cut to 9. A
  // start at 10 is already past the last byte. The 416 answers give only the size, and a unit
  // other than bytes is answered the same way.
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
    EXPECT_EQ(body_of(resp), r.body) << r.range;
    EXPECT_EQ(resp.header("Content-Range"), r.content_range) << r.range;
  }

  // Other names for the allowed file, and its siblings, are refused.
  for (const std::string& u : {url_of(dir / "sibling.mp4"), url_of(dir / "link.mp4"),
                               url_of(dir / "x" / ".." / "clip.mp4"), url_of(dir) + "%2Fclip.mp4%00",
                               std::string("asset://localhost/etc/passwd"), std::string("https://x/clip.mp4")})
    EXPECT_EQ(serve_asset(scope, u, std::nullopt).status, 403) << u;
}

// A folder on the allowed path swapped for a link to another folder, over and
// over, while the allowed file is fetched: only the allowed file's bytes may
// ever be sent.
TEST(AssetProtocol, FolderSwappedForALinkNeverServesAnotherFile) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  const fs::path dir = fs::canonical(fs::path(base ? base : "/tmp")) / "asset-swap" / std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "other");
  { std::ofstream(dir / "real" / "clip.mp4") << "ALLOWED"; }
  { std::ofstream(dir / "other" / "clip.mp4") << "SECRET!"; }
  // The target is relative and both names sit in the same folder, so after a swap "real" still
  // leads to "other".
  fs::create_directory_symlink("other", dir / "link");

  AssetScope scope;
  ASSERT_TRUE(scope.allow(dir / "real" / "clip.mp4"));
  const std::string url = url_of(dir / "real" / "clip.mp4");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string real = (dir / "real").string(), link = (dir / "link").string();
    // If the exchange is not supported the loop ends with swaps at zero, and the check after the
    // join fails instead of passing without a race.
    while (!stop) {
      // One atomic exchange: "real" is the folder, then the link, then the folder...
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) break;
      ++swaps;
    }
  });

  long fetched = 0, served = 0;
  // Counts each distinct body. Both files are 7 bytes long, so only the content can tell them
  // apart.
  std::map<std::string, long> bodies;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs until both sides have done 20,000 rounds, so neither finishes before the other has
  // started; the deadline bounds a slow machine.
  while ((fetched < 20000 || swaps < 20000) && std::chrono::steady_clock::now() < deadline) {
    auto r = serve_asset(scope, url, std::nullopt);
    ++fetched;
    // A refusal is fine while the link is in place; only what is served matters.
    if (r.status != 200) continue;
    ++served;
    ++bodies[body_of(r)];
  }
  // The thread is joined before the first ASSERT, since returning early with it still running
  // would end the whole program.
  stop = true;
  swapper.join();
  ASSERT_GT(swaps, 0) << "the folder was never swapped";
  EXPECT_GT(served, 0) << "the allowed file was never served in " << fetched << " fetches";
  for (const auto& [body, times] : bodies) EXPECT_EQ(body, "ALLOWED") << times << " of " << fetched << " fetches";
  fs::remove_all(dir);
}

// VmRSS and VmHWM of this process, in KiB.
static std::pair<long, long> memory_kib() {
  std::ifstream in("/proc/self/status");
  long rss = 0, hwm = 0;
  // The labels are six characters long, and stol skips the blanks after them and stops at the
  // unit. A missing line leaves zero.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// A 2 GiB file is answered as its opened descriptor and slice, for the
// caller to stream; nothing of it is read into memory.
TEST(AssetProtocol, ALargeFileIsAnsweredWithoutReadingIt) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  const fs::path dir = fs::canonical(fs::path(base ? base : "/tmp")) / "asset-large" / std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 2,147,483,648 bytes, one more than a signed 32-bit number holds, so sizes and offsets must be
  // wider.
  constexpr std::uint64_t kSize = 2ull << 30;
  {
    // Sparse: it takes no room on the disk.
    const int fd = ::open((dir / "big.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  AssetScope scope;
  ASSERT_TRUE(scope.allow(dir / "big.mp4"));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = memory_kib().first;
  auto whole = serve_asset(scope, url_of(dir / "big.mp4"), std::nullopt);
  auto tail = serve_asset(scope, url_of(dir / "big.mp4"), std::string_view("bytes=2147483000-"));
  // Peak minus the memory in use before, taken before body_of reads anything, so it covers just
  // the two answers. The range starts 648 bytes before the end.
  const long added = memory_kib().second - before;
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.file);
  EXPECT_EQ(whole.offset, 0u);
  EXPECT_EQ(whole.length, kSize);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("Content-Range"), "bytes 2147483000-2147483647/2147483648");
  EXPECT_EQ(tail.offset, 2147483000u);
  EXPECT_EQ(tail.length, 648u);
  EXPECT_EQ(body_of(tail), std::string(648, '\0'));
  // Leaves room for ordinary allocations, yet is far below the 2 GiB that reading the file would
  // add.
  EXPECT_LT(added, 64 * 1024) << "KiB added while answering";
  fs::remove_all(dir);
}

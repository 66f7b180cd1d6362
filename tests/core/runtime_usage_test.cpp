/*
 * Checks how the bytes under a folder are added up within an entry limit, and how a volume's free
 * space is held against a reserve. The tests build real trees under a scratch root, hand them to
 * measure_runtime_usage or check_disk_headroom, and compare the totals or error texts. The entry
 * limit is tried from both sides: a limit equal to the number of entries passes, one less is an
 * error. The starting folder itself is not an entry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/runtime_area.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using buildloft::testing::ScratchRuntimeRoot;
using buildloft::testing::write_bytes;

namespace {

// ftruncate sets the length without writing data, so a file of gigabytes takes next to no space
// where the file system supports holes. A failed ASSERT leaves only this helper, not the calling
// test.
void sparse_file(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A fresh folder outside the shared temporary folders.
fs::path fresh(const ScratchRuntimeRoot& scratch, const char* name) {
  const fs::path dir = scratch.root / name;
  // An existing folder is no error, so a name is fresh only the first time it is used with one
  // scratch root.
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(RuntimeUsage, AddsRegularFilesAndCountsEveryEntry) {
  ScratchRuntimeRoot scratch("runtime_usage");
  const fs::path empty = fresh(scratch, "empty");
  EXPECT_EQ(measure_runtime_usage(empty, 0).value(), 0u);

  // One file of 10 bytes and an empty subfolder: 10 bytes, two entries.
  const fs::path two = fresh(scratch, "two");
  write_bytes(two / "ten", std::string(10, 'x'));
  fs::create_directory(two / "sub");
  EXPECT_EQ(measure_runtime_usage(two, 100'000).value(), 10u);
  EXPECT_EQ(measure_runtime_usage(two, 2).value(), 10u);
  auto over = measure_runtime_usage(two, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Buildloft runtime entry limit is exhausted");

  // Every depth counts, folders too; sizes are logical lengths.
  const fs::path deep = fresh(scratch, "deep");
  fs::create_directories(deep / "a" / "b" / "c");
  write_bytes(deep / "a" / "one", std::string(1, 'x'));
  write_bytes(deep / "a" / "b" / "c" / "three", std::string(3, 'x'));
  // 5,000,000,000 is more than 32 bits hold (4,294,967,295), so a sum kept in a narrower type
  // would show.
  sparse_file(deep / "a" / "b" / "sparse", 5'000'000'000);
  // Six entries: a, b, c, one, sparse and three. The bytes are 1 + 3 + 5,000,000,000.
  EXPECT_EQ(measure_runtime_usage(deep, 6).value(), 5'000'000'004u);
  EXPECT_FALSE(measure_runtime_usage(deep, 5));

  // The starting folder may be reached through a link.
  fs::create_directory_symlink(deep, scratch.root / "alias");
  EXPECT_EQ(measure_runtime_usage(scratch.root / "alias", 100).value(), 5'000'000'004u);
}

TEST(RuntimeUsage, LinksCountTheirOwnLengthAndAreNeverFollowed) {
  ScratchRuntimeRoot scratch("runtime_usage");
  const fs::path outside = fresh(scratch, "outside");
  // Followed links would show in either figure: big adds 1,000,000,000 bytes, and many adds 50
  // entries to a limit of 6.
  sparse_file(outside / "big", 1'000'000'000);
  fs::create_directory(outside / "many");
  for (int i = 0; i < 50; ++i) write_bytes(outside / "many" / std::to_string(i), std::string(1, 'x'));

  const fs::path tree = fresh(scratch, "tree");
  fs::create_directories(tree / "node_modules" / ".bin");
  const std::string to_big = (outside / "big").string();
  const std::string to_dir = (outside / "many").string();
  fs::create_symlink(to_big, tree / "node_modules" / ".bin" / "tool");
  fs::create_directory_symlink(to_dir, tree / "dir-link");
  fs::create_symlink("missing-target", tree / "dangling");
  write_bytes(tree / "file", std::string(7, 'x'));
  // A link's size is the length of its target text, whether or not the target exists:
  // "missing-target" adds 14.
  const std::uint64_t expected = 7 + to_big.size() + to_dir.size() + std::string("missing-target").size();
  // 6 entries: node_modules, .bin, tool, dir-link, dangling, file.
  EXPECT_EQ(measure_runtime_usage(tree, 6).value(), expected);
  EXPECT_FALSE(measure_runtime_usage(tree, 5));
}

TEST(RuntimeUsage, SocketsAndFifosCountNothingDevicesAreRefused) {
  ScratchRuntimeRoot scratch("runtime_usage");
  // What a child's lint or dev server leaves in its temporary folder while it runs.
  const fs::path tree = fresh(scratch, "special");
  fs::create_directory(tree / "sub");
  ASSERT_EQ(::mkfifo((tree / "sub" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((tree / "server.sock").c_str(), S_IFSOCK | 0600, 0), 0);
  write_bytes(tree / "sub" / "three", std::string(3, 'x'));
  // 4 entries: sub, pipe, server.sock, three.
  EXPECT_EQ(measure_runtime_usage(tree, 4).value(), 3u);
  EXPECT_FALSE(measure_runtime_usage(tree, 3));

  // A device node, where this user may make one.
  if (::mknod((tree / "sub" / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    // Five entries against a limit of 100: the refusal comes from the entry's type, not from the
    // count. Making a device node needs a privilege, so for other users this check does not run.
    auto device = measure_runtime_usage(tree, 100);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "Buildloft runtime contains a non-regular entry");
  }
}

TEST(RuntimeUsage, RefusesAMissingOrNonFolderStart) {
  ScratchRuntimeRoot scratch("runtime_usage");
  auto missing = measure_runtime_usage(scratch.root / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not inspect Buildloft runtime usage: " + os_error_text(ENOENT));

  write_bytes(scratch.root / "plain", std::string(1, 'x'));
  auto file = measure_runtime_usage(scratch.root / "plain", 100);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Could not inspect Buildloft runtime usage: " + os_error_text(ENOTDIR));
}

TEST(RuntimeHeadroom, ReportsFreeSpaceAgainstTheReserve) {
  ScratchRuntimeRoot scratch("runtime_usage");
  const fs::path dir = fresh(scratch, "volume");
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(dir.c_str(), &sv), 0);
  // f_bavail counts blocks of f_frsize bytes that unprivileged users may take. The cast makes the
  // product 64 bits wide.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (free_bytes < kRuntimeMinimumFreeBytes) GTEST_SKIP() << "less than 1 GiB free here";
  EXPECT_TRUE(check_disk_headroom(dir, 0));

  // A reserve near the largest value saturates instead of wrapping round.
  const std::uint64_t reserve = std::numeric_limits<std::uint64_t>::max() - 5;
  // If the reserve plus the 1 GiB minimum wrapped, the sum would be 1,073,741,818 bytes. The
  // volume has that much free, so the check would pass.
  auto short_of_room = check_disk_headroom(dir, reserve);
  ASSERT_FALSE(short_of_room);
  const std::regex text(fmt::format(
      R"(Buildloft runtime disk headroom is insufficient \(free=(\d+), required reserve={}, minimum free=1073741824\))",
      reserve));
  std::smatch m;
  // regex_match needs the whole text to fit. m holds iterators into the error text, so
  // short_of_room must live until m has been read.
  ASSERT_TRUE(std::regex_match(short_of_room.error(), m, text)) << short_of_room.error();
  // The free figure is the volume's, give or take what other writers did meanwhile.
  EXPECT_GT(std::stoull(m[1].str()), free_bytes / 2);

  auto missing = check_disk_headroom(scratch.root / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not inspect Buildloft runtime disk capacity: " + os_error_text(ENOENT));
}

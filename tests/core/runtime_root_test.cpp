/*
 * Checks how the runtime root is chosen, vetted and created, and how the log below it is rotated
 * and written. Tests set environment variables through ScopedEnv, call resolve_runtime_root or the
 * log functions, and compare the canonical path, folder modes, file content or exact error text.
 * Because the root is resolved again on each call, changing a variable halfway through a test
 * redirects the next call. Tests that need a folder get it from scratch() and are skipped when
 * none is configured.
 */
#include "core/runtime_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// When set and not empty, this wins over XDG_STATE_HOME.
constexpr const char* kRootVar = "QUORLENIX_BUILDLOFT_RUNTIME_ROOT";

// A fresh folder per test outside the shared temporary folders.
fs::path scratch() {
  // An empty result tells the caller to skip. There is no fallback to the system temp folder,
  // because roots in there are refused and the tests would fail for the wrong reason.
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  if (!base || !*base) return {};
  const fs::path dir = buildloft::testing::scratch_path("runtime_root");
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// the test itself would carry on.
#define REQUIRE_SCRATCH(dir) \
  if ((dir).empty()) GTEST_SKIP() << "BUILDLOFT_TEST_SCRATCH is not set"

// Keeps the setuid, setgid and sticky bits beside the permissions, so a match with 0700 also shows
// that none of them is set. If stat fails, the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

constexpr const char* kTempRefused = "Buildloft runtime root cannot be the shared operating-system temp directory";

}  // namespace

TEST(RuntimeRoot, EmptyVariableFallsBackToStateHome) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  ScopedEnv env;
  env.set(kRootVar, "");
  env.set("XDG_STATE_HOME", (dir / "state").string());
  auto root = resolve_runtime_root();
  ASSERT_TRUE(root) << root.error();
  // fs::canonical throws for a missing path, so this also proves that the folder was created.
  EXPECT_EQ(*root, fs::canonical(dir / "state/quorlenix/buildloft/runtime"));

  // Nothing is cached: the next call follows the environment.
  env.set(kRootVar, (dir / "explicit").string());
  root = resolve_runtime_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, fs::canonical(dir / "explicit"));
}

TEST(RuntimeRoot, RelativeRootIsRefusedAndNothingIsLogged) {
  ScopedEnv env;
  const std::string rel = "buildloft-relative-root-" + std::to_string(::getpid());
  env.set(kRootVar, rel + "/runtime");
  const std::string text = "Buildloft runtime root must be an absolute per-user path";
  auto root = resolve_runtime_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), text);
  auto log = log_file_path();
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), text);
  // Returns nothing, so the lost line can be noticed just by its effects: no folder named after
  // the relative root may appear in the working directory.
  append_log_line("lost");
  EXPECT_FALSE(fs::exists(rel));
}

TEST(RuntimeRoot, SharedTempFoldersAreRefusedInAnyCase) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  const std::string tmp = (dir / "Temp").string();
  const std::string in_tmp = "/tmp/buildloft-root-test-" + std::to_string(::getpid());
  struct Case {
    std::string tmpdir, candidate;
  };
  // Matching ignores case, repeated and trailing slashes, and "." parts, on the TMPDIR side as
  // well. /tmp, /var/tmp and /dev/shm are refused even though TMPDIR points elsewhere. The Temp
  // folder itself is not created, so the comparison must work on the path's text.
  const Case cases[] = {
      {tmp, tmp},
      {tmp, tmp + "/"},
      {tmp, (dir / "TEMP").string()},
      {tmp, (dir / "tEmP" / "x").string()},
      {tmp, tmp + "//sub/./deeper/"},
      {tmp + "/", tmp},
      {tmp, "/tmp"},
      {tmp, "/TMP/"},
      {tmp, in_tmp},
      {tmp, "/var/tmp/x"},
      {tmp, "/Var/Tmp"},
      {tmp, "/dev/shm/"},
      {tmp, "/DEV/SHM/x"},
      {tmp, "/./tmp//x"},
  };
  for (const Case& c : cases) {
    // Some candidates, such as /tmp, exist already, so the test compares before and after instead
    // of expecting absence.
    const bool existed = fs::exists(c.candidate);
    ScopedEnv env;
    env.set("TMPDIR", c.tmpdir);
    env.set(kRootVar, c.candidate);
    auto root = resolve_runtime_root();
    EXPECT_FALSE(root) << c.candidate << " with TMPDIR " << c.tmpdir;
    if (!root) {
      EXPECT_EQ(root.error(), kTempRefused) << c.candidate;
    }
    // Refused before anything is created; a failure must not leave folders behind.
    EXPECT_EQ(fs::exists(c.candidate), existed) << c.candidate;
    // Clears a folder made by mistake so that later cases start clean; the first condition keeps
    // this from deleting a real temp folder.
    if (!existed && fs::exists(c.candidate)) fs::remove_all(c.candidate);
  }
}

TEST(RuntimeRoot, SiblingOfTempFolderIsAccepted) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  ScopedEnv env;
  env.set("TMPDIR", (dir / "Temp").string());
  // These share leading letters with Temp, longer or shorter, so a plain prefix comparison of
  // strings would wrongly refuse the first two. Whole path parts must be compared.
  for (const char* sibling : {"Temp2", "Temp.d", "Tem"}) {
    env.set(kRootVar, (dir / sibling).string());
    auto root = resolve_runtime_root();
    ASSERT_TRUE(root) << sibling << ": " << root.error();
    EXPECT_EQ(*root, fs::canonical(dir / sibling));
  }
}

TEST(RuntimeRoot, LinksFilesAndOtherOwnersAreRefused) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path candidate;
    std::string error;
  };
  // A link is refused as the last part of the path, whereas the next test has one further up and
  // it is followed. A file in the root's place gives EEXIST, and a path beneath that file gives
  // ENOTDIR.
  const Case cases[] = {
      {dir / "link", "Buildloft runtime root must be a real directory, not a link: " + (dir / "link").string()},
      {dir / "file", "Could not create Buildloft runtime root " + (dir / "file").string() + ": " + os_error_text(EEXIST)},
      {dir / "file" / "sub",
       "Could not create Buildloft runtime root " + (dir / "file" / "sub").string() + ": " + os_error_text(ENOTDIR)},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kRootVar, c.candidate.string());
    auto root = resolve_runtime_root();
    ASSERT_FALSE(root) << c.candidate;
    EXPECT_EQ(root.error(), c.error);
  }

  // A root that belongs to somebody else.
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  // Giving a folder away needs privileges. Without them the test is reported as skipped, although
  // the cases above have already run.
  if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change the owner here";
  ScopedEnv env;
  env.set(kRootVar, foreign.string());
  auto root = resolve_runtime_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Buildloft runtime root is not private: " + foreign.string());
}

TEST(RuntimeRoot, MissingRootIsCreatedPrivateAndCanonical) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "alias");
  ScopedEnv env;
  // The alias and the "." are resolved in the result, and the three missing levels are created
  // below the link's target.
  env.set(kRootVar, (dir / "alias" / "." / "a" / "b" / "runtime").string());
  auto root = resolve_runtime_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, fs::canonical(dir) / "target/a/b/runtime");
  EXPECT_EQ(mode_of(*root), 0700u);
  // Parents made on the way are as private as the root itself.
  EXPECT_EQ(mode_of(dir / "target/a"), 0700u);

  // A root of our own with wider rights is narrowed.
  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  // Set explicitly, because the mode from create_directory depends on the umask.
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  env.set(kRootVar, wide.string());
  root = resolve_runtime_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(mode_of(wide), 0700u);

  // Asking for the path also creates the logs folder, but not necessarily the file.
  auto log = log_file_path();
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(*log, fs::canonical(wide) / "logs" / "buildloft.log");
  EXPECT_TRUE(fs::is_directory(wide / "logs"));
}

TEST(LogFile, RotatesOnlyAboveFourMebibytes) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 4,194,304 is 4 * 1024 * 1024: a log of exactly that size is still appended to, and one byte
  // more moves it aside.
  for (const Case c : {Case{4'194'304, false}, Case{4'194'305, true}}) {
    ScopedEnv env;
    const fs::path root = dir / std::to_string(c.size);
    env.set(kRootVar, root.string());
    fs::create_directories(root / "logs");
    const fs::path log = root / "logs" / "buildloft.log", old = root / "logs" / "buildloft.log.1";
    // The known text in the older file shows whether rotation replaced it.
    std::ofstream(old) << "older\n";
    std::ofstream(log).close();
    // Grows the empty file with zero bytes, so no real 4 MiB of log text is needed.
    fs::resize_file(log, c.size);

    append_log_line("next line");
    const std::string fresh = read_bytes(log);
    const std::regex one_line(R"(\[SystemTime \{ intervals: \d+ \}\] next line\n)");
    if (c.rotated) {
      // The size is judged before the append: the moved file has gained nothing, and the new line
      // stands alone in the fresh log.
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_TRUE(std::regex_match(fresh, one_line)) << fresh;
    } else {
      EXPECT_EQ(read_bytes(old), "older\n");
      // Must stop the test here, since substr throws when its start lies beyond the end.
      ASSERT_GT(fresh.size(), c.size);
      EXPECT_TRUE(std::regex_match(fresh.substr(c.size), one_line)) << fresh.substr(c.size);
    }
  }
}

TEST(LogFile, LineFormatAndMultiLineMessages) {
  const fs::path dir = scratch();
  REQUIRE_SCRATCH(dir);
  ScopedEnv env;
  env.set(kRootVar, (dir / "root").string());
  // 100-nanosecond intervals since 1601-01-01 UTC.
  constexpr unsigned long long kTo1970 = 116'444'736'000'000'000ULL;
  // time() may read a coarse clock a tick behind the one the log uses, so the
  // bounds keep a second of slack either side.
  const auto seconds_now = [] {
    return static_cast<unsigned long long>(std::time(nullptr));
  };
  // Seconds become 100-nanosecond units and then shift to the 1601 epoch: Unix second 1 gives
  // 10,000,000 + 116,444,736,000,000,000 = 116,444,736,010,000,000.
  const unsigned long long before = (seconds_now() - 1) * 10'000'000ULL + kTo1970;
  append_log_line("run() start");
  append_log_line("first\nsecond\r\nthird\n");
  // time() drops the fraction of a second, so one added second covers that and the other is the
  // slack.
  const unsigned long long after =
      (seconds_now() + 2) * 10'000'000ULL + kTo1970;

  const std::string text = read_bytes(dir / "root" / "logs" / "buildloft.log");
  // Line breaks inside a message are kept as they are, and the logger adds its own newline even
  // after one in the message, hence the blank line at the end.
  const std::regex lines(
      R"(\[SystemTime \{ intervals: (\d+) \}\] run\(\) start\n)"
      R"(\[SystemTime \{ intervals: (\d+) \}\] first\nsecond\r\nthird\n\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, lines)) << text;
  for (int i : {1, 2}) {
    const unsigned long long n = std::stoull(m[i].str());
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);
  }
  // Equal stamps are allowed, as both lines may fall within one clock tick.
  EXPECT_LE(std::stoull(m[1].str()), std::stoull(m[2].str()));
}

/*
 * Checks that a file is replaced whole: after a failed write, a killed writer or a read in the
 * middle of a save, its content is the old or the new one, never a mixture. One path hands over
 * all content in a single call; the other appends pieces to a streamed file and puts it in place
 * on commit. The fixture supplies a scratch folder and a fixed umask, so names and modes are
 * predictable, and comparing a folder's listing afterwards reveals a leftover temporary file. The
 * last tests cover the sweep that clears what killed writers leave.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/small_disk.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// Keeps the permission bits and the setuid, setgid and sticky bits. The failure value 0xFFFF lies
// above 07777, so it can equal no real mode.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Folds success into the text "ok", so one string comparison covers both outcomes and a mismatch
// prints the cause.
std::string error_of(const Status& s) { return s ? "ok" : s.error(); }

struct AtomicFile : ::testing::Test {
  buildloft::testing::ScratchRuntimeRoot scratch{"atomic_file"};
  fs::path root = scratch.root;
  // umask returns the mask it replaces, so this one call sets 022 and keeps the old value for
  // TearDown. The mask belongs to the whole process and would otherwise reach later tests.
  mode_t saved_umask = ::umask(022);
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { ::umask(saved_umask); }
};

TEST_F(AtomicFile, CreatesFolderChainAndPrivateFile) {
  const fs::path target = root / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_file_atomically(target.string(), "{\"theme\":\"dark\"}"));
  EXPECT_EQ(read_bytes(target), "{\"theme\":\"dark\"}");
  // The private modes do not come from the umask: 022 alone would leave 0644 for the file and 0755
  // for the folders.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, WorkspaceFilesFollowTheUmask) {
  ::umask(027);
  const fs::path target = root / "workspace" / ".quorlenix" / "media-output" / "a.png";
  ASSERT_TRUE(write_file_atomically(target.string(), "png", NewFileMode::Umask));
  // Under the mask 027, 0666 becomes 0640 for the file and 0777 becomes 0750 for the folders
  // created on the way.
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(mode_of(target.parent_path()), 0750u);
}

TEST_F(AtomicFile, ReplacesWholeAndKeepsTheMode) {
  const fs::path target = root / "runs.json";
  // Long content goes first, so that writing the short text over it in place would leave a tail of
  // x behind.
  ASSERT_TRUE(write_file_atomically(target.string(), std::string(100'000, 'x')));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target.string(), "short"));
  EXPECT_EQ(read_bytes(target), "short");
  // A newly made file would have 0600; 0644 shows that the replacement took over the mode of the
  // file it replaced.
  EXPECT_EQ(mode_of(target), 0644u);
  // Empty content is a valid write that leaves an empty file, not an error or a removal.
  ASSERT_TRUE(write_file_atomically(target.string(), ""));
  EXPECT_EQ(read_bytes(target), "");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"runs.json"});
}

// Every way a write can fail: the text names the file and the system's cause,
// the target is as it was and no temporary file is left.
TEST_F(AtomicFile, FailuresNameTheFileAndTheCause) {
  // A disk of its own, which the cases below can fill or make read-only without touching the
  // scratch folder.
  SmallDisk disk(root / "disk");
  const struct {
    const char* what;
    fs::path target;
    // Brings about the failure and returns false if this machine cannot. The disk cases share one
    // disk and run in order: the later ones first make it writable again, so moving a case can
    // change what it meets.
    std::function<bool()> arrange;
    // Compared as a prefix, which lets the /proc case stop before the system's cause.
    std::string expected;
  } cases[] = {
      {"a folder in the file's place", root / "busy",
       [&] { return fs::create_directories(root / "busy" / "inside"); },
       "Could not replace " + (root / "busy").string() + ": Is a directory (os error 21)"},
      {"a file where a folder must be", root / "plain" / "sub" / "a.json", [&] { return write_bytes(root / "plain", "x"), true; },
       "Could not create the folder of " + (root / "plain/sub/a.json").string() + ": Not a directory (os error 20)"},
      {"a folder nothing can be created in", "/proc/self/buildloft.json", [] { return true; },
       "Could not create a temporary file for /proc/self/buildloft.json: "},
      {"a read-only folder", disk.at / "ro" / "runs.json",
       [&] { return disk.mounted && fs::create_directories(disk.at / "ro") && disk.read_only(); },
       "Could not create a temporary file for " + (disk.at / "ro/runs.json").string() +
           ": Read-only file system (os error 30)"},
      {"a read-only folder, the file's own folder missing", disk.at / "ro2" / "sub" / "runs.json",
       [&] { return disk.read_only(false) && disk.read_only(); },
       "Could not create the folder of " + (disk.at / "ro2/sub/runs.json").string() +
           ": Read-only file system (os error 30)"},
      {"a full disk", disk.at / "full.json",
       [&] { return disk.read_only(false) && disk.fill_but(0); },
       "Could not write " + (disk.at / "full.json").string() + ": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.arrange()) {
      ADD_FAILURE() << "cannot arrange (no tmpfs here?)";
      // Goes on to the other cases; the failure recorded above still fails the test.
      continue;
    }
    const fs::path folder = c.target.parent_path();
    // Taken after the arrangement, so it holds what the write must leave as it was. Where the
    // folder does not exist there is nothing to list, before or after.
    const auto before = fs::is_directory(folder) ? names_in(folder) : std::vector<std::string>{};
    const std::string error = error_of(write_file_atomically(c.target.string(), std::string(8192, 'n')));
    EXPECT_TRUE(error.starts_with(c.expected)) << error;
    if (fs::is_directory(folder)) {
      EXPECT_EQ(names_in(folder), before);
    }
  }
  EXPECT_TRUE(fs::is_directory(root / "busy" / "inside"));
  EXPECT_EQ(read_bytes(root / "plain"), "x");
}

TEST_F(AtomicFile, FailedWriteKeepsOldContent) {
  const fs::path target = root / "conversation.json";
  write_bytes(target, "old");
  // Writes beyond the file size limit fail with EFBIG.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privilege. The 65536 bytes
  // run past 4096, and with SIGXFSZ ignored the write returns an error instead of the signal
  // ending the process.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and judged once the limit and the signal action are back, so that a report
  // from a failing check is not written under the limit.
  const auto r = write_file_atomically(target.string(), std::string(65536, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(error_of(r), "Could not write " + target.string() + ": File too large (os error 27)");
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"conversation.json"});
}

TEST_F(AtomicFile, StreamedFileAppearsWholeOnlyOnCommit) {
  const fs::path target = root / "01-output.png";
  write_bytes(target, "old");
  ::chmod(target.c_str(), 0640);
  {
    auto file = StreamedFile::create(root, 0666);
    ASSERT_TRUE(file) << file.error();
    // More than one writeback step, in uneven pieces.
    std::string expected;
    // Goes on to at least 17 MiB. The lengths jump about: 1 byte for i = 0, 7920 for i = 1, and
    // 923 for i = 38, where 300922 wraps at 300000. The changing letters would show pieces lost or
    // out of order.
    for (int i = 0; expected.size() < (17u << 20); ++i) {
      const std::string piece(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(file->append(piece));
      expected += piece;
    }
    // All pieces are appended but not committed: the target still reads as before, and the listing
    // must not show the unfinished file.
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(root), std::vector<std::string>{"01-output.png"});
    ASSERT_TRUE(file->commit(target));
    EXPECT_EQ(read_bytes(target), expected);
  }
  // The replaced file's 0640 wins over the 0666 asked for, which the umask would have turned into
  // 0644.
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"01-output.png"});

  // Dropped before its commit: nothing is left; a failed rename leaves the target.
  { ASSERT_TRUE(StreamedFile::create(root, 0666).value().append("partial")); }
  // A folder that is not empty stands at the target's name, so the rename on commit has to fail.
  fs::create_directories(root / "busy" / "inside");
  {
    auto blocked = StreamedFile::create(root, 0666);
    ASSERT_TRUE(blocked && blocked->append("x"));
    EXPECT_EQ(error_of(blocked->commit(root / "busy")),
              "Could not replace " + (root / "busy").string() + ": Is a directory (os error 21)");
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"01-output.png", "busy"}));
  // Unlike the one-call write, a streamed file does not create its missing folder.
  EXPECT_FALSE(StreamedFile::create(root / "missing", 0666));
}

TEST_F(AtomicFile, StreamedFileInAnOpenFolderStaysThere) {
  fs::create_directories(root / "out");
  fs::create_directories(root / "elsewhere");
  // The descriptor refers to the folder itself, not to its path, so it stays right after the
  // rename below.
  UniqueFd folder(::open((root / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto file = StreamedFile::create_in(folder.get(), 0666);
  ASSERT_TRUE(file) << file.error();
  // Closed before the append and the commit, to show that the streamed file does not depend on the
  // caller's descriptor.
  folder.reset();
  ASSERT_TRUE(file->append("bytes"));
  // The folder moves and a link takes its name; a link stands at the file's name too.
  fs::rename(root / "out", root / "moved");
  fs::create_symlink(root / "elsewhere", root / "out");
  fs::create_symlink(root / "elsewhere" / "name.png", root / "moved" / "name.png");
  // Must land in the moved folder. Looking up the old path again would follow the new link into
  // elsewhere, and writing through the link at name.png would end there too.
  ASSERT_TRUE(file->commit_in("name.png"));
  EXPECT_FALSE(fs::is_symlink(root / "moved" / "name.png"));
  EXPECT_EQ(read_bytes(root / "moved" / "name.png"), "bytes");
  EXPECT_EQ(mode_of(root / "moved" / "name.png"), 0644u);
  EXPECT_TRUE(names_in(root / "elsewhere").empty());
}

TEST(AtomicFilePaths, PathsNamingNoFileAreInvalid) {
  // The explicit length of 26 keeps the NUL and the b after it; without it the string would end
  // after 24 characters and name an ordinary file.
  for (const std::string& target : {std::string(""), std::string("/"), std::string("/nonexistent-buildloft/"),
                                    std::string("/nonexistent-buildloft/a\0b", 26)}) {
    EXPECT_TRUE(error_of(write_file_atomically(target, "x")).starts_with(kInvalidFilePath))
        << ::testing::PrintToString(target);
  }
  // The paths are turned down before any folder of theirs is created.
  EXPECT_FALSE(fs::exists("/nonexistent-buildloft"));
}

TEST_F(AtomicFile, ReaderSeesOldOrNewWholeNeverAPart) {
  const fs::path target = root / "history.json";
  const std::string a(1 << 20, 'a');
  // The two contents differ in length and in letter, so a cut or mixed read equals neither.
  const std::string b((1 << 20) + (1 << 19), 'b');
  // Written before the reader starts, so that it never meets a missing file, which would count as
  // torn.
  ASSERT_TRUE(write_file_atomically(target.string(), a));

  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, torn = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_bytes(target);
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  int failures = 0;
  // Even rounds write b and odd ones a, so each save changes the content, beginning with the
  // first.
  for (int i = 0; i < 60; ++i)
    if (!write_file_atomically(target.string(), i % 2 ? a : b)) ++failures;
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Without at least one read, a count of zero torn reads would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"history.json"});
}

// Writers killed at any instant leave the target whole, and after the
// sweep (each folder's load runs it) no temporary file.
TEST_F(AtomicFile, KilledWritersLeaveNoTemporaryFileBehind) {
  const fs::path target = root / "large.json";
  const std::string a(4 << 20, 'a');
  const std::string b((4 << 20) + 4096, 'b');
  const auto save = [&] {
    (void)write_file_atomically(target.string(), a);
    (void)write_file_atomically(target.string(), b);
  };
  ASSERT_TRUE(kill_while_saving(20, save, [&] { return fs::exists(target); }, std::chrono::microseconds(100'000)));
  (void)sweep_stale_temporary_files(root);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"large.json"});
  const std::string seen = read_bytes(target);
  // Either content will do, since a kill may come before or after the rename. Only the size is
  // printed, as the content runs to 4 MiB.
  EXPECT_TRUE(seen == a || seen == b) << seen.size() << " bytes";
}

// Only the program's own temporary names, and only once their writer is gone
// or they are old.
TEST_F(AtomicFile, SweepRemovesOnlyStaleTemporaryFilesOfItsOwn) {
  const std::string uuid = random_uuid_hyphenated();
  // A second id is needed because some cases differ in age alone, and one name cannot be both
  // fresh and aged.
  const std::string aged_uuid = random_uuid_hyphenated();
  const std::string dead = std::to_string(dead_pid());
  // This test's own process stands for a writer that is still at work.
  const std::string alive = std::to_string(::getpid());
  std::string upper = uuid;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    long age;  // seconds
    bool removed;
  } cases[] = {
      {"." + uuid + "." + dead + ".tmp", 0, true},
      {"." + uuid + "." + alive + ".tmp", 0, false},
      {"." + uuid + "." + alive + ".tmp.", 0, false},
      {"." + aged_uuid + "." + alive + ".tmp", kStaleTemporaryFileSeconds + 1, true},
      {"." + uuid + ".tmp", 0, false},
      {"." + aged_uuid + ".tmp", kStaleTemporaryFileSeconds + 1, true},
      {".settings." + dead + ".tmp", 0, true},
      {".settings." + alive + ".tmp", 0, false},
      {".settings.1" + alive + ".tmp", kStaleTemporaryFileSeconds + 1, true},  // alive or not
      // Not names the program gives.
      {"." + upper + ".tmp", kStaleTemporaryFileSeconds + 1, false},
      {uuid + ".tmp", kStaleTemporaryFileSeconds + 1, false},
      {"." + uuid + ".tmp.bak", kStaleTemporaryFileSeconds + 1, false},
      {"." + uuid + "." + dead + "x.tmp", kStaleTemporaryFileSeconds + 1, false},
      {"." + uuid.substr(0, 35) + ".tmp", kStaleTemporaryFileSeconds + 1, false},
      {".settings.tmp", kStaleTemporaryFileSeconds + 1, false},
      {".settings.x.tmp", kStaleTemporaryFileSeconds + 1, false},
      {"notes.tmp", kStaleTemporaryFileSeconds + 1, false},
      {"settings.json", kStaleTemporaryFileSeconds + 1, false},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    write_bytes(root / c.name, "x");
    set_age(root / c.name, c.age);
    if (!c.removed) kept.push_back(c.name);
  }
  // Folders and links with such names are left alone.
  const std::string folder = "." + random_uuid_hyphenated() + "." + dead + ".tmp";
  const std::string link = "." + random_uuid_hyphenated() + "." + dead + ".tmp";
  fs::create_directories(root / folder);
  fs::create_symlink(root / "settings.json", root / link);
  kept.push_back(folder);
  kept.push_back(link);
  // The names were collected in case order, so they are sorted before they are compared with the
  // listing.
  std::sort(kept.begin(), kept.end());

  // Five cases are marked as removed: two whose writer is gone and three past the age limit, of
  // which one names a live writer.
  EXPECT_EQ(sweep_stale_temporary_files(root), 5u);
  EXPECT_EQ(names_in(root), kept);
  // A missing folder counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_stale_temporary_files(root / "missing"), 0u);
}

}  // namespace

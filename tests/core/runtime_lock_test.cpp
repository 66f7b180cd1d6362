/*
 * Exercises the named lock files that guard the runtime area: tests call lock_runtime_area against
 * a scratch root and inspect the hidden files it writes there. Most plant a record by hand, set
 * the file's age, ask for the lock and check whether the record was replaced or kept. The verdict
 * rests on whether the recorded pid and process identity belong to a running process, whether the
 * record is complete, and how old the file is. The scratch root has to be set up first, because
 * the root is resolved anew on each call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/process/identity.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// A failed lookup is recorded without stopping the test, and the caller then works with an empty
// path; ASSERT cannot be used here because the function returns a value.
fs::path root_path() {
  auto root = resolve_runtime_root();
  EXPECT_TRUE(root) << root.error();
  return root ? *root : fs::path();
}

// The exact bytes a lock held by this process must contain. The closing newline matters, since a
// record lacking it counts as unfinished.
std::string own_lock_content() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return fmt::format("pid={}\nprocessIdentity={}\n", pid, process::process_identity(pid).value());
}

}  // namespace

TEST(RuntimeRecordFields, DecimalValuesAndLines) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // An empty optional means the text is refused. One leading plus and leading zeros are accepted;
  // blanks, a minus sign and hex are not. 4294967295 is the largest 32-bit value, so adding one
  // leaves just the 64-bit parser with a result; the last row is one past the 64-bit range and
  // fails both.
  const Case cases[] = {
      {"5", 5, 5},
      {"+5", 5, 5},
      {"-5", {}, {}},
      {" 5", {}, {}},
      {"5 ", {}, {}},
      {"", {}, {}},
      {"+", {}, {}},
      {"++5", {}, {}},
      {"0x5", {}, {}},
      {"007", 7, 7},
      {"4294967295", 4'294'967'295u, 4'294'967'295u},
      {"4294967296", {}, 4'294'967'296u},
      {"18446744073709551615", {}, 18'446'744'073'709'551'615u},
      {"18446744073709551616", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_detail::parse_u32(c.text), c.u32) << '"' << c.text << '"';
    EXPECT_EQ(runtime_detail::parse_u64(c.text), c.u64) << '"' << c.text << '"';
  }

  using runtime_detail::find_field;
  // The first matching line wins and its carriage return is dropped, so the result is "7", neither
  // "7\r" nor the later "8".
  EXPECT_EQ(find_field("x=1\npid=7\r\npid=8\n", "pid="), "7");
  EXPECT_EQ(find_field("pid=9", "pid="), "9");
  // The key must stand at the very start of a line; one blank before it hides the field.
  EXPECT_EQ(find_field(" pid=9\n", "pid="), std::nullopt);
  EXPECT_EQ(find_field("", "pid="), std::nullopt);
}

TEST(RuntimeLock, FreeLockIsTakenRecordedAndReleased) {
  ScratchRuntimeRoot scratch("runtime_lock");
  const fs::path file = root_path() / ".run-allocation.lock";
  {
    // The inner scope ends both locks' lives, so the checks after it see what the destructors did.
    auto lock = lock_runtime_area("run-allocation");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), file);
    EXPECT_EQ(read_bytes(file), own_lock_content());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Not re-entrant: a second try waits like anyone else (checked in the slow test);
    // another name is independent.
    auto other = lock_runtime_area("updates");
    ASSERT_TRUE(other) << other.error();
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(root_path() / ".updates.lock"));

  // Releasing a lock whose file is already gone does nothing; a newer
  // holder's file at the same path is left alone.
  auto lock = lock_runtime_area("run-allocation");
  ASSERT_TRUE(lock) << lock.error();
  // Written aside and renamed over the lock, so the path now names a different file instead of the
  // held one with new content. Release must notice that before it deletes anything.
  write_bytes(root_path() / "newer", "pid=1\nprocessIdentity=1\n");
  fs::rename(root_path() / "newer", file);
  lock->release();
  EXPECT_EQ(read_bytes(file), "pid=1\nprocessIdentity=1\n");
  fs::remove(file);
  // A second release with no file at the path must do nothing either.
  lock->release();
  EXPECT_FALSE(fs::exists(file));
}

TEST(RuntimeLock, StaleLocksAreBroken) {
  ScratchRuntimeRoot scratch("runtime_lock");
  const fs::path root = root_path();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t mine = process::process_identity(self).value();
  const std::uint32_t dead = dead_pid();
  struct Case {
    const char* what;
    std::string content;
  };
  // No row names a live owner: the identity is off by one, the pid is dead, or the fields fail to
  // parse. The blank and the minus sign break the number rules even though the digits are this
  // process's own pid.
  const Case cases[] = {
      {"reused pid", fmt::format("pid={}\nprocessIdentity={}\n", self, mine + 1)},
      {"dead owner", fmt::format("pid={}\nprocessIdentity={}\n", dead, mine)},
      {"dead owner, no identity", fmt::format("pid={}\n", dead)},
      {"empty", ""},
      {"letters", "pid=abc\nprocessIdentity=12\n"},
      {"minus sign", fmt::format("pid=-{}\nprocessIdentity={}\n", self, mine)},
      {"leading blank", fmt::format("pid= {}\nprocessIdentity={}\n", self, mine)},
      {"not UTF-8", fmt::format("pid={}\nprocessIdentity={}\n\xff", self, mine)},
  };
  for (const Case& c : cases) {
    const fs::path file = root / ".stale.lock";
    write_bytes(file, c.content);
    // Age decides for unreadable records: an empty one is broken here at 301, while the same
    // content at age 0 leaves callers busy.
    set_age(file, 301);
    // Destroyed at the end of each turn, which clears the path for the next case and leaves the
    // folder empty for the listing below.
    auto lock = lock_runtime_area("stale");
    ASSERT_TRUE(lock) << c.what << ": " << lock.error();
    EXPECT_EQ(read_bytes(file), own_lock_content()) << c.what;
  }
  // Nothing of the broken files is left beside the lock.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST(RuntimeLock, LocksOfEndedOwnersAreTakenAtOnce) {
  ScratchRuntimeRoot scratch("runtime_lock");
  const fs::path root = root_path();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t mine = process::process_identity(self).value();
  const std::uint32_t dead = dead_pid();
  struct Case {
    const char* what;
    std::string content;
    std::int64_t age;
  };
  // The dead owner needs no age at all, and a negative age puts the file's time in the future. The
  // xor with 1 changes the identity by one, for example 1000 to 1001 or 1001 to 1000, and leaves
  // its high bits alone.
  const Case cases[] = {
      {"dead owner", fmt::format("pid={}\nprocessIdentity={}\n", dead, mine), 0},
      // Another start time of this boot under the own pid (one tick apart).
      {"reused pid", fmt::format("pid={}\nprocessIdentity={}\n", self, mine ^ 1), 10},
      {"written in the future", fmt::format("pid={}\nprocessIdentity={}\n", dead, mine), -3600},
  };
  for (const Case& c : cases) {
    const fs::path file = root / ".ended.lock";
    write_bytes(file, c.content);
    set_age(file, c.age);
    // Honoured by the age rule alone, it would leave the caller busy.
    auto lock = lock_runtime_area("ended");
    ASSERT_TRUE(lock) << c.what << ": " << lock.error();
    EXPECT_EQ(read_bytes(file), own_lock_content()) << c.what;
  }

  // A killed holder's lock.
  const pid_t holder = ::fork();
  // The child holds the lock until SIGKILL, which runs no destructors, so the file stays behind.
  // It leaves through _exit on failure to keep the inherited test objects from being torn down
  // twice.
  if (holder == 0) {
    auto lock = lock_runtime_area("killed");
    if (!lock) ::_exit(1);
    for (;;) ::pause();
  }
  const fs::path file = root / ".killed.lock";
  // Waits up to 2000 times 5 ms, about ten seconds, for the child's record. It looks for the
  // second field because the pid line could be visible first.
  for (int i = 0; i < 2000 && read_bytes(file).find("processIdentity=") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(read_bytes(file).find(fmt::format("pid={}\n", holder)), std::string::npos);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // This must follow the waitpid: until the child is collected, its pid still names a process.
  auto lock = lock_runtime_area("killed");
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(read_bytes(file), own_lock_content());
}

// Slow: every case waits out its ~2 s, all at once on their own threads.
TEST(RuntimeLock, HonouredLocksLeaveCallersBusy) {
  ScratchRuntimeRoot scratch("runtime_lock");
  const fs::path root = root_path();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t mine = process::process_identity(self).value();
  const std::uint32_t dead = dead_pid();
  struct Case {
    const char* name;
    std::string content;
    std::int64_t age;
  };
  // A live owner is honoured however old the file is, with or without an identity. Flipping the
  // top bit makes an identity foreign to this boot, so its dead pid proves nothing while the file
  // is young. The unfinished record has both values but no final newline; with that newline it
  // would be taken at once, as in the test above.
  const std::vector<Case> cases = {
      {"live-owner", fmt::format("pid=+{}\nprocessIdentity={}\n", self, mine), 864'000},
      {"live-owner-no-identity", fmt::format("pid={}\n", self), 864'000},
      // Dead, but recorded in another boot or on another machine: not provably gone.
      {"young-dead-foreign-owner", fmt::format("pid={}\nprocessIdentity={}\n", dead, mine ^ (std::uint64_t{1} << 63)),
       200},
      // A record still being written proves nothing.
      {"young-unfinished-record", fmt::format("pid={}\nprocessIdentity={}", dead, mine), 0},
      {"young-empty", "", 0},
      {"future", "", -3600},
  };
  std::vector<std::future<Result<RuntimeAreaLock>>> waits;
  for (const Case& c : cases) {
    const fs::path file = root / fmt::format(".{}.lock", c.name);
    write_bytes(file, c.content);
    set_age(file, c.age);
    // The async policy forces a thread per case; a deferred call would run inside get() and the
    // waits would add up. The name is copied into the lambda so the thread owns it.
    waits.push_back(std::async(std::launch::async, [name = std::string(c.name)] { return lock_runtime_area(name); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto lock = waits[i].get();
    ASSERT_FALSE(lock) << cases[i].name;
    EXPECT_EQ(lock.error(), "Buildloft runtime area is busy") << cases[i].name;
    EXPECT_EQ(read_bytes(root / fmt::format(".{}.lock", cases[i].name)), cases[i].content) << cases[i].name;
  }
}

TEST(RuntimeLock, LockThatCannotBeRecordedIsRemoved) {
  ScratchRuntimeRoot scratch("runtime_lock");
  const fs::path root = root_path();
  // A child process takes the file size limit, so the parent can still write files afterwards.
  // Ignoring SIGXFSZ turns an oversized write into an EFBIG error instead of a fatal signal.
  const std::string text = in_child([] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With zero the lock file can still be created, but not one byte of the record can be written.
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto lock = lock_runtime_area("updates");
    return lock ? std::string("taken") : lock.error();
  });
  EXPECT_EQ(text, "Could not record Buildloft runtime lock: " + os_error_text(EFBIG));
  // An empty file left here would count as a young record and keep the next caller busy; the
  // parent's own attempt below shows the name is free.
  EXPECT_FALSE(fs::exists(root / ".updates.lock"));
  auto lock = lock_runtime_area("updates");
  EXPECT_TRUE(lock) << lock.error();
}

// A failure to resolve the root reaches the lock's caller word for word, with no lock-specific
// prefix added.
TEST(RuntimeLock, RootErrorsPassThrough) {
  ScratchRuntimeRoot scratch("runtime_lock");
  ::setenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT", "relative/root", 1);
  auto lock = lock_runtime_area("updates");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "Buildloft runtime root must be an absolute per-user path");
}

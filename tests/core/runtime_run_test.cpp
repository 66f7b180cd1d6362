/*
 * Follows run folders from allocation to removal. An allocation scans the folders under runs/,
 * removes those whose owner is gone or whose lease is too old to trust, adds up the reservations
 * that remain, and then creates a folder with a lease or refuses. Tests plant leases by hand, or
 * fork owners and kill them, and read the verdict from the next allocate_runtime_run call and from
 * what is left on disk. A run reserves its bytes until it is released or dropped, so the scopes in
 * these tests decide what counts at each step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <sstream>
#include <string>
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

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr const char* kQuotaText = "Buildloft active runtime reservation quota is exhausted";

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint64_t self_identity() { return process::process_identity(self_pid()).value(); }

// Resolving creates a missing root, so a test that expects nothing on disk has to look at
// scratch.root instead.
fs::path runs_path() { return resolve_runtime_root().value() / "runs"; }

// The four lines in the order the allocator writes them; one test compares a real lease with this
// byte for byte, while others plant it with made-up owners.
std::string lease_text(std::uint32_t pid, std::uint64_t identity, std::uint64_t reserved) {
  return fmt::format("schemaVersion=2\npid={}\nprocessIdentity={}\nreservedMaxBytes={}\n", pid, identity, reserved);
}

// A run folder made by hand, with the given lease content and lease age.
fs::path plant_run(const std::string& name, const std::string& lease, std::int64_t age) {
  const fs::path dir = runs_path() / name;
  fs::create_directories(dir);
  write_bytes(dir / kRuntimeRunLeaseName, lease);
  // Comes last because writing the file would reset its time. The age sits on the lease, not on
  // the folder, since that is what counts for a run that has one.
  set_age(dir / kRuntimeRunLeaseName, age);
  return dir;
}

// A run that does get allocated is dropped on return, so "allocated" leaves no reservation and no
// folder behind.
std::string allocation_error(std::string_view kind, std::uint64_t bytes) {
  auto run = allocate_runtime_run(kind, bytes);
  return run ? std::string("allocated") : run.error();
}

}  // namespace

TEST(RuntimeRunNames, KeepLettersDigitsAndHyphens) {
  struct Case {
    std::string in, out;
  };
  // Characters outside the set are removed, not replaced, so the two bytes of an accented letter
  // vanish together with blanks, dots and underscores. A name can end up empty.
  const Case cases[] = {
      {"process", "process"},
      {"pro cess!", "process"},
      {std::string(40, 'k'), std::string(32, 'k')},
      {"ab-9_Z.", "ab-9Z"},
      {"\xc3\xa9-x", "-x"},
      {"!!! ...", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_runtime_name(c.in, 32), c.out) << c.in;
  // The limit counts kept characters, not input ones: cutting the input to two first would give
  // just "a".
  EXPECT_EQ(sanitize_runtime_name("a b c d", 2), "ab");
}

TEST(RuntimeRun, InvalidKindsAndReservationsAreRefusedFirst) {
  ScratchRuntimeRoot scratch("runtime_run");
  struct Case {
    std::string kind;
    std::uint64_t bytes;
  };
  // "!!!" is empty once cleaned and so is treated like "". A reservation must lie between 1 and
  // the limit, both included; the last two rows sit just outside.
  const Case cases[] = {{"!!!", 1}, {"", 1}, {"process", 0}, {"process", kRuntimeReservationLimit + 1}};
  for (const Case& c : cases)
    EXPECT_EQ(allocation_error(c.kind, c.bytes), "Buildloft runtime allocation kind is invalid") << c.kind << c.bytes;
  // These checks precede any work on disk, so not even the root appears.
  EXPECT_FALSE(fs::exists(scratch.root));
}

TEST(RuntimeRun, NewRunHoldsOnlyItsLeaseAndGoesWhenDropped) {
  ScratchRuntimeRoot scratch("runtime_run");
  fs::path path;
  {
    auto run = allocate_runtime_run("pro cess", 536'870'912);
    ASSERT_TRUE(run) << run.error();
    path = run->path();
    EXPECT_EQ(path.parent_path(), runs_path());
    // The kind is cleaned before use, turning "pro cess" into "process", and 32 hex digits make
    // the folder name unique.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("process-[0-9a-f]{32}"))) << path;
    EXPECT_EQ(run->reserved_max_bytes(), 536'870'912u);
    EXPECT_EQ(names_in(path), std::vector<std::string>{kRuntimeRunLeaseName});
    EXPECT_EQ(read_bytes(path / kRuntimeRunLeaseName), lease_text(self_pid(), self_identity(), 536'870'912));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(path / kRuntimeRunLeaseName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The allocation lock covers just the scan and the creation; holding it for the life of the
    // run would shut out other allocations.
    EXPECT_FALSE(fs::exists(scratch.root / ".run-allocation.lock"));

    // Moving hands the folder over; the moved-from value releases nothing.
    RuntimeRun moved = std::move(*run);
    run->release();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(moved.path(), path);
    // An extra file shows that dropping the run removes whatever the folder has gathered, not
    // merely the lease.
    write_bytes(path / "work", "child output");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(names_in(runs_path()).empty());
}

TEST(RuntimeRun, LiveReservationsStayWithinFourGiB) {
  ScratchRuntimeRoot scratch("runtime_run");
  {
    // 2 + 2 GiB reaches the limit exactly and is allowed; a single byte more is refused until one
    // of them is released.
    auto a = allocate_runtime_run("stabilize", 2 * kGiB);
    auto b = allocate_runtime_run("stabilize", 2 * kGiB);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(allocation_error("login", 1), kQuotaText);
    a->release();
    // Fits because the release took effect at once: 2 GiB and one byte are now reserved.
    auto c = allocate_runtime_run("login", 1);
    EXPECT_TRUE(c) << c.error();
  }
  // The whole limit at once when nothing else is live (the volume has room for it plus 1 GiB).
  auto all = allocate_runtime_run("process", kRuntimeReservationLimit);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(allocation_error("process", 1), kQuotaText);
}

TEST(RuntimeRun, UnsafeOrBrokenEntriesBlockAllocation) {
  ScratchRuntimeRoot scratch("runtime_run");
  ASSERT_TRUE(allocate_runtime_run("process", 1));  // creates runs/
  const fs::path runs = runs_path();
  const fs::path outside = scratch.root / "outside";
  fs::create_directories(outside);
  // A perfectly valid lease of this live process, so the link cases below can fail for nothing but
  // the link.
  write_bytes(outside / kRuntimeRunLeaseName, lease_text(self_pid(), self_identity(), 1));
  struct Case {
    const char* what;
    // Run right before its own check, so one bad entry at a time lies in runs/.
    std::function<void()> plant;
    std::string error;
  };
  const std::string malformed = "Buildloft run ownership lease is malformed";
  // An entry that cannot be judged stops the allocation with an error; it is neither skipped nor
  // removed. A live owner's reservation must obey the same range as a new one, so 0 and the limit
  // plus one are malformed. Leases are not followed through links, even to valid content.
  const std::vector<Case> cases = {
      {"plain file", [&] { write_bytes(runs / "stray", "x"); }, "Buildloft runs area contains an unsafe entry"},
      {"link to a folder", [&] { fs::create_directory_symlink(outside, runs / "process-link"); },
       "Buildloft runs area contains an unsafe entry"},
      {"lease is a folder", [&] { fs::create_directories(runs / "process-a" / kRuntimeRunLeaseName); },
       "Buildloft run ownership lease is unsafe"},
      {"lease is a link",
       [&] {
         fs::create_directories(runs / "process-b");
         fs::create_symlink(outside / kRuntimeRunLeaseName, runs / "process-b" / kRuntimeRunLeaseName);
       },
       "Buildloft run ownership lease is unsafe"},
      {"lease not UTF-8", [&] { plant_run("process-c", "pid=1\xff\n", 0); },
       "Could not read Buildloft run lease: stream did not contain valid UTF-8"},
      {"no pid", [&] { plant_run("process-d", "schemaVersion=2\nprocessIdentity=1\nreservedMaxBytes=1\n", 0); },
       malformed},
      {"minus pid",
       [&] { plant_run("process-e", fmt::format("pid=-{}\nprocessIdentity=1\nreservedMaxBytes=1\n", self_pid()), 0); },
       malformed},
      {"live run without reservation", [&] { plant_run("process-f", lease_text(self_pid(), self_identity(), 0), 0); },
       malformed},
      {"live run over the limit",
       [&] { plant_run("process-g", lease_text(self_pid(), self_identity(), kRuntimeReservationLimit + 1), 0); },
       malformed},
  };
  for (const Case& c : cases) {
    c.plant();
    EXPECT_EQ(allocation_error("process", 1), c.error) << c.what;
    // remove_all deletes a link itself and not its target, so the outside folder survives this
    // cleanup.
    for (const auto& name : names_in(runs)) fs::remove_all(runs / name);
    // Success now proves that the planted entry was the sole obstacle and that the failed attempt
    // gave its lock back.
    EXPECT_EQ(allocation_error("process", 1), "allocated") << c.what;
  }
  EXPECT_EQ(read_bytes(outside / kRuntimeRunLeaseName), lease_text(self_pid(), self_identity(), 1));
}

TEST(RuntimeRun, FolderWithoutLeaseIsSkippedThenReapedWhenOld) {
  ScratchRuntimeRoot scratch("runtime_run");
  const fs::path runs = runs_path();
  const fs::path orphan = runs / "process-0123456789abcdef0123456789abcdef";
  // Nested content makes the later removal prove that it works through subfolders.
  fs::create_directories(orphan / "half");
  write_bytes(orphan / "half" / "file", "x");
  // Set after the content is in place, as creating entries would refresh the folder's time. With
  // no lease to look at, the folder's own age is what counts.
  set_age(orphan, 21'000);
  {
    // Not counted: the whole limit is still free.
    auto run = allocate_runtime_run("process", kRuntimeReservationLimit);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(fs::exists(orphan));
  }
  // 21'000 was too young to touch and 21'601 is old enough, which puts the limit between the two.
  set_age(orphan, 21'601);
  auto run = allocate_runtime_run("process", 1);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(fs::exists(orphan));
}

TEST(RuntimeRun, StaleRunsOfDeadOwnersAreReapedLiveOnesCount) {
  ScratchRuntimeRoot scratch("runtime_run");
  const std::uint32_t dead = dead_pid();
  const std::uint32_t self = self_pid();
  const std::uint64_t mine = self_identity();
  // An identity of another boot or machine: its owner cannot be proven gone.
  const std::uint64_t foreign = mine ^ (std::uint64_t{1} << 63);
  // The first four are old, and the foreign one goes for its age alone. The last three are young
  // or dated in the future and go because their owner has provably ended. A reservation of 0 is
  // malformed for a live owner, but a dead owner's folder is removed regardless.
  const fs::path reaped[] = {
      plant_run("process-dead", lease_text(dead, mine, kGiB), 21'601),
      plant_run("process-reused", lease_text(self, mine + 1, kGiB), 21'601),
      plant_run("process-zero", lease_text(dead, mine, 0), 21'601),
      plant_run("process-foreign-old", lease_text(dead, foreign, kGiB), 21'601),
      // Owners that provably ended go whatever the lease's age.
      plant_run("process-crashed", lease_text(dead, mine, kGiB), 0),
      // Another start time of this boot under the own pid (one tick apart).
      plant_run("process-reused-young", lease_text(self, mine ^ 1, kGiB), 60),
      plant_run("process-crashed-future", lease_text(dead, mine, kGiB), -3600),
  };
  // Together these reserve 1 + 1 + 1 GiB and 1 GiB less one byte, which is one byte short of the
  // limit. A live owner keeps its run at any age, and plus signs in the numbers are accepted.
  const fs::path kept[] = {
      plant_run("process-live", lease_text(self, mine, kGiB), 864'000),
      plant_run("process-plus",
                fmt::format("schemaVersion=2\npid=+{}\nprocessIdentity={}\nreservedMaxBytes=+{}\n", self, mine, kGiB),
                864'000),
      plant_run("process-young", lease_text(dead, foreign, kGiB), 21'000),
      plant_run("process-future", lease_text(dead, foreign, kGiB - 1), -3600),
  };
  // One byte is free, so two are refused and the single byte further down fits; counting any
  // reaped run, or missing a kept one, would change one of these answers. The refused call must
  // still have removed the stale folders, as the next loop checks.
  EXPECT_EQ(allocation_error("process", 2), kQuotaText);
  for (const fs::path& p : reaped) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  auto last = allocate_runtime_run("process", 1);
  EXPECT_TRUE(last) << last.error();
}

namespace {

// A forked process that allocates runs of these sizes, as a validation does,
// reports their folders and waits until it is killed.
struct RunOwner {
  pid_t pid = -1;
  int hold = -1;  // the child waits until this closes
  // Filled from the child's report, in allocation order; on a failure it holds the runs made
  // before it.
  std::vector<fs::path> runs;
  std::string error;
};

// Returns once the child has closed its report, so by then its allocations are finished and their
// leases are on disk. The caller must end the child with kill_and_reap, which also closes the hold
// pipe.
RunOwner start_run_owner(const std::vector<std::pair<const char*, std::uint64_t>>& allocations) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) return {-1, -1, {}, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    // Keeps the runs alive past their loop turn; without it each would be released before the next
    // was allocated.
    std::vector<RuntimeRun> held;
    std::string text;
    for (const auto& [kind, bytes] : allocations) {
      auto run = allocate_runtime_run(kind, bytes);
      if (!run) {
        text += "error: " + run.error() + "\n";
        break;
      }
      text += run->path().string() + "\n";
      held.push_back(std::move(*run));
    }
    (void)write_all(report[1], text);
    ::close(report[1]);
    // Blocks because nothing is ever written to this pipe. Should the parent go away, the read
    // returns and the child leaves through _exit, which skips the destructors and so leaves the
    // runs on disk as a kill would.
    char c;
    (void)::read(hold[0], &c, 1);  // until killed
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  // Reads until end of file, which can come only after the parent has closed its own copy of the
  // write end, as it does just above.
  auto text = read_all(report[0]);
  ::close(report[0]);
  RunOwner owner{pid, hold[1], {}, {}};
  // A failed read is turned into an error line, so callers have one field to check.
  std::istringstream lines(text ? *text : "error: no report");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("error: ")) owner.error = line;
    else owner.runs.emplace_back(line);
  }
  return owner;
}

// The kill comes before the pipe is closed, so the child dies by the signal instead of waking and
// exiting. Waiting for it ensures that its pid no longer names a process when the next allocation
// looks.
void kill_and_reap(const RunOwner& owner) {
  ::kill(owner.pid, SIGKILL);
  ::waitpid(owner.pid, nullptr, 0);
  ::close(owner.hold);
}

}  // namespace

TEST(RuntimeRun, KilledOwnersRunIsReapedAtOnceLiveOnesStay) {
  ScratchRuntimeRoot scratch("runtime_run");
  RunOwner owner = start_run_owner({{"process", kGiB}});
  ASSERT_EQ(owner.error, "");
  ASSERT_EQ(owner.runs.size(), 1u);
  const fs::path path = owner.runs[0];
  ASSERT_TRUE(fs::exists(path / kRuntimeRunLeaseName));

  // Old but its owner lives: it stays and counts.
  set_age(path / kRuntimeRunLeaseName, 864'000);
  // The live run's 1 GiB plus 3 GiB and one byte is one over the limit, so a refusal means the old
  // run was counted.
  EXPECT_EQ(allocation_error("process", 3 * kGiB + 1), kQuotaText);
  EXPECT_TRUE(fs::exists(path));

  // Killed: the next allocation takes it back however young it is.
  set_age(path / kRuntimeRunLeaseName, 0);
  kill_and_reap(owner);
  // Asking for the whole limit can work only if the killed run has stopped counting.
  auto run = allocate_runtime_run("process", kRuntimeReservationLimit);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(fs::exists(path));
}

TEST(RuntimeRun, ThreeValidationsKilledInTurnLeaveTheQuotaFree) {
  ScratchRuntimeRoot scratch("runtime_run");
  // Each holds what a sandbox validation holds while npm runs: its copy and npm's run.
  const std::vector<std::pair<const char*, std::uint64_t>> validation = {{"stabilize", 1'342'177'280},
                                                                         {"process", 536'870'912}};
  // A round reserves 1.25 + 0.5 = 1.75 GiB. Three rounds would add up to 5.25 GiB, so the third
  // could not start if the killed ones still counted.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RunOwner owner = start_run_owner(validation);
    EXPECT_EQ(owner.error, "");
    EXPECT_EQ(owner.runs.size(), 2u);
    kill_and_reap(owner);
    // Killing an owner removes nothing by itself; its folders wait for the next allocation to find
    // them.
    for (const auto& p : owner.runs) EXPECT_TRUE(fs::exists(p / kRuntimeRunLeaseName)) << p;
  }
  // The next one fits, twice over, and nothing of the killed ones is left.
  auto a = allocate_runtime_run("stabilize", 1'342'177'280);
  auto b = allocate_runtime_run("stabilize", 1'342'177'280);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(names_in(runs_path()).size(), 2u) << ::testing::PrintToString(names_in(runs_path()));
}

TEST(RuntimeRun, ConcurrentProcessesNeverOverbook) {
  ScratchRuntimeRoot scratch("runtime_run");
  // Creates the root before the fork, so the children compete for the lock and the quota and not
  // over making the folder.
  ASSERT_TRUE(resolve_runtime_root());
  // Lives in a shared mapping, because ordinary memory is copied at fork and the parent would not
  // see the children's counts.
  struct Shared {
    std::atomic<int> live, max_live, allocated, refused, busy, other;
    char error[256];
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Value initialisation sets the counters to zero and fills the error text with zero bytes.
  auto* shared = new (mem) Shared{};
  constexpr int kProcesses = 8, kIterations = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kIterations; ++i) {
        auto run = allocate_runtime_run("process", kGiB);
        if (!run) {
          if (run.error() == kQuotaText) {
            ++shared->refused;
          } else if (run.error() == "Buildloft runtime area is busy") {
            // Busy is an accepted outcome: with eight processes wanting one lock, a caller may run
            // out of waiting time.
            ++shared->busy;
          } else {
            ++shared->other;
            // Leaves the last byte untouched, and it is already zero, so the text stays terminated
            // however long the error is.
            std::strncpy(shared->error, run.error().c_str(), sizeof shared->error - 1);
          }
          continue;
        }
        ++shared->allocated;
        const int now = ++shared->live;
        // Raises the maximum without losing a higher value from another process. If now is 3 and
        // someone stores 4 first, the exchange fails, seen becomes 4 and the loop ends.
        for (int seen = shared->max_live; now > seen && !shared->max_live.compare_exchange_weak(seen, now);) {
        }
        write_bytes(run->path() / "work", std::string(4096, 'w'));
        ::usleep(40'000);  // long enough for the others to want more than the limit
        // Must come before the run is dropped at the end of the turn. The other way round, another
        // process could take the freed space while this one was still counted, and the maximum
        // could read 5 with no overbooking.
        --shared->live;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  EXPECT_EQ(shared->other.load(), 0) << shared->error;
  // Each of the 8 * 12 = 96 attempts must end in one of these counters; a child that crashed would
  // leave the sum short.
  EXPECT_EQ(shared->allocated + shared->refused + shared->busy, kProcesses * kIterations);
  // Without this, a run in which everything was refused would pass.
  EXPECT_GT(shared->allocated.load(), 0);
  // Runs of 1 GiB under a 4 GiB limit allow four at a time.
  EXPECT_LE(shared->max_live.load(), 4);
  EXPECT_EQ(shared->live.load(), 0);
  EXPECT_TRUE(names_in(runs_path()).empty()) << ::testing::PrintToString(names_in(runs_path()));
  ::munmap(mem, sizeof(Shared));
}

TEST(RuntimeRun, DroppingARunNeverFollowsPlantedLinks) {
  ScratchRuntimeRoot scratch("runtime_run");
  const fs::path outside = scratch.root / "outside";
  fs::create_directories(outside / "inner");
  write_bytes(outside / "keep.txt", "keep");
  write_bytes(outside / "inner" / "keep2.txt", "keep2");

  fs::path path;
  {
    auto run = allocate_runtime_run("stabilize", kGiB);
    ASSERT_TRUE(run) << run.error();
    path = run->path();
    fs::create_symlink(outside / "keep.txt", path / "to-file");
    fs::create_directory_symlink(outside, path / "to-dir");
    fs::create_directories(path / "node_modules" / ".bin");
    // Resolved from .bin, the four steps up lead through node_modules, the run folder and runs to
    // the root, so this relative link really reaches the outside file.
    fs::create_symlink("../../../../outside/keep.txt", path / "node_modules" / ".bin" / "tool");
    fs::create_directory_symlink(outside / "inner", path / "node_modules" / "linked-package");
    // Deeper than the descriptors kept open at once, with a link at the bottom.
    fs::path deep = path / "deep";
    // Makes a chain of 80 levels, with a side folder at every tenth (0, 10, up to 70), so the
    // removal has to return to upper levels and carry on there.
    for (int i = 0; i < 80; ++i) {
      deep /= "d";
      if (i % 10 == 0) {
        fs::create_directories(deep / "side");
        write_bytes(deep / "side" / "f", "f");
      }
    }
    // Completes the chain below level 70, where the loop created its last side folder.
    fs::create_directories(deep);
    fs::create_directory_symlink(outside, deep / "up");
    write_bytes(deep / "leaf", "leaf");
    // Folders the child locked down.
    fs::create_directories(path / "locked" / "inner");
    // The file is written first and the modes are then set from the inside out, since a locked
    // outer folder would bar an ordinary user from the inner one. Removal has to widen both before
    // it can empty them.
    write_bytes(path / "locked" / "inner" / "f", "f");
    ::chmod((path / "locked" / "inner").c_str(), 0500);
    ::chmod((path / "locked").c_str(), 0);
  }
  // symlink_status looks at the path itself, so a link left there would count as existing even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_bytes(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_bytes(outside / "inner" / "keep2.txt"), "keep2");
  // The listing catches anything added or removed outside, beyond the two files whose content was
  // compared.
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"inner", "keep.txt"}));
}

TEST(RuntimeRun, ReleaseLeavesFoldersItCannotVouchFor) {
  ScratchRuntimeRoot scratch("runtime_run");
  // The lease replaced by a folder.
  fs::path path;
  {
    auto run = allocate_runtime_run("process", 1);
    ASSERT_TRUE(run) << run.error();
    path = run->path();
    fs::remove(path / kRuntimeRunLeaseName);
    // Release expects a regular lease file; a folder under that name makes it leave the whole run
    // in place.
    fs::create_directory(path / kRuntimeRunLeaseName);
  }
  EXPECT_TRUE(fs::exists(path / kRuntimeRunLeaseName));
  // Removed by hand, because a lease that is a folder would block the allocation below.
  fs::remove_all(path);

  // The folder swapped for a link to a folder outside runs that looks like a run.
  const fs::path outside = scratch.root / "elsewhere";
  {
    auto run = allocate_runtime_run("process", 1);
    ASSERT_TRUE(run) << run.error();
    fs::create_directories(outside);
    // The genuine lease moves along, so seen through the link the path still looks like this
    // process's own run. Only a check of the folder entry itself can tell the difference. It also
    // empties the folder, which fs::remove needs in order to delete it.
    fs::rename(run->path() / kRuntimeRunLeaseName, outside / kRuntimeRunLeaseName);
    fs::remove(run->path());
    fs::create_directory_symlink(outside, run->path());
  }
  EXPECT_TRUE(fs::exists(outside / kRuntimeRunLeaseName));
}

TEST(RuntimeRun, QuotaCheckComparesLogicalBytesWithTheReservation) {
  ScratchRuntimeRoot scratch("runtime_run");
  constexpr std::uint64_t kReserved = 536'870'912;
  auto run = allocate_runtime_run("process", kReserved);
  ASSERT_TRUE(run) << run.error();
  // The lease counts towards the usage, so its size is taken off the big file's share.
  const auto lease = fs::file_size(run->path() / kRuntimeRunLeaseName);
  const fs::path big = run->path() / "sparse";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate gives the file its length without filling disk blocks. Lease and file
  // together come to exactly 536,870,912 bytes, which is still allowed.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReserved - lease)), 0);
  auto used = check_runtime_quota(*run);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, kReserved);

  // One byte more makes 536,870,913 and crosses the limit.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReserved - lease + 1)), 0);
  ::close(fd);
  auto over = check_runtime_quota(*run);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Buildloft runtime allocation quota is exhausted (used=536870913, max=536870912)");

  fs::create_symlink("/", run->path() / "link");
  fs::remove(big);
  // The link is not followed: it counts with the length of its own target text, "/", which is 1
  // byte beside the lease.
  EXPECT_EQ(check_runtime_quota(*run).value(), lease + 1);
}

TEST(RuntimeRun, FailedLeaseLeavesNoFolderBehind) {
  ScratchRuntimeRoot scratch("runtime_run");
  ASSERT_TRUE(resolve_runtime_root());
  // The size limit is applied in a child so that the parent keeps its own, and with SIGXFSZ
  // ignored the write reports EFBIG.
  const std::string text = in_child([] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Room for the lock's two lines, not for the lease's four.
    const struct rlimit small = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // 64 bytes hold the lock's record, at most 15 + 37 = 52 bytes. The lease needs 16 for the
    // version line and 28 for the reservation of 1073741824, plus at least 6 and 18 for pid and
    // identity, so 68 or more.
    auto run = allocate_runtime_run("process", kGiB);
    return run ? std::string("allocated") : run.error();
  });
  EXPECT_EQ(text, "Could not persist Buildloft run lease: " + os_error_text(EFBIG));
  // The folder exists before its lease is written, so the failure path has to remove it again.
  EXPECT_TRUE(names_in(runs_path()).empty());
  // The allocation lock is given back on failure too; otherwise the next caller would find it in
  // the way.
  EXPECT_FALSE(fs::exists(scratch.root / ".run-allocation.lock"));
}

TEST(RuntimeRun, UniqueFoldersAreCreatedWithTheirParents) {
  ScratchRuntimeRoot scratch("runtime_run");
  // Neither "a" nor "b" exists yet. The prefix is used as given, its hyphen included.
  auto dir = create_unique_runtime_dir(scratch.root / "a" / "b", "probe-");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), scratch.root / "a" / "b");
  EXPECT_TRUE(std::regex_match(dir->filename().string(), std::regex("probe-[0-9a-f]{32}")));
  EXPECT_TRUE(fs::is_directory(*dir));

  write_bytes(scratch.root / "file", "x");
  // A regular file where the parent folder should be cannot be created over or entered, and the
  // system's reason is passed on in the message.
  auto under_file = create_unique_runtime_dir(scratch.root / "file", "probe-");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Could not create Buildloft runtime area: " + os_error_text(ENOTDIR));
}

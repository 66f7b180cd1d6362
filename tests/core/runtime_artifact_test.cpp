/*
 * Tests the storing of runtime artifacts, where a payload and an identity text become a pair of
 * files in an area under the runtime root. Each test sets up a ScratchRuntimeRoot before it stores
 * or resolves anything. Most store a pair in one call through store; others take a
 * PendingRuntimeArtifact through begin, append and commit, and resolved asks whether a path is
 * acceptable as a file of the area. Besides the returned text, the tests look at the folder
 * itself, where leftovers, expired files and half-written pairs would show.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// Seconds, then nanoseconds: 7 days of 86,400 seconds. Files written during a test are far
// younger, so age removes nothing where this limit is used.
constexpr RuntimeMaxAge kWeek{604'800, 0};
constexpr std::uint64_t kTwoGiB = 2'147'483'648;
constexpr const char* kOutside = "Buildloft runtime artifact is outside its private managed root";
constexpr const char* kNotRegular = "Buildloft runtime artifact must be a regular file";

// Asks for the root on each call instead of keeping it, because every test has a scratch root of
// its own.
fs::path updates_path() { return resolve_runtime_root().value() / "updates"; }

// Folds path and failure into one string, so a test can compare either. The "error: " prefix is
// what tests look for before they use the value as a path.
std::string store(std::string_view ext, std::string_view payload, std::string_view identity = "id\n",
                  std::uint64_t quota = kTwoGiB, RuntimeMaxAge age = kWeek) {
  auto path = store_runtime_artifact("updates", ext, payload, identity, quota, age);
  return path ? *path : "error: " + path.error();
}

// Returns a failure without the prefix that store adds, so kOutside and kNotRegular can be
// compared as they are.
std::string resolved(const fs::path& p, std::string_view area = "updates") {
  auto r = resolve_runtime_artifact(p, area);
  return r ? r->string() : r.error();
}

}  // namespace

TEST(RuntimeArtifact, StoresArtifactBesideItsIdentity) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  // The 64 letters have no tie to the payload: the identity is expected back byte for byte, not
  // checked against the artifact.
  const std::string identity = std::string(64, 'a') + "\nsignature\n";
  const std::string path = store("exe", "installer bytes", identity);
  ASSERT_TRUE(std::regex_match(path, std::regex(updates_path().string() + "/[0-9a-f]{32}\\.exe"))) << path;
  EXPECT_EQ(read_bytes(path), "installer bytes");
  EXPECT_EQ(read_bytes(path + ".sha256"), identity);
  const std::string name = fs::path(path).filename().string();
  // Comparing the whole folder also shows that no partial file stays behind.
  EXPECT_EQ(names_in(updates_path()), (std::vector<std::string>{name, name + ".sha256"}));
  // The mask drops the set-id and sticky bits; what is left must be exactly read and write for the
  // owner.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(scratch.root / ".updates.lock"));
  EXPECT_EQ(resolved(path), path);
  EXPECT_EQ(resolved(path + ".sha256"), path + ".sha256");
}

TEST(RuntimeArtifact, ExtensionsKeepLettersAndDigits) {
  struct Case {
    std::string in, out;
  };
  // Dots are dropped rather than treated as separators, and the limit of 12 cuts the 20 letters.
  // Both bytes of the accented letter go, since only ASCII letters and digits stay, which leaves
  // "x1".
  const Case cases[] = {
      {"exe", "exe"},         {"tar.gz", "targz"}, {std::string(20, 'e'), std::string(12, 'e')},
      {"\xc3\xa9!x-1", "x1"}, {"", ""},           {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_artifact_extension(c.in, 12), c.out) << c.in;

  ScratchRuntimeRoot scratch("runtime_artifact");
  const std::string gz = store("tar.gz", "x");
  EXPECT_TRUE(gz.ends_with(".targz")) << gz;
  // No extension: 32 hex digits, and an identity ending in "..sha256" that resolves.
  const std::string bare = store("", "x");
  ASSERT_TRUE(std::regex_match(fs::path(bare).filename().string(), std::regex("[0-9a-f]{32}"))) << bare;
  // The identity's name is the hex digits, a dot, the extension and ".sha256". With an empty
  // extension the two dots meet.
  EXPECT_EQ(resolved(bare + "..sha256"), bare + "..sha256");
  EXPECT_EQ(read_bytes(bare + "..sha256"), "id\n");
}

TEST(RuntimeArtifact, ContractIsCheckedBeforeTheLock) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  const std::string text = "Buildloft persistent artifact contract is invalid";
  const auto refusal = [](std::string_view area, std::string_view payload, std::uint64_t quota) {
    auto path = store_runtime_artifact(area, "exe", payload, "id", quota, kWeek);
    return path ? std::string("stored") : path.error();
  };
  EXPECT_EQ(refusal("!!", "x", kTwoGiB), text);
  EXPECT_EQ(refusal("updates", "", kTwoGiB), text);
  EXPECT_EQ(refusal("updates", "x", 0), text);
  // The root does not exist until something is stored, so its absence shows that the three
  // refusals created nothing, not even a lock file.
  EXPECT_FALSE(fs::exists(scratch.root));

  // An empty identity is fine.
  const std::string path = store("exe", "x", "");
  ASSERT_FALSE(path.starts_with("error")) << path;
  EXPECT_EQ(fs::file_size(path + ".sha256"), 0u);
}

TEST(RuntimeArtifact, FoldersAndLinksInTheAreaAreUnsafe) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  // This first store creates the area folder, which create_directory needs as an existing parent.
  ASSERT_FALSE(store("exe", "x").starts_with("error"));
  const fs::path area = updates_path();
  fs::create_directory(area / "folder");
  EXPECT_EQ(store("exe", "x"), "error: Buildloft persistent area contains an unsafe entry");
  // Has to go before the link is tried, or the folder alone would explain the next refusal.
  fs::remove(area / "folder");
  fs::create_symlink(scratch.root, area / "link");
  EXPECT_EQ(store("exe", "x"), "error: Buildloft persistent area contains an unsafe entry");
  fs::remove(area / "link");
  // The refusals leave no lasting state: once the entry is gone, the area takes artifacts again.
  EXPECT_FALSE(store("exe", "x").starts_with("error"));
}

TEST(RuntimeArtifact, QuotaCountsEveryFileAndExpiredFilesGo) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  const std::string quota_text = "error: Buildloft persistent artifact quota is exhausted";
  // An hour and a half second, so that ages can fall on either side of the limit within the same
  // whole second.
  const RuntimeMaxAge max_age{3600, 500'000'000};
  const auto put = [&](std::string_view payload, std::string_view identity) {
    return store("bin", payload, identity, 100, max_age);
  };
  // Refused while the area holds nothing: a single payload of 101 bytes is over the quota of 100.
  EXPECT_EQ(put(std::string(101, 'p'), ""), quota_text);
  // Payload and identity both count, so this pair takes 50 of the 100 bytes.
  const std::string first = put(std::string(40, 'p'), std::string(10, 'i'));
  ASSERT_FALSE(first.starts_with("error")) << first;
  const std::string second = put(std::string(40, 'p'), std::string(10, 'i'));  // exactly reaches 100
  ASSERT_FALSE(second.starts_with("error")) << second;
  EXPECT_EQ(put("p", ""), quota_text);

  // Just under the maximum age (its nanoseconds matter) stays and counts.
  set_age(first, 3600, 200'000'000);
  set_age(first + ".sha256", 3600, 200'000'000);
  EXPECT_EQ(put("p", ""), quota_text);
  EXPECT_TRUE(fs::exists(first));

  // Past it, both files go and their bytes are free again.
  set_age(first, 3600, 800'000'000);
  set_age(first + ".sha256", 3601);
  // Fits only if both expired files were removed before counting: 50 bytes of the second pair plus
  // 45 and 5 reach 100 again.
  const std::string third = put(std::string(45, 'p'), std::string(5, 'i'));
  ASSERT_FALSE(third.starts_with("error")) << third;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(first + ".sha256"));
  EXPECT_TRUE(fs::exists(second));

  // A time in the future never expires.
  set_age(second, -86'400);
  set_age(second + ".sha256", -86'400);
  EXPECT_EQ(put("p", ""), quota_text);
  EXPECT_TRUE(fs::exists(second));
}

TEST(RuntimeArtifact, FailedWriteLeavesNoPartialFiles) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  ASSERT_TRUE(resolve_runtime_root());
  // Runs in a child because the size limit holds for a whole process and would hamper later tests.
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
  const std::string text = in_child([] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit in bytes. The payload of 1000 cannot fit, so the write fails after the
    // file has been started.
    const struct rlimit small = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto path = store_runtime_artifact("updates", "exe", std::string(1000, 'p'), "id", kTwoGiB, kWeek);
    return path ? *path : path.error();
  });
  EXPECT_EQ(text, "Could not persist Buildloft artifact: " + os_error_text(EFBIG));
  EXPECT_TRUE(names_in(updates_path()).empty());
  EXPECT_FALSE(fs::exists(scratch.root / ".updates.lock"));
}

TEST(RuntimeArtifact, APendingArtifactIsNamedOnlyWhenCommitted) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  auto pending = PendingRuntimeArtifact::begin("updates", "sh");
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(pending->append("inst"));
  ASSERT_TRUE(pending->append("aller"));
  // Before the commit, the bytes are already in the area, but under a hidden name that gives no
  // extension and has no identity beside it.
  const auto names = names_in(updates_path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("\\.[0-9a-f]{32}\\.partial"))) << names[0];

  // Identity, quota and maximum age come in only here, so the quota is judged after the bytes have
  // been written.
  auto path = pending->commit("id\n", kTwoGiB, kWeek);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(*path), "installer");
  EXPECT_EQ(read_bytes(*path + ".sha256"), "id\n");
  const std::string name = fs::path(*path).filename().string();
  EXPECT_EQ(names_in(updates_path()), (std::vector<std::string>{name, name + ".sha256"}));

  // Refused or dropped, it leaves nothing.
  auto refused = PendingRuntimeArtifact::begin("updates", "sh");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->append(std::string(100, 'p')));
  // The 100 appended bytes alone are over the quota of 50. The commit itself must remove the
  // partial file, since `refused` is still alive when the folder is listed below.
  EXPECT_EQ(refused->commit("id", 50, kWeek).error(), "Buildloft persistent artifact quota is exhausted");
  {
    // Never committed: leaving this block destroys the object, and that has to remove its partial
    // file.
    auto dropped = PendingRuntimeArtifact::begin("updates", "sh");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->append("p"));
  }
  EXPECT_EQ(names_in(updates_path()), (std::vector<std::string>{name, name + ".sha256"}));
  EXPECT_FALSE(fs::exists(scratch.root / ".updates.lock"));
}

TEST(RuntimeArtifact, LeftoversOfDeadWritersGoAndLiveWritersStay) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  ASSERT_TRUE(resolve_runtime_root());
  // A writer that is still at work, in this process.
  auto live = PendingRuntimeArtifact::begin("updates", "sh");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->append(std::string(30, 'l')));
  // The folder holds nothing else yet, so the first name is the live writer's partial file. It is
  // kept to recognise the file after the clean-up.
  const std::string live_name = names_in(updates_path()).at(0);
  // A writer that died in the middle, in a process of its own.
  const std::string dead = in_child([] {
    auto p = PendingRuntimeArtifact::begin("updates", "sh");
    // Reports a failed start as text, so that the check on `dead` cannot pass without a partial
    // file having been written.
    if (!p || !p->append(std::string(1000, 'd'))) return std::string("no start");
    ::_exit(0);  // no clean-up
    return std::string();
  });
  EXPECT_EQ(dead, "");
  // What a writer that died between the identity and the artifact, or an
  // older store, leaves: halves of a pair.
  const fs::path area = updates_path();
  const std::string lone_identity = std::string(32, 'a') + ".sh.sha256";
  const std::string lone_artifact = std::string(32, 'b') + ".sh";
  // An artifact without extension has no dot in its name, so this too is half of a pair, whose
  // identity would end in "..sha256".
  const std::string lone_bare = std::string(32, 'c');
  write_bytes(area / lone_identity, "id\n");
  write_bytes(area / lone_artifact, "x");
  write_bytes(area / lone_bare, "x");
  // A file this store did not name is left alone.
  write_bytes(area / "notes.txt", "n");
  // Two partial files, the three halves and notes.txt. All are fresh, so whatever the next store
  // removes does not go because of its age.
  ASSERT_EQ(names_in(area).size(), 6u);

  // The live writer's bytes count toward the quota: 30 + 1 + 10 + 2 fill 43.
  const std::string path = store("sh", std::string(10, 'p'), "id", 43);
  ASSERT_FALSE(path.starts_with("error")) << path;
  const std::string name = fs::path(path).filename().string();
  std::vector<std::string> expected{live_name, name, name + ".sha256", "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(area), expected);
  // The area is exactly full at 43 bytes, so one more is refused even with an empty identity.
  EXPECT_EQ(store("sh", "p", "", 43), "error: Buildloft persistent artifact quota is exhausted");

  // The clean-up by another store must not have harmed this writer: it can still commit, and its
  // 30 bytes are intact.
  auto committed = live->commit("id", kTwoGiB, kWeek);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(read_bytes(*committed), std::string(30, 'l'));
}

TEST(RuntimeArtifact, ResolveAcceptsOnlyRegularFilesInsideTheArea) {
  ScratchRuntimeRoot scratch("runtime_artifact");
  const std::string path = store("exe", "installer");
  ASSERT_FALSE(path.starts_with("error")) << path;
  const fs::path root = resolve_runtime_root().value();
  const fs::path area = updates_path();
  fs::create_directories(root / "other");
  write_bytes(root / "other" / "file.exe", "x");
  // A sibling of the scratch root, so links to it really lead out of the managed tree.
  const fs::path outside = scratch.root.parent_path() / (scratch.root.filename().string() + "-outside");
  fs::create_directories(outside);
  write_bytes(outside / "forged.sha256", "forged");

  EXPECT_EQ(resolved(area), kNotRegular);
  // A regular file under the same root is still refused when it belongs to another area than the
  // one asked for.
  EXPECT_EQ(resolved(root / "other" / "file.exe"), kOutside);
  EXPECT_EQ(resolved(area / "0123456789abcdef0123456789abcdef.exe"), "Buildloft runtime artifact does not exist");
  // The file exists, but the area named in the call does not, and that is reported first.
  EXPECT_EQ(resolved(path, "nosuch"), "Buildloft runtime artifact area does not exist");

  // The link's own path lies in the area; the refusal comes from where it leads.
  fs::create_symlink(outside / "forged.sha256", area / "escape.exe");
  EXPECT_EQ(resolved(area / "escape.exe"), kOutside);
  fs::remove(area / "escape.exe");

  // An identity file replaced by a link is refused wherever the link points.
  const std::string identity = path + ".sha256";
  fs::remove(identity);
  fs::create_symlink(outside / "forged.sha256", identity);
  EXPECT_EQ(resolved(identity), kOutside);
  fs::remove(identity);
  // The target is now a regular file inside the area, so only the link itself can be the reason
  // for the refusal.
  fs::create_symlink(path, identity);
  EXPECT_EQ(resolved(identity), kNotRegular);

  // A path that reaches the area through a link elsewhere resolves to its canonical form.
  fs::create_directory_symlink(area, outside / "alias");
  EXPECT_EQ(resolved(outside / "alias" / fs::path(path).filename()), path);

  // The identity link still points at this file, but the artifact's own path has to be reported as
  // missing.
  fs::remove(path);
  EXPECT_EQ(resolved(path), "Buildloft runtime artifact does not exist");
  // This folder lies beside the scratch root, so the test removes it itself. remove_all deletes
  // the alias link without following it into the area.
  fs::remove_all(outside);
}

#include "core/process/identity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "core/process/process_support.hpp"

using namespace buildloft;

namespace {

// The identity as lease files have always recorded it, worked out here from
// the raw /proc texts: FNV-1a of the trimmed boot id xor the start time.
std::uint64_t recorded_identity(pid_t pid) {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string id((std::istreambuf_iterator<char>(boot)), std::istreambuf_iterator<char>());
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  // after_name[0] is field 3, so field 22 is after_name[19].
  return h ^ std::stoull(after_name.at(19));
}

}  // namespace

TEST(ProcessIdentity, TellsProcessesApartAndZombiesFromLiving) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto mine = process::process_identity(self);
  ASSERT_TRUE(mine);
  EXPECT_EQ(process::process_identity(self), mine);
  EXPECT_TRUE(process::process_is_running(self));

  // Start times count clock ticks (10 ms): let one pass, so the child does
  // not start in this process's own tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  buildloft::testing::GatedChild gated;
  const pid_t child = gated.pid;
  ASSERT_GT(child, 0);
  const auto theirs = process::process_identity(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(theirs);
  EXPECT_NE(*theirs, *mine);
  EXPECT_TRUE(process::process_is_running(static_cast<std::uint32_t>(child)));

  // Exited but not yet reaped: a zombie is not running and has no identity.
  ASSERT_TRUE(gated.exit_unreaped());
  EXPECT_FALSE(process::process_is_running(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(process::process_identity(static_cast<std::uint32_t>(child)));
  gated.reap();
  EXPECT_FALSE(process::process_is_running(static_cast<std::uint32_t>(child)));

  for (std::uint32_t pid : {0u, 4'294'967'295u}) {
    EXPECT_FALSE(process::process_is_running(pid)) << pid;
    EXPECT_FALSE(process::process_identity(pid)) << pid;
  }
}

TEST(ProcessIdentity, IsTheNumberLeaseFilesRecord) {
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();
  for (pid_t pid : {self, parent}) {
    SCOPED_TRACE(pid);
    auto identity = process::process_identity(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, recorded_identity(pid));
  }
}

TEST(ProcessIdentity, ProvablyGoneOnlyForEndedOwnersOfThisBoot) {
  using process::identity_provably_gone;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t mine = process::process_identity(self).value();
  // The same start time folded with another boot id: far beyond any uptime.
  const std::uint64_t foreign = mine ^ (std::uint64_t{1} << 63);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  buildloft::testing::GatedChild gated;
  ASSERT_GT(gated.pid, 0);
  const auto child = static_cast<std::uint32_t>(gated.pid);
  const std::uint64_t theirs = process::process_identity(child).value();

  EXPECT_FALSE(identity_provably_gone(self, mine));
  EXPECT_FALSE(identity_provably_gone(child, theirs));
  EXPECT_TRUE(identity_provably_gone(self, theirs)) << "a later process under the recorded pid";
  EXPECT_TRUE(identity_provably_gone(child, mine));
  EXPECT_FALSE(identity_provably_gone(self, foreign));

  ASSERT_TRUE(gated.exit_unreaped());
  EXPECT_TRUE(identity_provably_gone(child, theirs)) << "a zombie";
  gated.reap();
  EXPECT_TRUE(identity_provably_gone(child, theirs)) << "no such pid";
  EXPECT_FALSE(identity_provably_gone(child, foreign));

  for (std::uint32_t pid : {0u, 4'294'967'295u}) EXPECT_FALSE(identity_provably_gone(pid, mine)) << pid;
}

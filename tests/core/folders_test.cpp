#include "core/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/user_folders.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

// The home folder of `uid` in the password database, read reentrantly.
std::optional<std::string> home_of(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

TEST(Folders, HomeFromThePasswordDatabaseLeavesOtherLookupsAlone) {
  ScopedEnv env;
  env.unset("HOME");
  // Another user's entry, as a caller on another thread may hold it from getpwuid.
  std::optional<uid_t> other;
  ::setpwent();
  while (const passwd* pw = ::getpwent())
    if (pw->pw_uid != ::getuid() && home_of(pw->pw_uid) && *home_of(pw->pw_uid) != *home_of(::getuid())) {
      other = pw->pw_uid;
      break;
    }
  ::endpwent();
  if (!other) GTEST_SKIP() << "no second user with another home folder";
  const passwd* held = ::getpwuid(*other);
  ASSERT_NE(held, nullptr);
  const std::string held_dir = held->pw_dir;

  EXPECT_EQ(folders::home(), home_of(::getuid()));
  EXPECT_EQ(std::string(held->pw_dir), held_dir);
}

#pragma once
// A test application whose runtime root and user folders lie in the test's
// scratch area.
#include <filesystem>
#include <string>

#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"

namespace buildloft::testing {

struct UserApp : TestApp {
  ScratchRuntimeRoot scratch;
  std::filesystem::path user_dir;  // HOME, XDG_CONFIG_HOME and the rest lie below it
  UserFolders user;
  std::filesystem::path config;    // the program's settings folder
  std::filesystem::path log;       // the runtime log file

  explicit UserApp(const std::string& area, SearchPath path = SearchPath::Kept)
      : scratch(area),
        user_dir(scratch.root / "user"),
        user(user_dir, path),
        config(user_dir / "config" / "io.quorlenix.buildloft"),
        log(scratch.root / "logs" / "buildloft.log") {}
};

}  // namespace buildloft::testing

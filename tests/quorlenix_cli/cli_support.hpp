#pragma once
// An application with the tool commands, a scratch HOME and PATH, and copies
// of the fake tool laid out as npm installs them; the fixture programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorlenix_cli/cli_tool.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "quorlenix_cli/packaged.hpp"
#include "support/fake_cli/fake_cli.hpp"
#include "support/scratch.hpp"
#include "support/user_app.hpp"

namespace buildloft::testing {

// Copies the fixture program `fixture` (from the fixtures folder beside these
// tests) into `dir` under `name`, runnable by its owner.
inline std::filesystem::path install_fixture(const std::string& fixture, const std::filesystem::path& dir,
                                             const std::string& name) {
  const std::filesystem::path fixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";
  std::filesystem::create_directories(dir);
  const std::filesystem::path target = dir / name;
  std::filesystem::copy_file(fixtures / fixture, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

struct CliApp : UserApp {
  std::filesystem::path files = scratch_folder("quorlenix_cli_files");
  std::filesystem::path home = user_dir / "home";
  std::filesystem::path node_bin = node_only_folder(files / "node-bin");
  FakeToolScenario tool{files / "scenario"};
  ScopedEnv path_env;

  CliApp() : UserApp("quorlenix_cli", SearchPath::Empty) {
    quorlenix_cli::clear_cli_discovery_cache();
    quorlenix_cli::register_cli_tool_commands(table);
    set_path({});
  }
  ~CliApp() {
    quorlenix_cli::clear_cli_discovery_cache();
    quorlenix_cli::set_packaged_cli_source_for_tests(std::nullopt);
  }

  // PATH: these folders in order, then the folder holding node.
  void set_path(const std::vector<std::filesystem::path>& folders) {
    std::string path;
    for (const auto& f : folders) path += f.string() + ":";
    path_env.set("PATH", path + node_bin.string());
  }
  // A copy of the fake tool under files/<name>, answering "--version" with `output`.
  FakeToolCopy tool_at(const std::string& name, const std::string& output, int exit = 0, int delay_ms = 0) {
    auto copy = install_fake_tool(files / name);
    tool.set_version(copy, output, exit, delay_ms);
    return copy;
  }
  // The fake tool in the user's npm prefix (~/.local).
  FakeToolCopy user_tool(const std::string& output) {
    auto copy = install_fake_tool(home / ".local");
    tool.set_version(copy, output);
    return copy;
  }
};

}  // namespace buildloft::testing

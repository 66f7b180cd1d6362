/*
 * Gives tests a running application and direct access to the history file its commands use, so a
 * test can plant a file, call a command and compare the bytes afterwards. `base` is declared
 * before `folders`, which is built from it, and the commands are registered before the table
 * opens.
 */
#pragma once
// An application on the fake shell with the ecosystem commands, its data
// folder in a scratch folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ecosystem/ecosystem.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"

namespace buildloft::testing {

struct EcosystemApp : TestApp {
  std::filesystem::path base = scratch_folder("ecosystem");
  UserFolders folders{base};
  // The registered callback reads this through `this`, so later changes count and the fixture must
  // keep its address.
  ecosystem::AgentSettings settings;

  EcosystemApp() {
    ecosystem::register_ecosystem(
        table, {.sources = modules.activity_sources, .agent_settings = [this] { return settings; }});
    table.open();
  }

  std::filesystem::path history_file() const { return base / "data/io.quorlenix.buildloft/activity/runs.json"; }
  std::string history_text() const {
    std::ifstream in(history_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_history(const std::string& text) const {
    std::filesystem::create_directories(history_file().parent_path());
    std::ofstream(history_file(), std::ios::binary) << text;
  }
};

inline json run_json(const std::string& id, const std::string& status = "running",
                     const std::string& workspace = "/work/project") {
  return {{"id", id}, {"title", "Build"}, {"workspace", workspace}, {"status", status}, {"summary", ""}};
}

// 10 gives 0000000a-0000-4000-8000-000000000000.
inline std::string numbered(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

}  // namespace buildloft::testing

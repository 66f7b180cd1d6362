#pragma once
// The fake command-line tool (dist/index.js) and the fake npm (fake-npm.js) of
// this folder, set up for C++ tests: copies laid out as npm installs them,
// their scenario files, their journals, and a real npm archive of the fake.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/search_path.hpp"
#include "support/files.hpp"
#include "support/user_folders.hpp"

extern char** environ;

namespace buildloft::testing {

inline std::filesystem::path fake_cli_folder() { return std::filesystem::path(__FILE__).parent_path(); }
inline std::filesystem::path fake_cli_script() { return fake_cli_folder() / "dist" / "index.js"; }
inline std::filesystem::path fake_npm_script() { return fake_cli_folder() / "fake-npm.js"; }

// The machine's node and npm, found on the PATH the test program started with.
inline const std::optional<std::string> kMachineNode = find_on_search_path("node");
inline const std::optional<std::string> kMachineNpm = find_on_search_path("npm");

// The JSON lines of a journal; none when it does not exist.
inline std::vector<json> read_journal(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Runs a program (found on PATH when bare) and waits; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = {}) {
  std::vector<std::string> words = argv;
  if (cwd) words.insert(words.begin(), {"/usr/bin/env", "-C", cwd->string()});
  std::vector<char*> ptrs;
  for (auto& w : words) ptrs.push_back(w.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A copy of the fake tool laid out as `npm install --global --prefix <prefix>`
// leaves it: <prefix>/lib/node_modules/quorlenix-cli/dist/index.js and the
// launcher <prefix>/bin/quorlenix linking to it.
struct FakeToolCopy {
  std::filesystem::path launcher;  // <prefix>/bin/quorlenix
  std::filesystem::path script;    // the copy's real path (the key of the scenario's "tools")
};

inline FakeToolCopy install_fake_tool(const std::filesystem::path& prefix) {
  namespace fs = std::filesystem;
  const fs::path package = prefix / "lib" / "node_modules" / "quorlenix-cli";
  fs::create_directories(package / "dist");
  fs::create_directories(prefix / "bin");
  fs::copy_file(fake_cli_script(), package / "dist" / "index.js", fs::copy_options::overwrite_existing);
  fs::permissions(package / "dist" / "index.js", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path launcher = prefix / "bin" / "quorlenix";
  fs::remove(launcher);
  fs::create_symlink("../lib/node_modules/quorlenix-cli/dist/index.js", launcher);
  return {launcher, fs::canonical(package / "dist" / "index.js")};
}

// A folder holding only a link to the machine's node, for a test's PATH.
inline std::filesystem::path node_only_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  if (kMachineNode && !fs::exists(fs::symlink_status(folder / "node")))
    fs::create_symlink(fs::canonical(*kMachineNode), folder / "node");
  return folder;
}

// The fake tool's scenario file, named by FAKE_QUORLENIX_SCENARIO while this
// lives; `scenario` is written by save(). Its journal starts empty.
struct FakeToolScenario {
  std::filesystem::path file;
  std::filesystem::path journal;
  json scenario;
  ScopedEnv env;

  explicit FakeToolScenario(const std::filesystem::path& folder)
      : file(folder / "fake-tool-scenario.json"), journal(folder / "fake-tool-journal.jsonl") {
    std::filesystem::create_directories(folder);
    std::filesystem::remove(journal);
    scenario = {{"journal", journal.string()}};
    save();
    env.set("FAKE_QUORLENIX_SCENARIO", file.string());
  }
  void save() { write_bytes(file, scenario.dump(2)); }
  // The "--version" line of one copy.
  void set_version(const FakeToolCopy& copy, const std::string& output, int exit = 0, int delay_ms = 0) {
    scenario["tools"][copy.script.string()]["version"] = {{"output", output}, {"exit", exit}, {"delayMs", delay_ms}};
    save();
  }
  std::vector<json> runs() const { return read_journal(journal); }
  // The arguments of every run, in order.
  std::vector<std::vector<std::string>> run_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : runs()) out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
  }
  // The real script of every run, in order.
  std::vector<std::string> run_scripts() const {
    std::vector<std::string> out;
    for (const auto& r : runs()) out.push_back(r["script"].get<std::string>());
    return out;
  }
};

// The fake npm as "npm" in `bin`, its scenario named by FAKE_NPM_SCENARIO. By
// default it hands its arguments, with "--offline", to the machine's real npm;
// `fail(...)` makes it answer by itself instead.
struct FakeNpm {
  std::filesystem::path bin;
  std::filesystem::path file;
  std::filesystem::path journal;
  json scenario;
  ScopedEnv env;

  FakeNpm(const std::filesystem::path& bin_folder, const std::filesystem::path& folder)
      : bin(bin_folder), file(folder / "fake-npm-scenario.json"), journal(folder / "fake-npm-journal.jsonl") {
    namespace fs = std::filesystem;
    fs::create_directories(bin);
    fs::create_directories(folder);
    fs::remove(bin / "npm");
    fs::create_symlink(fake_npm_script(), bin / "npm");
    fs::remove(journal);
    scenario = {{"journal", journal.string()}, {"realNpm", kMachineNpm.value_or("npm")}};
    save();
    env.set("FAKE_NPM_SCENARIO", file.string());
    // No update check, no audit: nothing reaches the network.
    env.set("npm_config_update_notifier", "false");
  }
  void save() { write_bytes(file, scenario.dump(2)); }
  void fail(int exit, const std::string& output) {
    scenario["exit"] = exit;
    scenario["output"] = output;
    save();
  }
  std::vector<json> runs() const { return read_journal(journal); }
};

// `npm pack` of the fake tool into `folder`: quorlenix-cli-1.13.45.tgz, a real
// archive npm installs offline (no dependencies). Nothing when npm fails.
inline std::optional<std::filesystem::path> pack_fake_tool(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  ScopedEnv env;
  env.set("npm_config_update_notifier", "false");
  env.set("npm_config_cache", (folder / "npm-cache").string());
  if (!kMachineNode || !kMachineNpm) return std::nullopt;
  const int status = run_program({*kMachineNode, fs::canonical(*kMachineNpm).string(), "pack", "--offline", "--silent", "--pack-destination", folder.string(),
                                  fake_cli_folder().string()},
                                 folder);
  const fs::path archive = folder / "quorlenix-cli-1.13.45.tgz";
  if (status != 0 || !fs::is_regular_file(archive)) return std::nullopt;
  return archive;
}

}  // namespace buildloft::testing

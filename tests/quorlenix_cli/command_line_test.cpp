/*
 * Checks how a program name and its arguments become the command that gets run. The first test
 * lays out npm prefixes in a scratch folder, points PATH at them and compares the built command: a
 * launcher that links to a package's .js file is run as node with that script, anything else as
 * given. The second runs a built command for real and reads back what the fake tool recorded. Both
 * compare the environment with the same list of product variables.
 */
#include "quorlenix_cli/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process/supervise.hpp"
#include "support/fake_cli/fake_cli.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {

// Compared as a whole vector with the command's environment, so the order of the entries counts
// too.
const std::vector<std::pair<std::string, std::string>> kProductVariables = {
    {"QUORLENIX_SOURCE_PRODUCT_ID", "quorlenix-buildloft"},
    {"QUORLENIX_ACTIVE_APPLICATION_ID", "buildloft-agent-chat"},
    {"QUORLENIX_ACTIVE_SURFACE_ID", "agent-chat"},
    {"QUORLENIX_WORKSPACE_KIND", "desktop-development-workspace"},
    {"QUORLENIX_CAPABILITY_CATALOG_VERSION", "2026.08.03.1"},
    {"QUORLENIX_CAPABILITY_SCOPE_ID", "buildloft.developer"},
};

void make_executable(const fs::path& p, const std::string& text) {
  write_bytes(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// The target is stored as written and not looked up here. A relative one is resolved from the
// folder of the link, hence the leading "..", and a link to a missing file can be made.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

}  // namespace

TEST(BuildCliCommand, LaunchersOfNpmPackagesRunWithNode) {
  const fs::path base = scratch_folder("quorlenix_cli_files");
  ScopedEnv env;

  // npm's own layout: <prefix>/bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js, node beside it.
  const fs::path npm_prefix = base / "npm-prefix";
  make_executable(npm_prefix / "lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
  link("../lib/node_modules/npm/bin/npm-cli.js", npm_prefix / "bin/npm");
  make_executable(npm_prefix / "bin/node", "#!/bin/sh\n");

  // The tool in a user prefix without node; node comes from PATH.
  const fs::path user = base / "user-prefix";
  make_executable(user / "lib/node_modules/quorlenix-cli/dist/index.js", "// tool\n");
  link("../lib/node_modules/quorlenix-cli/dist/index.js", user / "bin/quorlenix");
  const fs::path path_node = base / "path-bin/node";
  make_executable(path_node, "#!/bin/sh\n");
  // Node beside the launcher that is not executable does not count.
  write_bytes(user / "bin/node", "not a program\n");

  // Not a package script: a .js file outside node_modules, an extension-less
  // entry inside one, a link whose target is gone, a plain program.
  write_bytes(base / "scripts/tool.js", "// loose\n");
  link("../scripts/tool.js", base / "loose/quorlenix");
  make_executable(base / "other/lib/node_modules/x/bin/cli", "#!/bin/sh\n");
  link("../lib/node_modules/x/bin/cli", base / "other/bin/quorlenix");
  link("../lib/node_modules/gone/index.js", base / "dangling/bin/quorlenix");
  make_executable(base / "plain/quorlenix", "#!/bin/sh\n");

  // path-bin comes first, so a node taken from PATH is that one. The npm cases expect the node in
  // npm's own bin folder instead, which shows that a node beside the launcher wins over PATH.
  env.set("PATH", (base / "path-bin").string() + ":" + (npm_prefix / "bin").string() + ":" +
                      (user / "bin").string());
  // The script is expected by its real path, with links resolved, while node is expected by the
  // path it was found under. canonical throws for a missing file, so this has to come after the
  // layout is written.
  const fs::path npm_cli = fs::canonical(npm_prefix / "lib/node_modules/npm/bin/npm-cli.js");
  const fs::path tool_js = fs::canonical(user / "lib/node_modules/quorlenix-cli/dist/index.js");

  // program is what the caller asks for, a bare name or a path; the expected fields are what the
  // command must hold after the launcher has been looked at.
  struct Case {
    const char* name;
    std::string program;
    std::string expected_program;
    std::vector<std::string> expected_args;
  };
  const std::vector<std::string> args = {"install", "two words", "$HOME", "'; rm -rf /'"};
  // The script goes ahead of the caller's arguments, so npm's "install" becomes npm-cli.js,
  // "install" and so on. The list is taken by value because it is extended in place.
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), args.begin(), args.end());
    return first;
  };
  const Case cases[] = {
      {"npm by bare name: node beside the launcher", "npm", (npm_prefix / "bin/node").string(),
       with({npm_cli.string()})},
      {"npm by path", (npm_prefix / "bin/npm").string(), (npm_prefix / "bin/node").string(), with({npm_cli.string()})},
      {"tool without node beside: node from PATH", (user / "bin/quorlenix").string(), path_node.string(),
       with({tool_js.string()})},
      {"tool by bare name", "quorlenix", path_node.string(), with({tool_js.string()})},
      {"script outside node_modules", (base / "loose/quorlenix").string(), (base / "loose/quorlenix").string(), args},
      {"entry without .js", (base / "other/bin/quorlenix").string(), (base / "other/bin/quorlenix").string(), args},
      {"dangling launcher", (base / "dangling/bin/quorlenix").string(), (base / "dangling/bin/quorlenix").string(),
       args},
      {"plain program", (base / "plain/quorlenix").string(), (base / "plain/quorlenix").string(), args},
      {"bare name not on PATH", "quorlenix-missing", "quorlenix-missing", args},
      {"relative path kept as given", "bin/quorlenix", "bin/quorlenix", args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const process::ProcessCommand command = build_cli_command(c.program, args);
    EXPECT_EQ(command.program, c.expected_program);
    EXPECT_EQ(command.args, c.expected_args);
    // Holds for the programs left as given too: the variables do not depend on the launcher being
    // recognised.
    EXPECT_EQ(command.environment, kProductVariables);
    EXPECT_FALSE(command.clear_environment);
    EXPECT_FALSE(command.working_folder);
  }

  // No node anywhere: the launcher itself, as given.
  env.set("PATH", (user / "bin").string());
  // The one folder on PATH holds a node that is not executable, so none is found. The program
  // stays the bare name "quorlenix", not the path it resolves to, and the script is not put before
  // the arguments.
  const process::ProcessCommand no_node = build_cli_command("quorlenix", {"--version"});
  EXPECT_EQ(no_node.program, "quorlenix");
  EXPECT_EQ(no_node.args, std::vector<std::string>{"--version"});
  EXPECT_EQ(no_node.environment, kProductVariables);
}

TEST(BuildCliCommand, TheToolReceivesItsArgumentsAndVariablesUnchanged) {
  ScratchRuntimeRoot root("quorlenix_cli");
  const fs::path base = scratch_folder("quorlenix_cli_files");
  ScopedEnv env;
  const auto copy = install_fake_tool(base / "prefix");
  // Set before the command is built, because node is looked up on PATH at that time.
  env.set("PATH", node_only_folder(base / "node-bin").string());
  FakeToolScenario tool(base / "scenario");

  // Spaces, quotes, a shell substitution and an empty last argument: each would change or vanish
  // if the command went through a shell or were joined and split again.
  const std::vector<std::string> args = {"repo", "push", "a b", "\"quoted\"", "$(touch x)", ""};
  const auto command = build_cli_command(copy.launcher.string(), args);
  auto out = process::run_command_with_timeout(command, 60s);
  ASSERT_TRUE(out) << out.error();
  // The tool prints its arguments joined by spaces, so the empty last one shows as the space
  // before the line feed. This text cannot tell "a b" from two arguments; the recorded list below
  // can.
  EXPECT_EQ(*out, "repo push a b \"quoted\" $(touch x) \n");

  const auto runs = tool.runs();
  // Stops the test here if the count is wrong, since the lines below index the first run.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["script"], copy.script.string());
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(), args);
  // A variable the tool did not receive reads as an empty string and so fails the comparison under
  // its name.
  for (const auto& [name, value] : kProductVariables) EXPECT_EQ(runs[0]["env"].value(name, ""), value) << name;
}

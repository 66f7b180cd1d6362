/*
 * Checks how a repository request becomes a tool invocation, in three layers. The first two tests
 * call community_repo_arguments directly, for the argument list and the project folder, and start
 * no tool. The later ones go through the command table with fake tools that record each run, to
 * see what was executed, in which folder, and that a refused request runs nothing.
 */
#include "quorlenix_cli/repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorlenix_cli/cli_support.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using ::testing::IsEmpty;

namespace {

// Member order matters here: project and tool are initialised from app, so app has to be declared
// before them. The space in the project folder's name would expose a path that gets split into two
// arguments.
class RepoTest : public ::testing::Test {
 protected:
  CliApp app;
  fs::path project = app.files / "my project";
  FakeToolCopy tool = app.tool_at("tool", "1.13.45");

  void SetUp() override {
    fs::create_directories(project);
    app.set_path({tool.launcher.parent_path()});
  }
  // Unset optionals leave their key out of the request, which is how a caller asks for the default
  // visibility or gives no name.
  json request(const std::string& action, std::optional<std::string> name = std::nullopt,
               std::optional<std::string> visibility = std::nullopt) {
    json args = {{"action", action}, {"rootPath", project.string()}};
    if (name) args["repositoryName"] = *name;
    if (visibility) args["visibility"] = *visibility;
    return args;
  }
};

}  // namespace

TEST_F(RepoTest, ArgumentsOfEachAction) {
  const std::string p = project.string();
  struct Case {
    const char* name;
    std::string action;
    std::optional<std::string> repository;
    std::optional<std::string> visibility;
    std::vector<std::string> args;  // empty: refused with `error`
    std::string error;
  };
  // The list and status actions ignore name and visibility, even "-ignored", which push would
  // refuse. Names are trimmed before they are tested, so " --visibility" is still caught by its
  // leading dash and a blank one counts as none: fine for push, an error for pull. Visibility and
  // action are matched exactly, without trimming or case folding.
  const Case cases[] = {
      {"list", "list", "ignored", "ignored", {"repo", "list"}, ""},
      {"status", "status", "-ignored", std::nullopt, {"repo", "status"}, ""},
      {"push: private by default", "push", std::nullopt, std::nullopt,
       {"repo", "push", p, "--yes", "--visibility", "private"}, ""},
      {"push with a name, trimmed", "push", " site-one\t", "public",
       {"repo", "push", p, "--yes", "--visibility", "public", "--name", "site-one"}, ""},
      {"push: a blank name is none", "push", "   ", "restricted",
       {"repo", "push", p, "--yes", "--visibility", "restricted"}, ""},
      {"push: visibility compared exactly", "push", std::nullopt, "Public", {},
       "Visibility must be private, restricted, or public."},
      {"push: empty visibility", "push", std::nullopt, "", {}, "Visibility must be private, restricted, or public."},
      {"push: visibility not trimmed", "push", std::nullopt, " public", {},
       "Visibility must be private, restricted, or public."},
      {"push: a name like an option", "push", " --visibility", "private", {},
       "Repository name must not start with \"-\"."},
      {"pull", "pull", " team/site ", std::nullopt, {"repo", "pull", "team/site", "--output", p}, ""},
      {"pull without a name", "pull", std::nullopt, std::nullopt, {}, "Repository name is required for pull."},
      {"pull with a blank name", "pull", " \t", std::nullopt, {}, "Repository name is required for pull."},
      {"pull: a name like an option", "pull", "-o/etc", std::nullopt, {}, "Repository name must not start with \"-\"."},
      {"action compared exactly", "List", std::nullopt, std::nullopt, {}, "Unsupported Community repository action."},
      {"unknown action", "delete", std::nullopt, std::nullopt, {}, "Unsupported Community repository action."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = community_repo_arguments({std::nullopt, c.action, p, c.repository, c.visibility});
    // An empty list marks a refusal, so a row meant to succeed needs at least one expected
    // argument.
    if (c.args.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->args, c.args);
      // The folder is returned for every accepted action, also for list and status, whose
      // arguments do not contain it.
      EXPECT_EQ(r->project, p);
    }
  }
}

TEST_F(RepoTest, TheProjectFolderIsChecked) {
  write_bytes(app.files / "a-file", "x");
  fs::create_directories(app.files / "real");
  fs::create_symlink(app.files / "real", app.files / "link");
  struct Case {
    std::string root;
    Result<std::string> project;
  };
  // An accepted folder comes back trimmed, without its trailing slash and with links resolved, so
  // the expected paths hold only while app.files itself contains no link. The leading dash is
  // looked for after trimming, as " --output" shows. In the last row the length 6 keeps the NUL
  // and the "x" behind "/tmp"; without it the path would be plain "/tmp".
  const Case cases[] = {
      {"  " + project.string() + "/ \n", project.string()},
      {(app.files / "link").string(), (app.files / "real").string()},
      {(app.files / "a-file").string(), std::unexpected("Project path must be an existing directory.")},
      {(app.files / "missing").string(),
       std::unexpected("Invalid project directory: No such file or directory (os error 2)")},
      {"", std::unexpected("Invalid project directory: No such file or directory (os error 2)")},
      {"-rf", std::unexpected("Project path must not start with \"-\".")},
      {" --output", std::unexpected("Project path must not start with \"-\".")},
      {std::string("/tmp\0x", 6), std::unexpected("Invalid project directory: Invalid argument (os error 22)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // The status action needs no name or visibility, so the folder alone decides the result.
    auto r = community_repo_arguments({std::nullopt, "status", c.root, std::nullopt, std::nullopt});
    if (c.project) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->project, *c.project);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.project.error());
    }
  }
}

TEST_F(RepoTest, TheToolRunsInTheProjectWithItsArgumentList) {
  // The discovered tool.
  EXPECT_EQ(show(app.call("run_community_repo_command", request("push", "my site", std::nullopt))),
            "ok " + json("repo push " + project.string() + " --yes --visibility private --name my site\n").dump());
  auto runs = app.tool.runs();
  // Two runs for one command: the tool found on PATH is first asked for its version, then given
  // the real work.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], json({"--version"}));
  // The echoed output joins arguments with spaces and cannot tell "my site" from two words; the
  // recorded list can.
  EXPECT_EQ(runs[1]["args"],
            json({"repo", "push", project.string(), "--yes", "--visibility", "private", "--name", "my site"}));
  EXPECT_EQ(runs[1]["cwd"], project.string());

  // A configured tool; its failure answers its output.
  const auto other = install_fake_tool(app.files / "other");
  // The scenario is keyed by script path, so only this second tool fails. It has to be saved
  // before the call for the tool to see it.
  app.tool.scenario["tools"][other.script.string()]["repo"] = {{"output", "not signed in"}, {"exit", 1}};
  app.tool.save();
  json args = request("pull", "team/site");
  args["cliPath"] = other.launcher.string();
  EXPECT_EQ(show(app.call("run_community_repo_command", args)), "error not signed in\n");
  runs = app.tool.runs();
  // Just one run was added, so a tool given by cliPath is not asked for its version first.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2]["script"], other.script.string());
  EXPECT_EQ(runs[2]["args"], json({"repo", "pull", "team/site", "--output", project.string()}));
}

TEST_F(RepoTest, RefusalsComeBeforeAnyToolIsLookedFor) {
  const json refused[] = {
      request("pull", "--output=/etc"),
      request("push", "-n"),
      request("push", std::nullopt, "everyone"),
      json{{"action", "status"}, {"rootPath", "-h"}},
      json{{"action", "list"}, {"rootPath", (app.files / "missing").string()}},
      request("sync"),
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(app.call("run_community_repo_command", args));
  }
  // SetUp put a working tool on PATH, so an empty record means that not even a version query was
  // made.
  EXPECT_THAT(app.tool.runs(), IsEmpty());

  // A missing key is rejected while the arguments are decoded, with a different message from the
  // one for an empty rootPath.
  EXPECT_EQ(show(app.call("run_community_repo_command", {{"action", "list"}})),
            "error invalid args `rootPath` for command `run_community_repo_command`: command "
            "run_community_repo_command missing required key rootPath");
}

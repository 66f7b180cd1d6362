/*
 * Checks how the command line tool is found: a version is read from its output, candidates from
 * the user prefix and then PATH are probed with --version, the highest version wins and the
 * outcome is cached. Fake tools print a chosen text with a chosen exit code and delay, and log
 * their runs in a journal, which lets the tests count probes and see their order. A change to PATH
 * or to the tools does not by itself drop the cache, so a test that needs a new search clears it,
 * ages it or deletes the cached launcher.
 */
#include "quorlenix_cli/discovery.hpp"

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
using ::testing::ElementsAre;
using ::testing::Each;

namespace {

const std::vector<std::string> kVersionProbe = {"--version"};

// Reduces the result to its path, so one comparison covers both a found tool and none.
std::optional<std::string> found_path() {
  auto d = discover_cli();
  return d ? std::optional<std::string>(d->path) : std::nullopt;
}

}  // namespace

TEST(CliVersionOutput, FirstTokenOfThreeOrMoreNumbers) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
    std::vector<std::uint64_t> numbers;
  };
  // The text is split at white space, including Unicode spaces, and small v's at the front of a
  // token are dropped. The rest needs three or more parts between dots, each a number of 64 bits
  // with at most one plus sign. So 20.1 is passed over for 1.2.3, +1.+2.3 reads as 1, 2, 3, and
  // 18446744073709551616 is one too large and is refused.
  const Case cases[] = {
      {"1.13.45", "1.13.45", {1, 13, 45}},
      {"quorlenix-cli v1.13.45 (node 20)", "1.13.45", {1, 13, 45}},
      {"vvv2.0.0.1\n", "2.0.0.1", {2, 0, 0, 1}},
      {"node 20.1 then 1.2.3 and 4.5.6", "1.2.3", {1, 2, 3}},
      {"+1.+2.3", "+1.+2.3", {1, 2, 3}},
      {"\xE2\x80\x83" "7.8.9\xC2\xA0" "tail", "7.8.9", {7, 8, 9}},  // em space and no-break space
      {"18446744073709551615.0.0", "18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
      {"1.13", std::nullopt, {}},
      {"V1.2.3", std::nullopt, {}},
      {"1..3", std::nullopt, {}},
      {"1.2.3-beta", std::nullopt, {}},
      {"-1.2.3", std::nullopt, {}},
      {"1.2.++3", std::nullopt, {}},
      {"18446744073709551616.0.0", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto d = parse_cli_version_output(c.output);
    ASSERT_EQ(d.has_value(), c.version.has_value());
    // Both sides are empty here, so there is nothing more to compare.
    if (!d) continue;
    EXPECT_EQ(d->version, *c.version);
    EXPECT_EQ(d->version_numbers, c.numbers);
    // The parser sees only text, so it leaves the path empty.
    EXPECT_EQ(d->path, "");
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  CliApp app;
};

TEST_F(DiscoveryTest, TheNewestWorkingToolWins) {
  // The order of the members matters to the rows: {"9.0.0", 1} sets the exit code, and a delay
  // needs the exit code written out before it.
  struct Tool {
    std::string output;
    int exit = 0;
    int delay_ms = 0;
  };
  struct Case {
    const char* name;
    std::vector<Tool> tools;    // on PATH in this order
    std::optional<int> winner;  // index in `tools`
    std::string version;
  };
  const Case cases[] = {
      {"higher minor wins", {{"1.13.45"}, {"1.14.0"}}, 1, "1.14.0"},
      {"equal versions: the first stays", {{"quorlenix-cli v1.14.0"}, {"1.14.0"}}, 0, "1.14.0"},
      {"a longer version is higher", {{"2.0.0"}, {"2.0.0.1"}}, 1, "2.0.0.1"},
      {"a tool that fails is skipped", {{"1.0.0"}, {"9.0.0", 1}}, 0, "1.0.0"},
      {"two parts are no version", {{"1.13"}, {"0.0.1"}}, 1, "0.0.1"},
      {"a slow tool within the limit counts", {{"1.0.0"}, {"3.0.0", 0, 1500}, {"2.0.0"}}, 1, "3.0.0"},
      {"nothing usable", {{"9.9.9", 1}, {"no version here"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> bins;
    std::vector<FakeToolCopy> copies;
    // The row's index in the table. The app is shared by all rows, so it keeps the tool folders
    // apart: the second tool of the fourth row is named 3-1.
    const std::string group = std::to_string(&c - cases);
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      const auto& t = c.tools[i];
      copies.push_back(app.tool_at(group + "-" + std::to_string(i), t.output, t.exit, t.delay_ms));
      bins.push_back(copies.back().launcher.parent_path());
    }
    app.set_path(bins);
    // With the journal deleted and the cache cleared, the runs checked below belong to this row
    // alone.
    fs::remove(app.tool.journal);
    clear_cli_discovery_cache();

    const auto found = discover_cli();
    ASSERT_EQ(found.has_value(), c.winner.has_value());
    if (found) {
      EXPECT_EQ(found->path, copies[*c.winner].launcher.string());
      EXPECT_EQ(found->version, c.version);
    }
    // Every tool asked once, in PATH order, for its version only.
    std::vector<std::string> scripts;
    for (const auto& copy : copies) scripts.push_back(copy.script.string());
    // Failing tools and those without a version are in this list too: they are run, then left out
    // of the choice. The journal names scripts, not launchers.
    EXPECT_EQ(app.tool.run_scripts(), scripts);
    EXPECT_THAT(app.tool.run_args(), Each(kVersionProbe));
  }
}

TEST_F(DiscoveryTest, TheUserPrefixComesFirstAndEachRealFileIsProbedOnce) {
  const auto user = app.user_tool("1.13.45");
  const auto same = app.tool_at("same", "unused");
  // Another launcher leading to the user prefix's script, and the prefix's bin on PATH too.
  fs::remove(same.launcher);
  // Two launchers now lead to one script. They count as one real file, so it is probed once and
  // reported under the launcher that came first, the one in the user prefix.
  fs::create_symlink(user.script, same.launcher);
  const auto older = app.tool_at("older", "1.0.0");
  app.set_path({same.launcher.parent_path(), app.home / ".local/bin", older.launcher.parent_path()});

  const auto found = discover_cli();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (app.home / ".local/bin/quorlenix").string());
  EXPECT_EQ(found->version, "1.13.45");
  // Four candidates, the prefix and three PATH folders, lead to two runs.
  EXPECT_THAT(app.tool.run_scripts(), ElementsAre(user.script.string(), older.script.string()));
}

TEST_F(DiscoveryTest, TheNinthCandidateIsNeverLookedAt) {
  // The user prefix's launcher is the first candidate even when it is missing.
  std::vector<fs::path> bins;
  std::vector<std::string> probed;
  // The missing user prefix launcher takes the first of eight places and tools 0 to 6 take the
  // rest. Tool 7 has the highest version, so it would win if it were looked at; the answer is
  // 1.0.6 instead.
  for (int i = 0; i < 8; ++i) {
    const auto copy = app.tool_at("tool-" + std::to_string(i), i == 7 ? "9.0.0" : "1.0." + std::to_string(i));
    bins.push_back(copy.launcher.parent_path());
    if (i < 7) probed.push_back(copy.script.string());
  }
  // Folders without the tool are no candidates.
  bins.insert(bins.begin(), app.files / "empty");
  // This folder stands first on PATH. If it took a place, tool 6 would be pushed out and the
  // answer would be 1.0.5.
  fs::create_directories(app.files / "empty");
  app.set_path(bins);

  const auto found = discover_cli();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.0.6");
  EXPECT_EQ(app.tool.run_scripts(), probed);
}

TEST_F(DiscoveryTest, LaunchersMustBeExecutableFiles) {
  const auto good = app.tool_at("good", "1.0.0");
  const auto unusable = app.tool_at("unusable", "5.0.0");
  // Taking the execute right from the script is enough: the launcher that leads to it is no longer
  // usable.
  fs::permissions(unusable.script, fs::perms::owner_read | fs::perms::owner_write);
  // A folder with the tool's name must not pass for it, so being a regular file is checked as
  // well.
  fs::create_directories(app.files / "folder/quorlenix");
  app.set_path({app.files / "folder", unusable.launcher.parent_path(), good.launcher.parent_path()});

  EXPECT_EQ(found_path(), good.launcher.string());
  EXPECT_EQ(app.tool.run_scripts(), std::vector<std::string>{good.script.string()});

  EXPECT_EQ(resolve_launcher_path(good.launcher.string()), good.launcher.string());
  EXPECT_EQ(resolve_launcher_path(unusable.launcher.string()), std::nullopt);
  EXPECT_EQ(resolve_launcher_path((app.files / "folder/quorlenix").string()), std::nullopt);
  EXPECT_EQ(resolve_launcher_path((app.files / "missing").string()), std::nullopt);
  EXPECT_EQ(resolve_launcher_path(""), std::nullopt);
}

TEST_F(DiscoveryTest, NothingFoundIsReusedForFifteenSeconds) {
  const auto broken = app.tool_at("broken", "1.0.0", 1);
  app.set_path({broken.launcher.parent_path()});

  EXPECT_EQ(found_path(), std::nullopt);
  EXPECT_EQ(app.tool.runs().size(), 1u);
  EXPECT_EQ(found_path(), std::nullopt);
  // Moves the cache's age to 14 seconds, one short of the limit, so the failed search is still
  // reused.
  age_cli_discovery_cache_for_tests(std::chrono::seconds(14));
  EXPECT_EQ(found_path(), std::nullopt);
  EXPECT_EQ(app.tool.runs().size(), 1u);

  // A working tool appears: it is seen once the 15 seconds are over.
  const auto good = app.tool_at("good", "1.0.0");
  app.set_path({broken.launcher.parent_path(), good.launcher.parent_path()});
  // The working tool is already on PATH, but the earlier result still hides it.
  EXPECT_EQ(found_path(), std::nullopt);
  age_cli_discovery_cache_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(found_path(), good.launcher.string());
  // One run from the first search and two from the second, which probes the broken tool again
  // before the good one.
  EXPECT_EQ(app.tool.runs().size(), 3u);
}

TEST_F(DiscoveryTest, AFoundToolIsReusedWhileItsLauncherExists) {
  const auto first = app.tool_at("first", "1.0.0");
  app.set_path({first.launcher.parent_path()});
  EXPECT_EQ(found_path(), first.launcher.string());
  // One second short of the 300 for which a found tool is kept, twenty times as long as a failed
  // search.
  age_cli_discovery_cache_for_tests(std::chrono::seconds(299));
  EXPECT_EQ(found_path(), first.launcher.string());
  EXPECT_EQ(app.tool.runs().size(), 1u);

  // After 300 seconds the tools are probed again.
  age_cli_discovery_cache_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(found_path(), first.launcher.string());
  EXPECT_EQ(app.tool.runs().size(), 2u);

  // A newer tool is not seen while the cached launcher exists; once it is
  // deleted, the next call searches again.
  const auto second = app.tool_at("second", "2.0.0");
  app.set_path({first.launcher.parent_path(), second.launcher.parent_path()});
  EXPECT_EQ(found_path(), first.launcher.string());
  EXPECT_EQ(app.tool.runs().size(), 2u);
  fs::remove(first.launcher);
  EXPECT_EQ(found_path(), second.launcher.string());
  // The deleted launcher is no candidate any more, so the new search adds a single run.
  EXPECT_EQ(app.tool.runs().size(), 3u);

  // A launcher whose script is gone no longer names a regular file.
  fs::remove(second.script);
  // Only the script was deleted, not the launcher. The cached result is dropped all the same, and
  // the new search finds nothing.
  EXPECT_EQ(found_path(), std::nullopt);
}

TEST_F(DiscoveryTest, DetectCommandAnswersThePathAndRefreshClearsTheCache) {
  // This first call caches that nothing was found, which is why the calls after the PATH change
  // still answer null until refresh is true. A null refresh acts like false.
  EXPECT_EQ(show(app.call("detect_quorlenix_cli")), "ok null");
  const auto tool = app.tool_at("tool", "1.0.0");
  app.set_path({tool.launcher.parent_path()});
  EXPECT_EQ(show(app.call("detect_quorlenix_cli", {{"refresh", nullptr}})), "ok null");
  EXPECT_EQ(show(app.call("detect_quorlenix_cli", {{"refresh", false}})), "ok null");
  EXPECT_EQ(show(app.call("detect_quorlenix_cli", {{"refresh", true}})), "ok " + json(tool.launcher.string()).dump());
  EXPECT_EQ(app.tool.runs().size(), 1u);
  EXPECT_EQ(show(app.call("detect_quorlenix_cli", {{"refresh", "yes"}})),
            "error invalid args `refresh` for command `detect_quorlenix_cli`: invalid type: string \"yes\", expected "
            "a boolean");
}

TEST_F(DiscoveryTest, TheProgramToRun) {
  const auto tool = app.tool_at("tool", "1.0.0");
  write_bytes(app.files / "plain-file", "not executable\n");
  struct Case {
    const char* name;
    std::optional<std::string> cli_path;
    std::string program;
  };
  // A configured path is trimmed, Unicode spaces included, and used even when it cannot run. The
  // bare name quorlenix is left for the case where neither the settings nor discovery give a path.
  const Case cases[] = {
      {"configured launcher, blanks trimmed", " \t" + tool.launcher.string() + "\xE2\x80\x83\n",
       tool.launcher.string()},
      {"configured path that does not exist: as typed, trimmed", "  /opt/none/quorlenix ", "/opt/none/quorlenix"},
      {"configured file that cannot run: as typed", (app.files / "plain-file").string(),
       (app.files / "plain-file").string()},
      {"nothing configured, nothing found", std::nullopt, "quorlenix"},
      {"blank configured path counts as none", " \t ", "quorlenix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_cli_program(c.cli_path), c.program);
  }
  // A configured path is checked without running it, and with no tool on PATH there is nothing to
  // probe.
  EXPECT_EQ(app.tool.runs().size(), 0u);

  app.set_path({tool.launcher.parent_path()});
  // The rows without a configured path have cached that nothing was found, which would hide the
  // tool just put on PATH.
  clear_cli_discovery_cache();
  EXPECT_EQ(resolve_cli_program(std::nullopt), tool.launcher.string());
  EXPECT_EQ(resolve_cli_program(""), tool.launcher.string());
}

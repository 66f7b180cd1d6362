/*
 * Drives the ecosystem activity, readiness, open and quit commands through the app and compares
 * the answers with exact JSON or error text. Each test gets its own EcosystemApp and first
 * arranges its history file, settings or activity sources, then reads the answer and what the
 * shell recorded. Sources and settings are replaced on the live app between calls, so a later
 * expectation in a test can depend on what an earlier step left behind. The readiness tests also
 * change PATH and the current folder, which belong to the whole process, and hold those changes in
 * scoped objects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ecosystem/ecosystem_support.hpp"
#include "ecosystem/services.hpp"
#include "support/samples.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

const std::string kOtherSession = "11111111-2222-4333-8444-555555555555";
// Compared in full against the summary in the view, so a change of wording in the program has to
// be repeated here.
const std::string kInterrupted =
    "The previous application session ended. Inspect project files before starting another run.";

// Builds one receipt as raw JSON text; the doubled braces are fmt's escape for literal ones. The
// arguments go in without JSON escaping, so a quote or backslash in them would break the history
// file. The fixed summary "s" lets a test tell a kept summary from a replaced one.
std::string stored_run(const std::string& id, const std::string& status, const std::string& session) {
  return fmt::format(R"({{"id": "{}", "title": "t", "workspace": "w", "status": "{}", "summary": "s", "updatedAt": 7, "session": "{}"}})",
                     id, status, session);
}

// The stream is a temporary, so the script is flushed and closed at the end of that statement,
// before the mode is changed. The execute bits are what set these files apart from the
// "not-executable" one in the readiness cases.
void make_executable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0755);
}

class Views : public ::testing::Test {
 protected:
  EcosystemApp app;
  json activity() {
    auto r = app.through_page("ecosystem_activity");
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(r->dump()) : json();
  }
};

}  // namespace

TEST_F(Views, ActivityWithoutHistoryFillsTheOtherParts) {
  const auto r = app.through_page("ecosystem_activity");
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text pins the key order and the kind of each empty part: lists for media
  // and runs, an object for social.
  EXPECT_EQ(r->dump(), R"({"assistant":{"conversations":[]},"media":[],"runs":[],"social":{}})");
}

TEST_F(Views, RunsOfEarlierSessionsShowAsInterrupted) {
  // Receipts 1 and 2 are still marked running but do not belong to this process, so both should
  // come back as interrupted. Receipt 3 also comes from another session, but it had finished and
  // must keep its status and summary.
  app.write_history("[" + stored_run(numbered(1), "running", kOtherSession) + ", " +
                    stored_run(numbered(2), "running", "") + ", " + stored_run(numbered(3), "complete", kOtherSession) +
                    "]");
  // Recorded last but expected at index 0, ahead of the three stored receipts, which then sit at 1
  // to 3.
  ASSERT_TRUE(app.call("record_local_run", {{"run", run_json(kSampleId)}}));
  // Taken after the local run is recorded, so the comparison at the end covers the view alone: the
  // interrupted status appears in the answer and must not be written back to the file.
  const std::string before = app.history_text();
  const auto r = app.through_page("ecosystem_activity");
  ASSERT_TRUE(r) << r.error();
  const auto& runs = (*r)["runs"];
  ASSERT_EQ(runs.size(), 4u);
  // Declared key order within each receipt.
  EXPECT_EQ(runs[0].begin().key(), "id");
  EXPECT_EQ(runs[0]["status"], "running");  // this process's own
  EXPECT_EQ(runs[0]["summary"], "");
  for (int i : {1, 2}) {
    EXPECT_EQ(runs[i]["status"], "interrupted");
    EXPECT_EQ(runs[i]["summary"], kInterrupted);
  }
  EXPECT_EQ(runs[3]["status"], "complete");
  EXPECT_EQ(runs[3]["summary"], "s");
  // The key stays in each receipt, but session ids from the file are not passed on to the page.
  for (const auto& run : runs) EXPECT_EQ(run["session"], "");
  EXPECT_EQ(app.history_text(), before);
}

TEST_F(Views, FailingSourcesFailTheWholeViewInOrder) {
  // Several sources are broken at once and then repaired one at a time, so each error text shows
  // which source is reported first. Media wins over social here, and further down a damaged
  // history wins over social as well.
  auto& sources = app.modules.activity_sources;
  sources.set_media_history([] { return Result<json>(fail("media down")); });
  sources.set_social_summary([] { return Result<json>(fail("social down")); });
  // This source returns a plain value with an "error" key, not a failed Result. The view does not
  // fail on it, and the key reaches the page unchanged in the last expectation.
  sources.set_assistant_history([] { return json{{"conversations", json::array()}, {"error", "x"}}; });
  EXPECT_EQ(show(app.through_page("ecosystem_activity")), "error media down");
  sources.set_media_history([] { return Result<json>(json::array({json{{"id", "j"}}})); });
  EXPECT_EQ(show(app.through_page("ecosystem_activity")), "error social down");
  // Readiness asks for the social summary too, so the same failure ends it.
  EXPECT_EQ(show(app.through_page("ecosystem_readiness")), "error social down");
  // An object where the history list belongs. Social is still failing at this point, so getting
  // the history error proves the order.
  app.write_history("{}");
  EXPECT_EQ(show(app.through_page("ecosystem_activity")), "error " + std::string(ecosystem::kHistoryNeedsRecovery));
  std::filesystem::remove(app.history_file());
  sources.set_social_summary([] { return Result<json>(json{{"paired", true}}); });
  EXPECT_EQ(show(app.through_page("ecosystem_activity")),
            R"(ok {"assistant":{"conversations":[],"error":"x"},"media":[{"id":"j"}],"runs":[],"social":{"paired":true}})");
}

TEST_F(Views, ReadinessFindsTheAgentAndItsInterpreter) {
  ScopedEnv env;
  const auto bin = app.base / "bin";
  const auto agent = app.base / "agent";
  make_executable(bin / "python3");
  make_executable(bin / "mypython");
  // Three near misses and matches on disk: an empty main_agent.py is enough to count as present, a
  // folder of that name is not, and a file without execute bits must not be taken as an
  // interpreter.
  std::filesystem::create_directories(agent);
  std::ofstream(agent / "main_agent.py") << "";
  std::filesystem::create_directories(app.base / "folder-agent/main_agent.py");
  std::ofstream(bin / "not-executable") << "";
  // With bin as the whole PATH, an interpreter installed on the machine cannot satisfy a case by
  // accident.
  env.set("PATH", bin.string());
  // An absent optional means not set, which differs from an empty string. An empty runtime setting
  // gives way to the variable, so the second case reports the agent folder; an empty variable is
  // itself the answer, so the fourth reports "" and not null.
  struct Case {
    const char* name;
    std::optional<std::string> runtime_setting, python_setting, agent_env, python_env;
    json v4_path;
    bool present;
    json python;
  };
  const std::string abs_python = (bin / "mypython").string();
  const Case cases[] = {
      {"nothing set: python falls back to python3", {}, {}, {}, {}, nullptr, false, (bin / "python3").string()},
      {"empty setting, variable set", "", {}, agent.string(), {}, agent.string(), true, (bin / "python3").string()},
      {"setting beats the variable", agent.string(), {}, "/elsewhere", {}, agent.string(), true, (bin / "python3").string()},
      {"empty variable is taken", {}, {}, "", {}, "", false, (bin / "python3").string()},
      {"a folder named main_agent.py", (app.base / "folder-agent").string(), {}, {}, {}, (app.base / "folder-agent").string(), false, (bin / "python3").string()},
      {"absolute interpreter", {}, abs_python, {}, {}, nullptr, false, abs_python},
      {"bare name on PATH", {}, "mypython", {}, {}, nullptr, false, abs_python},
      {"variable names the interpreter", {}, {}, {}, "mypython", nullptr, false, abs_python},
      {"not executable", {}, "not-executable", {}, {}, nullptr, false, nullptr},
      {"missing", {}, "python9", {}, {}, nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are assigned afresh in each round, in the order runtime then python, so
    // nothing carries over from the case before.
    app.settings = {c.runtime_setting, c.python_setting};
    env.set("QUORLENIX_V4_AGENT_DIR", c.agent_env);
    env.set("QUORLENIX_V4_PYTHON", c.python_env);
    const auto r = app.through_page("ecosystem_readiness");
    ASSERT_TRUE(r) << r.error();
    const json report = json::parse(r->dump());
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_EQ(report["v4Path"], c.v4_path);
    EXPECT_EQ(report["v4Present"], c.present);
    EXPECT_EQ(report["python"], c.python);
    EXPECT_EQ(report["cliPath"], nullptr);
    EXPECT_EQ(report["cliVersion"], nullptr);
    // The time depends on the clock, so the test asks no more than that it was filled in.
    EXPECT_GT(report["checkedAt"].get<std::uint64_t>(), 0u);
  }
  // Without python3 the default finds nothing.
  std::filesystem::remove(bin / "python3");
  // The last case left the python setting at "python9". Without this reset the null would come
  // from that name and not from the missing python3.
  app.settings = {};
  env.unset("QUORLENIX_V4_PYTHON");
  EXPECT_EQ(json::parse(app.through_page("ecosystem_readiness")->dump())["python"], nullptr);
}

// A relative PATH entry is taken from the current folder, and the answer is
// the absolute path, which names the same file whatever folder starts it.
TEST_F(Views, ReadinessAnswersAnAbsoluteInterpreterForARelativePathEntry) {
  ScopedEnv env;
  make_executable(app.base / "relbin/python3");
  make_executable(app.base / "relbin/mypython");
  // The member initializer for before runs ahead of the constructor body, so the old folder is
  // recorded before the change. The destructor goes back there even when an ASSERT leaves the test
  // early, and it runs before the fixture's app is destroyed.
  struct CurrentFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit CurrentFolder(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~CurrentFolder() { std::filesystem::current_path(before); }
  } here(app.base);
  // Read back from the system instead of using app.base, because the current folder is reported
  // with symbolic links resolved and could be spelled differently.
  const std::string folder = std::filesystem::current_path().string();
  // The folder is put in front of the entry without tidying it: "./relbin/" gives folder +
  // "/./relbin/mypython", keeping the dot but not doubling the slash. An entry that does not exist
  // is passed over, and a name that already holds a slash resolves from the current folder as
  // well.
  const struct {
    const char* path;
    std::optional<std::string> python_setting;
    std::string python;
  } cases[] = {
      {"relbin", {}, folder + "/relbin/python3"},
      {"./relbin/", "mypython", folder + "/./relbin/mypython"},
      {"/nonexistent:relbin", "mypython", folder + "/relbin/mypython"},
      {"", "relbin/mypython", folder + "/relbin/mypython"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    env.set("PATH", c.path);
    env.unset("QUORLENIX_V4_PYTHON");
    app.settings = {std::nullopt, c.python_setting};
    const auto r = app.through_page("ecosystem_readiness");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(r->dump())["python"], c.python);
  }
}

TEST_F(Views, DestinationWindowsOpenOnceEach) {
  EXPECT_EQ(show(app.through_page("ecosystem_open", {{"product", "portal"}})), "ok null");
  EXPECT_EQ(show(app.through_page("ecosystem_open", {{"product", "portal"}})), "ok null");
  EXPECT_EQ(show(app.through_page("ecosystem_open", {{"product", "billing"}})), "ok null");
  // Keys are matched exactly, including case, and a refused key must not open a window, which the
  // count below confirms.
  for (const char* bad : {"Portal", "sign-in", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(show(app.through_page("ecosystem_open", {{"product", bad}})), "error Unknown ecosystem destination.");
  }
  // Three accepted calls give two windows: the second portal call shows and focuses the first
  // window again. This is an ASSERT because the lines after it index into the list.
  ASSERT_EQ(app.shell.configs.size(), 2u);
  const auto& portal = app.shell.configs[0];
  EXPECT_EQ(portal.label, "ecosystem-portal");
  EXPECT_EQ(portal.url, "https://portal.quorlenix.io/");
  EXPECT_EQ(portal.title, "Quorlenix Ecosystem");
  EXPECT_EQ(portal.width, 1280);
  EXPECT_EQ(portal.height, 900);
  EXPECT_FALSE(portal.program_page);
  EXPECT_EQ(app.shell.configs[1].url, "https://portal.quorlenix.io/credits");
  EXPECT_TRUE(app.shell.called("show:ecosystem-portal"));
  EXPECT_TRUE(app.shell.called("focus:ecosystem-portal"));

  const std::pair<const char*, const char*> table[] = {
      {"melody", "https://melody.quorlenix.io/"},
      {"devstudio", "https://devstudio.quorlenix.io/"},
      {"helmsman", "https://helmsman.quorlenix.io/"},
      {"outreach", "https://helmsman.quorlenix.io/agentic-autopilot"},
      {"releases", "https://releases.quorlenix.io/"},
      {"forum", "https://forum.quorlenix.io/"},
      {"socials", "https://helmsman.quorlenix.io/social-connections"},
      {"calendar", "https://helmsman.quorlenix.io/content-board"},
  };
  // The remaining keys are checked on the lookup itself, without opening windows. Three of them
  // are pages on the helmsman host, so different keys can share a host.
  for (const auto& [key, url] : table) EXPECT_EQ(ecosystem::ecosystem_destination(key), url) << key;
}

TEST_F(Views, QuitEndsTheApplicationWithCodeZero) {
  EXPECT_EQ(show(app.call("ecosystem_quit")), "ok null");
  // The shell records the exit request as text, so the test process itself keeps running.
  EXPECT_TRUE(app.shell.called("exit:0"));
}

/*
 * Covers installing the tool from an archive that comes with the application, and updating it: the
 * archive is looked up and its SHA-256 digest checked, npm is run, and then discovery has to
 * confirm which tool is active. The tests pack a fake tool, point the archive source at their own
 * folders and read the recorded runs of a fake npm and the fake tool. The discovery cache matters
 * throughout: a successful npm run or update drops it so that the check sees the new state, while
 * a failed one keeps it.
 */
#include "quorlenix_cli/packaged.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorlenix_cli/cli_support.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Gives the digest in capitals, to show that the comparison ignores case. The lambda takes
// unsigned char because toupper is undefined for negative values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// npm is built from npm_bin and app.files, so it has to be declared after them. Its folder is not
// put on PATH here; a test that needs npm does so itself.
class PackagedTest : public ::testing::Test {
 protected:
  CliApp app;
  fs::path npm_bin = app.files / "npm-bin";
  FakeNpm npm{npm_bin, app.files / "npm"};
  fs::path resources = app.files / "resources";

  // The archive of the fake tool in `resources`, and its digest.
  std::string place_archive() {
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The result is then empty, and the calling tests stop on that.
    auto packed = pack_fake_tool(app.files / "pack");
    EXPECT_TRUE(packed) << "npm pack failed";
    if (!packed) return {};
    fs::create_directories(resources);
    // The archive is looked up by this exact name, so the packed file is renamed as it is copied.
    fs::copy_file(*packed, resources / kPackagedCliArchiveName, fs::copy_options::overwrite_existing);
    auto digest = sha256_file_hex(resources / kPackagedCliArchiveName);
    EXPECT_TRUE(digest) << digest.error();
    return digest.value_or("");
  }
  // The first folder does not exist, so the lookup also has to move on to the second.
  void use_source(const std::string& sha256) {
    set_packaged_cli_source_for_tests(PackagedCliSource{{app.files / "nowhere", resources}, sha256});
  }
};

}  // namespace

TEST_F(PackagedTest, DigestOfAFile) {
  write_bytes(app.files / "abc", "abc");
  // The well-known SHA-256 value for abc checks the digest function against an outside result;
  // place_archive relies on that function for its own digest.
  EXPECT_EQ(sha256_file_hex(app.files / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read.
  write_bytes(app.files / "big", std::string(200'000, 'a'));
  EXPECT_EQ(sha256_file_hex(app.files / "big"), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  EXPECT_EQ(sha256_file_hex(app.files / "missing"), std::unexpected("No such file or directory (os error 2)"));
}

TEST_F(PackagedTest, StatusReportsTheArchiveAndTheDiscoveredTool) {
  // With no digest and no archive the status still succeeds, and the tool and archive fields are
  // false or null.
  set_packaged_cli_source_for_tests(PackagedCliSource{{app.files / "nowhere"}, ""});
  EXPECT_EQ(show(app.call("get_bundled_cli_status")),
            "ok {\"version\":\"1.13.45\",\"available\":false,\"installed\":false,\"installedVersion\":null,"
            "\"installedPath\":null,\"current\":false,\"packagePath\":null}");

  // The first folder holding the archive as a regular file; a folder of that name does not count.
  fs::create_directories(app.files / "first" / kPackagedCliArchiveName);
  // Both this folder and the next hold the archive, so the expected path shows that the first
  // match is taken.
  write_bytes(app.files / "second" / kPackagedCliArchiveName, "archive");
  write_bytes(app.files / "third" / kPackagedCliArchiveName, "archive");
  set_packaged_cli_source_for_tests(
      PackagedCliSource{{app.files / "first", app.files / "second", app.files / "third"}, ""});
  const auto tool = app.user_tool("quorlenix-cli v1.13.45");
  // The status call at the top has cached that no tool was found, so the new one would stay
  // unseen.
  clear_cli_discovery_cache();
  auto status = get_bundled_cli_status();
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(status.to_json().dump(),
            ordered_json({{"version", "1.13.45"},
                          {"available", true},
                          {"installed", true},
                          {"installedVersion", "1.13.45"},
                          {"installedPath", tool.launcher.string()},
                          {"current", true},
                          {"packagePath", (app.files / "second" / kPackagedCliArchiveName).string()}})
                .dump());

  // Another version is installed but not current.
  app.tool.set_version(tool, "v1.13.450");
  clear_cli_discovery_cache();
  status = get_bundled_cli_status();
  // The version 1.13.450 begins with 1.13.45, so a comparison by prefix would wrongly call it
  // current.
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.installed_version, "1.13.450");
  EXPECT_FALSE(status.current);
}

TEST_F(PackagedTest, InstallIsRefusedBeforeNpmRuns) {
  const std::string digest = place_archive();
  ASSERT_FALSE(digest.empty());
  const std::string other = std::string(64, 'a');
  // npm is on PATH for the first refusals, so they cannot come from npm being absent.
  app.set_path({npm_bin});

  // No archive at all.
  set_packaged_cli_source_for_tests(PackagedCliSource{{app.files / "nowhere"}, digest});
  EXPECT_EQ(show(app.call("install_bundled_cli")), "error Bundled Quorlenix CLI package was not found.");

  // A damaged or different archive.
  use_source(other);
  EXPECT_EQ(show(app.call("install_bundled_cli")),
            "error Bundled CLI checksum mismatch (expected " + other + ", got " + digest + ")");

  // The digest is checked even when npm is missing; a genuine archive then gets the npm text.
  app.set_path({});
  EXPECT_EQ(show(app.call("install_bundled_cli")),
            "error Bundled CLI checksum mismatch (expected " + other + ", got " + digest + ")");
  use_source(upper(digest));
  // The digest in capitals passes, which is why the answer now speaks of npm and no longer of the
  // checksum.
  EXPECT_EQ(show(app.call("install_bundled_cli")), "error Node.js/npm is required to install the bundled CLI.");

  // An unreadable archive gives the system's text alone.
  fs::permissions(resources / kPackagedCliArchiveName, fs::perms::none);
  // A user such as root can read the file whatever its mode, and the error would not occur, so the
  // check is made only when reading is really denied.
  if (::access((resources / kPackagedCliArchiveName).c_str(), R_OK) != 0) {
    EXPECT_EQ(show(app.call("install_bundled_cli")), "error Permission denied (os error 13)");
  }

  EXPECT_THAT(npm.runs(), IsEmpty());
  // A refused install leaves the home folder as it was: not even the user prefix is created.
  EXPECT_FALSE(fs::exists(app.home / ".local"));
}

TEST_F(PackagedTest, InstallPutsTheToolIntoTheUserPrefixAndVerifiesIt) {
  const std::string digest = place_archive();
  ASSERT_FALSE(digest.empty());
  use_source(upper(digest));
  app.set_path({npm_bin});
  // A search made before the install is not reused afterwards.
  EXPECT_EQ(discover_cli(), std::nullopt);

  auto answer = install_bundled_cli();
  ASSERT_TRUE(answer) << answer.error();
  const std::string launcher = (app.home / ".local/bin/quorlenix").string();
  EXPECT_THAT(*answer, StartsWith("Installed and verified Quorlenix CLI 1.13.45 at " + launcher + ".\n"));
  EXPECT_THAT(*answer, HasSubstr("added 1 package"));

  const auto runs = npm.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The prefix keeps the global install inside the user's home, where discovery looks first, and
  // the archive is given by its full path.
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"install", "--global", "--prefix", (app.home / ".local").string(), "--no-audit",
                                      "--no-fund", (resources / kPackagedCliArchiveName).string()}));
  EXPECT_EQ(runs[0]["env"].value("QUORLENIX_SOURCE_PRODUCT_ID", ""), "quorlenix-buildloft");

  EXPECT_EQ(fs::read_symlink(launcher), "../lib/node_modules/quorlenix-cli/dist/index.js");
  // This answer comes from the cache that the install's own check filled: the tool is run with
  // --version just once in the whole test.
  const auto found = discover_cli();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, launcher);
  EXPECT_EQ(found->version, "1.13.45");
  // The installed tool answered the verification.
  EXPECT_EQ(app.tool.run_args(), std::vector<std::vector<std::string>>{{"--version"}});
}

TEST_F(PackagedTest, InstallReportsWhatNpmLeftActive) {
  const std::string digest = place_archive();
  ASSERT_FALSE(digest.empty());
  use_source(digest);

  // npm fails: its output unchanged, the earlier search kept.
  app.set_path({npm_bin});
  EXPECT_EQ(discover_cli(), std::nullopt);
  // Added after discovery has cached that nothing was found. If the failed install dropped the
  // cache, the last search would find this 2.0.0 tool.
  const auto newer = app.tool_at("newer", "2.0.0");
  app.set_path({npm_bin, newer.launcher.parent_path()});
  npm.fail(1, "npm ERR! code E404");
  // npm's text is the whole error, with its final line break kept.
  EXPECT_EQ(show(app.call("install_bundled_cli")), "error npm ERR! code E404\n");
  EXPECT_EQ(discover_cli(), std::nullopt);

  // npm succeeds, but a newer tool elsewhere on PATH is the active one.
  npm.fail(0, "pretend");
  EXPECT_EQ(show(app.call("install_bundled_cli")),
            "error npm completed, but the active CLI is still 2.0.0 at " + newer.launcher.string() +
                "; expected 1.13.45");

  // npm succeeds without installing anything that runs.
  app.set_path({npm_bin});
  EXPECT_EQ(show(app.call("install_bundled_cli")),
            "error npm completed, but Buildloft could not execute any Quorlenix CLI installation");
  // The failed run and the two that claimed success all reached npm, since the digest matched each
  // time.
  EXPECT_EQ(npm.runs().size(), 3u);
}

TEST_F(PackagedTest, UpdateRunsTheToolAndVerifiesTheActiveOne) {
  const auto user = app.user_tool("1.13.45");
  app.tool.scenario["update"] = {{"output", "updated to 1.13.46"}};
  // The scenario is written out here, before the update is run.
  app.tool.save();

  // The discovered tool, updated; the newly reported version is found.
  EXPECT_EQ(discover_cli()->version, "1.13.45");
  // Changed after discovery, so the cache still says 1.13.45. The answer can name 1.13.46 only if
  // the update drops the cache and probes again, which the second --version run confirms.
  app.tool.set_version(user, "1.13.46");
  EXPECT_EQ(show(app.call("run_quorlenix_update")),
            "ok " + json("updated to 1.13.46\n\nActive CLI verified: 1.13.46 at " + user.launcher.string()).dump());
  EXPECT_EQ(app.tool.run_args(),
            (std::vector<std::vector<std::string>>{{"--version"}, {"update"}, {"--version"}}));

  // A configured tool outside discovery's reach; discovery then finds none.
  fs::remove(user.launcher);
  // This copy lies neither in the user prefix nor on PATH. The update itself runs through cliPath,
  // but the check afterwards goes by discovery and not by that path, so it ends in an error.
  const auto elsewhere = install_fake_tool(app.files / "elsewhere");
  EXPECT_EQ(show(app.call("run_quorlenix_update", {{"cliPath", " " + elsewhere.launcher.string() + " "}})),
            "error Update completed, but Buildloft could not execute the updated CLI");

  // A failing update: its output, and the cache kept.
  app.tool.scenario["update"] = {{"output", "no network"}, {"exit", 4}};
  app.tool.save();
  const auto before = app.tool.runs().size();
  EXPECT_EQ(show(app.call("run_quorlenix_update", {{"cliPath", elsewhere.launcher.string()}})),
            "error no network\n");
  // The one added run is the update itself: after a failure no version is asked for.
  EXPECT_EQ(app.tool.runs().size(), before + 1);
  EXPECT_EQ(discover_cli(), std::nullopt);
  EXPECT_EQ(app.tool.runs().size(), before + 1);

  EXPECT_EQ(show(app.call("run_quorlenix_update", {{"cliPath", 5}})),
            "error invalid args `cliPath` for command `run_quorlenix_update`: invalid type: integer `5`, expected a "
            "string");

  // No tool at all: not an operating-system error, but where it comes from.
  EXPECT_EQ(show(app.call("run_quorlenix_update")),
            "error Quorlenix CLI not found. Install it from: https://releases.quorlenix.io/#product-cli");
  // Neither the argument of the wrong type nor the missing tool led to a run.
  EXPECT_EQ(app.tool.runs().size(), before + 1);
}

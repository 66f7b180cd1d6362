/*
 * Pins which npm command package_start_command answers for a project folder, going through the
 * command table as a caller would. Each outcome is flattened by show into one string, "ok" with a
 * JSON value or "error" with a message, so an answer, a null and a failure are compared the same
 * way. The first test varies the bytes of package.json; the second varies the root text and what
 * kind of file sits under that name.
 */
#include "fs_util/package_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs_util/fs_support.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

TEST(PackageStartCommand, ScriptsAndFailures) {
  FsCommands app;
  struct Case {
    std::string what;
    std::string package;  // empty: no package.json
    std::string expected;
  };
  // A script counts once its key is present, even with null or empty text, and key case matters:
  // "Dev" is no match. Nesting includes the outer object, so 1 + 511 arrays = 512 levels pass and
  // 1 + 512 = 513 fail.
  const std::vector<Case> cases = {
      {"dev before start", R"({"scripts":{"start":"node s","dev":"vite"}})", "ok \"npm run dev\""},
      {"start only", R"({"scripts":{"start":"node s"}})", "ok \"npm start\""},
      {"serve before preview", R"({"scripts":{"preview":"x","serve":"y"}})", "ok \"npm run serve\""},
      {"preview only", R"({"scripts":{"preview":"x"}})", "ok \"npm run preview\""},
      {"presence counts, not the value", R"({"scripts":{"dev":null,"start":"x"}})", "ok \"npm run dev\""},
      {"empty script text", R"({"scripts":{"start":""}})", "ok \"npm start\""},
      {"no preferred script", R"({"scripts":{"build":"x","Dev":"y"}})", "ok null"},
      {"scripts not an object", R"({"scripts":["dev"]})", "ok null"},
      {"no scripts", R"({"name":"x"})", "ok null"},
      {"top level an array", R"([{"scripts":{"dev":"x"}}])", "ok null"},
      {"no package.json", "", "ok null"},
      {"not UTF-8", "{\"scripts\":{\"dev\":\"\xFF\"}}", "ok null"},
      {"not JSON", "{\"scripts\":", "error Invalid package.json: "},
      {"byte-order mark", "\xEF\xBB\xBF{\"scripts\":{\"dev\":\"x\"}}", "error Invalid package.json: "},
      {"nested 512 levels", R"({"scripts":{"dev":"x"},"x":)" + std::string(511, '[') + std::string(511, ']') + "}",
       "ok \"npm run dev\""},
      {"nested 513 levels", R"({"scripts":{"dev":"x"},"x":)" + std::string(512, '[') + std::string(512, ']') + "}",
       "error Invalid package.json: JSON nesting is deeper than 512 levels"},
      {"nested 100,000 levels", std::string(100'000, '[') + std::string(100'000, ']'),
       "error Invalid package.json: JSON nesting is deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // The case without a package.json relies on this folder holding nothing from the case before
    // it, as they all ask for the same name.
    const auto dir = scratch_folder("fs_util", "case");
    if (!c.package.empty()) write_bytes(dir / "package.json", c.package);
    const std::string got = show(app.call("package_start_command", {{"rootPath", dir.string()}}));
    // Error rows may give only the opening of the message, while an "ok" row must match to its
    // last character.
    if (c.expected.starts_with("error"))
      EXPECT_THAT(got, ::testing::StartsWith(c.expected)) << c.what;
    else
      EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(PackageStartCommand, RootTextAndOddFiles) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  write_bytes(dir / "p" / "package.json", R"({"scripts":{"dev":"x"}})");
  EXPECT_EQ(show(app.call("package_start_command", {{"rootPath", "  " + (dir / "p").string() + "\t"}})),
            "ok \"npm run dev\"");
  // Surrounding blanks are trimmed but quotes are not, so this names no existing folder.
  EXPECT_EQ(show(app.call("package_start_command", {{"rootPath", "\"" + (dir / "p").string() + "\""}})), "ok null");
  // The NUL is built by length because a "\0" literal would append nothing. Cutting the path at
  // the NUL would find the real file and answer dev.
  EXPECT_EQ(show(app.call("package_start_command", {{"rootPath", (dir / "p").string() + std::string(1, '\0')}})),
            "ok null");
  // A folder or a FIFO named package.json answers null without blocking.
  fs::create_directories(dir / "d" / "package.json");
  EXPECT_EQ(show(app.call("package_start_command", {{"rootPath", (dir / "d").string()}})), "ok null");
  fs::create_directories(dir / "f");
  // Nothing opens the write end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "f" / "package.json").c_str(), 0600), 0);
  EXPECT_EQ(show(app.call("package_start_command", {{"rootPath", (dir / "f").string()}})), "ok null");
  // A missing key is an error, unlike an unusable path, which answers null.
  EXPECT_THAT(show(app.call("package_start_command", json::object())),
              ::testing::HasSubstr("missing required key rootPath"));
}

/*
 * Tests the folder browsing commands: cleaning a pasted path, listing a folder, asking whether a
 * path exists or can be a project root, and finding the home folder. Apart from the cleaning,
 * which is called directly, they go through FsCommands by command name with JSON arguments, so
 * argument parsing and the shape of the answer are tested too. The file tests build a scratch
 * folder and compare either the JSON or the text that show() makes of a result, which begins with
 * "ok" or "error".
 */
#include "fs_util/browse.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs_util/fs_support.hpp"
#include "fs_util/text.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace std::string_literals;
using namespace buildloft::testing;

namespace {

std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

// The folder of the running test program, which the project root check refuses. readlink adds no
// end mark, so the text is built from the returned length; a failure (-1) gives an empty path.
fs::path program_folder() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return fs::path(std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

}  // namespace

TEST(CleanPathArgument, RemovesWhatPastingAdds) {
  struct Case {
    std::string in, out;
  };
  // The order of the steps shows in the first case: the zero-width space has to go before the
  // closing quote is the last character, and the quotes before the trailing slash is. White space
  // is trimmed outside the quotes only. Trailing separators, a backslash included, go from texts
  // longer than three bytes: "abc/" has four and loses its slash, "ab/" keeps it.
  const std::vector<Case> cases = {
      {"\xE2\x80\x9C/x/dir/\xE2\x80\x9D\xE2\x80\x8B", "/x/dir"},  // curly quotes, separator, zero-width space
      {"  \"/a/b\"  ", "/a/b"},
      {"\xE2\x80\x9C\"/a\xE2\x80\x99\xE2\x80\x9D", "/a"},  // any mix of quotes at both ends
      {"\" /a \"", " /a "},                                // white space inside quotes stays
      {"'/a'", "'/a'"},                                    // the apostrophe is no quote
      {"\xC2\xA0/a\xE3\x80\x80\t\n", "/a"},                // Unicode white space
      {"/a\xE2\x80\x8B"
       "b\xEF\xBB\xBF\xE2\x80\x8F",
       "/ab"},  // invisible characters anywhere
      {"/a/b///", "/a/b"},
      {"/ab\\", "/ab"},
      {"abc/", "abc"},
      {"ab/", "ab/"},  // three bytes keep their separator
      {"/", "/"},
      {"////", "/"},  // the root stays the root
      {"", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_util::clean_path_argument(c.in), c.out) << c.in;
}

TEST(ListDirectory, OrderHiddenAndKinds) {
  // Folders come first, then files, both by lower-cased name, so "A" stands before "b" and after
  // "node_modules". Names with a leading dot are left out, whether file or folder.
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  write_bytes(dir / "b", "");
  write_bytes(dir / "A", "");
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / "node_modules");
  fs::create_directories(dir / "a");
  write_bytes(dir / ".env", "");
  auto r = app.call("list_directory", {{"path", dir.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            ordered_json::array({{{"name", "a"}, {"path", (dir / "a").string()}, {"isDir", true}},
                                 {{"name", "node_modules"}, {"path", (dir / "node_modules").string()}, {"isDir", true}},
                                 {{"name", "A"}, {"path", (dir / "A").string()}, {"isDir", false}},
                                 {{"name", "b"}, {"path", (dir / "b").string()}, {"isDir", false}}})
                .dump());
  // Keys in declared order.
  EXPECT_THAT(r->dump(), ::testing::StartsWith(R"([{"name":"a","path":)"));
}

TEST(ListDirectory, LinksUnicodeAndPastedPaths) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  fs::create_directories(dir / "real");
  // A link to a folder is reported with isDir false and sorts among the files; a link whose target
  // is missing is listed as well.
  fs::create_directory_symlink(dir / "real", dir / "link_to_folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  write_bytes(dir / "e", "");
  write_bytes(dir / "f", "");
  write_bytes(dir / "\xC3\x89", "");  // É lowers to é, which sorts after f
  write_bytes(dir / "\xC4\xB0", "");  // İ lowers to i + combining dot
  write_bytes(dir / "ia", "");
  write_bytes(dir / "bad\xFF", "");  // not UTF-8
  const std::string pasted = "\xE2\x80\x9C" + dir.string() + "/\xE2\x80\x9D\xE2\x80\x8B";
  auto r = app.call("list_directory", {{"path", pasted}});
  ASSERT_TRUE(r) << r.error();
  // Lower-cased names are ordered by their bytes. The combining dot after the "i" begins with CC,
  // which is above the "a" of "ia", and the é begins with C3, above all the ASCII names.
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"real", "bad\xEF\xBF\xBD", "dangling", "e", "f", "ia", "\xC4\xB0",
                                                    "link_to_folder", "\xC3\x89"}));
  for (const auto& e : *r) {
    EXPECT_EQ(e["isDir"], e["name"] == "real") << e.dump();
    // Paths start from the cleaned folder, without the pasted quotes. This also covers the name
    // that is not UTF-8: its path carries the replacement character just as its name does.
    EXPECT_EQ(e["path"], dir.string() + "/" + e["name"].get<std::string>());
  }
}

TEST(ListDirectory, NamesEqualAfterLowerCasingKeepListingOrder) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  // All four lower to "ab", so the sort has nothing to tell them apart by. This needs a file
  // system that distinguishes case.
  for (const char* n : {"Ab", "aB", "AB", "ab"}) write_bytes(dir / n, "");
  std::vector<std::string> listed;
  // Reads the folder's own order directly, as that is the order the command has to keep among
  // equal names.
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') listed.push_back(e->d_name);
  ::closedir(d);
  // Tries every length, because picking only the first few of a list can settle ties differently
  // from sorting the whole of it.
  for (std::size_t limit = 1; limit <= listed.size(); ++limit) {
    auto r = app.call("list_directory", {{"path", dir.string()}, {"limit", limit}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names_of(*r), std::vector<std::string>(listed.begin(), listed.begin() + limit));
  }
}

TEST(ListDirectory, LimitsKeepTheFirstOfTheWholeOrder) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  std::vector<std::string> files, folders;
  for (int i = 0; i < 620; ++i) {
    // Mixed case and a spread of names, so the listing order is not the sorted one.
    const std::string n = fmt::format("{}{:04}", (i * 7919) % 3 ? "f" : "F", (i * 7919) % 1000);
    // True for 0, 50 and so on to 600, which makes 13 folders and 607 files.
    if (i % 50 == 0) {
      fs::create_directories(dir / ("d" + n));
      folders.push_back("d" + n);
    } else {
      write_bytes(dir / n, "");
      files.push_back(n);
    }
  }
  auto by_lower = [](const std::string& a, const std::string& b) {
    return fs_util::to_lower_unicode(a) < fs_util::to_lower_unicode(b);
  };
  std::sort(folders.begin(), folders.end(), by_lower);
  std::sort(files.begin(), files.end(), by_lower);
  std::vector<std::string> all = folders;
  all.insert(all.end(), files.begin(), files.end());

  struct Case {
    json limit;
    std::size_t count;
  };
  // Without a limit 200 entries come back, and a limit above 500 is cut to 500. 13 returns exactly
  // the folders, so it checks the border between the two groups.
  for (const auto& c : std::vector<Case>{{nullptr, 200}, {1000, 500}, {500, 500}, {0, 0}, {1, 1}, {13, 13}}) {
    json args{{"path", dir.string()}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto r = app.call("list_directory", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names_of(*r), std::vector<std::string>(all.begin(), all.begin() + c.count)) << c.limit;
  }
  // A limit given as null counts as one not given.
  EXPECT_EQ(names_of(*app.call("list_directory", {{"path", dir.string()}, {"limit", nullptr}})).size(), 200u);
  // A negative limit fails while the arguments are parsed, before the folder is read.
  EXPECT_EQ(show(app.call("list_directory", {{"path", dir.string()}, {"limit", -1}})),
            "error invalid args `limit` for command `list_directory`: invalid value: integer `-1`, expected usize");
}

TEST(ListDirectory, Errors) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  write_bytes(dir / "file.txt", "x");
  const std::string d = dir.string();
  // The end of the message is shared by the cases with an absolute path; a missing relative path
  // gets no hint.
  const std::string hint = " -- check the remaining path for typos or extra spaces)";
  struct Case {
    std::string path, expected;
  };
  // The message shows the cleaned path: "/nope/./" loses its last slash but keeps the dot. The
  // nearest existing entry may be a file, as for "/file.txt/x". The s suffix keeps the zero byte
  // and what follows it, where a plain literal would end.
  const std::vector<Case> cases = {
      {d + "/nope/deeper",
       "error Path does not exist: " + d + "/nope/deeper (nearest existing folder: '" + d + "'" + hint},
      {d + "/nope/./", "error Path does not exist: " + d + "/nope/. (nearest existing folder: '" + d + "'" + hint},
      {d + "/file.txt/x",
       "error Path does not exist: " + d + "/file.txt/x (nearest existing folder: '" + d + "/file.txt'" + hint},
      {"no-such-relative/deeper", "error Path does not exist: no-such-relative/deeper"},
      {"", "error Path does not exist: "},
      {d + "/x\0y"s, "error Path does not exist: " + d + "/x\0y (nearest existing folder: '"s + d + "'" + hint},
      {d + "/file.txt", "error Not a directory: " + d + "/file.txt"},
      {"\"" + d + "/file.txt\"", "error Not a directory: " + d + "/file.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(app.call("list_directory", {{"path", c.path}})), c.expected) << c.path;
  // Root may read a folder whatever its permissions, so the error would not occur.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_EQ(show(app.call("list_directory", {{"path", (dir / "locked").string()}})),
              "error Permission denied (os error 13)");
    // Given back so that a later cleanup can open the folder.
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

TEST(PathQueries, PathExistsAndProjectRoots) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  write_bytes(dir / "file.txt", "x");
  fs::create_directories(dir / "project");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory_symlink(program_folder(), dir / "program_link");
  const std::string d = dir.string();
  struct Case {
    std::string path;
    bool exists, project_root;
  };
  // A project root has to be an existing folder, given by an absolute path, and not the program's
  // own folder, however that is spelled. Existence follows links, so a dangling one does not
  // exist. A zero byte makes the path false and does not cut it down to the existing folder before
  // it.
  const std::vector<Case> cases = {
      {d + "/file.txt", true, false},
      {d + "/project", true, true},
      {"\xE2\x80\x9C" + d + "/project/\xE2\x80\x9D", true, true},
      {d + "/dangling", false, false},
      {d + "/missing", false, false},
      {d + "/project\0x"s, false, false},
      {"", false, false},
      {".", true, false},
      {"fs_util-relative", false, false},
      {"/", true, true},
      {program_folder().string(), true, false},
      {program_folder().string() + "/", true, false},
      {program_folder().string() + "/.", true, false},
      {d + "/program_link", true, false},  // both sides are canonicalised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(app.call("path_exists", {{"path", c.path}})), c.exists ? "ok true" : "ok false") << c.path;
    EXPECT_EQ(show(app.call("is_valid_project_root", {{"path", c.path}})), c.project_root ? "ok true" : "ok false")
        << c.path;
  }
  // A relative path that exists is still no project root.
  const auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below for the tests that
  // follow. The same folder was accepted above by its absolute path, which leaves the relative
  // spelling as the cause of the refusal.
  fs::current_path(dir);
  EXPECT_EQ(show(app.call("path_exists", {{"path", "project"}})), "ok true");
  EXPECT_EQ(show(app.call("is_valid_project_root", {{"path", "project"}})), "ok false");
  fs::current_path(cwd);
}

TEST(PathQueries, HomeDirectory) {
  FsCommands app;
  const auto dir = scratch_folder("fs_util");
  ScopedEnv env;
  // The answer is taken from HOME, so pointing it at the scratch folder makes the result
  // predictable on every machine.
  env.set("HOME", dir.string());
  EXPECT_EQ(show(app.call("home_directory", json::object())), "ok \"" + dir.string() + "\"");
}

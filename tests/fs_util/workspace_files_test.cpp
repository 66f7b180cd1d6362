/*
 * Runs the workspace read, write and delete commands against a real folder tree on disk and
 * compares their answers as exact text. Tree builds the files and links, write_args and file_args
 * shape the JSON arguments, app.call runs a command by name, and show turns the result into a line
 * that starts with "ok " or "error ". After many calls the tests also look at the disk, since a
 * right answer alone does not prove that the right file changed. State lives in the tree, so calls
 * that share one Tree depend on the order they run in. Some tests also change process-wide
 * settings (umask, file size limit, signal handling) and put them back.
 */
#include "fs_util/workspace_files.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "fs_util/fs_support.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace std::string_literals;
using namespace buildloft::testing;

namespace {

// A project folder beside an outside folder that no command may touch.
struct Tree {
  fs::path base, outside, root;
  explicit Tree(const std::string& sub = "tree") {
    // The folder has to come back without old entries: create_symlink and create_hard_link below
    // throw when the name already exists, and the tests build many trees with the same sub.
    base = scratch_folder("fs_util", sub);
    outside = base / "outside";
    root = base / "project";
    // Nothing here creates outside, root or their subfolders separately, so these writes must come
    // before the links that are placed in root.
    write_bytes(outside / "secret.txt", "secret");
    write_bytes(outside / "hard.txt", "hard-outside");
    write_bytes(outside / "dir" / "keep.txt", "keep");
    write_bytes(root / "inside.txt", "inside");
    write_bytes(root / "sub" / "inside2.txt", "inside2");
    // A relative link target is resolved from the folder that holds the link, so "../outside" here
    // means base/outside. Relative and absolute forms are both kept because they take different
    // routes when a path is walked part by part.
    fs::create_symlink("../outside/secret.txt", root / "link_out_file");
    fs::create_symlink(outside / "secret.txt", root / "link_out_abs");
    fs::create_symlink("../outside/dir", root / "link_out_dir");
    fs::create_directory_symlink(outside / "dir", root / "link_out_abs_dir");
    // Creating a symlink does not check its target, which is what allows the dangling links and
    // the loop_a/loop_b pair below.
    fs::create_symlink("../outside/missing.txt", root / "link_out_dangling");
    fs::create_symlink(outside / "missing.txt", root / "link_out_abs_dangling");
    fs::create_symlink("missing_in.txt", root / "dangling_in");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    fs::create_symlink(root / "inside.txt", root / "link_in_abs");
    fs::create_symlink("sub/inside2.txt", root / "link_in");
    fs::create_directory_symlink(root / "sub", root / "link_in_abs_dir");
    // Both names share one inode, so an in-place write through root would also change the outside
    // file. Hard links cannot cross file systems, which holds here because both folders sit under
    // base.
    fs::create_hard_link(outside / "hard.txt", root / "hard.txt");
  }
  // Joins as plain text on purpose: the path operator / would drop root if rel began with a slash,
  // and the answers are compared character by character.
  std::string at(const std::string& rel) const { return root.string() + "/" + rel; }
};

// The answer's text, its keys in declared order.
std::string written(const std::string& path, bool merged = false) {
  // A merge counts as a write too, so a merged answer has both written and merged set to true.
  return "ok " + ordered_json{{"path", path}, {"written", true}, {"merged", merged}, {"skipped", false}}.dump();
}
std::string skipped(const std::string& path) {
  return "ok " + ordered_json{{"path", path}, {"written", false}, {"merged", false}, {"skipped", true}}.dump();
}

// A null mode leaves the mergeMode key out altogether, which differs from sending it as null;
// PayloadRecord covers the explicit null.
json write_args(const fs::path& root, const std::string& rel, const std::string& content, json mode = nullptr) {
  json payload{{"workspaceRoot", root.string()}, {"relativePath", rel}, {"content", content}};
  if (!mode.is_null()) payload["mergeMode"] = mode;
  return {{"payload", payload}};
}

// The read and delete commands take these keys at the top level, while the write command expects
// its fields wrapped in a "payload" object.
json file_args(const fs::path& root, const std::string& rel) {
  return {{"workspaceRoot", root.string()}, {"relativePath", rel}};
}

// Names in a folder that look like temporary files of a write.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  // Looks at this one folder without descending, so callers pass the folder that holds the written
  // file. The iterator throws if the folder does not exist.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

// Uses lstat, so a link would report its own mode instead of its target's. The mask removes the
// file type bits and leaves the permissions plus setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(WorkspaceFiles, HostilePathsStayInsideTheRoot) {
  const std::string bad = "error Invalid relative path";
  const std::string esc = "error Target path escapes workspace root";
  // The expected texts contain this tree's paths but are compared with answers from trees built
  // later, so this relies on every Tree with the default sub having the same base path.
  Tree probe;  // for the expected texts only
  // Drops the leading slash: an outside folder of /w/outside gives "w/outside/secret.txt", which
  // at() then places below root.
  const std::string abs_rel = probe.outside.string().substr(1) + "/secret.txt";
  // One row is one relative path with the full answer text expected from each of the three
  // commands.
  struct Case {
    std::string rel, read, write, del;
  };
  // Reads and writes follow a link in the last position, so link_out_file is refused for both,
  // while delete acts on the link itself and answers true. With link_out_dir/keep.txt the link is
  // a parent folder, which delete must also pass through, so all three are refused. A ".." part is
  // refused even where it would stay inside, as in "sub/inside2.txt/..". The s suffix keeps the
  // NUL byte and what follows it; a plain literal would end at "inside".
  const std::vector<Case> cases = {
      {"", bad, bad, bad},
      {"  \t ", bad, bad, bad},
      {"/", bad, bad, bad},
      {"\\\\", bad, bad, bad},
      {"./.", bad, bad, bad},
      {"..", bad, bad, bad},
      {"a/../../x", bad, bad, bad},
      {"sub/inside2.txt/..", bad, bad, bad},
      {"sub\\..\\..\\outside\\secret.txt", bad, bad, bad},
      {"../outside/secret.txt", bad, bad, bad},
      {"C:\\outside", bad, bad, bad},
      {"c:x", bad, bad, bad},
      {"inside\0.txt"s, bad, bad, bad},
      {"sub/\0"s, bad, bad, bad},
      // Leading separators are dropped: an absolute path names a place inside the root.
      {probe.outside.string() + "/secret.txt", "error File not found: " + probe.at(abs_rel), written(probe.at(abs_rel)),
       "ok false"},
      {"link_out_file", esc, esc, "ok true"},
      {"link_out_abs", esc, esc, "ok true"},
      {"link_out_dangling", esc, esc, "ok true"},
      {"link_out_abs_dangling", esc, esc, "ok true"},
      {"link_out_dir/keep.txt", esc, esc, esc},
      {"link_out_dir/new/x.txt", esc, esc, esc},
      {"link_out_abs_dir/keep.txt", esc, esc, esc},
      {"link_out_abs_dir/new/x.txt", esc, esc, esc},
      {"link_out_dir", esc, esc, "ok true"},
      {"dangling_in", "error File not found: " + probe.at("dangling_in"),
       "error Invalid file path: No such file or directory (os error 2)", "ok true"},
      {"loop_a", "error File not found: " + probe.at("loop_a"),
       "error Invalid file path: Too many levels of symbolic links (os error 40)", "ok true"},
      {"loop_a/x", "error File not found: " + probe.at("loop_a/x"),
       "error Too many levels of symbolic links (os error 40)", "ok false"},
      // A hard link is a file of the project; a write replaces its entry, so
      // the other name keeps the old bytes.
      {"hard.txt", "ok \"hard-outside\"", written(probe.at("hard.txt")), "ok true"},
      {"link_in_abs", "ok \"inside\"", written(probe.at("link_in_abs")), "ok true"},
      {"link_in", "ok \"inside2\"", written(probe.at("link_in")), "ok true"},
      // An absolute link to a folder inside: names below it that do not exist yet.
      {"link_in_abs_dir/missing.txt", "error File not found: " + probe.at("link_in_abs_dir/missing.txt"),
       written(probe.at("link_in_abs_dir/missing.txt")), "ok false"},
      {"link_in_abs_dir/new/a.txt", "error File not found: " + probe.at("link_in_abs_dir/new/a.txt"),
       written(probe.at("link_in_abs_dir/new/a.txt")), "ok false"},
      {"link_in_abs_dir/inside2.txt/x", "error File not found: " + probe.at("link_in_abs_dir/inside2.txt/x"),
       "error Not a directory (os error 20)", "ok false"},
      {"sub\\inside2.txt", "ok \"inside2\"", written(probe.at("sub/inside2.txt")), "ok true"},
      {"//sub/./inside2.txt ", "ok \"inside2\"", written(probe.at("sub/inside2.txt")), "ok true"},
      {"sub", "error File not found: " + probe.at("sub"), "error Is a directory (os error 21)",
       "error Refusing to delete a non-file workspace path"},
      {"inside.txt/x", "error File not found: " + probe.at("inside.txt/x"), "error Not a directory (os error 20)",
       "ok false"},
      {"missing/x.txt", "error File not found: " + probe.at("missing/x.txt"), written(probe.at("missing/x.txt")),
       "ok false"},
  };
  FsCommands app;
  for (const auto& c : cases) {
    const std::string what = show(json(c.rel));
    {
      // Each command gets its own tree, because a write or delete would change what the next one
      // finds. For missing/x.txt, for instance, the write creates the file, yet delete is expected
      // to answer false.
      Tree t;
      // Taken after the tree is built and compared whatever the answer was, so a refused command
      // that still changed something outside fails too.
      const auto before = snapshot(t.outside);
      EXPECT_EQ(show(app.call("read_workspace_file", file_args(t.root, c.rel))), c.read) << "read " << what;
      EXPECT_EQ(snapshot(t.outside), before) << "read " << what;
    }
    {
      Tree t;
      const auto before = snapshot(t.outside);
      EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, c.rel, "NEW"))), c.write) << "write " << what;
      EXPECT_EQ(snapshot(t.outside), before) << "write " << what;
    }
    {
      Tree t;
      const auto before = snapshot(t.outside);
      EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, c.rel))), c.del) << "delete " << what;
      EXPECT_EQ(snapshot(t.outside), before) << "delete " << what;
    }
  }
}

TEST(WorkspaceFiles, RootChecks) {
  FsCommands app;
  Tree t;
  write_bytes(t.base / "file.txt", "x");
  char exe[PATH_MAX];
  // readlink does not add a terminating NUL, so the string below is built from the returned
  // length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // The folder holding the running test program is used as a root that must be refused although it
  // exists and is a directory.
  const std::string program_dir = fs::path(std::string(exe, static_cast<std::size_t>(n))).parent_path().string();
  struct Case {
    std::string root, expected;
  };
  // Surrounding blanks and a trailing slash are accepted, while a relative root, a regular file, a
  // missing folder and a NUL byte are refused. The quoted root passes the first check and fails on
  // opening, which is why its text carries an extra system reason.
  const std::vector<Case> cases = {
      {"", "error Invalid workspace root"},
      {"project", "error Invalid workspace root"},
      {(t.base / "file.txt").string(), "error Invalid workspace root"},
      {(t.base / "missing").string(), "error Invalid workspace root"},
      {program_dir, "error Invalid workspace root"},
      {t.root.string() + "\0"s, "error Invalid workspace root"},
      // The root check cleans quotes; opening the root does not.
      {"\"" + t.root.string() + "\"", "error Invalid workspace root: No such file or directory (os error 2)"},
      {"  " + t.root.string() + " \n", "ok \"inside\""},
      {t.root.string() + "/", "ok \"inside\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(app.call("read_workspace_file", {{"workspaceRoot", c.root}, {"relativePath", "inside.txt"}})),
              c.expected)
        << c.root;
    // Delete is tried only on rows that must fail. On an accepted root it would remove inside.txt,
    // and the next accepted row still has to read it.
    if (c.expected.starts_with("error")) {
      EXPECT_EQ(show(app.call("delete_workspace_file", {{"workspaceRoot", c.root}, {"relativePath", "inside.txt"}})),
                c.expected);
    }
  }
  // The answer's path is the trimmed root as given, not its canonical form.
  fs::create_directory_symlink(t.root, t.base / "alias");
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(" " + (t.base / "alias").string() + " ", "n.txt", "x"))),
            written((t.base / "alias").string() + "/n.txt"));
  // Reads through the real root to show that the write made through the alias landed there.
  EXPECT_EQ(read_bytes(t.root / "n.txt"), "x");
  // Root and relative path are checked before anything is created.
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.base / "missing", "a/b.txt", "x"))),
            "error Invalid workspace root");
  EXPECT_FALSE(fs::exists(t.base / "missing"));
}

TEST(WorkspaceFiles, WriteModes) {
  FsCommands app;
  const std::string page = "<html><body>old</body></html>";
  // Only the inside of the incoming body is used: from "<body><p>new</p></body>" the "<p>new</p>"
  // part is wrapped in the marker comment and div, then placed just before the page's closing body
  // tag. The old text "old" stays in front of it.
  const std::string merged =
      "<html><body>old\n<!-- quorlenix-qel-inject -->\n<div data-quorlenix-qel=\"injected\">\n"
      "<p>new</p>\n</div>\n</body></html>";
  struct Case {
    std::string what;
    // Null means the key is not sent at all.
    json mode;
    // When false, the web folder is missing as well, so the write has to create both the folder
    // and the file.
    bool exists;
    std::string answer;  // "written", "merged" or "skipped"
    std::string content;
  };
  const std::vector<Case> cases = {
      {"overwrite existing", "overwrite", true, "written", "<body><p>new</p></body>"},
      {"missing mode overwrites", nullptr, true, "written", "<body><p>new</p></body>"},
      {"unknown mode overwrites", "append", true, "written", "<body><p>new</p></body>"},
      {"mode not trimmed", " skip_if_exists", true, "written", "<body><p>new</p></body>"},
      {"skip existing", "skip_if_exists", true, "skipped", page},
      {"mode lower-cased", "SKIP_IF_EXISTS", true, "skipped", page},
      {"skip creates a missing file", "skip_if_exists", false, "written", "<body><p>new</p></body>"},
      {"merge existing", "merge_html_body", true, "merged", merged},
      {"merge lower-cased", "Merge_HTML_Body", true, "merged", merged},
      {"merge creates a missing file", "merge_html_body", false, "written", "<body><p>new</p></body>"},
  };
  for (const auto& c : cases) {
    Tree t;
    if (c.exists) write_bytes(t.root / "web" / "index.html", page);
    // For rows without an existing file the stat call fails and this stays zeroed. That does no
    // harm, since it is compared only for skipped rows, and those have an existing file.
    struct stat before {};
    ::stat((t.root / "web" / "index.html").c_str(), &before);
    json args = write_args(t.root, "web/index.html", "<body><p>new</p></body>");
    if (!c.mode.is_null()) args["payload"]["mergeMode"] = c.mode;
    const std::string path = t.at("web/index.html");
    const std::string expected = c.answer == "skipped" ? skipped(path) : written(path, c.answer == "merged");
    EXPECT_EQ(show(app.call("write_workspace_file", args)), expected) << c.what;
    EXPECT_EQ(read_bytes(t.root / "web" / "index.html"), c.content) << c.what;
    if (c.answer == "skipped") {
      // The two comparisons catch different things: a replaced file would normally show another
      // inode, while a rewrite in place would keep the inode but touch the modification time.
      struct stat after {};
      ::stat((t.root / "web" / "index.html").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // The listing also relies on the write having created web in the rows that start without it.
    EXPECT_TRUE(temp_files(t.root / "web").empty()) << c.what;
  }

  Tree t;
  write_bytes(t.root / "page.html", page);
  ASSERT_EQ(
      show(app.call("write_workspace_file", write_args(t.root, "page.html", "<body>one</body>", "merge_html_body"))),
      written(t.at("page.html"), true));
  // Kept after the first merge so that the second one, with different content, can be shown to
  // change nothing.
  const std::string once = read_bytes(t.root / "page.html");
  // A marked page is left as it is, and the answer is the same.
  EXPECT_EQ(
      show(app.call("write_workspace_file", write_args(t.root, "page.html", "<body>two</body>", "merge_html_body"))),
      written(t.at("page.html"), true));
  EXPECT_EQ(read_bytes(t.root / "page.html"), once);
  // An existing page that is not UTF-8 is not merged and stays as it was.
  write_bytes(t.root / "bad.html", "<body>\xFF</body>");
  // The byte 0xFF cannot occur in valid UTF-8, so the page cannot be read as text. The merge has
  // to read before it writes, and this failure must therefore come before any change to the file.
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, "bad.html", "<body>x</body>", "merge_html_body"))),
            "error stream did not contain valid UTF-8");
  EXPECT_EQ(read_bytes(t.root / "bad.html"), "<body>\xFF</body>");
  // Nested folders are created.
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, "/a\\b/./c.txt", "deep"))),
            written(t.at("a/b/c.txt")));
  // The requested "/a\b/./c.txt" loses its leading slash, has the backslash treated as a separator
  // and the "." part dropped, leaving a/b/c.txt.
  EXPECT_EQ(read_bytes(t.root / "a" / "b" / "c.txt"), "deep");
}

TEST(WorkspaceFiles, WriteKeepsModesAndLinks) {
  FsCommands app;
  Tree t;
  // An existing file keeps its mode; a new one gets the user's umask.
  fs::permissions(t.root / "inside.txt", fs::perms(0640));
  ASSERT_EQ(show(app.call("write_workspace_file", write_args(t.root, "inside.txt", "a"))), written(t.at("inside.txt")));
  EXPECT_EQ(mode_of(t.root / "inside.txt"), 0640u);
  // With mask 027 a new file gets 0666 less 027, which is 0640, and a new folder gets 0777 less
  // 027, which is 0750. The mask belongs to the whole process, so it is put back before the modes
  // are checked.
  const mode_t old_mask = ::umask(027);
  ASSERT_EQ(show(app.call("write_workspace_file", write_args(t.root, "fresh/new.txt", "b"))),
            written(t.at("fresh/new.txt")));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(t.root / "fresh" / "new.txt"), 0640u);
  EXPECT_EQ(mode_of(t.root / "fresh"), 0750u);

  // Through a link inside the root (relative or absolute): the link stays a
  // link and the file it names gets the bytes.
  for (const char* link : {"link_in", "link_in_abs"}) {
    // link_in is relative and names sub/inside2.txt; link_in_abs is absolute and names inside.txt.
    const fs::path target = std::string(link) == "link_in" ? t.root / "sub" / "inside2.txt" : t.root / "inside.txt";
    // The link's text is compared afterwards as well, so a link that was recreated in another
    // form, such as relative turned absolute, would fail.
    const auto link_text = fs::read_symlink(t.root / link);
    ASSERT_EQ(show(app.call("write_workspace_file", write_args(t.root, link, std::string("via ") + link))),
              written(t.at(link)));
    EXPECT_TRUE(fs::is_symlink(t.root / link));
    EXPECT_EQ(fs::read_symlink(t.root / link), link_text);
    EXPECT_EQ(read_bytes(target), std::string("via ") + link);
  }
  write_bytes(t.root / "sub" / "page.html", "<body>p</body>");
  fs::create_symlink("sub/page.html", t.root / "page_link.html");
  // A merge through a link must read the old page from the target and also write the result there,
  // with the answer still naming the link's path.
  ASSERT_EQ(
      show(app.call("write_workspace_file", write_args(t.root, "page_link.html", "<body>m</body>", "merge_html_body"))),
      written(t.at("page_link.html"), true));
  EXPECT_TRUE(fs::is_symlink(t.root / "page_link.html"));
  EXPECT_THAT(read_bytes(t.root / "sub" / "page.html"), ::testing::HasSubstr("quorlenix-qel-inject"));
  // The existence test follows the link too: link_in names an existing file, so the write is
  // skipped.
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, "link_in", "x", "skip_if_exists"))),
            skipped(t.at("link_in")));
  // A linked folder inside the root (relative or absolute) is followed; the
  // missing folders and the file land in the real folder.
  fs::create_directory_symlink("sub", t.root / "sub_link");
  for (const std::string link : {"sub_link", "link_in_abs_dir"}) {
    // The link's name is part of the new folder's name, so the second pass does not find a folder
    // made by the first. For sub_link the file lands in sub/more-sub_link/f.txt.
    const std::string rel = link + "/more-" + link + "/f.txt";
    ASSERT_EQ(show(app.call("write_workspace_file", write_args(t.root, rel, link))), written(t.at(rel)));
    EXPECT_EQ(read_bytes(t.root / "sub" / ("more-" + link) / "f.txt"), link);
    EXPECT_TRUE(fs::is_symlink(t.root / link));
  }

  // Writing a hard-linked file replaces this name only: the other name keeps
  // its bytes (expected and safe: the file is not written in place).
  const auto outside_before = snapshot(t.outside);
  ASSERT_EQ(show(app.call("write_workspace_file", write_args(t.root, "hard.txt", "replaced"))),
            written(t.at("hard.txt")));
  EXPECT_EQ(read_bytes(t.root / "hard.txt"), "replaced");
  EXPECT_EQ(read_bytes(t.outside / "hard.txt"), "hard-outside");
  EXPECT_EQ(snapshot(t.outside), outside_before);
}

TEST(WorkspaceFiles, FailedWritesLeaveNoTemporaryFile) {
  FsCommands app;
  Tree t;
  // A folder stands where the file should go, so the write cannot replace it.
  fs::create_directories(t.root / "web" / "index.html");
  EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, "web/index.html", "x"))),
            "error Is a directory (os error 21)");
  EXPECT_TRUE(temp_files(t.root / "web").empty());

  // A write that fails part way (the file size limit) keeps the old file whole.
  write_bytes(t.root / "big.txt", "old bytes");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignoring it first makes
  // the write call fail with EFBIG instead, which is error 27 in the expected text.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100000 bytes against a limit of 4096 lets the write begin and then fail. The answer is stored
  // and checked only after the limit is lifted, so that the checks and their output do not run
  // under it.
  const auto answer = app.call("write_workspace_file", write_args(t.root, "big.txt", std::string(100000, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(show(answer), "error File too large (os error 27)");
  EXPECT_EQ(read_bytes(t.root / "big.txt"), "old bytes");
  EXPECT_TRUE(temp_files(t.root).empty());

  // A write held before it replaces the file stops there when told to; let
  // through, it lands.
  for (const int told : {EIO, 0}) {
    int asked = 0;
    // Calls the function directly, since the callback is not part of the command's JSON arguments.
    // The callback's result is an errno value: zero lets the write go on, anything else stops it.
    auto held = write_workspace_file({t.root.string(), "big.txt", "new bytes", std::nullopt}, FolderSync::Later, [&] {
      ++asked;
      EXPECT_EQ(read_bytes(t.root / "big.txt"), "old bytes");
      return told;
    });
    // Without this count, a callback that was never called would go unnoticed in the round that
    // returns 0.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(held.has_value(), told == 0);
    EXPECT_EQ(read_bytes(t.root / "big.txt"), told == 0 ? "new bytes" : "old bytes");
    EXPECT_TRUE(temp_files(t.root).empty());
  }

  // Root passes permission checks whatever the mode bits say, so the case means nothing for that
  // user. Replacing a directory entry needs write permission on the folder, not on the file, so
  // the refusal must come from looking at the file itself.
  if (::geteuid() != 0) {
    // A file the user made read-only is not replaced.
    fs::permissions(t.root / "inside.txt", fs::perms(0444));
    EXPECT_EQ(show(app.call("write_workspace_file", write_args(t.root, "inside.txt", "x"))),
              "error Permission denied (os error 13)");
    EXPECT_EQ(read_bytes(t.root / "inside.txt"), "inside");
  }
}

TEST(WorkspaceFiles, ReadAndDelete) {
  FsCommands app;
  Tree t;
  write_bytes(t.root / "notes.md", "h\xC3\xA9llo\n");
  write_bytes(t.root / "bin.dat", "\xFF\xFE");
  // No process opens the other end, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  // The answer is shown as JSON text: the newline appears as a backslash and an n, while the two
  // bytes of the accented letter stay as they are.
  EXPECT_EQ(show(app.call("read_workspace_file", file_args(t.root, "notes.md"))), "ok \"h\xC3\xA9llo\\n\"");
  EXPECT_EQ(show(app.call("read_workspace_file", file_args(t.root, "bin.dat"))),
            "error stream did not contain valid UTF-8");
  EXPECT_EQ(show(app.call("read_workspace_file", file_args(t.root, "missing.txt"))),
            "error File not found: " + t.at("missing.txt"));
  // A FIFO is not a file, and reading it does not block.
  EXPECT_EQ(show(app.call("read_workspace_file", file_args(t.root, "pipe"))), "error File not found: " + t.at("pipe"));

  // Deleting a link removes the link, never the file it names, inside or outside.
  EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, "link_in"))), "ok true");
  // symlink_status looks at the entry itself. Plain exists on the path would follow the link and
  // report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "link_in")));
  EXPECT_EQ(read_bytes(t.root / "sub" / "inside2.txt"), "inside2");
  EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, "link_out_file"))), "ok true");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "link_out_file")));
  EXPECT_EQ(read_bytes(t.outside / "secret.txt"), "secret");
  EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, "notes.md"))), "ok true");
  EXPECT_FALSE(fs::exists(t.root / "notes.md"));
  // Deleting a name that is already gone is not an error; it answers false.
  EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, "notes.md"))), "ok false");
  // Links may be deleted but a FIFO may not, so the refusal covers more than folders.
  EXPECT_EQ(show(app.call("delete_workspace_file", file_args(t.root, "pipe"))),
            "error Refusing to delete a non-file workspace path");
  EXPECT_TRUE(fs::exists(fs::symlink_status(t.root / "pipe")));
}

TEST(WorkspaceFiles, PayloadRecord) {
  FsCommands app;
  Tree t;
  const std::string root = t.root.string();
  // Builds the fixed start of a write argument error, so the rows below hold only the reason.
  auto prefix = [](const std::string& reason) {
    return "error invalid args `payload` for command `write_workspace_file`: " + reason;
  };
  struct Case {
    json payload;
    std::string expected;
  };
  // A wrong type is reported ahead of a missing field: the fourth row lacks relativePath and has a
  // null content, and the answer names the null. In the last row a null mergeMode counts as absent
  // and the unknown key is ignored, so the write succeeds.
  const std::vector<Case> cases = {
      {{{"workspaceRoot", root}, {"relativePath", "a.txt"}}, prefix("missing field `content`")},
      {{{"relativePath", "a.txt"}, {"content", "x"}}, prefix("missing field `workspaceRoot`")},
      {{{"workspaceRoot", root}, {"relativePath", 5}, {"content", "x"}},
       prefix("invalid type: integer `5`, expected a string")},
      {{{"workspaceRoot", root}, {"content", nullptr}}, prefix("invalid type: null, expected a string")},
      {{{"workspaceRoot", root}, {"relativePath", "a.txt"}, {"content", "x"}, {"mergeMode", true}},
       prefix("invalid type: boolean `true`, expected a string")},
      {json::array({root, "a.txt", "x"}), prefix("invalid type: sequence, expected struct WriteWorkspaceFilePayload")},
      {"text", prefix("invalid type: string \"text\", expected struct WriteWorkspaceFilePayload")},
      {{{"workspaceRoot", root}, {"relativePath", "a.txt"}, {"content", "x"}, {"mergeMode", nullptr}, {"extra", 1}},
       written(t.at("a.txt"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(app.call("write_workspace_file", {{"payload", c.payload}})), c.expected) << c.payload.dump();
  // Read takes its keys directly, so a missing one is reported under its own name with a different
  // wording from the payload errors above.
  EXPECT_EQ(show(app.call("read_workspace_file", {{"workspaceRoot", root}})),
            "error invalid args `relativePath` for command `read_workspace_file`: command read_workspace_file missing "
            "required key relativePath");
}

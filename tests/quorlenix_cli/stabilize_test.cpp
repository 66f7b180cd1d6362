/*
 * Runs stabilize_workspace, which validates a project by calling its npm scripts either in place
 * or on a copy, and copy_workspace_to_sandbox, which makes such a copy. A test builds a project
 * folder, tells the scripted npm how to answer through npm.on, makes the call directly or as a
 * page command, and then compares the result, npm's journal and the folders left behind. Two
 * checks recur: `runs` is empty again after the call, and tree_digest gives the same value before
 * and after a sandbox run. Answers must be set before the call, and a gate file decides when a
 * held npm run may go on.
 */
#include "quorlenix_cli/stabilize.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/table.hpp"
#include "core/process/process_support.hpp"
#include "support/fake_cli/fake_cli.hpp"
#include "support/fake_npm/fake_npm.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "core/sha256.hpp"
#include "support/user_app.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// The whole argument line of the sandbox install, as npm's journal shows it. The tests compare it
// as one string, so a dropped flag or a new flag order fails them. With --ignore-scripts, npm does
// not run the install hooks of the packages.
const std::string kCi = "ci --ignore-scripts --no-audit --no-fund";
// Arrives as an outcome with success false, not as an error. The copy tests use it as their sign
// that copying went through, because their projects have no package.json.
const std::string kNoPackage =
    "Validation skipped: no package.json. Review these files with the agent before applying an automated code plan.";
const std::string kNoScript =
    "Validation skipped: define a lint, typecheck, check or build script before automated application.";
// An outcome as well, given before npm is started: a sandbox with dependencies to install but no
// lock file ends here even when its scripts would pass.
const std::string kNoLock =
    "Validation unavailable: the isolated npm environment requires package-lock.json. No source changes were accepted.";
// Unlike the three texts above, this one and the next two are errors: the caller gets no outcome
// and none of the output collected so far.
const std::string kGrowthStop =
    "Buildloft terminated the subprocess to protect local disk capacity: Buildloft subprocess storage growth quota is "
    "exhausted";
const std::string kNoNpm = "Failed to start process: No such file or directory (os error 2)";
// The "1s" comes from the one-second limits set in ScriptsRunInOrderAndTheFirstFailureStops, so
// the two must change together.
const std::string kTimedOut1 = "Timed out after 1s waiting for the process to finish. It has been terminated.";

// Every entry below `root` (never following a link): path, type, mode, size,
// modification time, and the content or link target, as one digest.
std::string tree_digest(const fs::path& root) {
  std::string summary;
  // A std::function, because the lambda calls itself for subfolders. `rel` starts empty, so the
  // entries read "/src" and then "/src/index.js", whatever folder the tree lies in.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order. Without the sort, two digests of an unchanged tree
    // could differ.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const fs::path p = dir / name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << p;
      // st_mode carries the type bits too, so a five-byte file with mode 0644 gives "/a.js 100644
      // 5 " and then its time. Replacing a file by a folder of the same name therefore changes the
      // digest.
      summary += fmt::format("{}/{} {:o} {} {}.{}", rel, name, st.st_mode, st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec);
      // Files of 1 MiB and more are not read, which keeps the large sparse files cheap. For them
      // the digest rests on mode, size and modification time.
      if (S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(kMiB)) summary += " " + sha256_hex(read_bytes(p));
      if (S_ISLNK(st.st_mode)) summary += " -> " + fs::read_symlink(p).string();
      summary += "\n";
      // The mode comes from lstat, so a link to a folder does not count as a folder here. This is
      // what keeps the walk inside `root`, even past a link to "/".
      if (S_ISDIR(st.st_mode)) walk(p, rel + "/" + name);
    }
  };
  walk(root, "");
  return sha256_hex(summary);
}

// Every path below `root`, "/" after folders, "@" after links; sorted.
std::set<std::string> tree_paths(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not descend into linked folders by default, so a link shows up as one entry
  // and its target's content does not.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be marked "/" and pass for a copied folder.
    out.insert(rel + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
  }
  return out;
}

// Makes a file of the given size without writing its bytes: ftruncate extends the empty file with
// a hole, so even 64 MiB takes next to no disk space. A failed ASSERT leaves this helper but not
// the test that called it.
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void many_files(const fs::path& dir, int count) {
  // Spreads the files over folders of 500. For 10,000 files these are d00 to d19; the last of
  // 10,001 files is d20/f10000.txt. The folders lie one level below `dir`, far from the depth
  // limit.
  for (int i = 0; i < count; ++i) write_bytes(dir / fmt::format("d{:02}", i / 500) / fmt::format("f{:05}.txt", i), "x");
}

// Creates a node that is neither file, folder nor link. Linux lets an ordinary user make a FIFO or
// a socket this way, and `dev` has a meaning for device nodes alone.
void special(const fs::path& p, mode_t type, dev_t dev = 0) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mknod(p.c_str(), type | 0600, dev), 0) << p << ": " << std::strerror(errno);
}

// Every process of an npm run has ended, found by the run folder in its
// environment (the ids it journals are its run's own).
bool run_ended(const json& run) {
  // Children inherit TMPDIR, so this finds processes the npm run started even after their parent
  // has died. It relies on each run having a temporary folder of its own, which
  // NpmSeesOnlyTheKeptVariablesItsCacheAndItsTemporaryFolder checks.
  return live_with_environment("TMPDIR=" + run["env"]["TMPDIR"].get<std::string>()).empty();
}

// Polls every 10 ms until the condition holds or the limit has passed. The condition runs at least
// once and usually many times, so it must bear being repeated. The steady clock keeps the limit
// right when the system time is changed.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// While it lives, this thread alone does without the capabilities that let
// root read any file (capabilities are per thread), so modes count again.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    // Any other user is bound by file modes already, so nothing is dropped and the destructor has
    // nothing to restore.
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32 and so lie in the first of the two words. Only the
    // effective set is cleared; the permitted set keeps them, which is what allows the destructor
    // to raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // Remembers whether the change took hold, so that the destructor does not write back a state
    // that was never replaced.
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Process id 0 means the calling thread. Version 3 of the interface passes 64 capability bits as
  // two 32-bit structures, hence the arrays of two.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Fixture with a runtime of its own for each test. GoogleTest builds a new object per test, so
// project numbers start again at 1 and no npm answers carry over. The members depend on each other
// and are initialised in the order they are declared: `runs` needs `app`, while `node_bin` and
// `npm` need `files`.
class StabilizeTest : public ::testing::Test {
 protected:
  UserApp app{"stabilize"};
  fs::path files = scratch_folder("stabilize_files");
  // Sandbox copies and the temporary folders of npm runs both appear here, so an empty folder
  // after a call shows that both were cleared away.
  fs::path runs = app.scratch.root / "runs";
  fs::path node_bin = node_only_folder(files / "node-bin");
  ValidationNpm npm{files / "npm-bin", files / "npm-journal.jsonl"};
  ScopedEnv env;
  int projects = 0;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without node gets
    // this message instead of a row of misleading ones.
    ASSERT_TRUE(kMachineNode) << "node is needed on PATH";
    // The commands are registered before the table is opened; the command tests reach them through
    // this table.
    register_stabilize_commands(app.table);
    app.table.open();
    use_path({npm.bin});
  }

  // PATH: these folders, then the folder holding node.
  void use_path(const std::vector<fs::path>& folders) {
    std::string path;
    for (const auto& f : folders) path += f.string() + ":";
    // The folder at the end offers node but no npm. use_path({}) therefore leaves npm impossible
    // to find while node still works, which the missing-npm test needs.
    env.set("PATH", path + node_bin.string());
  }
  // A fresh, canonical project folder.
  fs::path new_project() {
    const fs::path p = files / fmt::format("project-{}", ++projects);
    fs::create_directories(p);
    // Error texts name the resolved path, and tests compare them with project.string(). A link
    // somewhere above the scratch folder would make the two differ if the path were not canonical.
    return fs::canonical(p);
  }
  static void manifest(const fs::path& project, const json& package) {
    write_bytes(project / "package.json", package.dump(2));
  }
};

// ---- The copy -------------------------------------------------------------------------------

TEST_F(StabilizeTest, TheCopyKeepsSourcesAndLeavesOutDependencyBuildAndHiddenEntries) {
  const fs::path project = new_project();
  // "Build", "Dist" and "Node_Modules" are here on purpose: the names that are left out match by
  // exact case. Of the hidden entries, just the listed lint and format files are kept, at any
  // depth, as src/lib/.prettierrc shows.
  for (const char* kept : {".eslintrc.json", ".eslintrc.js", ".eslintrc.cjs", ".eslintignore", ".prettierrc",
                           ".prettierrc.json", "Build/notes.txt", "Dist/a.js", "Node_Modules/b.js", "src/index.js",
                           "src/lib/.prettierrc", "src/lib/util.js", "package.json", "empty-folder/"}) {
    const std::string name = kept;
    if (name.ends_with('/'))
      fs::create_directories(project / name);
    else
      write_bytes(project / name, "kept " + name);
  }
  // The same names are left out below the root as well, as in src/lib/dist. The two .yaml files
  // show that a hidden name has to match in full: starting like a kept one is not enough.
  for (const char* left : {".env", ".git/HEAD", ".next/cache.json", ".vscode/settings.json", "node_modules/x/index.js",
                           "dist/bundle.js", "build/out.js", "target/debug.o", "coverage/lcov.info",
                           "src/.cache/blob", "src/node_modules/y.js", "src/lib/dist/z.js", ".eslintrc.yaml",
                           ".prettierrc.yaml"})
    write_bytes(project / left, "left out");
  // What lies in a left-out folder is never examined.
  fs::create_symlink("/", project / "node_modules" / "escape");
  // Link, FIFO and oversized file would each make the copy fail if it looked at them. Success
  // below thus shows that left-out folders are skipped before their content is checked.
  special(project / "node_modules" / "pipe", S_IFIFO);
  sparse_file(project / "dist" / "huge.bin", 64 * kMiB);
  // Mode and modification time come along.
  write_bytes(project / "src" / "run.sh", "#!/bin/sh\necho hi\n");
  // Owner all plus group read and execute gives 0750, a mode that a newly created file would not
  // get by chance.
  fs::permissions(project / "src" / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  set_age(project / "src" / "run.sh", 86'400, 123'456'789);
  const std::string before = tree_digest(project);

  const fs::path copy = files / "copy";
  fs::create_directories(copy);
  // The target folder exists and is empty at this point; the test creates it just before the call.
  ASSERT_TRUE(copy_workspace_to_sandbox(project, copy));

  // The set is compared whole, so an entry too many fails as surely as a missing one. Folders
  // count too: empty-folder/ has to be there although it holds nothing.
  const std::set<std::string> expected = {
      ".eslintignore", ".eslintrc.cjs", ".eslintrc.js", ".eslintrc.json", ".prettierrc", ".prettierrc.json",
      "Build/", "Build/notes.txt", "Dist/", "Dist/a.js", "Node_Modules/", "Node_Modules/b.js", "empty-folder/",
      "package.json", "src/", "src/index.js", "src/lib/", "src/lib/.prettierrc", "src/lib/util.js", "src/run.sh"};
  EXPECT_EQ(tree_paths(copy), expected);
  EXPECT_EQ(read_bytes(copy / "src" / "lib" / "util.js"), "kept src/lib/util.js");
  struct stat original {}, copied {};
  ASSERT_EQ(::stat((project / "src" / "run.sh").c_str(), &original), 0);
  ASSERT_EQ(::stat((copy / "src" / "run.sh").c_str(), &copied), 0);
  // The mask removes the type bits and leaves the permissions with the set-id and sticky bits.
  // Comparing the nanoseconds below catches a copy that keeps whole seconds only.
  EXPECT_EQ(copied.st_mode & 07777, 0750u);
  EXPECT_EQ(copied.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(copied.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  EXPECT_EQ(tree_digest(project), before);
}

TEST_F(StabilizeTest, TheCopyRefusesWhatItCannotTakeAndNeverTouchesTheProject) {
  // `setup` fills an empty project, and `error` is the exact text expected from the sandbox run.
  // The limits are tested on both sides: 32 MiB passes and one byte more fails, 10,000 files pass
  // and 10,001 fail.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::string error;  // "{root}" is the project's canonical path; empty: copied
  };
  // In byte order 'R' comes before 'r', so a walk by name meets README.md first and the error
  // names readme.md. The bytes c3 84 and c3 a4 are the UTF-8 forms of Ä and ä: they stay two
  // names, because just ASCII letters are folded. For depth, 1/2/3/4/5/6 is the deepest folder
  // allowed; a seventh fails even when empty, unless it lies in a folder that is left out.
  const Case cases[] = {
      {"README.md beside readme.md: the second met is named",
       [](const fs::path& p) { write_bytes(p / "README.md", "a"), write_bytes(p / "readme.md", "b"); },
       "Workspace sandbox rejects a case-colliding entry: readme.md"},
      {"a folder and a file differing in case, deeper down",
       [](const fs::path& p) { write_bytes(p / "src" / "Docs" / "a.md", "a"), write_bytes(p / "src" / "docs", "b"); },
       "Workspace sandbox rejects a case-colliding entry: src/docs"},
      {"a backslash counts as a folder separator",
       [](const fs::path& p) { write_bytes(p / "a" / "b", "a"), write_bytes(p / "a\\b", "b"); },
       "Workspace sandbox rejects a case-colliding entry: a\\b"},
      {"names differing only beyond ASCII case are kept apart",
       [](const fs::path& p) { write_bytes(p / "\xc3\x84.txt", "a"), write_bytes(p / "\xc3\xa4.txt", "b"); }, ""},
      {"a sparse file of exactly 32 MiB", [](const fs::path& p) { sparse_file(p / "data" / "big.bin", 32 * kMiB); },
       ""},
      {"one byte more", [](const fs::path& p) { sparse_file(p / "data" / "big.bin", 32 * kMiB + 1); },
       "Workspace sandbox rejects oversized file: {root}/data/big.bin"},
      {"10,000 files", [](const fs::path& p) { many_files(p / "files", 10'000); }, ""},
      {"10,001 files", [](const fs::path& p) { many_files(p / "files", 10'001); },
       "Workspace sandbox exceeds the 10,000-file or 256 MiB contract"},
      {"more than 256 MiB in all",
       [](const fs::path& p) {
         // Eight files of 32 MiB make exactly 256 MiB, and none of them is oversized by itself.
         // The total is therefore still allowed at this point.
         for (int i = 0; i < 8; ++i) sparse_file(p / fmt::format("part{}.bin", i), 32 * kMiB);
         // This single byte takes the total over 256 MiB, so the error must come from the sum and
         // not from the size of one file.
         write_bytes(p / "z.txt", "1");
       },
       "Workspace sandbox exceeds the 10,000-file or 256 MiB contract"},
      {"a file six folders down", [](const fs::path& p) { write_bytes(p / "1/2/3/4/5/6/deep.txt", "x"); }, ""},
      {"an empty seventh folder", [](const fs::path& p) { fs::create_directories(p / "1/2/3/4/5/6/7"); },
       "Workspace sandbox exceeds the maximum directory depth"},
      {"a seventh folder inside a left-out one does not count",
       [](const fs::path& p) { fs::create_directories(p / "1/2/3/4/5/node_modules/7/8"); }, ""},
      {"a link in src", [](const fs::path& p) { write_bytes(p / "src" / "a.js", ""), fs::create_symlink("a.js", p / "src" / "b.js"); },
       "Workspace sandbox rejects link entry: {root}/src/b.js"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p / "gone"); },
       "Workspace sandbox rejects link entry: {root}/gone"},
      {"a link to a folder", [](const fs::path& p) { fs::create_directories(p / "real"), fs::create_directory_symlink("real", p / "src"); },
       "Workspace sandbox rejects link entry: {root}/src"},
      {"a link inside node_modules does no harm",
       [](const fs::path& p) { fs::create_directories(p / "node_modules/.bin"), fs::create_symlink("/", p / "node_modules/.bin/x"); },
       ""},
      {"a FIFO", [](const fs::path& p) { special(p / "src" / "pipe", S_IFIFO); },
       "Workspace sandbox rejects a special file: {root}/src/pipe"},
      {"a socket", [](const fs::path& p) { special(p / "run.sock", S_IFSOCK); },
       "Workspace sandbox rejects a special file: {root}/run.sock"},
      {"an unreadable file",
       [](const fs::path& p) { write_bytes(p / "secret.txt", "x"), fs::permissions(p / "secret.txt", fs::perms::none); },
       "Permission denied (os error 13)"},
      {"an unreadable folder",
       [](const fs::path& p) { write_bytes(p / "locked" / "a.txt", "x"), fs::permissions(p / "locked", fs::perms::none); },
       "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = new_project();
    c.setup(project);
    const std::string before = tree_digest(project);
    // Declared outside the block below because the result is needed after the capabilities are
    // back.
    Result<process::ProcessOutcome> r;
    {
      // Covers the call alone. Without it a run as root would read the files with mode 0 and the
      // two "unreadable" cases would be copied. It must end before the digest is taken again,
      // since tree_digest reads those same entries.
      WithoutFileOverride plain_permissions;
      r = stabilize_workspace(project.string(), true);
    }
    if (c.error.empty()) {
      // Copying succeeded, and validation then stopped for lack of a package.json. That is why a
      // case that counts as passed still expects success to be false.
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->success);
      EXPECT_EQ(r->output, kNoPackage);
    } else {
      std::string expected = c.error;
      // 6 is the length of "{root}". The placeholder is needed because the project path is known
      // only once the loop has made the folder.
      if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, project.string());
      ASSERT_FALSE(r) << r->output;
      EXPECT_EQ(r.error(), expected);
    }
    // Holds for refused projects too: a copy that was begun and then given up must not stay
    // behind.
    EXPECT_THAT(names_in(runs), IsEmpty());
    EXPECT_EQ(tree_digest(project), before);
    fs::permissions(project, fs::perms::owner_all);
    // Gives the owner access again to entries made unreadable. The iterator opens a folder when it
    // moves on, so the folder's mode is repaired before it is entered. Links are passed over
    // because fs::permissions would change their target, which is "/" in one case and missing in
    // another.
    for (const auto& e : fs::recursive_directory_iterator(project))
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
  // A device too, where this user may make one.
  const fs::path project = new_project();
  // Making a device node takes a privilege, so when mknod fails the check is left out instead of
  // failing. Major 1 and minor 3 are the numbers of Linux's null device.
  if (::mknod((project / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    auto r = stabilize_workspace(project.string(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Workspace sandbox rejects a special file: " + (project / "null").string());
  }
  // The whole test must not have started npm: a refusal and a missing package.json both end the
  // call before that.
  EXPECT_THAT(npm.runs(), IsEmpty());
}

TEST_F(StabilizeTest, TheSandboxRootMustResolveToARealFolder) {
  const fs::path project = new_project();
  write_bytes(project / "notes.txt", "x");
  fs::create_directory_symlink(project, files / "link-to-project");
  write_bytes(files / "plain-file", "x");
  struct Case {
    const char* name;
    std::string root;
    std::string error;  // empty: copied
  };
  // U+3000 is the ideographic space, so trimming covers more than ASCII blanks. In the last case
  // the length 2 is given because a plain C string would end at the NUL and append nothing; the
  // path then has to fail with EINVAL instead of being cut off at that byte.
  const Case cases[] = {
      {"empty", "", "Workspace root is empty"},
      {"blanks only", " \t\n\u3000", "Workspace root is empty"},
      {"missing", (files / "missing").string(), "Workspace cannot be resolved: No such file or directory (os error 2)"},
      {"below a file", (files / "plain-file" / "x").string(), "Workspace cannot be resolved: Not a directory (os error 20)"},
      {"a file", (files / "plain-file").string(), "Workspace root must be a real directory"},
      {"a link to the project is resolved", (files / "link-to-project").string(), ""},
      {"surrounding blanks are trimmed", "  " + project.string() + "\t\n", ""},
      {"a NUL byte", project.string() + std::string("\0x", 2),
       "Workspace cannot be resolved: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stabilize_workspace(c.root, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->output, kNoPackage);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_THAT(names_in(runs), IsEmpty());
  }
  // In place the root is taken as given.
  EXPECT_EQ(stabilize_workspace(" ", false).error(), "Workspace root is empty");
  // In place, a missing folder is no error of its own: it reads like a project without
  // package.json and gives an outcome. The sandbox reports the same path as one that cannot be
  // resolved.
  auto missing = stabilize_workspace((files / "missing").string(), false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->output, kNoPackage);
}

// ---- The validation flow ---------------------------------------------------------------------

TEST_F(StabilizeTest, ScriptsRunInOrderAndTheFirstFailureStops) {
  // The json type keeps its keys sorted, so "build" stands before "lint" in this manifest. Running
  // lint first therefore shows that the order is fixed by the code under test and not taken from
  // the file.
  const json lint_and_build = {{"scripts", {{"build", "b"}, {"lint", "l"}}}};
  const json dev_deps = {{"scripts", {{"lint", "l"}}}, {"devDependencies", {{"kit", "file:kit"}}}};
  const json ok_lint = {{"stdout", "lint ok\n"}};
  const json ok_build = {{"stdout", "built\n"}, {"stderr", "warning\n"}};
  // 1 MiB is sixteen times the 64 KiB quota set below. The hold keeps the run alive long enough
  // for the growth to be noticed while npm is still running. In place the same step must pass.
  const json writes_a_mib = {{"files", {{{"path", "node_modules/blob.bin"}, {"bytes", kMiB}}}}, {"holdMs", 2500}};
  StabilizeLimits small_quota;
  small_quota.growth_quota = 64 * 1024;
  StabilizeLimits short_limits;
  short_limits.install_limit = std::chrono::seconds(1);
  short_limits.script_limit = std::chrono::seconds(1);

  // A case expects either `error` or the pair of `success` and `output`. `runs` maps an npm
  // command line to its scripted answer, while `npm_runs` lists the command lines that must really
  // occur, in order.
  struct Case {
    const char* name;
    bool sandbox;
    json package;  // null: no package.json
    bool lock;
    json runs;
    StabilizeLimits limits;
    std::vector<std::string> npm_runs;
    std::string error;  // empty: an outcome
    bool success = false;
    std::string output;
  };
  const std::string L = "[isolated project] ";
  // A section is the command line, then stdout, then stderr, and "\n\n" joins two sections. "lint
  // ok\n" followed by another section thus shows three line breaks, as does a script that prints
  // nothing after its command line. A script counts if its value is a string, even an empty one;
  // an object, null or a number does not. The output of a successful npm ci is left out of the
  // result.
  const Case cases[] = {
      {"lint before build, both pass", true, lint_and_build, false, {{"run lint", ok_lint}, {"run build", ok_build}}, {},
       {"run lint", "run build"}, "", true,
       L + "$ npm run lint\nlint ok\n\n\n" + L + "$ npm run build\nbuilt\nwarning\n"},
      {"a failing lint stops before build", true, lint_and_build, false,
       {{"run lint", {{"stdout", "2 problems\n"}, {"exit", 1}}}, {"run build", ok_build}}, {}, {"run lint"}, "", false,
       L + "$ npm run lint\n2 problems\n"},
      {"a failing build keeps the lint section", false, lint_and_build, false,
       {{"run lint", ok_lint}, {"run build", {{"stderr", "boom"}, {"exit", 2}}}}, {}, {"run lint", "run build"}, "",
       false, "$ npm run lint\nlint ok\n\n\n$ npm run build\nboom"},
      {"all four in their order", false,
       {{"scripts", {{"check", "c"}, {"build", "b"}, {"typecheck", "t"}, {"lint", "l"}, {"test", "x"}}}}, false,
       {{"run lint", json::object()}, {"run typecheck", json::object()}, {"run check", json::object()},
        {"run build", json::object()}},
       {}, {"run lint", "run typecheck", "run check", "run build"}, "", true,
       "$ npm run lint\n\n\n$ npm run typecheck\n\n\n$ npm run check\n\n\n$ npm run build\n"},
      {"a lint object is no script, an empty check is one", true,
       {{"scripts", {{"lint", {{"cmd", "x"}}}, {"check", ""}, {"build", nullptr}, {"typecheck", 1}}}}, false,
       {{"run check", ok_lint}}, {}, {"run check"}, "", true, L + "$ npm run check\nlint ok\n"},
      {"no validation script", true, {{"scripts", {{"test", "t"}}}, {"dependencies", {{"a", "1"}}}}, true, {}, {}, {},
       "", false, kNoScript},
      {"scripts not an object", false, {{"scripts", json::array({"lint"})}}, false, {}, {}, {}, "", false, kNoScript},
      {"package.json not an object", false, json::array({1}), false, {}, {}, {}, "", false, kNoScript},
      {"no package.json", true, nullptr, false, {}, {}, {}, "", false, kNoPackage},
      {"in place, dependencies are not installed", false, dev_deps, false, {{"run lint", ok_lint}}, {}, {"run lint"},
       "", true, "$ npm run lint\nlint ok\n"},
      {"sandbox dependencies without a lock file: npm is not run", true, dev_deps, false, {{"run lint", ok_lint}}, {},
       {}, "", false, kNoLock},
      {"sandbox: empty dependency members install nothing", true,
       {{"scripts", {{"lint", "l"}}}, {"dependencies", json::object()}, {"devDependencies", json::object()}}, false,
       {{"run lint", ok_lint}}, {}, {"run lint"}, "", true, L + "$ npm run lint\nlint ok\n"},
      {"sandbox: dependencies not an object install nothing", true,
       {{"scripts", {{"lint", "l"}}}, {"dependencies", json::array({"a"})}}, false, {{"run lint", ok_lint}}, {},
       {"run lint"}, "", true, L + "$ npm run lint\nlint ok\n"},
      {"sandbox: one install from the lock file, then the scripts", true,
       {{"scripts", {{"lint", "l"}}}, {"dependencies", {{"a", "1"}}}, {"devDependencies", {{"b", "1"}}}}, true,
       {{"ci", {{"stdout", "added 2 packages\n"}}}, {"run lint", ok_lint}}, {}, {kCi, "run lint"}, "", true,
       L + "$ npm run lint\nlint ok\n"},
      {"sandbox: npm ci exits 1", true, dev_deps, true,
       {{"ci", {{"stdout", "npm ERR! missing: kit\n"}, {"exit", 1}}}, {"run lint", ok_lint}}, {}, {kCi}, "", false,
       "Validation dependency preparation failed:\nnpm ERR! missing: kit\n"},
      {"sandbox: npm ci growing past a small quota is killed", true, dev_deps, true,
       {{"ci", {{"files", {{{"path", "node_modules/blob.bin"}, {"bytes", kMiB}}}}, {"hang", true}}}}, small_quota,
       {kCi}, kGrowthStop},
      {"sandbox: .bin links alone stay within the quota", true, dev_deps, true,
       {{"ci",
         {{"links",
           {{{"path", "node_modules/.bin/kit"}, {"target", "../kit/bin/kit.js"}},
            {{"path", "node_modules/kit"}, {"target", "../vendor/kit"}}}},
          {"holdMs", 2500}}},
        {"run lint", ok_lint}},
       small_quota, {kCi, "run lint"}, "", true, L + "$ npm run lint\nlint ok\n"},
      {"sandbox: a script growing past a small quota is killed", true, lint_and_build, false,
       {{"run lint", writes_a_mib}}, small_quota, {"run lint"}, kGrowthStop},
      {"in place: scripts are not watched", false, lint_and_build, false,
       {{"run lint", writes_a_mib}, {"run build", ok_build}}, small_quota, {"run lint", "run build"}, "", true,
       "$ npm run lint\n\n\n$ npm run build\nbuilt\nwarning\n"},
      {"sandbox: npm ci past its time limit", true, dev_deps, true, {{"ci", {{"hang", true}, {"child", true}}}},
       short_limits, {kCi}, kTimedOut1},
      {"in place: a script past its time limit drops the sections so far", false, lint_and_build, false,
       {{"run lint", ok_lint}, {"run build", {{"hang", true}, {"child", true}}}}, short_limits,
       {"run lint", "run build"}, kTimedOut1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = new_project();
    if (!c.package.is_null()) manifest(project, c.package);
    // The scripted npm does not need real lock data; what counts here is that the file exists.
    if (c.lock) write_bytes(project / "package-lock.json", "{}");
    write_bytes(project / "src" / "index.js", "1;\n");
    // Starts the case with an empty journal, since run_args is compared below with the runs of
    // this case alone.
    npm.reset();
    for (const auto& [key, step] : c.runs.items()) npm.on(key, step);
    const std::string before = tree_digest(project);

    auto r = stabilize_workspace(project.string(), c.sandbox, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->success, c.success);
      EXPECT_EQ(r->output, c.output);
    } else {
      ASSERT_FALSE(r) << r->output;
      EXPECT_EQ(r.error(), c.error);
    }
    // Order and number both count. A script started after a failed one, or a second install for
    // devDependencies, would show up as an extra entry.
    EXPECT_EQ(npm.run_args(), c.npm_runs);
    EXPECT_THAT(names_in(runs), IsEmpty());
    // The digest is compared for sandbox runs alone, because a run in place adds
    // .buildloft-validation-tmp to the project. That folder stays, but appears only if npm was to
    // be run.
    if (c.sandbox) {
      EXPECT_EQ(tree_digest(project), before);
    } else if (!c.npm_runs.empty()) {
      EXPECT_TRUE(fs::is_directory(project / ".buildloft-validation-tmp"));
    }
    // A killed run takes its whole tree with it.
    for (const auto& run : npm.runs()) EXPECT_TRUE(eventually([&] { return run_ended(run); })) << run["env"];
  }
}

// Numbers JSON allows and a double cannot hold are valid: the manifest is
// validated and left byte for byte; a faulty number is still a fault.
TEST_F(StabilizeTest, AManifestWithNumbersPastADoubleIsValidatedAsItIs) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The largest double is about 1.8e308, so 1e400 overflows and an ordinary parse to double
  // refuses it. The second text adds a value too small for a double and an integer past 64 bits.
  // The third puts number-like text and an escaped quote into a string, which must not be mistaken
  // for numbers. The faults in the last three are a trailing comma, a leading zero and a point
  // without digits after it.
  const Case cases[] = {
      {R"({"scripts": {"lint": "l"}, "size": 1e400})", true},
      {R"({"size": -1E+400, "scripts": {"lint": "l"}, "n": [0, -0.5e-999, 12345678901234567890123]})", true},
      {R"({"scripts": {"lint": "l", "note": "1e400 \" 01"}, "x": {"y": 1e400}})", true},
      {R"({"scripts": {"lint": "l"}, "size": 1e400,})", false},
      {R"({"scripts": {"lint": "l"}, "size": 01e400})", false},
      {R"({"scripts": {"lint": "l"}, "size": 1.e400})", false},
  };
  for (const Case& c : cases) {
    for (bool sandbox : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.text << (sandbox ? " in the sandbox" : " in place"));
      const fs::path project = new_project();
      write_bytes(project / "package.json", c.text);
      npm.reset();
      npm.on("run lint", {{"stdout", "lint ok\n"}});
      auto r = stabilize_workspace(project.string(), sandbox);
      if (c.valid) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->success) << r->output;
        EXPECT_EQ(npm.run_args(), std::vector<std::string>{"run lint"});
      } else {
        ASSERT_FALSE(r);
        // Compares the start alone, because the rest of the parser's message depends on where the
        // fault lies.
        EXPECT_THAT(r.error(), StartsWith("Invalid package.json: [json.exception."));
        EXPECT_THAT(npm.run_args(), IsEmpty());
      }
      // Numbers that were rounded or replaced for parsing must not find their way back into the
      // user's file.
      EXPECT_EQ(read_bytes(project / "package.json"), c.text);
    }
  }
}

TEST_F(StabilizeTest, InvalidPackageJsonAndMissingNpm) {
  const fs::path project = new_project();
  // The comma before the last brace is the fault. It must be reported as an error in both modes,
  // not treated as a missing manifest.
  write_bytes(project / "package.json", "{\"scripts\": {\"lint\": \"l\"},}");
  for (bool sandbox : {false, true}) {
    auto r = stabilize_workspace(project.string(), sandbox);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Invalid package.json: [json.exception.parse_error.101]"));
  }
  // Not UTF-8, a folder in its place: as good as none.
  write_bytes(project / "package.json", "{\"scripts\": {\"lint\": \"\xff\"}}");
  // The byte ff cannot occur in UTF-8. Such a file counts as absent and gives an outcome, whereas
  // the syntax fault above gave an error.
  EXPECT_EQ(stabilize_workspace(project.string(), true)->output, kNoPackage);
  // The file has to go first, because the folder made next takes its name.
  fs::remove(project / "package.json");
  fs::create_directory(project / "package.json");
  EXPECT_EQ(stabilize_workspace(project.string(), false)->output, kNoPackage);
  fs::remove(project / "package.json");

  manifest(project, {{"scripts", {{"lint", "l"}}}, {"dependencies", {{"a", "1"}}}});
  write_bytes(project / "package-lock.json", "{}");
  // PATH now offers node alone. With a dependency and a lock file, the sandbox first needs npm for
  // the install and the run in place first needs it for lint; both must report the same start
  // error.
  use_path({});
  for (bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox);
    auto r = stabilize_workspace(project.string(), sandbox);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoNpm);
    EXPECT_THAT(names_in(runs), IsEmpty());
  }
}

TEST_F(StabilizeTest, NpmSeesOnlyTheKeptVariablesItsCacheAndItsTemporaryFolder) {
  // Clears variables that the calling shell may have set. The names npm sees are compared as a
  // whole set below, so a passed-on LC_ALL from the machine would fail the test.
  for (const char* name : {"LC_ALL", "LANG", "WINDIR", "PATHEXT", "COMSPEC", "SYSTEMROOT", "TMPDIR", "TMP", "TEMP",
                           "NODE_OPTIONS", "npm_config_cache", "npm_config_registry"})
    env.unset(name);
  env.set("CI", "true");
  env.set("TZ", "UTC");
  env.set("lc_all", "C");  // compared upper-cased, passed with its own name
  env.set("Language", "en");
  env.set("LC_CTYPE", "C.UTF-8");
  env.set("SystemRoot", "C:\\Windows");
  // Three variables must not arrive: this one, npm_config_registry and LC_NUMERIC. The last shows
  // that sharing the LC_ prefix with kept names is not enough.
  env.set("QUORLENIX_TOKEN", "planted-secret");
  env.set("npm_config_registry", "https://registry.invalid/");
  env.set("LC_NUMERIC", "C");
  // Copied into a string at once, since the pointer from getenv need not outlast later changes to
  // the environment.
  const std::string path = std::getenv("PATH");

  for (bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox ? "sandbox" : "in place");
    const fs::path project = new_project();
    manifest(project, {{"scripts", {{"lint", "l"}, {"build", "b"}}}, {"dependencies", {{"a", "1"}}}});
    write_bytes(project / "package-lock.json", "{}");
    npm.reset();
    npm.on("ci", json::object());
    npm.on("run lint", json::object());
    npm.on("run build", json::object());
    auto r = stabilize_workspace(project.string(), sandbox);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success) << r->output;

    const auto seen = npm.runs();
    // The dependency makes the sandbox run npm ci before its two scripts, so three runs. In place
    // nothing is installed, which leaves two.
    ASSERT_EQ(seen.size(), sandbox ? 3u : 2u);
    std::set<std::string> temporary_folders;
    for (const auto& run : seen) {
      const json& e = run["env"];
      std::set<std::string> names;
      for (const auto& [name, value] : e.items()) names.insert(name);
      EXPECT_EQ(names, (std::set<std::string>{"CI", "TZ", "PATH", "lc_all", "Language", "LC_CTYPE", "SystemRoot",
                                              "npm_config_cache", "TMPDIR", "TMP", "TEMP"}));
      EXPECT_EQ(e["CI"], "true");
      EXPECT_EQ(e["lc_all"], "C");
      EXPECT_EQ(e["SystemRoot"], "C:\\Windows");
      EXPECT_EQ(e["PATH"], path);
      EXPECT_FALSE(e.contains("HOME"));
      // Searches the whole journal entry, so the secret would also be found among the arguments or
      // in a variable of another name.
      EXPECT_EQ(run.dump().find("planted-secret"), std::string::npos);

      const fs::path cwd = run["cwd"].get<std::string>();
      if (sandbox) {
        EXPECT_EQ(cwd.filename(), "project");
        EXPECT_EQ(cwd.parent_path().parent_path(), fs::canonical(runs));
        EXPECT_THAT(cwd.parent_path().filename().string(), StartsWith("stabilize-"));
      } else {
        EXPECT_EQ(cwd, project);
      }
      // The npm cache lies in the working folder, so for a sandbox it disappears together with the
      // copy.
      EXPECT_EQ(e["npm_config_cache"], (cwd / ".buildloft-npm-cache").string());
      const fs::path tmp = e["TMPDIR"].get<std::string>();
      EXPECT_EQ(e["TMP"], tmp.string());
      EXPECT_EQ(e["TEMP"], tmp.string());
      // The temporary folder lies directly in `runs` in both modes, beside the sandbox copy and
      // not inside it.
      EXPECT_EQ(tmp.parent_path(), fs::canonical(runs));
      EXPECT_THAT(tmp.filename().string(), StartsWith("process-"));
      temporary_folders.insert(tmp.string());
    }
    // A set drops duplicates, so its size equals the number of runs only if no two runs shared a
    // folder. run_ended depends on this.
    EXPECT_EQ(temporary_folders.size(), seen.size()) << "each child has a run folder of its own";
    EXPECT_THAT(names_in(runs), IsEmpty());
    if (!sandbox) {
      // An install in place would add node_modules here. The validation folder is the one entry
      // that a run leaves in the project.
      EXPECT_THAT(names_in(project), ElementsAre(".buildloft-validation-tmp", "package-lock.json", "package.json"));
    }
  }
}

// A lint that listens on Unix sockets while it runs, as a language server or a
// watcher does: one in its temporary folder, one in its working folder.
constexpr const char* kSocketHolder = R"(
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
// Bound by relative name: run folders lie deeper than a socket path may be long.
const listen = (folder, name) => new Promise((resolve) => {
  const server = net.createServer();
  const previous = process.cwd();
  process.chdir(folder);
  server.listen(name, () => resolve(server));
  process.chdir(previous);
});
(async () => {
  const servers = [await listen(os.tmpdir(), 'lint.sock'), await listen('.', 'lint-cwd.sock')];
  if (!fs.statSync(path.join(os.tmpdir(), 'lint.sock')).isSocket()) process.exit(3);
  console.log('holding two sockets');
  setTimeout(() => servers.forEach((s) => s.close()), 5000);
})();
)";

TEST_F(StabilizeTest, ALintHoldingSocketsPassesInPlaceAndInTheSandboxOnRealNpm) {
  ASSERT_TRUE(kMachineNpm) << "npm is needed on PATH";
  // Puts the machine's npm in place of the scripted one, so this test has no journal and judges by
  // the output alone.
  use_path({fs::path(*kMachineNpm).parent_path()});
  env.set("CI", "true");
  const fs::path project = files / "fixture";
  const fs::path maker = fake_cli_folder().parent_path() / "npm_project" / "make.mjs";
  ASSERT_EQ(run_program({*kMachineNode, maker.string(), project.string(), "--install"}), 0);
  // Reads the generated manifest back and replaces just the lint script, so its dependencies and
  // its build script stay as they were.
  json package = json::parse(read_bytes(project / "package.json"));
  package["scripts"]["lint"] = "node scripts/hold-sockets.js && lintkit src";
  manifest(project, package);
  write_bytes(project / "scripts" / "hold-sockets.js", kSocketHolder);

  for (bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox ? "sandbox" : "in place");
    auto r = stabilize_workspace(project.string(), sandbox);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_THAT(r->output, ::testing::HasSubstr("holding two sockets"));
    // The lint line joins its commands with &&, so this text shows that the socket holder ended
    // with 0 before lintkit ran. The next check shows that build followed.
    EXPECT_THAT(r->output, ::testing::HasSubstr("lintkit: 2 files clean"));
    EXPECT_THAT(r->output, ::testing::HasSubstr("built dist/bundle.js"));
    EXPECT_THAT(names_in(runs), IsEmpty());
    // In place the second socket was bound in the project folder itself. symlink_status looks at
    // the entry without following it and reports a missing one without throwing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(project / "lint-cwd.sock")));
  }
}

// Run only by the test below, in a process of its own: one sandbox validation,
// held at npm's gate until it is killed.
TEST(StabilizeChild, OneSandboxValidationUntilKilled) {
  // In an ordinary run of the whole suite the variable is not set and the test skips itself.
  // Without this guard it would start a validation with no project to work on.
  const char* project = std::getenv("BUILDLOFT_VALIDATION_CHILD");
  if (!project) GTEST_SKIP() << "started by SandboxValidationsKilledWithSigkillLeaveValidationUsable";
  // There is no fixture here: PATH and the other variables come from the parent's environment,
  // which leads this process to the same scripted npm. The call is meant never to return, so
  // getting past it is a failure.
  auto r = stabilize_workspace(project, true);
  ADD_FAILURE() << "ended before it was killed: " << (r ? r->output : r.error());
}

TEST_F(StabilizeTest, SandboxValidationsKilledWithSigkillLeaveValidationUsable) {
  const fs::path project = new_project();
  manifest(project, {{"scripts", {{"lint", "l"}}}});
  // The file does not exist yet, so npm runs wait for it. It is written after the three rounds.
  const fs::path gate = files / "gate";
  // Its npm run starts a process of its own that never ends by itself.
  npm.on("run lint", {{"stdout", "passed\n"}, {"gate", gate.string()}, {"child", true}});
  env.set("BUILDLOFT_VALIDATION_CHILD", project.string());

  // Several rounds are needed because each new validation has to cope with what the killed one
  // before it left. The count is a size_t so that it compares directly with the number of journal
  // entries.
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The child's stdout and stderr both go to this file, which is printed if the round fails.
    const fs::path log = files / fmt::format("child-{}.log", round);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Starts this same test binary again, with a filter that picks the single child test. The
    // strings are modifiable because posix_spawn takes its arguments as plain char pointers.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=StabilizeChild.OneSandboxValidationUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    // Killed once its npm run waits at the gate: both of its runs are allocated.
    bool ended_early = false;
    // The journal is not reset between rounds, so in round 2 it must reach two entries. That entry
    // tells that the sandbox is set up and npm has started.
    const bool at_gate = eventually([&] {
      // Returns true to stop the polling at once when the child has ended by itself; the flag
      // tells this apart from reaching the gate. waitpid has then collected the child already.
      if (::waitpid(child, nullptr, WNOHANG) == child) return ended_early = true;
      return npm.runs().size() == round;
    }, std::chrono::seconds(60));
    // After an early end the process id has been given back and may belong to another process, so
    // it must not be killed. Otherwise SIGKILL leaves the child no chance to clean up, and waitpid
    // collects it.
    if (!ended_early) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(at_gate && !ended_early) << read_bytes(log);
    // Its npm run and what that started end with it, before the next validation starts.
    ASSERT_TRUE(npm.runs().back()["childPid"].is_number());
    // Nothing here kills npm directly: it and its child have to end because the validation process
    // above them has died. Checking childPid first makes sure there was such a child to lose.
    EXPECT_TRUE(eventually([&] { return run_ended(npm.runs().back()); }, std::chrono::seconds(5)));
  }
  // Each validation took back what the one killed before it left: only the
  // last one's copy and npm run folder are still there.
  EXPECT_EQ(names_in(runs).size(), 2u);

  // The next validation runs at once and takes back what the killed ones left.
  write_bytes(gate, "open");
  // With the gate open, npm answers at once. This call runs in the test's own process and has to
  // succeed although the last killed validation left its folders.
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_sandbox_cmd", {{"rootPath", project.string()}})),
            "ok {\"output\":\"[isolated project] $ npm run lint\\npassed\\n\",\"success\":true}");
  EXPECT_THAT(names_in(runs), IsEmpty());
  // Goes over all four runs in the journal, the three killed ones and the one that passed.
  for (const auto& run : npm.runs()) EXPECT_TRUE(eventually([&] { return run_ended(run); })) << run["env"];
}

// ---- The commands --------------------------------------------------------------------------

TEST_F(StabilizeTest, CommandsAnswerTheOutcomeAsSuccessAndOutput) {
  const fs::path project = new_project();
  manifest(project, {{"scripts", {{"lint", "l"}}}});
  npm.on("run lint", {{"stdout", "clean\n"}, {"stderr", "\"quoted\"\n"}});
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_cmd", {{"rootPath", project.string()}})),
            "ok {\"output\":\"$ npm run lint\\nclean\\n\\\"quoted\\\"\\n\",\"success\":true}");
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_sandbox_cmd", {{"rootPath", project.string()}})),
            "ok {\"output\":\"[isolated project] $ npm run lint\\nclean\\n\\\"quoted\\\"\\n\",\"success\":true}");
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_sandbox_cmd", {{"rootPath", (files / "none").string()}})),
            "error Workspace cannot be resolved: No such file or directory (os error 2)");
  // The folder has no package.json, so the command answers normally with success false. The
  // unknown argument "extra" is ignored instead of being refused.
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_cmd", {{"rootPath", files.string()}, {"extra", 1}})),
            "ok {\"output\":\"" + kNoPackage + "\",\"success\":false}");
  for (const char* command : {"run_workspace_stabilize_cmd", "run_workspace_stabilize_sandbox_cmd"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(show(app.through_page(command, json::object())),
              fmt::format("error invalid args `rootPath` for command `{0}`: command {0} missing required key rootPath",
                          command));
    // Compares the start alone: the text after it describes the wrong type, and this test does not
    // fix its wording.
    EXPECT_THAT(show(app.through_page(command, {{"rootPath", 5}})),
                StartsWith(fmt::format("error invalid args `rootPath` for command `{}`: ", command)));
    // A blank root passes the argument check, being a string, and is then refused by the
    // validation itself, in both commands.
    EXPECT_EQ(show(app.through_page(command, {{"rootPath", "  "}})), "error Workspace root is empty");
  }
  EXPECT_THAT(names_in(runs), IsEmpty());
}

TEST_F(StabilizeTest, ConcurrentSandboxesShareTheRuntimeReservationLimit) {
  const fs::path project = new_project();
  manifest(project, {{"scripts", {{"lint", "l"}}}});
  write_bytes(project / "src" / "index.js", "1;\n");
  const fs::path gate = files / "gate";
  npm.on("run lint", {{"stdout", "passed\n"}, {"gate", gate.string()}});
  const std::string before = tree_digest(project);

  // Starts a command and returns at once with a future, whereas through_page hands back the
  // finished answer and would block at the gate. The shared pointer keeps the promise alive after
  // this lambda has returned, until the reply comes.
  auto start = [&] {
    platform::Call c;
    c.command = "run_workspace_stabilize_sandbox_cmd";
    c.args = {{"rootPath", project.string()}};
    c.caller = {"main", "buildloft://localhost/index.html"};
    auto promise = std::make_shared<std::promise<command::Answer>>();
    auto answer = promise->get_future();
    c.reply = [promise](command::Answer a) { promise->set_value(std::move(a)); };
    app.table.handle(std::move(c));
    return answer;
  };
  // Two sandboxes, each with its npm child waiting at the gate, hold
  // 2 x (1.25 GiB + 512 MiB) of the 4 GiB: a third sandbox does not fit.
  auto first = start();
  auto second = start();
  // Both runs must be in the journal before the third call. Otherwise one of the two might not
  // hold its full share yet, and the third could fit.
  ASSERT_TRUE(eventually([&] { return npm.runs().size() == 2; }));
  // Two sandboxes hold 3.5 GiB of the 4 GiB. The half GiB left is less than the 1.75 GiB a further
  // one takes, so it is refused at once and does not wait for room.
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_sandbox_cmd", {{"rootPath", project.string()}})),
            "error Buildloft active runtime reservation quota is exhausted");
  // Two copies and two npm run folders. A fifth entry would mean that the refused call had left
  // something behind.
  EXPECT_EQ(names_in(runs).size(), 4u);

  write_bytes(gate, "open");
  for (auto* answer : {&first, &second}) {
    // Waits with a limit because get() alone would block the suite for good if an answer never
    // came.
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(show(answer->get()),
              "ok {\"output\":\"[isolated project] $ npm run lint\\npassed\\n\",\"success\":true}");
  }
  EXPECT_THAT(names_in(runs), IsEmpty());
  // Both sandboxes copied the same project at the same time, and neither may have changed it.
  EXPECT_EQ(tree_digest(project), before);
  // With the room back, a third one runs.
  EXPECT_EQ(show(app.through_page("run_workspace_stabilize_sandbox_cmd", {{"rootPath", project.string()}})),
            "ok {\"output\":\"[isolated project] $ npm run lint\\npassed\\n\",\"success\":true}");
  EXPECT_THAT(names_in(runs), IsEmpty());
}

}  // namespace

#include "fs_util/plan_transaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/sha256.hpp"
#include "fs_util/fs_support.hpp"
#include "support/small_disk.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::fs_util;
using namespace buildloft::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// What a start that put `put_back` back says, in order of first touch:
// gen/new.js is the one file these plans make, and a rollback removes it.
std::string rolled_back_summary(const std::string& opening, const std::vector<std::string>& put_back) {
  const auto made = static_cast<std::size_t>(std::count(put_back.begin(), put_back.end(), "gen/new.js"));
  std::string s = opening + ": " + std::to_string(put_back.size() - made) + " changed file(s) restored";
  if (made > 0) s += ", " + std::to_string(made) + " new file(s) removed";
  s += ".";
  for (const auto& f : put_back) s += (f == "gen/new.js" ? "\nRemoved " : "\nRestored ") + f;
  return s;
}

// A project with two modules, a link to one of them, a link out of the
// project, and the journal folder beside it.
struct Project {
  fs::path base, root, journals, outside;
  PlanTransactions plans;
  explicit Project(const std::string& sub = "p")
      : base(scratch_folder("plan_transaction", sub)),
        root(base / "project"),
        journals(base / "journals"),
        outside(base / "outside"),
        plans(journals) {
    write_bytes(root / "src" / "a.js", "export const a = 1;\n");
    write_bytes(root / "src" / "b.js", "export const b = 1;\n");
    write_bytes(outside / "secret.js", "secret\n");
    fs::create_symlink("a.js", root / "src" / "alias.js");
    fs::create_symlink(outside / "secret.js", root / "src" / "out.js");
  }
  std::string begin() {
    auto id = plans.begin(root.string(), "", root.string());
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  Result<ordered_json> write(const std::string& id, const std::string& rel, const std::string& text,
                             std::optional<std::string> base_sha256 = std::nullopt, std::string mode = "overwrite") {
    return plans.write(id, {root.string(), rel, text, mode}, base_sha256);
  }
  std::string text(const std::string& rel) const { return read_bytes(root / rel); }
  std::size_t journal_count() const {
    if (!fs::exists(journals)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(journals), fs::directory_iterator()));
  }
};

TEST(PlanTransaction, EverySpellingOfAFileIsOneFileRestoredOnce) {
  const std::vector<std::string> spellings = {"src/a.js",  "./src/a.js",  "src//a.js",   "src\\a.js",
                                              " src/a.js ", "/src/a.js", "src/./a.js", "src/alias.js"};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    Project p("spell");
    const std::string id = p.begin();
    auto first = p.write(id, "src/a.js", "one\n");
    ASSERT_TRUE(first) << first.error();
    auto second = p.write(id, spelling, "two\n", sha256_hex("one\n"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["file"], "src/a.js");
    EXPECT_EQ(p.text("src/a.js"), "two\n");
    auto r = p.plans.roll_back(id);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->restored, ElementsAre("src/a.js"));
    EXPECT_THAT(r->changed, ElementsAre("src/a.js"));
    EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
    EXPECT_TRUE(fs::is_symlink(p.root / "src" / "alias.js"));
    EXPECT_EQ(p.journal_count(), 0u);
  }
}

TEST(PlanTransaction, ReadsNameTheRealFile) {
  Project p;
  const std::string id = p.begin();
  for (const char* spelling : {"src/alias.js", "./src\\a.js", " src//a.js"}) {
    auto read = p.plans.read(id, spelling);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->file, "src/a.js");
    EXPECT_EQ(read->content, "export const a = 1;\n");
  }
  auto missing = p.plans.read(id, "src/none.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found: " + p.root.string() + "/src/none.js");
}

TEST(PlanTransaction, Links) {
  struct Case {
    const char* name;
    const char* rel;
    const char* error;  // nullptr: written
  };
  const Case cases[] = {
      {"inside to inside", "src/alias.js", nullptr},
      {"inside to outside", "src/out.js", "Target path escapes workspace root"},
      {"folder link to outside", "ext/secret.js", "Target path escapes workspace root"},
      // A page that does not exist yet, as a template step writes it.
      {"new page in a folder link to outside", "ext/index.html", "Target path escapes workspace root"},
      {"new file deeper in a folder link to outside", "ext/site/new.js", "Target path escapes workspace root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p("links");
    fs::create_directory_symlink(p.outside, p.root / "ext");
    const std::string id = p.begin();
    const bool page = std::string_view(c.rel).ends_with(".html");
    auto w = p.write(id, c.rel, "changed\n", std::nullopt, page ? "merge_html_body" : "overwrite");
    if (c.error) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), c.error);
    } else {
      ASSERT_TRUE(w) << w.error();
      EXPECT_EQ(p.text("src/a.js"), "changed\n");
      EXPECT_TRUE(fs::is_symlink(p.root / "src" / "alias.js"));
    }
    auto r = p.plans.roll_back(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->changed.size(), c.error ? 0u : 1u);
    EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
    EXPECT_EQ(read_bytes(p.outside / "secret.js"), "secret\n");
    EXPECT_FALSE(fs::exists(p.outside / "index.html"));
    EXPECT_FALSE(fs::exists(p.outside / "site"));
  }
}

TEST(PlanTransaction, ALinkSwappedBetweenReadAndWriteIsRefused) {
  Project p;
  const std::string id = p.begin();
  // A write made from what a read answered goes in while the file holds it.
  auto same = p.plans.read(id, "src/a.js");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sha256, sha256_hex(same->content));
  ASSERT_TRUE(p.write(id, "src/a.js", "export const a = 2;\n", same->sha256));
  auto read = p.plans.read(id, "src/alias.js");
  ASSERT_TRUE(read);
  fs::remove(p.root / "src" / "alias.js");
  fs::create_symlink("b.js", p.root / "src" / "alias.js");
  auto w = p.write(id, "src/alias.js", "from a\n", read->sha256);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "The file changed while the plan was applied: src/b.js");
  EXPECT_EQ(p.text("src/b.js"), "export const b = 1;\n");
  auto r = p.plans.roll_back(id);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->changed, ElementsAre("src/a.js"));
  EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
}

TEST(PlanTransaction, RollbackKeepsTheUsersLaterChanges) {
  Project p;
  const std::string id = p.begin();
  ASSERT_TRUE(p.write(id, "src/a.js", "plan a\n"));
  ASSERT_TRUE(p.write(id, "src/b.js", "plan b\n"));
  ASSERT_TRUE(p.write(id, "src/new.js", "plan new\n"));
  ASSERT_TRUE(p.write(id, "src/new2.js", "plan new2\n"));
  // The user, while validation runs.
  write_bytes(p.root / "src" / "b.js", "mine\n");
  write_bytes(p.root / "src" / "new2.js", "mine too\n");
  auto r = p.plans.roll_back(id);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->restored, ElementsAre("src/a.js", "src/new.js"));
  EXPECT_THAT(r->kept, ElementsAre("src/b.js", "src/new2.js"));
  EXPECT_THAT(r->failed, IsEmpty());
  EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
  EXPECT_EQ(p.text("src/b.js"), "mine\n");
  EXPECT_FALSE(fs::exists(p.root / "src" / "new.js"));
  EXPECT_EQ(p.text("src/new2.js"), "mine too\n");
}

TEST(PlanTransaction, RollbackRemovesTheEmptyFoldersThePlanMade) {
  Project p;
  const std::string id = p.begin();
  ASSERT_TRUE(p.write(id, "site/pages/index.html", "<html></html>", std::nullopt, "merge_html_body"));
  ASSERT_TRUE(p.write(id, "kept/deep/x.js", "x\n"));
  write_bytes(p.root / "kept" / "mine.txt", "mine\n");
  auto r = p.plans.roll_back(id);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->removed_folders, ElementsAre("kept/deep", "site/pages", "site"));
  EXPECT_FALSE(fs::exists(p.root / "site"));
  EXPECT_TRUE(fs::exists(p.root / "kept" / "mine.txt"));
  EXPECT_FALSE(fs::exists(p.root / "kept" / "deep"));
}

TEST(PlanTransaction, MergeAndSkipFollowWhatTheFileHolds) {
  Project p;
  write_bytes(p.root / "index.html", "<html><body><main>old</main></body></html>");
  const std::string id = p.begin();
  auto merged = p.write(id, " index.html", "<html><body><h1>new</h1></body></html>", std::nullopt, "merge_html_body");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)["merged"], true);
  EXPECT_THAT(p.text("index.html"), ::testing::HasSubstr("<main>old</main>"));
  auto fresh = p.write(id, "web/index.html", "<p>new</p>", std::nullopt, "merge_html_body");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["merged"], false);
  EXPECT_EQ(p.text("web/index.html"), "<p>new</p>");
  auto r = p.plans.roll_back(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(p.text("index.html"), "<html><body><main>old</main></body></html>");
  EXPECT_FALSE(fs::exists(p.root / "web"));
}

TEST(PlanTransaction, AFullDiskCountsOnlyTheWritesThatLanded) {
  const fs::path base = scratch_folder("plan_transaction", "disk");
  SmallDisk disk(base / "project");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_bytes(disk.at / "a.js", "a\n");
  write_bytes(disk.at / "b.js", "b\n");
  PlanTransactions plans(base / "journals");
  auto id = plans.begin(disk.at.string(), "", disk.at.string());
  ASSERT_TRUE(id);
  ASSERT_TRUE(plans.write(*id, {disk.at.string(), "a.js", "small\n", std::nullopt}, std::nullopt));
  auto big = plans.write(*id, {disk.at.string(), "b.js", std::string(256 * 1024, 'x'), std::nullopt}, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error(), ::testing::HasSubstr("No space left on device"));
  auto r = plans.roll_back(*id);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->changed, ElementsAre("a.js"));
  EXPECT_THAT(r->restored, ElementsAre("a.js"));
  EXPECT_EQ(read_bytes(disk.at / "a.js"), "a\n");
  EXPECT_EQ(read_bytes(disk.at / "b.js"), "b\n");
  for (const auto& e : fs::directory_iterator(disk.at)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
}

TEST(PlanTransaction, TheJournalIsPrivateAndGoesWithTheTransaction) {
  Project p;
  const std::string id = p.begin();
  ASSERT_TRUE(p.write(id, "src/a.js", "plan\n"));
  const fs::path folder = p.journals / id;
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++records;
  }
  EXPECT_EQ(records, 2u);  // the transaction and its one file
  ASSERT_TRUE(p.plans.commit(id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(p.text("src/a.js"), "plan\n");
}

// The transaction in a child that is killed with SIGKILL after `writes`
// writes (of three, or of `files` when given), as a crash would end it.
void apply_and_die(Project& p, int writes, std::vector<std::string> files = {"src/a.js", "src/b.js", "gen/new.js"}) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto id = p.plans.begin(p.root.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", p.root.string());
    if (!id) ::_exit(2);
    for (int i = 0; i < writes; ++i)
      if (!p.plans.write(*id, {p.root.string(), files[i], "plan " + std::to_string(i) + "\n", std::nullopt},
                         std::nullopt))
        ::_exit(3);
    // A write that was under way: its temporary file is left behind.
    if (writes > 0) write_bytes(p.root / "src" / ".buildloft-0123456789abcdef0123456789abcdef.tmp", "partial");
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(PlanTransaction, AKilledTransactionIsRolledBackAtTheNextStart) {
  const std::vector<std::string> three = {"src/a.js", "src/b.js", "gen/new.js"};
  // A file written twice, the second time through its link.
  const std::vector<std::string> twice = {"src/a.js", "src/b.js", "src/alias.js"};
  struct Case {
    int writes;
    bool user_edits_b;
    std::vector<std::string> restored;
    std::vector<std::string> kept;
    const std::vector<std::string>& files;
  };
  const Case cases[] = {
      {0, false, {}, {}, three},
      {2, false, {"src/a.js", "src/b.js"}, {}, three},
      {3, false, {"src/a.js", "src/b.js", "gen/new.js"}, {}, three},
      {3, true, {"src/a.js", "gen/new.js"}, {"src/b.js"}, three},
      {3, false, {"src/a.js", "src/b.js"}, {}, twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.writes << " writes of " << c.files.back()
                                      << (c.user_edits_b ? ", b edited" : ""));
    Project p("killed");
    apply_and_die(p, c.writes, c.files);
    ASSERT_EQ(p.journal_count(), 1u);
    if (c.user_edits_b) write_bytes(p.root / "src" / "b.js", "mine\n");
    std::vector<RecoveredPlanRun> mended;
    PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
    EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
    EXPECT_EQ(p.text("src/b.js"), c.user_edits_b ? "mine\n" : "export const b = 1;\n");
    EXPECT_FALSE(fs::exists(p.root / "gen"));
    EXPECT_FALSE(fs::exists(p.root / "src" / ".buildloft-0123456789abcdef0123456789abcdef.tmp"));
    EXPECT_EQ(p.journal_count(), 0u);
    ASSERT_EQ(mended.size(), 1u);
    EXPECT_EQ(mended[0].run_id, "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69");
    EXPECT_EQ(mended[0].workspace, p.root.string());
    std::string summary = rolled_back_summary("Rolled back after an interruption", c.restored);
    for (const auto& f : c.kept) summary += "\nkept your later change to " + f;
    EXPECT_EQ(mended[0].summary, summary);
    EXPECT_TRUE(fs::is_symlink(p.root / "src" / "alias.js"));
  }
}

// A file that has other hard links when it is put back is restored in
// place: every link sees the original, at a rollback and at the next start.
TEST(PlanTransaction, AHardLinkedFileIsRestoredInPlace) {
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "at the next start" : "at the rollback");
    Project p("hard_link");
    const std::string id = p.begin();
    ASSERT_TRUE(p.write(id, "src/a.js", "plan a\n"));
    // A tool links the plan's file meanwhile, inside the project and out of it.
    fs::create_hard_link(p.root / "src" / "a.js", p.root / "src" / "c.js");
    fs::create_hard_link(p.root / "src" / "a.js", p.outside / "a-copy.js");
    if (at_start) {
      // Ended as a crash ends it: the journal is all there is.
      std::vector<RecoveredPlanRun> mended;
      PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
    } else {
      auto r = p.plans.roll_back(id);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->restored, ElementsAre("src/a.js"));
    }
    for (const fs::path& link : {p.root / "src" / "a.js", p.root / "src" / "c.js", p.outside / "a-copy.js"})
      EXPECT_EQ(read_bytes(link), "export const a = 1;\n") << link;
    EXPECT_EQ(fs::hard_link_count(p.root / "src" / "a.js"), 3u);
    EXPECT_EQ(p.journal_count(), 0u);
  }
}

// A file with two names is one file: read and written under the name the
// transaction met first, written in place so every name sees the plan's
// text, and left linked by a commit, a rollback and the next start's.
TEST(PlanTransaction, AFileWithTwoNamesIsOneFile) {
  enum class End { Commit, RollBack, NextStart };
  struct Case {
    const char* name;
    bool outside;  // the second name lies out of the project
    bool read_b_first;
    End end;
    const char* second = nullptr;  // the name step 2 writes; b.js when none
  };
  const Case cases[] = {
      {"commit", false, false, End::Commit},
      {"commit, b read first", false, true, End::Commit},
      {"rollback", false, false, End::RollBack},
      {"rollback, b read first", false, true, End::RollBack},
      {"next start", false, false, End::NextStart},
      {"commit, a name out of the project", true, false, End::Commit},
      {"rollback, a name out of the project", true, false, End::RollBack},
      {"rollback, step 2 through a symbolic link", false, false, End::RollBack, "src/alias.js"},
  };
  const std::string original = "export const a = 1;\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p("two_names");
    const fs::path other = c.outside ? p.outside / "a-link.js" : p.root / "src" / "b.js";
    fs::remove(other);
    fs::create_hard_link(p.root / "src" / "a.js", other);
    const std::string b = c.second ? c.second : c.outside ? "src/a.js" : "src/b.js";
    const std::string first = c.read_b_first ? "src/b.js" : "src/a.js";
    const std::string id = p.begin();
    auto before = p.plans.read(id, c.read_b_first ? b : "src/a.js");
    ASSERT_TRUE(before) << before.error();
    auto step1 = p.write(id, "src/a.js", "one\n", before->sha256);
    ASSERT_TRUE(step1) << step1.error();
    EXPECT_EQ((*step1)["file"], first);
    EXPECT_EQ(read_bytes(other), "one\n");
    auto seen = p.plans.read(id, b);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->file, first);
    EXPECT_EQ(seen->content, "one\n");
    auto step2 = p.write(id, b, "two\n", seen->sha256);
    ASSERT_TRUE(step2) << step2.error();
    EXPECT_EQ((*step2)["file"], first);
    EXPECT_EQ(p.text("src/a.js"), "two\n");
    EXPECT_EQ(read_bytes(other), "two\n");
    EXPECT_EQ(fs::hard_link_count(other), 2u);
    std::string expected = original;
    if (c.end == End::Commit) {
      ASSERT_TRUE(p.plans.commit(id));
      expected = "two\n";
    } else if (c.end == End::RollBack) {
      auto r = p.plans.roll_back(id);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->restored, ElementsAre(first));
      EXPECT_THAT(r->changed, ElementsAre(first));
      EXPECT_THAT(r->kept, IsEmpty());
    } else {
      std::vector<RecoveredPlanRun> mended;
      PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
    }
    EXPECT_EQ(p.text("src/a.js"), expected);
    EXPECT_EQ(read_bytes(other), expected);
    EXPECT_EQ(fs::hard_link_count(p.root / "src" / "a.js"), 2u);
    EXPECT_EQ(p.journal_count(), 0u);
    EXPECT_TRUE(fs::is_symlink(p.root / "src" / "alias.js"));
    for (const auto& e : fs::directory_iterator(p.root / "src"))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// A name linked to a file after the plan wrote it (a tool's hard link) is
// that file too: written in place under the name journalled, and restored
// and counted once, at a rollback and at the next start, through whichever
// name each step takes.
TEST(PlanTransaction, ANameLinkedAfterTheFirstWriteIsTheSameFile) {
  struct Case {
    const char* name;
    std::vector<std::string> later;  // the names steps 2 and on write
    bool at_start;
  };
  const Case cases[] = {
      {"the new name, rollback", {"src/c.js"}, false},
      {"the new name, next start", {"src/c.js"}, true},
      {"both names, rollback", {"src/c.js", "src/a.js"}, false},
      {"both names, next start", {"src/a.js", "src/c.js"}, true},
      {"through a symbolic link to the new name, next start", {"src/c-alias.js"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p("linked_later");
    auto begun = p.plans.begin(p.root.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", p.root.string());
    ASSERT_TRUE(begun) << begun.error();
    const std::string id = *begun;
    ASSERT_TRUE(p.write(id, "src/a.js", "one\n"));
    fs::create_hard_link(p.root / "src" / "a.js", p.root / "src" / "c.js");
    fs::create_symlink("c.js", p.root / "src" / "c-alias.js");
    for (std::size_t i = 0; i < c.later.size(); ++i) {
      auto seen = p.plans.read(id, c.later[i]);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_EQ(seen->file, "src/a.js");
      auto w = p.write(id, c.later[i], "step " + std::to_string(i + 2) + "\n", seen->sha256);
      ASSERT_TRUE(w) << w.error();
      EXPECT_EQ((*w)["file"], "src/a.js");
    }
    EXPECT_EQ(p.text("src/c.js"), p.text("src/a.js"));
    if (c.at_start) {
      std::vector<RecoveredPlanRun> mended;
      PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
      ASSERT_EQ(mended.size(), 1u);
      EXPECT_EQ(mended[0].summary, "Rolled back after an interruption: 1 changed file(s) restored.\nRestored src/a.js");
    } else {
      auto r = p.plans.roll_back(id);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->changed, ElementsAre("src/a.js"));
      EXPECT_THAT(r->restored, ElementsAre("src/a.js"));
    }
    EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
    EXPECT_EQ(p.text("src/c.js"), "export const a = 1;\n");
    EXPECT_EQ(fs::hard_link_count(p.root / "src" / "a.js"), 2u);
    EXPECT_EQ(p.journal_count(), 0u);
  }
}

// The write modes on a file with two names: a merge writes both names in
// place, a skip leaves both.
TEST(PlanTransaction, WriteModesOnAFileWithTwoNames) {
  const std::string page = "<html><body><main>old</main></body></html>";
  struct Case {
    const char* mode;
    bool written;
  };
  for (const Case& c : {Case{"merge_html_body", true}, Case{"skip_if_exists", false}}) {
    SCOPED_TRACE(c.mode);
    Project p("two_names_modes");
    write_bytes(p.root / "index.html", page);
    fs::create_hard_link(p.root / "index.html", p.root / "home.html");
    const std::string id = p.begin();
    auto w = p.write(id, "home.html", "<p>new</p>", std::nullopt, c.mode);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)["written"], c.written);
    EXPECT_EQ(p.text("index.html"), p.text("home.html"));
    EXPECT_EQ(p.text("index.html") != page, c.written);
    EXPECT_EQ(fs::hard_link_count(p.root / "index.html"), 2u);
    auto r = p.plans.roll_back(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(p.text("index.html"), page);
    EXPECT_EQ(p.text("home.html"), page);
    EXPECT_EQ(fs::hard_link_count(p.root / "index.html"), 2u);
  }
}

// A write in place cut short by a full disk leaves the file to the plan:
// the rollback, or else the next start, puts the original back under both names.
TEST(PlanTransaction, AnInPlaceWriteCutShortIsRolledBack) {
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "at the next start" : "at the rollback");
    const fs::path base = scratch_folder("plan_transaction", "torn_write_in_place");
    SmallDisk disk(base / "project");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string original = "export const a = 1;\n";
    write_bytes(disk.at / "a.js", original);
    fs::create_hard_link(disk.at / "a.js", disk.at / "b.js");
    ASSERT_TRUE(disk.fill_but(8192));
    PlanTransactions plans(base / "journals");
    auto id = plans.begin(disk.at.string(), "", disk.at.string());
    ASSERT_TRUE(id);
    auto big = plans.write(*id, {disk.at.string(), "b.js", std::string(64 * 1024, 'x'), std::nullopt}, std::nullopt);
    ASSERT_FALSE(big);
    EXPECT_THAT(big.error(), ::testing::HasSubstr("No space left on device"));
    const std::string torn = read_bytes(disk.at / "a.js");
    EXPECT_NE(torn, original);
    if (at_start) {
      PlanTransactions::recover(base / "journals", {});
    } else {
      auto r = plans.roll_back(*id);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->restored, ElementsAre("b.js"));
      EXPECT_THAT(r->failed, IsEmpty());
    }
    EXPECT_EQ(read_bytes(disk.at / "a.js"), original);
    EXPECT_EQ(read_bytes(disk.at / "b.js"), original);
    EXPECT_EQ(fs::hard_link_count(disk.at / "a.js"), 2u);
    EXPECT_TRUE(fs::is_empty(base / "journals"));
  }
}

// A restore in place cut short (the disk full part way) leaves a file that is
// neither the original nor a text of the plan: the next start still takes it
// for the plan's, and finishes it.
TEST(PlanTransaction, ARestoreInPlaceCutShortIsFinishedAtTheNextStart) {
  const fs::path base = scratch_folder("plan_transaction", "torn_in_place");
  SmallDisk disk(base / "project");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string original(24 * 1024, 'o');
  write_bytes(disk.at / "a.js", original);
  PlanTransactions plans(base / "journals");
  auto id = plans.begin(disk.at.string(), "", disk.at.string());
  ASSERT_TRUE(id);
  ASSERT_TRUE(plans.write(*id, {disk.at.string(), "a.js", "plan a\n", std::nullopt}, std::nullopt));
  fs::create_hard_link(disk.at / "a.js", disk.at / "c.js");
  ASSERT_TRUE(disk.fill_but(8192));
  auto r = plans.roll_back(*id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failed.size(), 1u);
  const std::string torn = read_bytes(disk.at / "c.js");
  EXPECT_NE(torn, original);
  EXPECT_NE(torn, "plan a\n");
  fs::remove(disk.at / "filler");
  PlanTransactions::recover(base / "journals", {});
  EXPECT_EQ(read_bytes(disk.at / "a.js"), original);
  EXPECT_EQ(read_bytes(disk.at / "c.js"), original);
  EXPECT_EQ(fs::hard_link_count(disk.at / "a.js"), 2u);
  EXPECT_TRUE(fs::is_empty(base / "journals"));
}

// A commit or a journal removal that fails, as a test build can make the
// journal's unlink fail: a plan that was kept is never rolled back later,
// and one whose commit could not be marked stays open to be rolled back.
TEST(PlanTransaction, AFailedCommitOrJournalRemovalNeverUndoesAKeptPlan) {
  struct Case {
    const char* name;
    const char* fails;  // the journal file whose removal fails
    bool commit;        // else roll back
    bool committed;
    const char* error;
    std::size_t mended;  // runs the next start tells they were interrupted
  };
  const Case cases[] = {
      {"commit, its mark fails", "transaction.json", true, false,
       "Could not commit the code plan: Input/output error (os error 5)", 0},
      {"commit, its removal fails", "files.journal", true, true,
       "Could not remove the code plan journal: Input/output error (os error 5)", 0},
      // Whole: the next start finds the files as they were, and says so.
      {"rollback, its mark fails", "transaction.json", false, false,
       "Could not remove the code plan journal: Input/output error (os error 5)", 1},
      {"rollback, its removal fails", "files.journal", false, false,
       "Could not remove the code plan journal: Input/output error (os error 5)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p("journal_fault");
    auto id = p.plans.begin(p.root.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", p.root.string());
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.write(*id, "src/a.js", "plan a\n"));
    ASSERT_TRUE(p.write(*id, "src/a.js", "plan a again\n"));
    fail_next_journal_unlink(c.fails, EIO);
    if (c.commit) {
      auto done = p.plans.commit(*id);
      if (c.committed) {
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->journal_error, c.error);
        EXPECT_EQ(done->to_json()["journalError"], c.error);
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        // Still open: rolled back now.
        auto r = p.plans.roll_back(*id);
        ASSERT_TRUE(r) << r.error();
        EXPECT_THAT(r->restored, ElementsAre("src/a.js"));
        EXPECT_EQ(r->journal_error, std::nullopt);
      }
    } else {
      auto r = p.plans.roll_back(*id);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->restored, ElementsAre("src/a.js"));
      EXPECT_EQ(r->journal_error, c.error);
      EXPECT_EQ(r->to_json()["journalError"], c.error);
    }
    const std::string expected = c.committed ? "plan a again\n" : "export const a = 1;\n";
    EXPECT_EQ(p.text("src/a.js"), expected);
    // The next start leaves a kept plan alone and tells no run it was interrupted.
    std::vector<RecoveredPlanRun> mended;
    PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
    EXPECT_EQ(p.text("src/a.js"), expected);
    EXPECT_EQ(p.journal_count(), 0u);
    ASSERT_EQ(mended.size(), c.mended);
    // Rolled back at once: the next start restored nothing, and adds nothing to the record.
    for (const auto& run : mended) EXPECT_EQ(run.finished_note, "");
  }
}

// A restore that fails keeps the journal, and the next start finishes it.
TEST(PlanTransaction, ARestoreThatFailsIsFinishedAtTheNextStart) {
  const fs::path base = scratch_folder("plan_transaction", "restore_fails");
  SmallDisk disk(base / "project");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string original(24 * 1024, 'o');
  write_bytes(disk.at / "a.js", original);
  write_bytes(disk.at / "b.js", "b\n");
  PlanTransactions plans(base / "journals");
  auto id = plans.begin(disk.at.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", disk.at.string());
  ASSERT_TRUE(id);
  ASSERT_TRUE(plans.write(*id, {disk.at.string(), "b.js", "plan b\n", std::nullopt}, std::nullopt));
  ASSERT_TRUE(plans.write(*id, {disk.at.string(), "a.js", "plan a\n", std::nullopt}, std::nullopt));
  // The disk fills meanwhile: a small file still fits, a.js's original no longer does.
  ASSERT_TRUE(disk.fill_but(8192));
  auto r = plans.roll_back(*id);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->restored, ElementsAre("b.js"));
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].first, "a.js");
  EXPECT_THAT(r->failed[0].second, ::testing::HasSubstr("No space left on device"));
  EXPECT_EQ(read_bytes(disk.at / "a.js"), "plan a\n");
  EXPECT_EQ(read_bytes(disk.at / "b.js"), "b\n");
  ASSERT_EQ(std::distance(fs::directory_iterator(base / "journals"), fs::directory_iterator()), 1);
  // Room again; the next start restores what is left.
  fs::remove(disk.at / "filler");
  std::vector<RecoveredPlanRun> mended;
  PlanTransactions::recover(base / "journals", [&](const RecoveredPlanRun& run) { mended.push_back(run); });
  EXPECT_EQ(read_bytes(disk.at / "a.js"), original);
  EXPECT_EQ(read_bytes(disk.at / "b.js"), "b\n");
  EXPECT_TRUE(fs::is_empty(base / "journals"));
  ASSERT_EQ(mended.size(), 1u);
  EXPECT_EQ(mended[0].summary, "Rolled back after an interruption: 1 changed file(s) restored.\nRestored a.js");
  EXPECT_EQ(mended[0].finished_note, "The rollback was finished at the next start: 1 changed file(s) restored.\nRestored a.js");
  for (const auto& e : fs::directory_iterator(disk.at)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
}

}  // namespace
namespace {

// SIGKILL at points spread over a plan's writes (one through a second hard
// link) and its rollback: the next start counts exactly the files that
// differed from their originals when it began.
TEST(PlanTransaction, AKillAtAnyPointCountsWhatTheNextStartRestores) {
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Project p("kill_points");
    fs::create_hard_link(p.root / "src" / "b.js", p.root / "src" / "c.js");
    const std::vector<std::string> files = {"src/a.js", "src/b.js", "gen/new.js", "src/c.js"};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto id = p.plans.begin(p.root.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", p.root.string());
      if (!id) ::_exit(2);
      for (std::size_t i = 0; i < files.size(); ++i)
        (void)p.plans.write(*id, {p.root.string(), files[i], "plan " + std::to_string(i) + "\n", std::nullopt},
                            std::nullopt);
      (void)p.plans.roll_back(*id);
      for (;;) ::pause();
    }
    ::usleep(static_cast<useconds_t>(round * 40 % 6000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> differ;
    if (p.text("src/a.js") != "export const a = 1;\n") differ.push_back("src/a.js");
    if (p.text("src/b.js") != "export const b = 1;\n") differ.push_back("src/b.js");
    if (fs::exists(p.root / "gen" / "new.js")) differ.push_back("gen/new.js");
    std::vector<RecoveredPlanRun> mended;
    PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
    EXPECT_EQ(p.text("src/a.js"), "export const a = 1;\n");
    EXPECT_EQ(p.text("src/c.js"), "export const b = 1;\n");
    EXPECT_EQ(fs::hard_link_count(p.root / "src" / "b.js"), 2u);
    EXPECT_EQ(p.journal_count(), 0u);
    if (mended.empty()) continue;
    // In the order of first touch, as the files were written.
    EXPECT_EQ(mended[0].summary, rolled_back_summary("Rolled back after an interruption", differ));
  }
}

}  // namespace
#ifdef BUILDLOFT_TEST_HOOKS
namespace {

// The files of a plan that changes one, makes one in a new folder, leaves
// one as it was, and writes one with two names under each; by the name the
// journal keeps, with the bytes each holds (none: not there).
const std::vector<std::string> kKillFiles = {"src/a.js", "gen/new.js", "src/same.js", "src/b.js"};
std::map<std::string, std::optional<std::string>> kill_files_now(const Project& p) {
  std::map<std::string, std::optional<std::string>> now;
  for (const auto& f : kKillFiles)
    now[f] = fs::exists(p.root / f) ? std::optional<std::string>(p.text(f)) : std::nullopt;
  return now;
}

// Runs `work` in a child that a SIGKILL ends at its `at`-th step point;
// answers the points it named, all of them when it ran to its end.
std::vector<std::string> run_until_killed(int at, const std::function<void()>& work) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    int seen = 0;
    on_plan_step([&](std::string_view point) {
      const std::string line = std::string(point) + "\n";
      (void)!::write(pipefd[1], line.data(), line.size());
      if (++seen == at) ::kill(::getpid(), SIGKILL);
    });
    work();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> points;
  for (std::size_t at_line = 0, end; (end = text.find('\n', at_line)) != std::string::npos; at_line = end + 1)
    points.push_back(text.substr(at_line, end - at_line));
  return points;
}

}  // namespace

// SIGKILL at every step point of a plan's writes and of its rollback (a
// journal record written, flushed, the file written, a restore begun or
// ended, the journal disarmed), and again at every point of the next start's
// own recovery: each start's message counts exactly the files whose bytes it
// put back (or removed again), and the files end as they were.
TEST(PlanTransaction, EachStartCountsTheFilesItPutBackAtEveryKillPoint) {
  const std::map<std::string, std::optional<std::string>> originals = {
      {"src/a.js", "export const a = 1;\n"},
      {"gen/new.js", std::nullopt},
      {"src/same.js", "export const same = 1;\n"},
      {"src/b.js", "export const b = 1;\n"},
  };
  const auto plan = [](Project& p) {
    auto id = p.plans.begin(p.root.string(), "6f0c5b7e-8a3e-4d5b-9a4e-2f1d3c4b5a69", p.root.string());
    if (!id) ::_exit(2);
    const std::pair<const char*, const char*> writes[] = {
        {"src/a.js", "plan a\n"},     {"gen/new.js", "plan new\n"},    {"src/same.js", "export const same = 1;\n"},
        {"src/b.js", "plan b\n"},     {"src/a.js", "plan a again\n"}, {"src/c.js", "plan b again\n"},
        {"src/d.js", "plan a by d\n"},
    };
    for (const auto& [file, text] : writes) {
      // A tool links a's file under a new name once the plan has written it.
      if (std::string_view(file) == "src/d.js") fs::create_hard_link(p.root / "src" / "a.js", p.root / "src" / "d.js");
      if (!p.plans.write(*id, {p.root.string(), file, text, std::nullopt}, std::nullopt)) ::_exit(3);
    }
    (void)p.plans.roll_back(*id);
  };
  const auto setup = [](Project& p) {
    write_bytes(p.root / "src" / "same.js", "export const same = 1;\n");
    fs::create_hard_link(p.root / "src" / "b.js", p.root / "src" / "c.js");
  };
  // What a start put back, as its message must say it.
  const auto message = [&](const std::map<std::string, std::optional<std::string>>& before,
                           const std::map<std::string, std::optional<std::string>>& after) {
    std::vector<std::string> put_back;
    for (const auto& f : kKillFiles)
      if (before.at(f) != after.at(f)) put_back.push_back(f);
    return rolled_back_summary("Rolled back after an interruption", put_back);
  };
  std::vector<std::string> points;
  {
    Project p("kill_table");
    setup(p);
    points = run_until_killed(0, [&] { plan(p); });
  }
  ASSERT_GT(points.size(), 12u);
  for (int at = 1; at <= static_cast<int>(points.size()); ++at) {
    SCOPED_TRACE(::testing::Message() << "killed at point " << at << ": " << points[at - 1]);
    // Once with the next start left to finish, once with that start killed
    // too at each of its own points and the start after it finishing.
    for (int recovery_at = 0;; ++recovery_at) {
      SCOPED_TRACE(::testing::Message() << "its recovery killed at point " << recovery_at);
      Project p("kill_table");
      setup(p);
      ASSERT_EQ(run_until_killed(at, [&] { plan(p); }).size(), static_cast<std::size_t>(at));
      const auto killed = kill_files_now(p);
      bool recovery_ran_out = true;
      if (recovery_at > 0) {
        const auto recovery_points = run_until_killed(recovery_at, [&] { PlanTransactions::recover(p.journals, {}); });
        recovery_ran_out = recovery_points.size() < static_cast<std::size_t>(recovery_at);
        if (recovery_ran_out) break;
      }
      const auto before = recovery_at > 0 ? kill_files_now(p) : killed;
      // A journal not yet marked ended names its run.
      bool armed = false;
      if (fs::exists(p.journals))
        for (const auto& j : fs::directory_iterator(p.journals)) armed = armed || fs::exists(j.path() / "transaction.json");
      std::vector<RecoveredPlanRun> mended;
      PlanTransactions::recover(p.journals, [&](const RecoveredPlanRun& run) { mended.push_back(run); });
      EXPECT_EQ(kill_files_now(p), originals);
      EXPECT_EQ(p.text("src/c.js"), "export const b = 1;\n");
      EXPECT_EQ(fs::hard_link_count(p.root / "src" / "b.js"), 2u);
      EXPECT_FALSE(fs::exists(p.root / "gen"));
      EXPECT_EQ(p.journal_count(), 0u);
      ASSERT_EQ(mended.size(), armed ? 1u : 0u);
      if (armed) {
        EXPECT_EQ(mended[0].summary, message(before, originals));
      }
      EXPECT_TRUE(armed || before == originals);
      if (fs::exists(p.root / "src" / "d.js")) {
        EXPECT_EQ(p.text("src/d.js"), "export const a = 1;\n");
      }
      if (recovery_at == 0 && killed == originals && mended.empty()) break;
    }
  }
}
#endif

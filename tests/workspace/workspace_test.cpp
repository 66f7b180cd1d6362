/*
 * Runs the workspace store through its commands and its own functions against a settings folder. A
 * save fills in a blank id, the time and the pane folders, writes the whole list to
 * workspaces.json and answers with the stored record; the tests compare that answer, the list in
 * memory and the file. A file that cannot be read as a list is moved aside under a new name
 * instead of being overwritten. Fixture gives each test, and each case of the longer tables, its
 * own store. A load takes effect once per store, so the file has to be in place before it.
 */
#include "workspace/workspace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/small_disk.hpp"
#include "support/user_app.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;
using workspace::WorkspaceDefinition;

namespace {

std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json pane(std::string id, std::string cwd) {
  return {{"id", id}, {"role", "shell"}, {"title", "T"}, {"cwd", cwd}, {"isMain", false}, {"sizeWeight", 1}};
}

// preset and cliPath are left out, as startupCommand is in pane(), so a save shows their defaults.
// The default pane's cwd of . becomes the root on saving, and the updatedAt of 1 gives way to the
// current time.
json workspace_json(std::string id, std::string name = "W", std::string root = "/srv/app",
                    json panes = json::array({pane("p", ".")})) {
  return {{"id", id},
          {"name", name},
          {"rootPath", root},
          {"layout", {{"direction", "horizontal"}, {"panes", panes}}},
          {"quorlenix", {{"debugMode", false}, {"autoApprove", false}, {"autoSave", true}}},
          {"updatedAt", "1"}};
}

json patched(json v, const json& patch) {
  v.merge_patch(patch);
  return v;
}

struct Fixture : UserApp {
  // The base class is built before this member, so config is set by the time the path is formed.
  fs::path file = config / "workspaces.json";

  Fixture() : UserApp("workspace") { workspace::register_workspace_commands(table, modules.workspaces); }

  command::Answer save(const json& w) { return call("workspace_save", {{"workspace", w}}); }
  command::Answer notices() {
    // The refusal is part of the store's shared state, so it is read under the store's mutex. It
    // comes back as a list of none or one, which callers can check by size.
    std::lock_guard lock(modules.workspaces.mutex);
    const auto& r = modules.workspaces.load_refusal;
    return r ? json::array({load_refusal_json(*r)}) : json::array();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& w : workspace::list_workspaces(modules.workspaces)) out.push_back(w.id + ":" + w.name);
    return out;
  }
  std::vector<std::string> folder_names() { return names_in(config); }
  // The file read back as the list.
  std::vector<WorkspaceDefinition> file_list() { return *workspace::workspaces_from_text(read_bytes(file)); }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(WorkspaceStore, FileLiesBesideSettings) {
  Fixture f;
  EXPECT_EQ(workspace::workspaces_file_path(), f.file);
  EXPECT_EQ(workspace::workspaces_file_path().parent_path(), app::settings_file_path(f.app).parent_path());
}

TEST(WorkspaceStore, SaveFillsIdTimeAndFolders) {
  // A random UUID: version digit 4, and a variant digit from 8 to b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // An id made only of blanks counts as none. Blanks around other text are part of the id, so " id
  // 1 " is not trimmed.
  const struct {
    std::string sent;
    std::optional<std::string> kept;  // none: a new UUID
  } cases[] = {{"", std::nullopt}, {"   ", std::nullopt}, {"\t\n", std::nullopt}, {" id 1 ", " id 1 "}, {"x", "x"}};
  for (const auto& c : cases) {
    Fixture f;
    // The clock is read on both sides of the save, so the stored time can be bounded without
    // knowing it.
    const auto before = now_ms();
    auto saved = f.save(workspace_json(c.sent, "W", " /srv/app ", {pane("a", " . "), pane("b", ""), pane("c", "/o")}));
    const auto after = now_ms();
    ASSERT_TRUE(saved) << saved.error();
    const std::string id = (*saved)["id"];
    if (c.kept)
      EXPECT_EQ(id, *c.kept);
    else
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    // The stored record, not the one sent: new time, folders filled, preset defaulted.
    const std::string stamp = (*saved)["updatedAt"];
    ASSERT_TRUE(std::regex_match(stamp, std::regex("[1-9][0-9]*"))) << stamp;
    EXPECT_GE(std::stoull(stamp), before);
    EXPECT_LE(std::stoull(stamp), after);
    // The stored root keeps its blanks, although the panes below receive it trimmed.
    EXPECT_EQ((*saved)["rootPath"], " /srv/app ");
    EXPECT_EQ((*saved)["preset"], "agentDev");
    EXPECT_EQ((*saved)["layout"]["panes"][0]["cwd"], "/srv/app");
    EXPECT_EQ((*saved)["layout"]["panes"][1]["cwd"], "/srv/app");
    EXPECT_EQ((*saved)["layout"]["panes"][2]["cwd"], "/o");
    EXPECT_EQ((*saved)["layout"]["panes"][0]["startupCommand"], nullptr);
    EXPECT_EQ((*saved)["quorlenix"]["cliPath"], nullptr);
    // Memory, the list command and the file agree.
    auto held = workspace::list_workspaces(f.modules.workspaces);
    ASSERT_EQ(held.size(), 1u);
    // Answers keep the records' key order, nested records included.
    EXPECT_EQ(held[0].to_json(), *saved);
    EXPECT_EQ(*f.call("workspace_list"), ordered_json::array({*saved}));
    EXPECT_EQ(read_bytes(f.file), workspace::workspaces_to_text(held));
    EXPECT_EQ(f.file_list(), held);
    EXPECT_EQ(workspace::find_workspace(f.modules.workspaces, id), held[0]);
    // Lookup is exact: one more blank at the end finds nothing.
    EXPECT_EQ(workspace::find_workspace(f.modules.workspaces, id + " "), std::nullopt);
  }
}

TEST(WorkspaceStore, ReplaceInPlaceAppendAndDelete) {
  Fixture f;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.save(workspace_json(id, "first")));
  // b is replaced at its own position in the middle, while the new id d goes to the end.
  ASSERT_TRUE(f.save(workspace_json("b", "second")));
  ASSERT_TRUE(f.save(workspace_json("d", "first")));
  EXPECT_EQ(f.ids(), (Names{"a:first", "b:second", "c:first", "d:first"}));
  EXPECT_EQ(f.file_list(), workspace::list_workspaces(f.modules.workspaces));

  EXPECT_EQ(*f.call("workspace_delete", {{"id", "b"}}), nullptr);
  EXPECT_EQ(f.ids(), (Names{"a:first", "c:first", "d:first"}));
  EXPECT_EQ(f.file_list(), workspace::list_workspaces(f.modules.workspaces));

  // Ids match exactly.
  EXPECT_EQ(f.call("workspace_delete", {{"id", "A"}}).error(), "Workspace not found: A");
  EXPECT_EQ(f.call("workspace_delete", {{"id", " a"}}).error(), "Workspace not found:  a");

  for (const char* id : {"a", "c", "d"}) ASSERT_TRUE(f.call("workspace_delete", {{"id", id}}));
  EXPECT_EQ(f.ids(), Names{});
  // Deleting the last workspace leaves an empty list in the file, not a missing file.
  EXPECT_EQ(read_bytes(f.file), "[]");
  EXPECT_EQ(*f.call("workspace_list"), json::array());
}

TEST(WorkspaceStore, DeleteUnknownLeavesFileUntouched) {
  Fixture f;
  ASSERT_TRUE(f.save(workspace_json("a")));
  const std::string before = read_bytes(f.file);
  struct stat st_before {}, st_after {};
  ASSERT_EQ(::stat(f.file.c_str(), &st_before), 0);
  EXPECT_EQ(f.call("workspace_delete", {{"id", "nope"}}).error(), "Workspace not found: nope");
  ASSERT_EQ(::stat(f.file.c_str(), &st_after), 0);
  // A write puts a new file in the old one's place, which would change the inode number; equal
  // bytes alone could not show that nothing was written.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not rewritten
  EXPECT_EQ(read_bytes(f.file), before);
  EXPECT_EQ(f.ids(), Names{"a:W"});
}

TEST(WorkspaceStore, DuplicateIdsInFile) {
  Fixture f;
  const json list = json::array({workspace_json("x", "one"), workspace_json("y", "two"), workspace_json("x", "three")});
  // Written straight to the file, since a save replaces a workspace with the same id and could not
  // produce the repeat.
  write_bytes(f.file, list.dump());
  workspace::load_workspaces(f.modules.workspaces);
  EXPECT_EQ(f.ids(), (Names{"x:one", "y:two", "x:three"}));
  EXPECT_EQ(workspace::find_workspace(f.modules.workspaces, "x")->name, "one");

  ASSERT_TRUE(f.save(workspace_json("x", "saved")));
  // A save replaces only the first x, the one a lookup finds, whereas the delete that follows
  // removes both.
  EXPECT_EQ(f.ids(), (Names{"x:saved", "y:two", "x:three"}));
  ASSERT_TRUE(f.call("workspace_delete", {{"id", "x"}}));
  EXPECT_EQ(f.ids(), Names{"y:two"});
  EXPECT_EQ(f.file_list(), workspace::list_workspaces(f.modules.workspaces));
}

TEST(WorkspaceStore, Loading) {
  const std::string good = workspace_json("g", "G", " /srv ", {pane("p", " . "), pane("q", "/q")}).dump();
  json no_layout = workspace_json("n");
  no_layout.erase("layout");
  std::string dup = workspace_json("d").dump();
  // Inserted just behind the opening brace, so name stands in the object twice; a json value could
  // not hold that.
  dup.insert(1, R"("name":"again",)");
  // One unfit workspace empties the whole list, even with a good one before it. What stands before
  // the NUL is a valid list by itself, so a reader that stopped there would accept the file. The
  // deep nesting sits under an unknown key and must still end as a refusal, not exhaust the stack.
  // "<folder>" is a marker for a directory and is not written as text.
  const struct {
    std::string what;
    std::optional<std::string> file;  // none: no file
    Names loaded;
    bool refused;
  } cases[] = {
      {"no file", std::nullopt, {}, false},
      {"empty list", "[]", {}, false},
      {"one workspace, normalised", "[" + good + "]", {"g:G"}, false},
      {"array forms", R"([["a","A","/r","p",["d",[["p","git","T","",null,true,0.62]]],[false,false,false,null],"9"]])",
       {"a:A"}, false},
      {"a workspace without layout", "[" + good + "," + no_layout.dump() + "]", {}, true},
      {"a key given twice", "[" + dup + "]", {}, true},
      {"a bad pane", "[" + good + "," + workspace_json("b", "B", "/r", {patched(pane("p", "."), {{"role", "Shell"}})}).dump() + "]",
       {}, true},
      {"a sizeWeight beyond float",
       "[" + workspace_json("b", "B", "/r", {patched(pane("p", "."), {{"sizeWeight", 1e39}})}).dump() + "]", {}, true},
      {"not JSON", "[{", {}, true},
      {"cut in the middle", ("[" + good + "]").substr(0, good.size() / 2), {}, true},
      {"a wrong type", "[" + patched(workspace_json("t"), {{"updatedAt", 5}}).dump() + "]", {}, true},
      {"an object", "{}", {}, true},
      {"a byte-order mark", "\xEF\xBB\xBF[]", {}, true},
      {"a NUL between workspaces", "[" + good + "]" + std::string(1, '\0') + "," + good + "]", {}, true},
      {"a folder", "<folder>", {}, true},
      {"a workspace nesting 100,000 levels deep",
       R"([{"extra":)" + std::string(100'000, '[') + std::string(100'000, ']') + "," +
           workspace_json("z").dump().substr(1) + "]",
       {}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file == "<folder>")
      fs::create_directories(f.file / "inner");
    else if (c.file)
      write_bytes(f.file, *c.file);
    const std::string original = c.file && c.file != "<folder>" ? *c.file : "";
    workspace::load_workspaces(f.modules.workspaces);
    EXPECT_EQ(f.ids(), c.loaded) << c.what;
    {
      std::lock_guard lock(f.modules.workspaces.mutex);
      // A refused file counts as loaded too; the flag says that loading was done, not that it
      // succeeded.
      EXPECT_TRUE(f.modules.workspaces.loaded) << c.what;
    }
    if (c.what == "one workspace, normalised") {
      auto w = workspace::list_workspaces(f.modules.workspaces)[0];
      EXPECT_EQ(w.layout.panes[0].cwd, "/srv");
      EXPECT_EQ(w.layout.panes[1].cwd, "/q");
      EXPECT_EQ(w.root_path, " /srv ");
      EXPECT_EQ(w.updated_at, "1");
    }

    // A refused regular file is kept aside at load, byte for byte, and told;
    // anything else stays until the next save keeps it aside.
    const bool regular = c.file != "<folder>";
    const json notices = *f.notices();
    if (!c.refused) {
      EXPECT_EQ(notices, json::array()) << c.what;
    } else {
      ASSERT_EQ(notices.size(), 1u) << c.what;
      EXPECT_EQ(notices[0]["file"], f.file.string());
      EXPECT_NE(notices[0]["reason"], "");
      if (regular) {
        // The file was moved, so the one name left in the folder is the kept copy's;
        // workspaces.json is gone until the next save.
        const Names aside = f.folder_names();
        ASSERT_EQ(aside.size(), 1u) << c.what;
        EXPECT_EQ(notices[0]["keptAs"], (f.config / aside[0]).string());
        EXPECT_EQ(read_bytes(f.config / aside[0]), original) << c.what;
      } else {
        EXPECT_EQ(notices[0]["reason"], "it is not a regular file");
        // Null until the save below moves the folder; the same notice then gets the new path.
        EXPECT_EQ(notices[0]["keptAs"], nullptr);
        EXPECT_EQ(f.folder_names(), Names{"workspaces.json"});
      }
    }
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(f.save(workspace_json("new"))) << c.what;
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // A refused load leaves an empty list, so new is then the only workspace; otherwise it follows
    // those loaded.
    Names expected = c.loaded;
    expected.push_back("new:W");
    EXPECT_EQ(f.ids(), expected) << c.what;
    EXPECT_EQ(f.file_list(), workspace::list_workspaces(f.modules.workspaces)) << c.what;
    const Names names = f.folder_names();
    if (!c.refused) {
      EXPECT_EQ(names, Names{"workspaces.json"}) << c.what;
      continue;
    }
    ASSERT_EQ(names.size(), 2u) << c.what;
    EXPECT_EQ(names[0], "workspaces.json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[1], m, std::regex(R"(workspaces\.json\.refused-(\d+))"))) << names[1];
    // A regular file gets its name at load, before the clock was read, so the lower bound allows
    // five seconds for the steps in between.
    EXPECT_GE(std::stoll(m[1]), before - 5);
    EXPECT_LE(std::stoll(m[1]), after);
    if (regular)
      EXPECT_EQ(read_bytes(f.config / names[1]), original) << c.what;
    else
      EXPECT_TRUE(fs::is_directory(f.config / names[1] / "inner"));
    EXPECT_EQ((*f.notices())[0]["keptAs"], (f.config / names[1]).string()) << c.what;

    // Kept aside once: later writes replace the file they wrote.
    ASSERT_TRUE(f.call("workspace_delete", {{"id", "new"}}));
    EXPECT_EQ(f.folder_names(), names) << c.what;
  }
}

TEST(WorkspaceStore, LoadsOnce) {
  Fixture f;
  write_bytes(f.file, "[" + workspace_json("a").dump() + "]");
  workspace::load_workspaces(f.modules.workspaces);
  // A second load that read the file again would bring in b.
  write_bytes(f.file, "[" + workspace_json("b").dump() + "]");
  workspace::load_workspaces(f.modules.workspaces);
  EXPECT_EQ(f.ids(), Names{"a:W"});
}

TEST(WorkspaceStore, RefusedArgumentsChangeNothing) {
  Fixture f;
  ASSERT_TRUE(f.save(workspace_json("a")));
  const std::string before = read_bytes(f.file);
  const std::string huge = "1" + std::string(39, '0') + ".0";
  // Each of the three workspaces built here would be fit to save but for one field, so accepting
  // one by mistake would show as a second workspace b.
  json bad_weight = workspace_json("b", "W", "/r", {pane("p", ".")});
  bad_weight["layout"]["panes"][0]["sizeWeight"] = 1e39;
  json no_role = workspace_json("b");
  no_role["layout"]["panes"][0].erase("role");
  json number_time = workspace_json("b");
  number_time["updatedAt"] = 5;
  // The refusal names the argument and the command before the reader's own message; a missing key
  // is reported in the same form.
  const std::string save = "invalid args `workspace` for command `workspace_save`: ";
  const struct {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"workspace_save", {{"workspace", bad_weight}},
       save + "invalid value: floating point `" + huge + "`, expected a finite f32"},
      {"workspace_save", {{"workspace", no_role}}, save + "missing field `role`"},
      {"workspace_save", {{"workspace", number_time}}, save + "invalid type: integer `5`, expected a string"},
      {"workspace_save", {{"workspace", nullptr}}, save + "invalid type: null, expected struct WorkspaceDefinition"},
      {"workspace_save", json::object(), save + "command workspace_save missing required key workspace"},
      {"workspace_delete", {{"id", 5}},
       "invalid args `id` for command `workspace_delete`: invalid type: integer `5`, expected a string"},
      {"workspace_delete", json::object(),
       "invalid args `id` for command `workspace_delete`: command workspace_delete missing required key id"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.command, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.ids(), Names{"a:W"});
    EXPECT_EQ(read_bytes(f.file), before);
  }
  // workspace_list ignores whatever it is given.
  EXPECT_EQ(f.call("workspace_list", {{"x", 1}})->size(), 1u);
}

TEST(WorkspaceStore, FileModes) {
  Fixture f;
  ASSERT_TRUE(f.save(workspace_json("a")));
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(f.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A replaced file keeps its mode; no temporary file stays behind.
  ::chmod(f.file.c_str(), 0640);
  ASSERT_TRUE(f.save(workspace_json("b")));
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The replacement is a separate file, so it has to be given the old one's mode; 0600 here would
  // show that this was left out.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(f.folder_names(), Names{"workspaces.json"});
}

// Saves killed at any instant leave workspaces.json whole; the next load
// leaves no temporary file in the folder.
TEST(WorkspaceStore, KilledSavesLeaveNoTemporaryFileAfterTheNextLoad) {
  Fixture f;
  // Two lists of a few megabytes, saved in turn.
  std::vector<WorkspaceDefinition> lists[2];
  for (int which = 0; which < 2; ++which)
    for (int i = 0; i < 40; ++i) {
      const std::string id = "w" + std::to_string(which) + "-" + std::to_string(i);
      // Forty names of 100,000 characters make each list about 4 MB, so a kill can land in the
      // middle of a write.
      auto w = WorkspaceDefinition::from_json(workspace_json(id, std::string(100'000, 'n')));
      ASSERT_TRUE(w) << w.error();
      // Loading fills pane folders, so the lists are normalised first; with the cwd still at . the
      // comparison at the end would fail.
      lists[which].push_back(workspace::normalize_workspace(*w));
    }
  const auto save = [&] {
    for (const auto& list : lists) {
      // Persisting directly writes the list as it stands, without the new time a save command
      // sets, so the file can equal lists[0] or lists[1] exactly.
      workspace::WorkspaceStore store;
      store.workspaces = list;
      (void)workspace::persist_workspaces(store);
    }
  };
  ASSERT_TRUE(kill_while_saving(20, save, [&] { return fs::exists(f.file); }, std::chrono::microseconds(100'000)));

  workspace::load_workspaces(f.modules.workspaces);
  EXPECT_EQ(f.folder_names(), Names{"workspaces.json"});
  const auto loaded = workspace::list_workspaces(f.modules.workspaces);
  // Both complete lists are allowed, as a kill may come before or after a replacement. A cut or
  // mixed list equals neither, since the ids carry the list's number.
  EXPECT_TRUE(loaded == lists[0] || loaded == lists[1]) << loaded.size() << " workspaces";
}

// Every way a write fails: the answer names the file and the cause, and the
// list stays what the file holds.
TEST(WorkspaceStore, FailedWriteLeavesTheListAsTheFileHasIt) {
  // Each case breaks a different step: making the folder, putting the new file in place, creating
  // the temporary file, and filling it.
  const struct {
    const char* what;
    std::string expected;  // the start of the answer; the file's path follows the verb
  } cases[] = {
      {"a file in the folder's place", "Could not create the folder of <file>: Not a directory (os error 20)"},
      {"a folder in the file's place", "Could not replace <file>: Is a directory (os error 21)"},
      {"a read-only folder", "Could not create a temporary file for <file>: Read-only file system (os error 30)"},
      {"a full disk", "Could not write <file>: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::optional<SmallDisk> disk;
    const std::string what = c.what;
    if (what == "a read-only folder" || what == "a full disk") {
      // Mounted before the first save, so that workspaces.json lies on the small disk. A skip ends
      // the whole test, but the two cases without a mount come first in the table and have already
      // run.
      disk.emplace(f.config, "256k");
      if (!disk->mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    ASSERT_TRUE(f.save(workspace_json("a")));
    const std::string before = read_bytes(f.file);
    if (what == "a file in the folder's place") {
      fs::remove_all(f.config);
      write_bytes(f.config, "not a folder");
    } else if (what == "a folder in the file's place") {
      fs::remove(f.file);
      // A file cannot be renamed over a directory, so this fails at the last step, after the
      // temporary file is written.
      write_bytes(f.file / "inner", "x");
    } else if (what == "a read-only folder") {
      ASSERT_TRUE(disk->read_only());
    } else {
      // With no room left the temporary file can still be created; the failure comes when its
      // bytes are written.
      ASSERT_TRUE(disk->fill_but(0));
    }
    std::string expected = c.expected;
    // The path is known only once the fixture exists; 6 is the length of the placeholder.
    expected.replace(expected.find("<file>"), 6, f.file.string());
    auto saved = f.save(workspace_json("b"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(expected)) << saved.error();
    // b must not stay in memory after its write failed, or a later successful save would write it.
    EXPECT_EQ(f.ids(), Names{"a:W"});
    auto deleted = f.call("workspace_delete", {{"id", "a"}});
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with(expected)) << deleted.error();
    // A failed delete must not drop a from memory either.
    EXPECT_EQ(f.ids(), Names{"a:W"});
    if (what == "a read-only folder" || what == "a full disk") {
      // Only these two cases can compare, as the other two removed the file themselves.
      EXPECT_EQ(read_bytes(f.file), before);
      // Room again: the next write carries only what the user did since.
      if (what == "a read-only folder")
        ASSERT_TRUE(disk->read_only(false));
      else
        fs::remove(f.config / "filler");
      ASSERT_TRUE(f.save(workspace_json("c")));
      EXPECT_EQ(f.ids(), (Names{"a:W", "c:W"}));
      EXPECT_EQ(f.file_list(), workspace::list_workspaces(f.modules.workspaces));
    }
  }
}

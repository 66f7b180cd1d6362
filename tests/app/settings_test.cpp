/*
 * Checks how settings are read from text and from parsed values, and how their file fares through
 * loads, saves, refusals and failures. The file tests prepare what lies at the path of
 * settings.json, run a load or a save, and then compare four things: the record held in memory,
 * the bytes on disk, the names in the folder and the notices. A load happens only where a test
 * asks for it, and it affects the next save, because a file refused at load is kept aside instead
 * of overwritten. Tests that need a mount, another user or an inode flag skip or leave out their
 * checks where the system does not allow it.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/small_disk.hpp"
#include "support/user_app.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;
using app::AppSettings;

namespace {

// The base is built before the members, so config already has its value when file is derived from
// it.
struct SettingsFixture : UserApp {
  fs::path file = config / "settings.json";

  // Registers the commands but loads nothing, which lets a test put its own file in place before
  // it calls load_settings.
  SettingsFixture() : UserApp("settings") { app::register_settings_commands(table, app); }

  std::string log_text() { return read_bytes(log); }
  std::vector<std::string> folder_names() { return names_in(config); }
};

// Both parsed for its values and compared byte for byte with written text, so the order of keys
// and the indent matter. A new setting has to be added here at its declared place.
const char* kDefaultText = R"({
  "theme": "quorlenix-dark",
  "v4RuntimePath": null,
  "v4GatewayUrl": null,
  "v4PythonPath": null,
  "defaultShell": null,
  "quorlenixCliPath": null,
  "showReportPanel": true,
  "lastWorkspaceId": null,
  "lumenrailUrl": "https://lumenrail.quorlenix.io",
  "templateUrl": "https://devstudio.quorlenix.io/api/template-service",
  "comfortPromptEnabled": true,
  "qelAutoRoute": true,
  "toolsTab": "report"
})";

// The default record with the keys of `changes` replaced.
json settings_with(const json& changes) {
  // Only top-level keys are replaced. The result is a json, which sorts its keys, so it can stand
  // for values but not for the declared order.
  json out = json::parse(kDefaultText);
  out.update(changes);
  return out;
}

// The conversion to json sorts the keys, so that the text can be compared with a dump of
// settings_with.
std::string show(const Result<AppSettings>& r) { return r ? "ok " + json(r->to_json()).dump() : "error " + r.error(); }

}  // namespace

TEST(SettingsRecords, ReadingRules) {
  // Absent keys take their defaults with one exception: without comfortPromptEnabled the record
  // reads as false, although the default record holds true. That is why the expected value names
  // it.
  const std::string partial =
      settings_with({{"theme", "x"}, {"showReportPanel", false}, {"comfortPromptEnabled", false}}).dump();
  struct Case {
    std::string what;
    std::string input;
    std::string expected;
    // With "same", from_json must give the answer in expected; any other text except "skip" is the
    // answer wanted from from_json alone.
    std::string from_value = "same";  // "skip": a parsed value cannot hold the case
  };
  // An array fills the fields by position, and the length in an error is the first position that
  // may not be absent. ["x"] reports 4, as positions 1 to 3 may be left out but defaultShell may
  // not; six elements report 6, the place of showReportPanel. Eight are enough, and the other five
  // take their values as for absent keys. With fourteen, text and parsed value are refused in
  // different words.
  const Case cases[] = {
      {"two keys", R"({"theme":"x","showReportPanel":false})", "ok " + partial},
      {"no theme", R"({"showReportPanel":true})", "error missing field `theme`"},
      {"no showReportPanel", R"({"theme":"x"})", "error missing field `showReportPanel`"},
      {"toolsTab null", R"({"theme":"x","showReportPanel":false,"toolsTab":null})",
       "error invalid type: null, expected a string"},
      {"showReportPanel as text", R"({"theme":"x","showReportPanel":"true"})",
       R"(error invalid type: string "true", expected a boolean)"},
      {"v4GatewayUrl null and empty",
       R"({"theme":"x","showReportPanel":false,"v4GatewayUrl":null,"v4PythonPath":""})",
       "ok " + settings_with({{"theme", "x"}, {"showReportPanel", false}, {"comfortPromptEnabled", false},
                              {"v4PythonPath", ""}})
                   .dump()},
      {"Theme in other case", R"({"Theme":"x","showReportPanel":false})", "error missing field `theme`"},
      {"unknown keys with any value", R"({"theme":"x","showReportPanel":false,"a":{"b":[1]},"c":[null]})",
       "ok " + partial},
      {"theme twice", R"({"theme":"x","theme":"y","showReportPanel":false})", "error duplicate field `theme`", "skip"},
      {"array of one text", R"(["x"])", "error invalid length 4, expected struct AppSettings with 13 elements"},
      {"empty array", "[]", "error invalid length 0, expected struct AppSettings with 13 elements"},
      {"array of six", R"(["x",null,null,null,null,null])",
       "error invalid length 6, expected struct AppSettings with 13 elements"},
      {"array of eight", R"(["x",null,null,null,null,null,false,null])", "ok " + partial},
      {"array of fourteen",
       R"(["x",null,null,null,null,null,false,null,"l","t",true,true,"r",1])", "error trailing characters",
       "error invalid length 14, expected fewer elements in array"},
      {"a number", "5", "error invalid type: integer `5`, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(AppSettings::from_text(c.input)), c.expected) << c.what;
    // json::parse keeps one value for a repeated key, so the duplicate could not be seen by
    // from_json.
    if (c.from_value != "skip") {
      EXPECT_EQ(show(AppSettings::from_json(json::parse(c.input))), c.from_value == "same" ? c.expected : c.from_value)
          << c.what;
    }
  }
}

TEST(SettingsRecords, QuorlenixSettingsAndWriting) {
  // Dumps the record without turning it into a sorted json, so these comparisons check the order
  // of keys as well.
  auto show_q = [](const Result<workspace::QuorlenixSettings>& r) {
    return r ? "ok " + r->to_json().dump() : "error " + r.error();
  };
  EXPECT_EQ(show_q(workspace::QuorlenixSettings::from_text(R"({"debugMode":false,"autoApprove":false,"autoSave":true})")),
            R"(ok {"debugMode":false,"autoApprove":false,"autoSave":true,"cliPath":null})");
  EXPECT_EQ(show_q(workspace::QuorlenixSettings::from_json(json::parse(R"({"debugMode":false,"autoApprove":false})"))),
            "error missing field `autoSave`");
  // The object form may leave out cliPath and gets null, but the array form must give all four
  // elements.
  EXPECT_EQ(show_q(workspace::QuorlenixSettings::from_text("[false,false,true]")),
            "error invalid length 3, expected struct QuorlenixSettings with 4 elements");
  EXPECT_EQ(show_q(workspace::QuorlenixSettings::from_text("[true,false,true,\"q\"]")),
            R"(ok {"debugMode":true,"autoApprove":false,"autoSave":true,"cliPath":"q"})");
  EXPECT_EQ(show_q(workspace::QuorlenixSettings::from_json(nullptr)),
            "error invalid type: null, expected struct QuorlenixSettings");

  // The first check fixes the written form of the defaults byte for byte; the second holds the
  // struct's own initial values to the same record.
  EXPECT_EQ(record::pretty_text(app::default_settings().to_json()), kDefaultText);
  EXPECT_EQ(app::default_settings(), AppSettings{});
}

TEST(SettingsFile, MissingFileKeepsDefaultsAndFirstSaveMakesNoBackup) {
  SettingsFixture f;
  app::load_settings(f.app);
  EXPECT_EQ(app::clone_settings(f.state), app::default_settings());
  // Neither the load nor settings_get may make the folder; only a save does.
  EXPECT_FALSE(fs::exists(f.config));
  // Keys in declared order.
  EXPECT_EQ(*f.call("settings_get"), ordered_json::parse(kDefaultText));
  EXPECT_FALSE(fs::exists(f.config));

  // Gives just the two required keys and an unknown one. The record is taken as a whole, not
  // merged with the held one, so comfortPromptEnabled turns from its default true to false.
  auto saved = f.call("settings_save", {{"settings", {{"theme", "x"}, {"showReportPanel", true}, {"extra", 1}}}});
  const json expected = settings_with({{"theme", "x"}, {"comfortPromptEnabled", false}});
  ASSERT_TRUE(saved) << saved.error();
  // The expected value goes through AppSettings to get its keys into declared order, which the
  // sorted json has lost.
  EXPECT_EQ(*saved, AppSettings::from_json(expected)->to_json());
  EXPECT_EQ(*f.call("settings_get"), *saved);
  // Every key in declared order; the unknown key dropped.
  EXPECT_EQ(read_bytes(f.file), record::pretty_text(AppSettings::from_json(expected)->to_json()));
  EXPECT_EQ(read_bytes(f.file).find("extra"), std::string::npos);
  // The only name left is the file itself: neither a temporary file nor a settings.json.previous
  // stays behind.
  EXPECT_EQ(f.folder_names(), std::vector<std::string>{"settings.json"});
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second save replaces the file and keeps its mode.
  ::chmod(f.file.c_str(), 0644);
  // The mode was changed to 0644 by hand, so a save that gave each new file 0600 would fail the
  // check below.
  ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "y"}, {"showReportPanel", false}}}}));
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(f.folder_names(), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(app::clone_settings(f.state).theme, "y");
}

TEST(SettingsFile, RefusedArgumentChangesNothing) {
  SettingsFixture f;
  // Puts a known record in memory and on disk, so that a refused call which touched either would
  // show.
  ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "kept"}, {"showReportPanel", true}}}}));
  const std::string before = read_bytes(f.file);
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "invalid args `settings` for command `settings_save`: command settings_save missing required key settings"},
      {{{"settings", {{"showReportPanel", true}}}}, "invalid args `settings` for command `settings_save`: missing field `theme`"},
      {{{"settings", {{"theme", "x"}, {"showReportPanel", "yes"}}}},
       R"(invalid args `settings` for command `settings_save`: invalid type: string "yes", expected a boolean)"},
      {{{"settings", nullptr}}, "invalid args `settings` for command `settings_save`: invalid type: null, expected struct AppSettings"},
  };
  // All cases share one fixture, so an earlier refusal must also leave nothing that changes a
  // later one.
  for (const auto& c : cases) {
    auto r = f.call("settings_save", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(app::clone_settings(f.state).theme, "kept");
    EXPECT_EQ(read_bytes(f.file), before);
  }
}

TEST(SettingsFile, RefusedFileIsKeptAsideAtLoadAndTold) {
  const std::string valid = R"({"theme":"mine","showReportPanel":false})";
  const struct {
    std::string what;
    std::string bytes;
    std::string reason;  // the start of the notice's reason
  } cases[] = {
      {"invalid JSON", "{theme: mine}", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, ""},
      {"null theme", R"({"theme":null,"showReportPanel":false})", ""},
      {"duplicate key", R"({"theme":"a","showReportPanel":false,"theme":"b"})", "duplicate field `theme`"},
      {"wrong type", R"({"theme":"a","showReportPanel":0})", ""},
      {"a missing key", R"({"theme":"a"})", "missing field `showReportPanel`"},
      {"truncated", valid.substr(0, 20), ""},
      {"not UTF-8", "{\"theme\":\"\xFF\",\"showReportPanel\":false}", ""},
      {"a NUL after the record", valid + std::string(1, '\0') + "garbage", ""},
      {"nested 100,000 levels deep",
       R"({"theme":"mine","showReportPanel":false,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f;
    // Written before the load, as a new fixture has neither the file nor its folder.
    write_bytes(f.file, c.bytes);
    app::load_settings(f.app);
    EXPECT_EQ(app::clone_settings(f.state), app::default_settings());
    EXPECT_EQ(*f.call("settings_get"), ordered_json::parse(kDefaultText));

    // Kept aside at once, byte for byte, and told.
    auto names = f.folder_names();
    // A single name means that the refused file was moved, not copied: settings.json itself is
    // gone.
    ASSERT_EQ(names.size(), 1u);
    const fs::path aside = f.config / names[0];
    ASSERT_TRUE(names[0].starts_with("settings.json.refused-")) << names[0];
    // What follows the prefix is the time in whole seconds since 1970. It is checked to be digits
    // before stoll reads it, and may differ by 5 seconds from the clock now.
    const std::string seconds = names[0].substr(std::string("settings.json.refused-").size());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NEAR(std::stoll(seconds), std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch()).count(), 5);
    EXPECT_EQ(read_bytes(aside), c.bytes);
    EXPECT_NE(f.log_text().find("refused file kept aside: " + f.file.string() + " -> " + aside.string()),
              std::string::npos);
    const json notices = *f.call("load_notices");
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["file"], f.file.string());
    EXPECT_EQ(notices[0]["keptAs"], aside.string());
    EXPECT_EQ(notices[0]["notKept"], nullptr);
    // Only the start of the reason is compared, so the words that follow it may change.
    EXPECT_TRUE(notices[0]["reason"].get<std::string>().starts_with(c.reason)) << notices[0]["reason"];
    EXPECT_NE(notices[0]["reason"], "");

    // A save at once replaces nothing of it.
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}}));
    EXPECT_EQ(AppSettings::from_text(read_bytes(f.file))->theme, "new");
    names = f.folder_names();
    // One new settings.json and the file kept aside; the save made no copy of its own.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_bytes(aside), c.bytes);
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "newer"}, {"showReportPanel", true}}}}));
    // The second save finds a file that was written by the first, so it has nothing to keep aside
    // and adds no name.
    EXPECT_EQ(f.folder_names(), names);
    EXPECT_EQ(read_bytes(aside), c.bytes);
  }
}

// What is not a regular file stays where it is until the next save keeps it aside.
TEST(SettingsFile, SomethingElseInTheFilesPlaceIsToldAndKeptAsideByTheNextSave) {
  const struct {
    const char* what;
    // Puts the object at the path it is given, together with the folder above it.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a folder", [](const fs::path& p) { write_bytes(p / "inside", "x"); }},
      {"a FIFO", [](const fs::path& p) { fs::create_directories(p.parent_path()), ::mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f;
    c.make(f.file);
    // A plain blocking open of a FIFO waits for a writer, so this call returns only if the load
    // avoids that.
    app::load_settings(f.app);
    EXPECT_EQ(app::clone_settings(f.state), app::default_settings());
    EXPECT_EQ(f.folder_names(), std::vector<std::string>{"settings.json"});
    // keptAs and notKept are both null because the load has not tried to move it, unlike a regular
    // file that is refused.
    EXPECT_EQ(*f.call("load_notices"), json::array({{{"file", f.file.string()},
                                                      {"reason", "it is not a regular file"},
                                                      {"keptAs", nullptr},
                                                      {"notKept", nullptr}}}));
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}}));
    const auto names = f.folder_names();
    ASSERT_EQ(names.size(), 2u);
    // settings.json is the start of the other name and so sorts before it, which puts the kept one
    // at index 1.
    EXPECT_TRUE(names[1].starts_with("settings.json.refused-")) << names[1];
    // The notice from the load is updated by the save: its keptAs was null and now names the new
    // place.
    EXPECT_EQ((*f.call("load_notices"))[0]["keptAs"], (f.config / names[1]).string());
    EXPECT_EQ(AppSettings::from_text(read_bytes(f.file))->theme, "new");
  }
}

// A settings.json its owner may not read (mode 000) is kept aside at load,
// read by a user other than root (root reads any file).
TEST(SettingsFile, AnUnreadableFileIsKeptAsideAndTold) {
  SettingsFixture f;
  write_bytes(f.file, R"({"theme":"mine","showReportPanel":false})");
  // The user id that Linux systems commonly give to "nobody".
  const uid_t nobody = 65534;
  // Only root can hand files over. The folder goes too, because moving a file aside needs write
  // access to the folder, not to the file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.config.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(f.file.c_str(), nobody, nobody), 0);
  }
  ::chmod(f.file.c_str(), 0);
  // The load runs in a child process so that the test itself keeps its rights. The notices are
  // held in the child's memory, so they are read there and come back as text.
  const std::string answer = in_child([&] {
    // The group is changed first: once the user id is no longer root, the process may not change
    // its group.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return std::string("cannot drop root");
    // Fails when a folder above the scratch folder is closed to other users. The test is then
    // skipped, since the load could not reach the file at all.
    if (::access(f.config.c_str(), W_OK | X_OK) != 0) return std::string("config folder out of reach");
    app::load_settings(f.app);
    return json(*f.call("load_notices")).dump();
  });
  if (answer == "config folder out of reach") GTEST_SKIP() << "the scratch folder is out of a plain user's reach";
  const auto names = f.folder_names();
  ASSERT_EQ(names.size(), 1u) << answer;
  ASSERT_TRUE(names[0].starts_with("settings.json.refused-"));
  EXPECT_EQ(json::parse(answer), json::array({{{"file", f.file.string()},
                                               {"reason", "Permission denied (os error 13)"},
                                               {"keptAs", (f.config / names[0]).string()},
                                               {"notKept", nullptr}}}));
}

// Every way a save fails names settings.json and the system's cause; the
// held record and the file stay as they were.
TEST(SettingsFile, SaveFailuresNameTheFileAndTheCause) {
  // Each case stops the save at another step: making the temporary file, writing it, or making the
  // folder.
  const struct {
    const char* what;
    std::string expected;  // the start of the answer; <file> is settings.json's path
  } cases[] = {
      {"a read-only folder", "Could not create a temporary file for <file>: Read-only file system (os error 30)"},
      {"a full disk", "Could not write <file>: No space left on device (os error 28)"},
      {"a file in the folder's place", "Could not create the folder of <file>: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFixture f;
    const std::string what = c.what;
    // Empty for the last case, which removes the config folder itself; a folder that serves as a
    // mount point could not be removed.
    std::optional<SmallDisk> disk;
    if (what != "a file in the folder's place") {
      disk.emplace(f.config, "256k");
      if (!disk->mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // This save has to succeed before the disk is changed, so that there is an old record to keep.
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "old"}, {"showReportPanel", true}}}}));
    const std::string before = read_bytes(f.file);
    if (what == "a read-only folder") {
      ASSERT_TRUE(disk->read_only());
    } else if (what == "a full disk") {
      // With no free bytes a new file can still be made but not filled, so the answer names the
      // write and not the temporary file.
      ASSERT_TRUE(disk->fill_but(0));
    } else {
      // A regular file now stands where the folder should be, which gives "Not a directory" when
      // the folder is to be made.
      fs::remove_all(f.config);
      write_bytes(f.config, "not a folder");
    }
    std::string expected = c.expected;
    expected.replace(expected.find("<file>"), 6, f.file.string());
    auto r = f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
    EXPECT_EQ((*f.call("settings_get"))["theme"], "old");
    // In the case without a disk the old file went with its folder, so there are no bytes to
    // compare.
    if (disk) {
      EXPECT_EQ(read_bytes(f.file), before);
    }
  }
}

// A file that cannot be moved aside (a read-only folder) is told as left in place.
TEST(SettingsFile, RefusedFileInAReadOnlyFolderIsToldAsLeftInPlace) {
  SettingsFixture f;
  SmallDisk disk(f.config);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_bytes(f.file, "{cut");
  // Made read-only only after the bad file is written; from here on the load can read the file but
  // not rename it.
  ASSERT_TRUE(disk.read_only());
  app::load_settings(f.app);
  const json notices = *f.call("load_notices");
  ASSERT_EQ(notices.size(), 1u);
  // keptAs stays null and notKept gives the cause, which tells this apart from a file that nobody
  // has tried to move yet.
  EXPECT_EQ(notices[0]["keptAs"], nullptr);
  EXPECT_EQ(notices[0]["notKept"], "Read-only file system (os error 30)");
  EXPECT_EQ(read_bytes(f.file), "{cut");
  // The save fails, says where and why, and the held record stays what the file gave.
  auto r = f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not create a temporary file for " + f.file.string() +
                                    ": Read-only file system (os error 30)"))
      << r.error();
  // The refused file gave no record, so the defaults are held, and the failed save must not
  // replace them with "new".
  EXPECT_EQ(app::clone_settings(f.state), app::default_settings());
  // Writable again: the next save keeps the file aside before it writes.
  ASSERT_TRUE(disk.read_only(false));
  // The refusal is still remembered after the failed save, otherwise this one would overwrite the
  // bytes.
  ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}}));
  // Counts files by content, whatever their name: 0 would mean the bytes were lost, 2 that they
  // were copied and not moved.
  int kept = 0;
  for (const auto& name : f.folder_names()) kept += read_bytes(f.config / name) == "{cut";
  EXPECT_EQ(kept, 1);
}

TEST(SettingsFile, RefusedFileAsideNeverReplacesAnEarlierOne) {
  SettingsFixture f;
  write_bytes(f.file, "first");
  // The name this second would take is already taken.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Takes the names of four seconds, so the load still meets a taken one if the clock moves on:
  // from 100 these are the suffixes 100 to 103.
  for (auto s = now; s <= now + 3; ++s) write_bytes(f.config / ("settings.json.refused-" + std::to_string(s)), "older");
  app::load_settings(f.app);
  ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}}));
  int older = 0, first = 0;
  for (const auto& name : f.folder_names()) {
    const std::string bytes = read_bytes(f.config / name);
    older += bytes == "older";
    first += bytes == "first";
  }
  // All four earlier files must keep their bytes, and the refused one must be there once under
  // some other name.
  EXPECT_EQ(older, 4);
  EXPECT_EQ(first, 1);
}

// The old address is replaced with or without slashes at its end. A further path or another letter
// case makes it a different address, which is kept as stored, including its own closing slash.
TEST(SettingsFile, LegacyTemplateAddressIsReplacedOnlyExactly) {
  const std::string fallback = app::default_template_url();
  const struct {
    std::string stored;
    std::string loaded;
  } cases[] = {
      {"https://templates.quorlenix.io", fallback},
      {"https://templates.quorlenix.io/", fallback},
      {"https://templates.quorlenix.io///", fallback},
      {"https://templates.quorlenix.io/v2", "https://templates.quorlenix.io/v2"},
      {"https://templates.quorlenix.io/v2/", "https://templates.quorlenix.io/v2/"},
      {"https://Templates.quorlenix.io", "https://Templates.quorlenix.io"},
      {"https://example.test/", "https://example.test/"},
  };
  for (const auto& c : cases) {
    SettingsFixture f;
    const std::string text = json{{"theme", "t"}, {"showReportPanel", true}, {"templateUrl", c.stored}}.dump();
    write_bytes(f.file, text);
    app::load_settings(f.app);
    EXPECT_EQ((*f.call("settings_get"))["templateUrl"], c.loaded) << c.stored;
    EXPECT_EQ((*f.call("settings_get"))["theme"], "t") << c.stored;
    // The replacement happens in the held record only; a load does not write the file.
    EXPECT_EQ(read_bytes(f.file), text);
  }
}

TEST(SettingsFile, StageAndCommitFailuresLeaveSettingsJsonAsItWas) {
  {
    // settings.json.previous cannot be made: a folder holding a file is in its place.
    SettingsFixture f;
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "old"}, {"showReportPanel", true}}}}));
    const std::string before = read_bytes(f.file);
    // The file inside matters: an empty folder could simply be removed to make room for the
    // backup, a filled one cannot.
    write_bytes(f.config / "settings.json.previous" / "x", "x");
    auto r = f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to stage existing settings " + f.file.string() + ": File exists (os error 17)");
    EXPECT_EQ(read_bytes(f.file), before);
    // No temporary file is left beside the two names that were there before.
    EXPECT_EQ(f.folder_names(), (std::vector<std::string>{"settings.json", "settings.json.previous"}));
    EXPECT_EQ((*f.call("settings_get"))["theme"], "old");
  }
  {
    // settings.json is a folder: the rename cannot replace it.
    SettingsFixture f;
    // No load runs here, so the folder was never noted as refused. The save therefore does not
    // keep it aside, as it does after a load, but goes on to the rename and fails there.
    write_bytes(f.file / "inside", "x");
    auto r = f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to commit settings to " + f.file.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(f.file / "inside"), "x");
    EXPECT_EQ(f.folder_names(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ((*f.call("settings_get"))["theme"], "quorlenix-dark");
  }
  {
    // An immutable settings.json (where the file system and privileges allow
    // one): no link can be made, so it is copied, and the rename fails.
    SettingsFixture f;
    ASSERT_TRUE(f.call("settings_save", {{"settings", {{"theme", "old"}, {"showReportPanel", true}}}}));
    const std::string before = read_bytes(f.file);
    const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // Adds the flag to those the file already has and sets it only if they could be read. Where
    // this is refused, the checks below are left out and the block still passes.
    const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (immutable) {
      auto r = f.call("settings_save", {{"settings", {{"theme", "new"}, {"showReportPanel", true}}}});
      // Cleared before the first assertion, because a failing ASSERT leaves the test at once and
      // an immutable file could not be removed with the scratch folder.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Failed to commit settings to " + f.file.string() + ": Operation not permitted (os error 1)");
      EXPECT_EQ(read_bytes(f.file), before);
      // Both the temporary file and the copy made as settings.json.previous have to be gone after
      // the failed rename.
      EXPECT_EQ(f.folder_names(), std::vector<std::string>{"settings.json"});
    }
    if (fd >= 0) ::close(fd);
  }
}

// A save killed at any instant leaves settings.json whole: the old record or the new.
TEST(SettingsFile, KilledSavesLeaveOneWholeRecord) {
  // Uses the folders directly and not the fixture, as several TestApp objects in different
  // processes work on the same file.
  ScratchRuntimeRoot scratch{"settings"};
  UserFolders user{scratch.root / "user"};
  const fs::path file = scratch.root / "user" / "config" / "io.quorlenix.buildloft" / "settings.json";
  AppSettings a, b;
  a.theme = "a";
  b.theme = "b";
  // Makes b far longer than a, so a cut record, or one written over the other, would equal
  // neither.
  b.last_workspace_id = std::string(20000, 'w');
  b.comfort_prompt_enabled = false;
  {
    // Stores a first, so the file exists even when a child is killed before its first save. The
    // app is gone before the first fork.
    buildloft::testing::TestApp t;
    ASSERT_TRUE(app::apply_settings(t.app, a));
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      buildloft::testing::TestApp t;
      // Never ends by itself. It writes b first and then takes turns, so a change of record is
      // under way in each save after the first.
      for (int i = 0;; ++i) (void)app::apply_settings(t.app, i % 2 ? a : b);
    }
    // Waits between 0 and 20 milliseconds, so the kill may come during the start of the app or
    // within one of many saves.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(child, SIGKILL);
    // Once waitpid returns the child is gone, so nothing writes the file while it is read below.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto read = AppSettings::from_text(read_bytes(file));
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    EXPECT_TRUE(*read == a || *read == b) << "round " << round;
  }
  // The next load leaves no temporary file of the killed saves.
  buildloft::testing::TestApp t;
  // A save killed halfway may leave its settings.json.previous, which is why that name is allowed
  // below while others are not.
  app::load_settings(t.app);
  EXPECT_TRUE(app::clone_settings(t.state) == a || app::clone_settings(t.state) == b);
  for (const auto& name : names_in(file.parent_path()))
    EXPECT_TRUE(name == "settings.json" || name == "settings.json.previous") << name;
}

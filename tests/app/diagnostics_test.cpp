/*
 * Runs the registered diagnostics commands against a user folder prepared for the test and reads
 * back the file they produce. A test lays out its log, settings, search path or folders first,
 * because the export takes them in when it is called. Fixture::export_file then gives the path and
 * the parsed document to compare. Tests with a table of cases build a new Fixture for each case,
 * so no log or folder carries over.
 */
#include "app/diagnostics.hpp"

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
#include "support/files.hpp"
#include "support/user_app.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// The base is constructed first, so `user_dir` is ready when `downloads` is initialised from it.
struct Fixture : UserApp {
  fs::path downloads = user_dir / "home" / "Downloads";

  // The empty search path keeps a tool installed on the test machine out of the results. Creating
  // Downloads makes it the default target; the fallback test removes it again.
  Fixture() : UserApp("diagnostics", SearchPath::Empty) {
    app::register_diagnostics_command(table, app);
    fs::create_directories(downloads);
  }

  // Runs the command; the answered path and the file's document.
  std::pair<std::string, json> export_file() {
    auto r = call("export_diagnostics");
    if (!r) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and the caller gets an empty path and a null document.
      ADD_FAILURE() << r.error();
      return {};
    }
    const std::string path = r->get<std::string>();
    return {path, json::parse(read_bytes(path))};
  }
};

}  // namespace

TEST(Diagnostics, DocumentMembersNameAndLogLine) {
  Fixture f;
  write_bytes(f.log, "short log\n");
  {
    // The braces end each lock before the export runs on the same state.
    std::lock_guard lock(f.modules.workspaces.mutex);
    // Two default records are enough, since only their number is exported.
    f.modules.workspaces.workspaces.resize(2);
  }
  {
    std::lock_guard lock(f.state.settings_mutex);
    f.state.settings.v4_python_path = "/usr/bin/python3";
  }
  const auto [path, doc] = f.export_file();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(path, m, std::regex(f.downloads.string() + R"(/quorlenix-buildloft-support-(\d+)\.json)")))
      << path;
  // The file name, createdAtUnix and the correlation id must share one clock reading; separate
  // readings could differ when a second ends between them.
  const std::int64_t seconds = std::stoll(m[1]);
  EXPECT_EQ(doc["createdAtUnix"], seconds);
  EXPECT_TRUE(std::regex_match(doc["correlationId"].get<std::string>(),
                               std::regex("bl-" + std::to_string(seconds) + "-[0-9a-f]{32}")))
      << doc["correlationId"];
  EXPECT_EQ(doc["buildloftVersion"], f.context.version);
  EXPECT_EQ(doc["cli"], json::parse(R"({"detected":false,"path":null})"));
  // Exactly the text written above: the export's own line reaches the log only after the document
  // has taken its copy.
  EXPECT_EQ(doc["diagnosticLog"], "short log\n");
  EXPECT_EQ(doc["platform"], "linux");
  EXPECT_EQ(doc["privacy"], "No Quorlenix auth token, password, or BYOK API key is included.");
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["settings"], json(app::clone_settings(f.state).to_json()));
  EXPECT_EQ(doc["settings"]["v4PythonPath"], "/usr/bin/python3");
  EXPECT_EQ(doc["settings"]["v4RuntimePath"], nullptr);
  EXPECT_EQ(doc["workspaceCount"], 2);
  EXPECT_EQ(doc["updateFailure"], nullptr);
  // The eleven members checked above are all there are, so a new one fails here until it gets an
  // expectation.
  EXPECT_EQ(doc.size(), 11u);
  // Members in byte order of their keys at every level, two-space indent, no final line break.
  EXPECT_EQ(read_bytes(path), doc.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits. In Downloads the file is readable by others, unlike the
  // 0600 of the configuration folder.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string line = "diagnostics exported correlation_id=" + doc["correlationId"].get<std::string>() + " path=" + path;
  const std::string log = read_bytes(f.log);
  EXPECT_TRUE(log.starts_with("short log\n"));
  // The stamp in front of the line varies, so only its closing bracket is compared.
  EXPECT_TRUE(log.ends_with("] " + line + "\n")) << log;
}

// The failure an installer left for this start is in the export (and, with
// it, in the log).
TEST(Diagnostics, TheLastUpdatesFailure) {
  Fixture f;
  // The report lies two levels above the log file: the version on its first line, the reason on
  // the second.
  write_bytes(f.log.parent_path().parent_path() / "update-failure", "2.2.3\ncannot unpack the payload\n");
  const auto [path, doc] = f.export_file();
  EXPECT_EQ(doc["updateFailure"], json::parse(R"({"version":"2.2.3","reason":"cannot unpack the payload"})"));
  // Both members are in one document, so the failure has to reach the log before the log is read
  // for the export.
  EXPECT_NE(doc["diagnosticLog"].get<std::string>().find("update to 2.2.3 failed: cannot unpack the payload"),
            std::string::npos)
      << doc["diagnosticLog"];
}

TEST(Diagnostics, LogTailDecodedLeniently) {
  // The kept tail is 1,048,576 bytes: these 1,048,574 plus the last two bytes of the character
  // before them. Each of those two stray bytes becomes a replacement character of its own, which
  // is why two are expected.
  const std::string tail(1'048'576 - 2, 'b');
  // Some literals are split in two because a hex escape would swallow a following "b" as one more
  // digit.
  const struct {
    std::string what;
    std::optional<std::string> log;  // nothing: no log file
    std::string expected;
  } cases[] = {
      {"no log file", std::nullopt, "No diagnostic log was found."},
      {"empty log", "", ""},
      {"invalid byte inside", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // 3 MiB whose cut lands after the first byte of a three-byte character.
      {"3 MiB log", std::string(3 * 1'048'576 - 3 - tail.size(), 'a') + "\xE2\x82\xAC" + tail,
       "\xEF\xBF\xBD\xEF\xBF\xBD" + tail},
  };
  for (const auto& c : cases) {
    Fixture f;
    // No file and an empty file are different cases: the first yields a sentence, the second empty
    // text.
    if (c.log) write_bytes(f.log, *c.log);
    EXPECT_EQ(f.export_file().second["diagnosticLog"], c.expected) << c.what;
  }
}

TEST(Diagnostics, CommandLineToolOnTheSearchPath) {
  Fixture f;
  const fs::path bin = f.user_dir / "bin";
  // Skipped on the way: a file that may not be run, a folder of that name.
  write_bytes(bin / "a" / "quorlenix", "not executable");
  fs::create_directories(bin / "b" / "quorlenix");
  write_bytes(bin / "c" / "quorlenix", "#!/bin/sh\n");
  // A second runnable match, later on the path, shows that the first one is taken.
  write_bytes(bin / "d" / "quorlenix", "#!/bin/sh\n");
  fs::permissions(bin / "c" / "quorlenix", fs::perms(0755));
  fs::permissions(bin / "d" / "quorlenix", fs::perms(0755));
  // The leading colon and the double one make empty entries, which must not end the search.
  const std::string path = ":" + (bin / "a").string() + ":" + (bin / "b").string() + "::" + (bin / "c").string() + ":" +
                           (bin / "d").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(f.export_file().second["cli"],
            (json{{"detected", true}, {"path", (bin / "c" / "quorlenix").string()}}));
}

TEST(Diagnostics, FolderFallbackAndWriteFailure) {
  {
    // No downloads folder: the application configuration folder, created;
    // the file is private like the others there, a replaced one too.
    Fixture f;
    // Works because the folder is still empty; fs::remove does not delete one with content.
    fs::remove(f.downloads);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The name holds the second of the export, which is not known yet, so the eleven names from
    // now to now + 10 are all taken.
    for (auto s = now; s <= now + 10; ++s) {
      const fs::path old = f.config / ("quorlenix-buildloft-support-" + std::to_string(s) + ".json");
      write_bytes(old, "old");
      // Wider than the 0600 expected below, so the test fails if the export keeps the mode of the
      // file it replaces.
      fs::permissions(old, fs::perms(0644));
    }
    const auto [path, doc] = f.export_file();
    EXPECT_EQ(fs::path(path).parent_path(), f.user_dir / "config" / "io.quorlenix.buildloft");
    EXPECT_EQ(doc["schemaVersion"], 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    // The file's name is taken by a folder: the write fails and nothing is logged.
    Fixture f;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The same eleven names, this time as folders, which a file cannot replace.
    for (auto s = now; s <= now + 10; ++s)
      fs::create_directories(f.downloads / ("quorlenix-buildloft-support-" + std::to_string(s) + ".json"));
    // Called directly, because export_file would record the expected error as a test failure.
    auto r = f.call("export_diagnostics");
    ASSERT_FALSE(r);
    // EISDIR is error 21 on Linux.
    EXPECT_EQ(r.error(), "Could not write diagnostics: Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(f.log).find("diagnostics exported"), std::string::npos);
  }
}

TEST(Diagnostics, DownloadFolderNamedInUserDirsIsCreated) {
  // The folder the user named, also when it does not exist yet; ~/Downloads
  // and the configuration folder only when none is named.
  const struct {
    // "<user>" marks the test's user folder, whose path is known only once the Fixture exists.
    std::string line;
    std::string folder;  // below the test's user folder
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched/Exports\"", "home/Fetched/Exports"},
      {"XDG_DOWNLOAD_DIR=\"<user>/elsewhere/dl\"", "elsewhere/dl"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", "home/Downloads"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string line = c.line;
    // 6 is the length of "<user>".
    if (const auto at = line.find("<user>"); at != std::string::npos) line.replace(at, 6, f.user_dir.string());
    // The comment and the desktop entry ahead of the line check that the reader passes over what
    // it does not need.
    write_bytes(f.user_dir / "config" / "user-dirs.dirs",
                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + line + "\n");
    const fs::path expected = f.user_dir / c.folder;
    const auto [path, doc] = f.export_file();
    // The first two folders do not exist before the export. The relative path is not accepted, so
    // that case ends in the Downloads folder the Fixture made.
    EXPECT_EQ(fs::path(path).parent_path(), expected) << c.line;
    EXPECT_EQ(doc["schemaVersion"], 1) << c.line;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.line;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.line;
  }
}

TEST(Diagnostics, LogStampsAreDates) {
  // 2026-01-31 09:05:07.250 UTC in the log's own stamp, and stamps that are not.
  const std::string stamp = "[SystemTime { intervals: 134143239072500000 }]";
  // An interval is 100 ns. Taking the 116444736000000000 of the epoch case from the stamp leaves
  // 17698503072500000, which is 1769850307.25 seconds after 1970 began.
  const struct {
    std::string what;
    std::string log;
    // Equal to `log` wherever no stamp may be converted: inside a line, without digits, not closed
    // or before 1970. In the last case the cut stamp stays and the whole one after it is still
    // converted.
    std::string expected;
  } cases[] = {
      {"stamped lines", stamp + " run() start\n" + stamp + " PANIC: panicked at a.cpp:1:2:\nsecond line\n",
       "[2026-01-31 09:05:07.250 UTC] run() start\n[2026-01-31 09:05:07.250 UTC] PANIC: panicked at a.cpp:1:2:\n"
       "second line\n"},
      {"the epoch itself", "[SystemTime { intervals: 116444736000000000 }] x", "[1970-01-01 00:00:00.000 UTC] x"},
      {"a stamp inside a line", "note " + stamp + "\n", "note " + stamp + "\n"},
      {"no digits", "[SystemTime { intervals:  }] x\n", "[SystemTime { intervals:  }] x\n"},
      {"not closed", "[SystemTime { intervals: 134143239072500000 ] x\n",
       "[SystemTime { intervals: 134143239072500000 ] x\n"},
      {"before 1970", "[SystemTime { intervals: 5 }] x\n", "[SystemTime { intervals: 5 }] x\n"},
      {"a first line cut by the tail", "intervals: 134143239072500000 }] cut\n" + stamp + " y",
       "intervals: 134143239072500000 }] cut\n[2026-01-31 09:05:07.250 UTC] y"},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_bytes(f.log, c.log);
    EXPECT_EQ(f.export_file().second["diagnosticLog"], c.expected) << c.what;
  }
  // The log file itself keeps its stamps.
  Fixture f;
  write_bytes(f.log, stamp + " kept\n");
  (void)f.export_file();
  // Only the start is compared, because the export appends its own line to this file.
  EXPECT_TRUE(read_bytes(f.log).starts_with(stamp + " kept\n"));
}

TEST(Diagnostics, TheFolderOfTheSupportFilesOpens) {
  Fixture f;
  // The export comes first, so that the folder to open is the one holding a real support file.
  const auto [path, doc] = f.export_file();
  const std::string folder = fs::path(path).parent_path().string();
  ASSERT_TRUE(f.call("open_diagnostics_folder"));
  // The test shell records the request, which shows the exact folder asked for.
  EXPECT_TRUE(f.shell.called("open-path:" + folder));

  // This one error is reworded to name the folder, so the user can still find the file by hand.
  f.shell.open_path_error = std::string(platform::kNoDefaultApplication);
  auto none = f.call("open_diagnostics_folder");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No application on this computer opens folders. The support file is in " + folder);
  // Any other text, like this one, has to come through unchanged.
  f.shell.open_path_error = "Failed to execute child process";
  EXPECT_EQ(f.call("open_diagnostics_folder").error(), "Failed to execute child process");
}

/*
 * Drives the run history through a whole application and checks both the command's answer and what
 * is left in runs.json. A recording can be refused for its arguments, its receipt, the state of
 * the existing file or a run that belongs elsewhere; otherwise the run goes to the front of the
 * file. Tests that plant a file compare its bytes after a refusal, since a refusal must not cost
 * the user any history. The last tests cover outcomes that meet a full disk and runs settled at
 * the next start.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "ecosystem/ecosystem_support.hpp"
#include "support/samples.hpp"
#include "support/small_disk.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {



class RunHistory : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees the history of another; loops
  // inside one test have to remove the file themselves.
  EcosystemApp app;
  command::Answer record(const json& run) { return app.call("record_local_run", {{"run", run}}); }
  // Parsing throws on empty text, so this is for use after a recording has created the file.
  json stored() { return json::parse(app.history_text()); }
};

}  // namespace

TEST_F(RunHistory, FirstRecordCreatesTheFileInDeclaredOrderWithoutFinalLineBreak) {
  ASSERT_FALSE(std::filesystem::exists(app.history_file()));
  json page = run_json(kSampleId);
  // Both values are there to be replaced: the command sets its own stamp and session whatever the
  // caller sends.
  page["updatedAt"] = 5;
  page["session"] = "x";
  ASSERT_EQ(show(record(page)), "ok null");
  const std::string text = app.history_text();
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  const auto file = ordered_json::parse(text);
  ASSERT_EQ(file.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : file[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "workspace", "status", "summary", "updatedAt", "session"}));
  EXPECT_GT(file[0]["updatedAt"].get<std::uint64_t>(), 5u);
  EXPECT_EQ(file[0]["session"], ecosystem::app_session_id());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"" + kSampleId + "\","));
  EXPECT_EQ(text.back(), ']');
}

TEST_F(RunHistory, SameRunFromThisProcessMovesToTheFront) {
  const std::string other = numbered(1);
  ASSERT_TRUE(record(run_json(kSampleId)));
  const auto first = stored()[0]["updatedAt"].get<std::uint64_t>();
  ASSERT_TRUE(record(run_json(other)));
  // Before this call the file holds the other run, then the sample. The sample's old entry is
  // replaced, not joined by a second one, so two entries remain with the sample first.
  ASSERT_EQ(show(record(run_json(kSampleId, "complete"))), "ok null");
  const json file = stored();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], kSampleId);
  EXPECT_EQ(file[0]["status"], "complete");
  // Equal is allowed, as two recordings in quick succession may get the same stamp.
  EXPECT_GE(file[0]["updatedAt"].get<std::uint64_t>(), first);
  EXPECT_EQ(file[1]["id"], other);
}

TEST_F(RunHistory, ForeignRunsAreRefusedAndTheFileKept) {
  const std::string earlier = R"([{"id": ")" + kSampleId + R"(", "title": "t", "workspace": "/work/project", "status": "running", "summary": "", "updatedAt": 1, "session": "11111111-2222-4333-8444-555555555555"}])";
  // A receipt in array form, its values in declared order. With five values it ends at the
  // summary, so it has no stamp and no session to match.
  const std::string no_session = R"([[")" + kSampleId + R"(", "t", "/work/project", "running", ""]])";
  struct Case {
    const char* name;
    std::string file;  // empty: recorded by this process first
    std::string workspace;
  };
  // A run may be updated only if both its workspace and its session match. The first row changes
  // the workspace alone; the other two keep the workspace and differ in the session.
  const Case cases[] = {
      {"another workspace", "", "/work/other"},
      {"an earlier process", earlier, "/work/project"},
      {"a receipt without session", no_session, "/work/project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same id, so a file left by the row before would decide this one.
    std::filesystem::remove(app.history_file());
    if (c.file.empty())
      ASSERT_TRUE(record(run_json(kSampleId)));
    else
      app.write_history(c.file);
    const std::string before = app.history_text();
    EXPECT_EQ(show(record(run_json(kSampleId, "complete", c.workspace))), "error " + std::string(ecosystem::kForeignRun));
    EXPECT_EQ(app.history_text(), before);
  }
}

TEST_F(RunHistory, KeepsTheNewest200) {
  std::vector<ecosystem::LocalRun> runs;
  // The seeded runs share one default stamp, so their place in the file decides which is dropped,
  // not their age.
  for (int i = 0; i < 200; ++i)
    runs.push_back({.id = numbered(i), .title = "t", .workspace = "w", .status = "complete", .summary = ""});
  app.write_history(ecosystem::activity_history_text(runs));
  ASSERT_EQ(show(record(run_json(kSampleId))), "ok null");
  const json file = stored();
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file[0]["id"], kSampleId);
  EXPECT_EQ(file[1]["id"], numbered(0));
  // 200 seeded runs and the new one make 201. The new run takes place 0, runs 0 to 198 move to
  // places 1 to 199, and run 199 falls off the end.
  EXPECT_EQ(file[199]["id"], numbered(198));
}

TEST_F(RunHistory, ReceiptRules) {
  std::string accents;
  // 200 characters but 600 bytes: a limit counted in characters would let this title through, the
  // limit of 500 bytes refuses it.
  for (int i = 0; i < 200; ++i) accents += "\xE2\x82\xAC";  // U+20AC, three bytes
  struct Case {
    const char* name;
    std::string id;
    std::string title;
    std::string status;
    bool accepted;
  };
  // An id may be hyphenated, bare, braced or carry the urn prefix, with hexadecimal digits in
  // either case; the prefix itself must be lower case. A status is matched with its case.
  const Case cases[] = {
      {"title of 500 bytes", kSampleId, std::string(500, 't'), "running", true},
      {"title of 501 bytes", kSampleId, std::string(501, 't'), "running", false},
      {"200 three-byte characters", kSampleId, accents, "running", false},
      {"status Running", kSampleId, "t", "Running", false},
      {"status interrupted", kSampleId, "t", "interrupted", true},
      {"braced id", "{" + kSampleId + "}", "t", "running", true},
      {"upper-case id", "0F8FAD5B-D9CB-469F-A165-70867728950E", "t", "running", true},
      {"32 digits", "0f8fad5bd9cb469fa16570867728950e", "t", "running", true},
      {"urn form", "urn:uuid:" + kSampleId, "t", "running", true},
      {"urn in upper case", "URN:UUID:" + kSampleId, "t", "running", false},
      {"hyphen misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", "t", "running", false},
      {"not hexadecimal", "0f8fad5b-d9cb-469f-a165-70867728950g", "t", "running", false},
      {"empty id", "", "t", "running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app.history_file());
    json run = run_json(c.id, c.status);
    run["title"] = c.title;
    EXPECT_EQ(show(record(run)), c.accepted ? "ok null" : "error " + std::string(ecosystem::kInvalidReceipt));
    if (c.accepted) {
      EXPECT_EQ(stored()[0]["id"], c.id);  // kept exactly as received
    } else {
      // A refused receipt must not even create an empty history.
      EXPECT_FALSE(std::filesystem::exists(app.history_file()));
    }
  }
  json long_fields = run_json(kSampleId);
  long_fields["workspace"] = std::string(4097, 'w');
  EXPECT_EQ(show(record(long_fields)), "error " + std::string(ecosystem::kInvalidReceipt));
  // Starts from a good receipt again, so that the summary is the only reason left to refuse: 12001
  // bytes are one too many, 12000 pass.
  long_fields = run_json(kSampleId);
  long_fields["summary"] = std::string(12001, 's');
  EXPECT_EQ(show(record(long_fields)), "error " + std::string(ecosystem::kInvalidReceipt));
  long_fields["summary"] = std::string(12000, 's');
  EXPECT_EQ(show(record(long_fields)), "ok null");
}

TEST_F(RunHistory, MalformedArgumentsAreRefusedBeforeTheCommandRuns) {
  json unknown = run_json(kSampleId);
  unknown["extra"] = 1;
  // Keys are matched with their case, so this receipt has an unknown key and lacks its title.
  json cased = run_json(kSampleId);
  cased.erase("title");
  cased["Title"] = "t";
  const json array_form = json::array({kSampleId, "t", "w", "running", ""});
  // Eight values for seven fields; the one below has four and stops before the summary, which is
  // required.
  const json too_long = json::array({kSampleId, "t", "w", "running", "", 1, "s", "more"});
  const json too_short = json::array({kSampleId, "t", "w", "running"});
  // updatedAt is unsigned, so -1 fails to decode even though the command would replace the value.
  json negative = run_json(kSampleId);
  negative["updatedAt"] = -1;
  // The five required values in declared order are a valid receipt, which shows that the arrays
  // below fail for their length and not for being arrays.
  EXPECT_EQ(show(record(array_form)), "ok null");
  for (const json& bad : {unknown, cased, too_long, too_short, negative, json::object()}) {
    SCOPED_TRACE(bad.dump());
    const auto r = record(bad);
    ASSERT_FALSE(r);
    // This wording comes from decoding the arguments and differs from kInvalidReceipt, which the
    // command gives for a receipt that decodes but breaks its rules.
    EXPECT_TRUE(r.error().starts_with("invalid args `run` for command `record_local_run`")) << r.error();
  }
  const auto r = record(unknown);
  EXPECT_NE(r.error().find("unknown field `extra`"), std::string::npos) << r.error();
}

TEST_F(RunHistory, FilesThatNeedRecoveryAreNeverOverwritten) {
  const std::string good_element =
      R"({"id": ")" + kSampleId + R"(", "title": "t", "workspace": "w", "status": "complete", "summary": "", "updatedAt": 1, "session": ""})";
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  // A valid empty history of exactly the size limit: two brackets and spaces between them. One
  // more trailing space is still valid JSON, so only the size can be the reason to refuse it.
  std::string at_cap = "[" + std::string(ecosystem::kHistoryMaxBytes - 2, ' ') + "]";
  // Rows that add a key first cut the last byte of good_element, its closing brace. The last row
  // splits after 10 bytes, which is two characters into the id, so its NUL lies inside a string.
  const Case cases[] = {
      {"an object", "{}", ecosystem::kHistoryNeedsRecovery},
      {"updatedAt -1", "[" + good_element.substr(0, good_element.size() - 15) + R"("updatedAt": -1, "session": ""}])",
       ecosystem::kHistoryNeedsRecovery},
      {"unknown key", "[" + good_element.substr(0, good_element.size() - 1) + R"(, "other": 1}])",
       ecosystem::kHistoryNeedsRecovery},
      {"duplicate key", "[" + good_element.substr(0, good_element.size() - 1) + R"(, "title": "u"}])",
       ecosystem::kHistoryNeedsRecovery},
      {"byte-order mark", "\xEF\xBB\xBF[]", ecosystem::kHistoryNeedsRecovery},
      {"text after the array", "[] x", ecosystem::kHistoryNeedsRecovery},
      {"one byte over 4 MiB", at_cap + " ", ecosystem::kHistoryTooLarge},
      // The JSON lexer alone would end the text at a raw NUL and read only the first receipt.
      {"a NUL between receipts", "[" + good_element + "]" + std::string(1, '\0') + ", " + good_element + "]",
       ecosystem::kHistoryNeedsRecovery},
      {"a NUL after the array", "[" + good_element + "]" + std::string(1, '\0'), ecosystem::kHistoryNeedsRecovery},
      {"a NUL in a text", "[" + good_element.substr(0, 10) + std::string(1, '\0') + good_element.substr(10) + "]",
       ecosystem::kHistoryNeedsRecovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.write_history(c.text);
    EXPECT_EQ(show(record(run_json(kSampleId))), "error " + std::string(c.error));
    // Viewing must report the same error as recording; an empty list here would look like a
    // history that was lost.
    EXPECT_EQ(show(app.through_page("ecosystem_activity")), "error " + std::string(c.error));
    EXPECT_EQ(app.history_text(), c.text);
  }
  // Exactly 4 MiB is read.
  app.write_history(at_cap);
  // The size limit is inclusive, and the accepted recording replaces the padded text.
  EXPECT_EQ(show(record(run_json(kSampleId))), "ok null");
}

TEST_F(RunHistory, CommandsAnswerOnlyTheMainWindow) {
  for (const char* command : {"record_local_run", "ecosystem_activity", "ecosystem_readiness", "ecosystem_open",
                              "ecosystem_quit"}) {
    SCOPED_TRACE(command);
    platform::Call c;
    c.command = command;
    // Carries the arguments of both kinds of command, so that a refusal cannot be put down to a
    // missing one.
    c.args = {{"run", run_json(kSampleId)}, {"product", "portal"}};
    // The call is built by hand because its caller has to be another window than main.
    c.caller = {"social-console", "buildloft://localhost/social/index.html"};
    EXPECT_EQ(show(app.table.run_now(c)), "error Open this action in Buildloft.");
  }
  // The answer alone would not show a command that acted first and refused afterwards, so the
  // file, the exit and the window list are checked too.
  EXPECT_FALSE(std::filesystem::exists(app.history_file()));
  EXPECT_FALSE(app.shell.called("exit:0"));
  EXPECT_EQ(app.shell.windows, std::vector<std::string>{"main"});
}

TEST(RunHistoryText, IsThePrettyFormOfTheRecords) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  std::vector<std::vector<ecosystem::LocalRun>> cases = {
      {},
      {{.id = kSampleId, .title = "a \"quoted\" \\ path", .workspace = "/w/\xE2\x82\xAC", .status = "running",
        .summary = every_control + "\x7F end", .updated_at = 18446744073709551615u, .session = ""}},
      {{.id = "1", .title = "", .workspace = "", .status = "", .summary = ""},
       {.id = "2", .title = "t", .workspace = "w", .status = "complete", .summary = "s", .updated_at = 7, .session = "x"}},
  };
  // Bytes that need escapes, and their neighbours that do not, at every
  // offset of a run of plain bytes; long plain runs with multi-byte
  // characters between them.
  std::string offsets;
  // Space follows 0x1F, ! and # surround the quote, and [ and ] surround the backslash, so a range
  // check that is off by one escapes a wrong byte. Each of the 12 is placed after 0 to 17 plain
  // bytes.
  for (const char* special : {"\"", "\\", "\x01", "\n", "\x1f", " ", "!", "#", "[", "]", "\x7F", "\xC3\xA9"})
    for (int plain = 0; plain <= 17; ++plain) offsets += std::string(plain, 'p') + special;
  std::string long_runs;
  // Each round adds 67 bytes, with the three-byte character moving from offset 0 to offset 49
  // within them.
  for (int i = 0; i < 50; ++i) long_runs += std::string(i, 'x') + "\xE2\x82\xAC" + std::string(64 - i, 'y');
  cases.push_back({{.id = offsets, .title = long_runs, .workspace = std::string(4'096, '"'), .status = "t",
                    .summary = std::string(12'000, 's') + "\t", .updated_at = 0, .session = "\\"}});
  for (const auto& runs : cases)
    EXPECT_EQ(ecosystem::activity_history_text(runs), record::pretty_text(record::to_json(runs)));
}

TEST_F(RunHistory, EveryCallReadsTheFileAgain) {
  // Changed from outside in place, to the same size and modification time.
  ASSERT_TRUE(record(run_json(kSampleId, "running", "/work/project-a")));
  const std::string original = app.history_text();
  const auto path = app.history_file();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string changed = original;
  const auto at = changed.find("/work/project-a");
  ASSERT_NE(at, std::string::npos);
  // Index 14 of /work/project-a is its last letter, so the text changes and its length does not.
  changed[at + 14] = 'b';
  {
    // Opening for both reading and writing neither truncates nor replaces the file, which keeps
    // its inode.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  // utimensat takes the access time first, then the modification time; putting both back hides the
  // change from a cache that compares times.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // These checks prove the setup: with another inode or size, a cache keyed on them would notice
  // the change and the test would show nothing.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(app.history_text(), changed);

  const auto view = app.through_page("ecosystem_activity");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["runs"][0]["workspace"], "/work/project-b");
  // The file now names project-b, so the workspace this process recorded itself counts as foreign.
  // A remembered copy of the file would have accepted it.
  EXPECT_EQ(show(record(run_json(kSampleId, "complete", "/work/project-a"))), "error " + std::string(ecosystem::kForeignRun));
  EXPECT_EQ(app.history_text(), changed);
  EXPECT_EQ(show(record(run_json(kSampleId, "complete", "/work/project-b"))), "ok null");
  EXPECT_EQ(stored()[0]["status"], "complete");
}

// A full disk when a run's outcome is recorded: the outcome is kept beside
// the history (or in memory, where even that does not fit), the view shows
// it at once, and it is written at the next chance: the next recording, or
// the next start for one a process that ended kept on disk.
TEST(RunHistoryOnAFullDisk, AnOutcomeThatCannotBeWrittenIsKeptAndWrittenAtTheNextChance) {
  enum class Next { Recording, NextStart };
  struct Case {
    const char* name;
    // Bytes left free on the disk before the outcome is recorded.
    off_t room;
    bool kept_on_disk;
    Next next;
  };
  // The four other runs alone hold 40000 bytes of summaries, so the whole history cannot be
  // written again in 12288 bytes, while the single outcome can.
  const Case cases[] = {
      {"room for the outcome alone, the next recording", 12 * 1024, true, Next::Recording},
      {"room for the outcome alone, the next start", 12 * 1024, true, Next::NextStart},
      {"no room at all, the next recording", 0, false, Next::Recording},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EcosystemApp app;
    const auto folder = app.history_file().parent_path();
    SmallDisk disk(folder, "128k");
    // Mounting may need rights the test machine does not give; the skip ends the whole test, not
    // just this row.
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A history far larger than the room left.
    for (int i = 0; i < 4; ++i) {
      json other = run_json(numbered(i), "complete");
      other["summary"] = std::string(10000, 's');
      ASSERT_EQ(show(app.call("record_local_run", {{"run", other}})), "ok null");
    }
    // Recorded as running while there is still room, so the outcome below updates a run that is
    // already in the file.
    ASSERT_EQ(show(app.call("record_local_run", {{"run", run_json(kSampleId)}})), "ok null");
    ASSERT_TRUE(disk.fill_but(c.room));
    json done = run_json(kSampleId, "complete");
    done["summary"] = "[1] EXECUTION — OK";
    const auto record_done = [&] { return show(app.call("record_local_run", {{"run", done}})); };
    const std::string kept = "error " + std::string(ecosystem::kHistoryOutcomeKept);
    if (c.next == Next::NextStart) {
      // Recorded by a process that ends before the disk has room again.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // Assertions in the child would not reach the parent's result, so the comparison travels as
      // the exit status. _exit runs no destructors, which leaves the parent's folders and disk
      // alone.
      if (child == 0) ::_exit(record_done() == kept ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // What the child kept in memory ended with it, so from here on the parent can find the
      // outcome only on disk.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_EQ(record_done(), kept);
    }
    // The history must still parse and hold the old status: a failed write may not leave it cut
    // short.
    EXPECT_EQ(json::parse(app.history_text())[0]["status"], "running");
    EXPECT_EQ(std::filesystem::exists(folder / "runs.pending.json"), c.kept_on_disk);
    auto view = app.through_page("ecosystem_activity");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["runs"][0]["id"], kSampleId);
    EXPECT_EQ((*view)["runs"][0]["status"], "complete");
    EXPECT_EQ((*view)["runs"][0]["summary"], "[1] EXECUTION — OK");
    // Four others and the sample: the kept outcome takes the place of its running entry and does
    // not appear as a sixth run.
    EXPECT_EQ((*view)["runs"].size(), 5u);
    disk.empty();
    if (c.next == Next::NextStart) {
      ASSERT_TRUE(ecosystem::write_pending_runs());
    } else {
      // Recording an unrelated run is enough to bring the kept outcome into the file.
      ASSERT_EQ(show(app.call("record_local_run", {{"run", run_json(numbered(9))}})), "ok null");
    }
    const json file = json::parse(app.history_text());
    // Looked up by id, as a newer recording may have taken the front.
    const auto it = std::find_if(file.begin(), file.end(), [](const json& r) { return r["id"] == kSampleId; });
    ASSERT_NE(it, file.end());
    EXPECT_EQ((*it)["status"], "complete");
    EXPECT_EQ((*it)["summary"], "[1] EXECUTION — OK");
    // A pending file left behind could be applied again over later history.
    EXPECT_FALSE(std::filesystem::exists(folder / "runs.pending.json"));
  }
}

// A run whose receipt already holds its outcome keeps it when the next start
// finishes its rollback, the note after its log; one still "running" reads
// interrupted.
TEST_F(RunHistory, TheNextStartKeepsARecordedOutcome) {
  const std::string note = "The rollback was finished at the next start: 1 changed file(s) restored.\nRestored src/a.js";
  struct Case {
    const char* name;
    std::string status;
    std::string summary;
    std::string note;
    std::string want_status;
    std::string want_summary;
  };
  const std::string log = "[2] STABILIZATION — FAIL\nsrc/a.js:1:1: no";
  const std::string full(ecosystem::kRunSummaryMaxBytes, 'l');
  // The note follows the log after a blank line. A log already at the limit loses its end to make
  // room for the note and those two line breaks, so the sum is exactly kRunSummaryMaxBytes. An
  // empty note adds nothing, not even the blank line.
  const Case cases[] = {
      {"failed, rollback finished now", "failed", log, note, "failed", log + "\n\n" + note},
      {"failed, nothing left to restore", "failed", log, "", "failed", log},
      {"complete, nothing left to restore", "complete", log, "", "complete", log},
      {"failed, a full log", "failed", full, note, "failed",
       full.substr(0, ecosystem::kRunSummaryMaxBytes - note.size() - 2) + "\n\n" + note},
      {"still running", "running", "Applying", note, "interrupted", "Rolled back after an interruption: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app.history_file());
    json run = run_json(kSampleId, c.status);
    run["summary"] = c.summary;
    ASSERT_EQ(show(record(run)), "ok null");
    const std::string before = app.history_text();
    // The third argument becomes the summary of a run still marked running; the note is used only
    // where an outcome was already recorded.
    ASSERT_TRUE(ecosystem::mark_run_interrupted(kSampleId, "/work/project", "Rolled back after an interruption: 1", c.note));
    const json file = stored();
    EXPECT_EQ(file[0]["status"], c.want_status);
    EXPECT_EQ(file[0]["summary"], c.want_summary);
    EXPECT_LE(file[0]["summary"].get<std::string>().size(), ecosystem::kRunSummaryMaxBytes);
    // Where nothing is added, the file must stay the same to the byte, its stamp included.
    if (c.want_summary == c.summary) EXPECT_EQ(app.history_text(), before);
  }
}

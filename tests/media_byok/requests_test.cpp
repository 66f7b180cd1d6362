/*
 * Runs the media_requests and media_jobs commands, and the history reader, on files in a scratch
 * folder. Requests are read from a folder inside the workspace, and files that do not qualify are
 * skipped there. Job receipts lie in one jobs folder under the settings, shared by all workspaces,
 * so listing them means filtering by the workspace each receipt names. Receipts are shown in view
 * form, which depends on the claims held in the command state, while the stored files stay as they
 * are.
 */
#include "media_byok/requests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "media_byok/storage.hpp"
#include "media_commands.hpp"
#include "support/files.hpp"
#include "support/samples.hpp"

namespace buildloft::media_byok {
namespace {

using testing::MediaCommands;
using buildloft::testing::read_bytes;
using buildloft::testing::write_bytes;

using buildloft::testing::id_of;

// A request file of exactly `bytes` bytes (padded inside the prompt).
std::string request_text(const std::string& id, std::size_t bytes = 0, const std::string& extra = "") {
  std::string text = R"({"id":")" + id + R"(","profileId":")" + id_of(9999) +
                     R"(","kind":"image","model":"m","prompt":"p)" + "\"" + extra + "}";
  // The text searched for is 11 characters long, so the padding lands right after the p that
  // starts the prompt. Each x adds one byte, which makes the total exactly the size asked for. A
  // size of 0, or one below the natural length, leaves the text unpadded.
  if (bytes > text.size()) text.insert(text.find(R"("prompt":"p)") + 11, bytes - text.size(), 'x');
  return text;
}

struct MediaRequests : ::testing::Test {
  MediaCommands m{"media-requests"};
  fs::path workspace = m.base / "project";
  // SetUp does not create this folder, so the first test can see the command do it. Tests that
  // write request files have to create it themselves.
  fs::path folder = workspace / ".quorlenix" / "media-requests";
  void SetUp() override { fs::create_directories(workspace); }
  Result<ordered_json> requests() { return m.call("media_requests", {{"workspace", workspace.string()}}); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto r = requests();
    // EXPECT rather than ASSERT because ASSERT can only be used in functions that return void. On
    // failure the list comes back empty.
    EXPECT_TRUE(r) << r.error();
    if (r)
      for (const auto& x : *r) out.push_back(x["id"]);
    return out;
  }
};

TEST_F(MediaRequests, MissingFolderIsCreatedAndListsNothing) {
  auto r = requests();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ordered_json::array());
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(MediaRequests, OnlyValidPlainJsonFilesWithinTheSizeLimitAreListed) {
  fs::create_directories(folder);
  // The limit is inclusive: 64,000 bytes are listed, and 64,001 in the next file are not.
  write_bytes(folder / "a.json", request_text(id_of(1), 64'000));
  write_bytes(folder / "b.json", request_text(id_of(2), 64'001));
  write_bytes(folder / "c.json", request_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  write_bytes(folder / "d.json", request_text(id_of(4), 0, R"(,"seventh":1)"));
  write_bytes(folder / "e.JSON", request_text(id_of(5)));
  write_bytes(folder / "f.json.txt", request_text(id_of(6)));
  write_bytes(folder / "g.json", "{\"id\":");  // caught half-written
  // Repeats the ID of a.json under another name. Both are listed, so requests are not merged by
  // ID.
  write_bytes(folder / "same-id.json", request_text(id_of(1)));
  write_bytes(m.base / "outside.json", request_text(id_of(7)));
  // The target is a valid request, so only its being a symbolic link keeps it out of the list.
  fs::create_symlink(m.base / "outside.json", folder / "link.json");
  fs::create_directory(folder / "sub.json");
  ASSERT_EQ(::mkfifo((folder / "x.json").c_str(), 0600), 0);  // never opened: it would block

  auto listed = ids();
  // Sorted here so that the comparison does not depend on the listing order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{id_of(1), id_of(1)}));
  auto r = requests().value();
  for (const auto& x : r) EXPECT_EQ(x["options"], ordered_json::object());
}

TEST_F(MediaRequests, OnlyTheFirstHundredEntriesAreExamined) {
  fs::create_directories(folder);
  // Takes up one of the hundred places although it is not a request, which is why 99 requests are
  // expected and not 100.
  fs::create_directory(folder / "a-subfolder");
  for (int i = 0; i < 150; ++i) write_bytes(folder / fmt::format("r{:03}.json", i), request_text(id_of(i)));
  std::vector<std::string> expected;
  // The expected list follows the order in which list_folder returns the entries, so the test
  // checks the cut after a hundred in that same order.
  const auto entries = list_folder(folder).value();
  // Recovers the number from the file name: "r007.json" gives "007", then 7, and so id_of(7).
  for (std::size_t i = 0; i < 100; ++i)
    if (entries[i].name != "a-subfolder") expected.push_back(id_of(std::stoi(entries[i].name.substr(1, 3))));
  EXPECT_EQ(ids(), expected) << "in listing order";
  EXPECT_EQ(expected.size(), 99u);
}

TEST_F(MediaRequests, WorkspaceFaults) {
  write_bytes(m.base / "file", "x");
  EXPECT_EQ(m.error_of("media_requests", {{"workspace", (m.base / "file").string()}}), "Workspace is not a folder");
  EXPECT_EQ(m.error_of("media_requests", {{"workspace", (m.base / "gone").string()}}),
            "Choose an existing workspace folder");
  fs::create_directories(m.base / "other");
  // The link stands in the place of the folder that holds the requests, and its target exists, so
  // the refusal is about the link itself.
  fs::create_directory_symlink(m.base / "other", workspace / ".quorlenix");
  EXPECT_EQ(m.error_of("media_requests", {{"workspace", workspace.string()}}),
            "Media folders cannot be symbolic links");
  // Shows that the refusal came before anything was created through the link.
  EXPECT_TRUE(fs::is_empty(m.base / "other"));
  EXPECT_EQ(m.error_of("media_requests", {}),
            "invalid args `workspace` for command `media_requests`: command media_requests missing required key "
            "workspace");
}

struct MediaJobs : ::testing::Test {
  MediaCommands m{"media-jobs"};
  fs::path workspace = m.base / "project";
  fs::path other = m.base / "other";
  fs::path jobs = m.settings() / "jobs";
  void SetUp() override {
    fs::create_directories(workspace);
    fs::create_directories(other);
    fs::create_directories(jobs);
  }
  // Stores a receipt under its ID. The result is filled in so that tests can see the view form
  // leave it out.
  void receipt(int n, const fs::path& ws, const std::string& status) {
    Job job;
    job.request = {.id = id_of(n), .profile_id = id_of(9999), .kind = "image", .model = "m", .prompt = "p"};
    job.workspace = ws.string();
    job.status = status;
    job.result = json{{"held", true}};
    ASSERT_TRUE(write_media_job(jobs / (id_of(n) + ".json"), job));
  }
  Result<ordered_json> list(const fs::path& ws) { return m.call("media_jobs", {{"workspace", ws.string()}}); }
};

TEST_F(MediaJobs, OnlyThisWorkspacesReceiptsInViewForm) {
  receipt(1, workspace, "processing");
  receipt(2, other, "processing");
  receipt(3, workspace, "submitting");
  // Text that does not parse is skipped, while an entry that cannot be read as a file makes the
  // whole listing fail, as the next test shows.
  write_bytes(jobs / (id_of(4) + ".json"), "{ broken");
  write_bytes(jobs / "notes.txt", "x");
  // The receipts name the workspace by its direct path, so finding them through this link requires
  // both paths to be resolved before they are compared.
  fs::create_directory_symlink(workspace, m.base / "via-link");

  for (const fs::path& ws : {workspace, m.base / "via-link"}) {
    auto r = list(ws);
    ASSERT_TRUE(r) << r.error();
    // Keyed by job ID so that the checks do not depend on the order of the listing.
    std::map<std::string, ordered_json> by_id;
    for (const auto& j : *r) by_id[j["request"]["id"]] = j;
    ASSERT_EQ(by_id.size(), 2u) << ws;
    EXPECT_EQ(by_id[id_of(1)]["status"], "processing");
    EXPECT_TRUE(by_id[id_of(1)]["result"].is_null());
    EXPECT_EQ(by_id[id_of(3)]["status"], "needs_attention");
    EXPECT_EQ(by_id[id_of(3)]["message"], std::string(kInterruptedSubmission));
  }
  EXPECT_NE(read_bytes(jobs / (id_of(3) + ".json")).find("\"submitting\""), std::string::npos)
      << "the file is not changed";
  {
    // While the claim is held the submission counts as running, so the same file that was shown as
    // "needs_attention" above now keeps its status.
    auto claim = m.state->active_jobs.claim(id_of(3));
    auto r = list(workspace).value();
    for (const auto& j : r) {
      if (j["request"]["id"] == id_of(3)) {
        EXPECT_EQ(j["status"], "submitting");
      }
    }
  }
}

TEST_F(MediaJobs, UnreadableReceiptsFailTheListing) {
  receipt(1, workspace, "processing");
  // A named pipe with a receipt's extension has to fail the listing at once, since opening it for
  // reading could wait for a writer that does not come.
  ASSERT_EQ(::mkfifo((jobs / "x.json").c_str(), 0600), 0);
  EXPECT_EQ(m.error_of("media_jobs", {{"workspace", workspace.string()}}), "Could not read media job");
  fs::remove(jobs / "x.json");
  fs::create_directory(jobs / "x.json");
  EXPECT_EQ(m.error_of("media_jobs", {{"workspace", workspace.string()}}), "Could not read media job");
  fs::remove(jobs / "x.json");
  EXPECT_EQ(m.error_of("media_jobs", {{"workspace", (m.base / "gone").string()}}),
            "Choose an existing workspace folder");
  // error_of returns "ok" when the command succeeds. With the odd entries removed the listing
  // works again, so they alone caused the failures.
  EXPECT_EQ(m.error_of("media_jobs", {{"workspace", workspace.string()}}), "ok");
}

TEST_F(MediaJobs, HistoryIsNotFilteredByWorkspace) {
  receipt(1, workspace, "processing");
  receipt(2, other, "submitting");
  // Called directly on the state rather than as a command. It takes no workspace, so the receipts
  // of both folders come back.
  auto history = read_media_history(*m.state);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  for (const auto& j : *history) {
    EXPECT_EQ(j.begin().key(), "request") << "receipts keep their declared key order";
    EXPECT_TRUE(j["result"].is_null());
    // The view form applies to history too: an unclaimed submission is flagged here just as in the
    // listing by workspace.
    if (j["request"]["id"] == id_of(2)) {
      EXPECT_EQ(j["status"], "needs_attention");
    }
  }
}

}  // namespace
}  // namespace buildloft::media_byok

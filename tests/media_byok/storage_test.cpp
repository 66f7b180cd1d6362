/*
 * Exercises media job storage on real scratch folders: the settings folder with its connections
 * file and job receipts, and the folders made inside a workspace. The folder that
 * media_settings_dir returns is what the read, write, load and history functions work in, so tests
 * obtain it first. A saved job becomes a receipt there and then a mirror in the workspace, and
 * loading or listing history reads the receipts back. FIFOs, links and folders are planted at
 * expected paths to pin down which error each one gives.
 */
#include "media_byok/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "media_byok/claims.hpp"
#include "support/files.hpp"
#include "support/samples.hpp"
#include "support/scratch.hpp"

namespace buildloft::media_byok {
namespace {

using buildloft::testing::read_bytes;
using buildloft::testing::scratch_folder;
using buildloft::testing::set_age;
using buildloft::testing::write_bytes;
using buildloft::testing::id_of;


// Fills just enough of a Job to be stored; the other fields keep their defaults, and tests that
// need a provider ID, result or files set them afterwards.
Job job_in(const fs::path& workspace, const std::string& id, std::string status = "processing") {
  Job job;
  job.request = {.id = id, .profile_id = id_of(9999), .kind = "image", .model = "m", .prompt = "p"};
  job.workspace = workspace.string();
  job.status = std::move(status);
  return job;
}

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits, which lets a regular file compare equal to plain 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The order of the fields matters, since config and workspace are built from base. SetUp makes the
// workspace but not config, so media_settings_dir has to create the whole path below base itself.
struct MediaStorage : ::testing::Test {
  fs::path base = scratch_folder("media-storage");
  fs::path config = base / "config";
  fs::path workspace = base / "project";
  void SetUp() override { fs::create_directories(workspace); }
};

TEST_F(MediaStorage, SettingsFolderIsPrivateAndMadeWithItsJobsFolder) {
  EXPECT_EQ(media_settings_dir(std::nullopt).error(), "App config directory is unavailable");
  auto dir = media_settings_dir(config);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, config / "media-byok");
  EXPECT_TRUE(fs::is_directory(*dir / "jobs"));
  // Masking with 077 looks at the group and other bits alone: 0700 gives 0, while 0750 would give
  // 050 and fail.
  EXPECT_EQ(mode_of(*dir) & 077, 0u);
  EXPECT_EQ(mode_of(*dir / "jobs") & 077, 0u);
  EXPECT_FALSE(fs::exists(*dir / "profiles.json"));

  // A regular file cannot hold a subfolder, so creating the settings folder below it must fail
  // whatever the user's permissions are.
  write_bytes(base / "blocked", "a file where the configuration folder should be");
  EXPECT_EQ(media_settings_dir(base / "blocked").error(), "Could not create media settings");
}

TEST_F(MediaStorage, ConnectionsFileReadsMissingAsEmptyAndRefusesOtherShapes) {
  const fs::path dir = media_settings_dir(config).value();
  EXPECT_TRUE(read_media_connections(dir).value().empty());
  EXPECT_FALSE(fs::exists(dir / "profiles.json"));

  // The texts are an object in place of the array, an entry without baseUrl, an entry with baseUrl
  // twice, and JSON that stops short. The repeated key has to be an error, where a lenient parser
  // would quietly keep one of the two values.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"x"})", "Media connections file is invalid"},
      {R"([{"id":"x","label":"l","provider":"fal"}])", "Media connections file is invalid"},
      {R"([{"id":"x","label":"l","provider":"fal","baseUrl":"b","baseUrl":"c"}])", "Media connections file is invalid"},
      {"[", "Media connections file is invalid"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "profiles.json", c.text);
    EXPECT_EQ(read_media_connections(dir).error(), c.error) << c.text;
  }
  fs::remove(dir / "profiles.json");
  // Something that exists but is not a regular file gives a read error, unlike an absent file,
  // which counts as an empty list.
  fs::create_directory(dir / "profiles.json");
  EXPECT_EQ(read_media_connections(dir).error(), "Could not read media connections");
  fs::remove(dir / "profiles.json");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "profiles.json").c_str(), 0600), 0);
  EXPECT_EQ(read_media_connections(dir).error(), "Could not read media connections") << "a FIFO never blocks";
}

TEST_F(MediaStorage, ConnectionsRoundTripInTheFileForm) {
  const fs::path dir = media_settings_dir(config).value();
  const std::vector<Profile> profiles{{id_of(1), "Mine", "fal", "https://queue.fal.run"},
                                      {id_of(2), "Other", "replicate", "https://api.replicate.com/v1"}};
  ASSERT_TRUE(write_media_connections(dir / "profiles.json", profiles));
  EXPECT_EQ(read_media_connections(dir).value(), profiles);
  const std::string text = read_bytes(dir / "profiles.json");
  // The 18 characters cover the bracket, the brace on its own line and the first digit of the ID,
  // which fixes the indentation at two spaces per level.
  EXPECT_EQ(text.substr(0, 18), "[\n  {\n    \"id\": \"0");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(mode_of(dir / "profiles.json"), 0600u);
  ASSERT_TRUE(write_media_connections(dir / "profiles.json", {}));
  EXPECT_EQ(read_bytes(dir / "profiles.json"), "[]");
}

TEST_F(MediaStorage, SavedJobWritesReceiptAndMirrorThatLoadBack) {
  const fs::path dir = media_settings_dir(config).value();
  Job job = job_in(workspace, id_of(1));
  job.provider_id = "abc";
  // The keys are given as z, then a, so that the receipt check below can show them written in
  // sorted order.
  job.result = json{{"z", 1}, {"a", json::array()}};
  job.files = {"/x/01-aa.png"};
  ASSERT_TRUE(save_media_job(dir, job));
  EXPECT_EQ(load_media_job(dir, id_of(1)).value(), job);

  // The mirror holds just five of the job's fields; a result, for instance, stays in the receipt.
  // The exact text is compared because its layout is part of what is tested.
  const fs::path mirror = workspace / ".quorlenix" / "media-results" / (id_of(1) + ".json");
  EXPECT_EQ(read_bytes(mirror), fmt::format("{{\n  \"files\": [\n    \"/x/01-aa.png\"\n  ],\n  \"id\": \"{}\",\n"
                                            "  \"message\": null,\n  \"providerId\": \"abc\",\n"
                                            "  \"status\": \"processing\"\n}}",
                                            id_of(1)));
  const std::string receipt = read_bytes(dir / "jobs" / (id_of(1) + ".json"));
  EXPECT_NE(receipt.find("\"result\": {\n    \"a\": [],\n    \"z\": 1\n  }"), std::string::npos) << receipt;
  EXPECT_EQ(mode_of(dir / "jobs" / (id_of(1) + ".json")), 0600u);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mirror mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(mirror), 0666u & ~mask) << "workspace files keep the user's umask";
}

TEST_F(MediaStorage, LoadingTellsMissingFromInvalid) {
  const fs::path dir = media_settings_dir(config).value();
  EXPECT_EQ(load_media_job(dir, "ABC").error(), "Invalid request or connection ID");
  EXPECT_EQ(load_media_job(dir, id_of(1)).error(), "Media job was not found");
  write_bytes(dir / "jobs" / (id_of(1) + ".json"), "{}");
  EXPECT_EQ(load_media_job(dir, id_of(1)).error(), "Media job record is invalid");
  ASSERT_EQ(::mkfifo((dir / "jobs" / (id_of(2) + ".json")).c_str(), 0600), 0);
  EXPECT_EQ(load_media_job(dir, id_of(2)).error(), "Media job was not found");
  // The link points at the broken receipt of job 1. Following it would give the "invalid" error,
  // so "not found" shows that the link itself was turned down.
  fs::create_symlink(dir / "jobs" / (id_of(1) + ".json"), dir / "jobs" / (id_of(3) + ".json"));
  EXPECT_EQ(load_media_job(dir, id_of(3)).error(), "Media job was not found");
}

TEST_F(MediaStorage, WorkspaceFoldersAndTheirFaults) {
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  write_bytes(base / "file", "x");

  EXPECT_EQ(resolve_workspace_folder((base / "missing").string()).error(), "Choose an existing workspace folder");
  EXPECT_EQ(resolve_workspace_folder((base / "file").string()).error(), "Workspace is not a folder");
  // The explicit length of 6 keeps the NUL and the x after it. A path cut at the NUL would become
  // /tmp, an existing folder, and be accepted.
  EXPECT_EQ(resolve_workspace_folder(std::string("/tmp\0x", 6)).error(), "Choose an existing workspace folder");
  fs::create_directory_symlink(workspace, base / "via-link");
  EXPECT_EQ(resolve_workspace_folder((base / "via-link" / ".").string()).value(), workspace);

  // A link to a real folder and a dangling link give different errors, and the inner link shows
  // that the check covers the second level as well as the first.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* error;
  } cases[] = {
      {"link", [&](const fs::path& w) { fs::create_directory_symlink(elsewhere, w / ".quorlenix"); },
       "Media folders cannot be symbolic links"},
      {"dangling link", [&](const fs::path& w) { fs::create_symlink(base / "nowhere", w / ".quorlenix"); },
       "Could not create workspace media folder"},
      {"inner link",
       [&](const fs::path& w) {
         fs::create_directories(w / ".quorlenix");
         fs::create_directory_symlink(elsewhere, w / ".quorlenix" / "media-results");
       },
       "Media folders cannot be symbolic links"},
      {"file", [&](const fs::path& w) { write_bytes(w / ".quorlenix", "x"); },
       "Could not create workspace media folder"},
  };
  for (const auto& c : cases) {
    const fs::path w = scratch_folder("media-storage", std::string("case-") + c.name);
    c.arrange(w);
    auto r = ensure_workspace_media_folder(w, {".quorlenix", "media-results"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // All cases share elsewhere as the link target, so a media-results folder made through a link
    // would show up here.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name << ": nothing is made through the link";
  }
  auto made = ensure_workspace_media_folder(workspace, {".quorlenix", "media-output", id_of(1)});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, workspace / ".quorlenix" / "media-output" / id_of(1));
  EXPECT_TRUE(fs::is_directory(*made));
}

TEST_F(MediaStorage, ReceiptIsWrittenBeforeAMirrorOfADeletedWorkspaceFails) {
  const fs::path dir = media_settings_dir(config).value();
  const fs::path gone = scratch_folder("media-storage", "gone");
  Job job = job_in(gone, id_of(1));
  // The workspace is deleted after the job has recorded its path, so the mirror step fails while
  // the receipt, which lies in the settings folder, is already written.
  fs::remove_all(gone);
  EXPECT_EQ(save_media_job(dir, job).error(), "Choose an existing workspace folder");
  EXPECT_EQ(load_media_job(dir, id_of(1)).value(), job);
}

TEST_F(MediaStorage, HistoryTakesTheHundredNewestReceiptsByModificationTime) {
  ActiveMediaJobs active;
  const fs::path dir = media_settings_dir(config).value();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(write_media_job(dir / "jobs" / (id_of(i) + ".json"), job_in(workspace, id_of(i))));
    set_age(dir / "jobs" / (id_of(i) + ".json"), 1000 - i);  // higher numbers are newer
  }
  // Broken among the newest: left out, and no older one takes its place.
  write_bytes(dir / "jobs" / (id_of(140) + ".json"), "{");
  // Rewriting the file made it the newest, so its age is set back to 860 to return it to its place
  // between 141 and 139.
  set_age(dir / "jobs" / (id_of(140) + ".json"), 1000 - 140);
  write_bytes(dir / "jobs" / "notes.txt", "x");
  // Neither name is a receipt's, yet both files are newer than every aged receipt. If they took
  // places among the hundred, the last job listed would be 52 and not 50.
  write_bytes(dir / "jobs" / ".json", "x");

  auto history = read_media_history_in(dir, active);
  ASSERT_TRUE(history) << history.error();
  // The hundred newest are 149 down to 50, and the broken 140 leaves 99 of them.
  ASSERT_EQ(history->size(), 99u);
  EXPECT_EQ(history->front().request.id, id_of(149));
  EXPECT_EQ(history->back().request.id, id_of(50));
}

TEST_F(MediaStorage, HistorySizeLimitAndUnreadableEntries) {
  ActiveMediaJobs active;
  const fs::path dir = media_settings_dir(config).value();
  // Padding inside a held value brings a receipt to an exact size.
  auto sized = [&](int n, std::size_t bytes) {
    Job job = job_in(workspace, id_of(n));
    job.result = json{{"pad", ""}};
    // The text is measured with an empty pad and then filled with the difference, as an x takes
    // one byte in JSON. The wanted size must not be below the measured one, or the unsigned
    // subtraction would wrap.
    const std::size_t base_size = media_file_text(record::to_json(job)).value().size();
    job.result = json{{"pad", std::string(bytes - base_size, 'x')}};
    const fs::path p = dir / "jobs" / (id_of(n) + ".json");
    ASSERT_TRUE(write_media_job(p, job));
    ASSERT_EQ(fs::file_size(p), bytes);
  };
  // The limit is inclusive: a receipt of exactly that size is listed, and one byte more drops it
  // without an error.
  sized(1, kHistoryReceiptLimit);
  sized(2, kHistoryReceiptLimit + 1);
  auto history = read_media_history_in(dir, active);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().request.id, id_of(1));
  EXPECT_FALSE(history->front().result) << "view form";

  // Unlike a receipt with broken JSON, which is skipped, an entry that cannot be read as a file
  // fails the whole history, even under a name that is no job ID.
  ASSERT_EQ(::mkfifo((dir / "jobs" / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_media_history_in(dir, active).error(), "Could not read media history") << "a FIFO fails, unblocked";
  fs::remove(dir / "jobs" / "fifo.json");
  fs::create_directory(dir / "jobs" / "x.json");
  EXPECT_EQ(read_media_history_in(dir, active).error(), "Could not read media history");
}

TEST_F(MediaStorage, HistoryOrderIsStableForEqualTimes) {
  ActiveMediaJobs active;
  const fs::path dir = media_settings_dir(config).value();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (int i = 0; i < 5; ++i) {
    const fs::path p = dir / "jobs" / (id_of(i) + ".json");
    ASSERT_TRUE(write_media_job(p, job_in(workspace, id_of(i))));
    // Access and modification time both get the same instant, so time cannot decide the order and
    // ties must keep the order of the folder listing.
    const struct timespec times[2] = {now, now};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::vector<std::string> listed;
  const auto entries = list_folder(dir / "jobs").value();
  // The first 36 characters are the ID, without the .json ending.
  for (const auto& e : entries) listed.push_back(e.name.substr(0, 36));
  std::vector<std::string> history;
  const auto jobs = read_media_history_in(dir, active).value();
  for (const auto& j : jobs) history.push_back(j.request.id);
  EXPECT_EQ(history, listed);
}

}  // namespace
}  // namespace buildloft::media_byok

/*
 * Runs the media_output command through a real command table and checks what it reports about a
 * saved output and what it asks of the shell. A test writes files into the request's output
 * folder, records them in a receipt, and then asks for one by its position in that list. The fake
 * shell keeps its calls as text: "asset:" marks a file that was allowed for the page, and
 * "open-path:" one handed to the desktop to open. Comparing these calls with the answers shows
 * that a refused file is not allowed and that nothing is opened unasked.
 */
#include "media_byok/preview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "media_byok/storage.hpp"
#include "media_commands.hpp"
#include "support/files.hpp"

namespace buildloft::media_byok {
namespace {

using buildloft::testing::write_bytes;

constexpr const char* kPreviewId = "0a1b2c3d-0000-4000-8000-00000000abcd";
// A second request whose output folder lies next to the first one. The receipts also use it as
// their connection ID.
constexpr const char* kOtherId = "0a1b2c3d-0000-4000-8000-00000000ef01";

using namespace std::string_literals;

const std::string kPreviewPng = "\x89PNG\r\n\x1a\n"s + std::string(24, 'p');
const std::string kPreviewJpg = "\xFF\xD8\xFF\xE0"s + std::string(28, 'j');
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s + std::string(16, 'w');
// The literal is split because a hex escape takes in all the hex digits that follow, and the "f"
// of "ftyp" is one. The suffix applies to the joined literal and keeps its zero bytes.
const std::string kPreviewMp4 = "\0\0\0\x20" "ftypisom"s + std::string(20, 'm');
const std::string kWav = "RIFF\x10\0\0\0WAVEfmt "s + std::string(16, 'a');

struct MediaPreview : ::testing::Test {
  media_byok::testing::MediaCommands media{"media-preview"};
  // Initialised from media.base, so media has to be declared before it.
  fs::path workspace = media.base / "project";
  fs::path outputs = workspace / ".quorlenix" / "media-output" / kPreviewId;
  fs::path settings;

  void SetUp() override {
    fs::create_directories(outputs);
    fs::create_directories(workspace / ".quorlenix" / "media-output" / kOtherId);
    settings = media_settings_dir(media.config).value();
  }

  // A receipt of request `id` in this workspace listing `files`.
  void receipt(std::vector<std::string> files, const std::string& id = kPreviewId, std::string folder = {}) {
    Job job;
    job.request = {.id = id, .profile_id = kOtherId, .kind = "video", .model = "m", .prompt = "p"};
    job.workspace = folder.empty() ? workspace.string() : folder;
    job.status = "completed";
    job.files = std::move(files);
    // Writing again under the same ID replaces the earlier receipt, which several tests rely on. A
    // failing ASSERT leaves just this helper, and the test itself goes on.
    ASSERT_TRUE(write_media_job(media_job_path(settings, id).value(), job));
  }

  // A file of `size` bytes starting with `head` (sparse beyond it).
  fs::path output(const std::string& name, const std::string& head, std::uint64_t size = 0) {
    const fs::path p = outputs / name;
    write_bytes(p, head);
    // A size of 0 leaves the file as long as its head.
    if (size) fs::resize_file(p, size);
    return p;
  }

  command::Answer preview(std::uint64_t index, std::optional<bool> open = false, std::string label = "main") {
    json args = {{"id", kPreviewId}, {"index", index}};
    // Without a value the argument is left out altogether, which is not the same request as
    // sending false.
    if (open) args["open"] = *open;
    return media.call("media_output", std::move(args), std::move(label));
  }
  std::string error_of(std::uint64_t index) {
    auto r = preview(index);
    return r ? "ok" : r.error();
  }
};

TEST_F(MediaPreview, KindSizeAndPublishableComeFromTheFileItself) {
  const struct {
    std::string name;  // the name says nothing: the first bytes do
    std::string head;
    std::uint64_t size;
    std::string kind;
    // A video of 52,428,800 bytes, 50 MiB, is publishable and one of 60,000,000 is not. PNG and
    // JPEG can be published, WebP and audio cannot. The PNG of 256 MiB is still previewed but is
    // too large to publish.
    bool publishable;
  } cases[] = {
      {"01-a.bin", kPreviewMp4, 60'000'000, "video", false},
      {"02-b.bin", kPreviewMp4, 52'428'800, "video", true},
      {"03-c.mp4", kPreviewPng, 40'000'000, "image", true},
      {"04-d.png", kPreviewJpg, 0, "image", true},
      {"05-e.png", kWebp, 0, "image", false},
      {"06-f.png", kWav, 0, "audio", false},
      {"07-g.png", "ID3\x03", 0, "audio", false},
      {"08-h.png", "fLaC\0\0\0\x22"s, 0, "audio", false},
      {"09-i.png", "OggS", 0, "audio", false},
      {"10-j.png", kPreviewPng, 268'435'456, "image", false},
      // Short files: what there is, up to the end.
      {"11-k.png", "RIFF\0\0\0\0WEBPV"s, 0, "image", false},
      {"12-l.png", "\xFF\xFB\x90", 0, "audio", false},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(output(c.name, c.head, c.size).string());
  receipt(files);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = preview(i);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const std::uint64_t size = c.size ? c.size : c.head.size();
    // Comparing the dumped text also fixes the order of the members and shows that there are no
    // others.
    EXPECT_EQ(r->dump(), ordered_json({{"bytes", size},
                                       {"kind", c.kind},
                                       {"path", (outputs / c.name).string()},
                                       {"publishable", c.publishable}})
                             .dump())
        << c.name;
    EXPECT_TRUE(media.shell.called("asset:" + (outputs / c.name).string())) << c.name;
  }
  EXPECT_FALSE(std::any_of(media.shell.calls.begin(), media.shell.calls.end(),
                           [](const std::string& call) { return call.starts_with("open-path:"); }));
}

TEST_F(MediaPreview, RefusedFilesAreNeverAllowed) {
  const fs::path elsewhere = media.base / "elsewhere.png";
  // A valid image, so its refusal can come just from where it lies. The same holds for the file of
  // the other request.
  write_bytes(elsewhere, kPreviewPng);
  const fs::path other_request = workspace / ".quorlenix" / "media-output" / kOtherId / "01-x.png";
  write_bytes(other_request, kPreviewPng);
  fs::create_symlink(elsewhere, outputs / "02-link.png");
  fs::create_directory(outputs / "03-folder.png");
  ASSERT_EQ(::mkfifo((outputs / "04-fifo.png").c_str(), 0600), 0);
  output("05-gone.png", kPreviewPng);
  output("06-text.png", "just some text, not an image");
  output("07-empty.png", "");
  // One byte more than the 256 MiB that the test above still previews.
  output("08-huge.png", kPreviewPng, 268'435'457);
  output("09-twelve.mp4", "\0\0\0\x0c" "ftypisom"s);
  // The entry with ".." begins with this job's output folder as text but leads into the other
  // request's folder, so comparing prefixes of the unresolved path would accept it. The folder
  // itself and an empty path are listed too.
  receipt({elsewhere.string(), other_request.string(), (outputs / "02-link.png").string(),
           (outputs / "03-folder.png").string(), (outputs / "04-fifo.png").string(),
           (outputs / "05-gone.png").string(), (outputs / "06-text.png").string(),
           (outputs / "07-empty.png").string(), (outputs / "08-huge.png").string(),
           (outputs / "09-twelve.mp4").string(), outputs.string(),
           (outputs / ".." / kOtherId / "01-x.png").string(), ""});
  fs::remove(outputs / "05-gone.png");

  const std::string outside = "Output is outside the job's media directory";
  const std::string unsupported = "Provider output is not a supported image, video or audio file";
  const std::string expected[] = {
      outside, outside, outside, outside,
      outside,  // a FIFO is refused before anything opens it, and nothing blocks
      "The saved output is no longer available", unsupported, unsupported,
      "Output exceeds the preview size limit", unsupported, outside, outside,
      "The saved output is no longer available",
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(error_of(i), expected[i]) << "entry " << i;
  // The first index past the end of the list.
  EXPECT_EQ(error_of(std::size(expected)), "This output is not recorded in the job receipt");
  for (const std::string& call : media.shell.calls) EXPECT_FALSE(call.starts_with("asset:")) << call;
}

TEST_F(MediaPreview, ALinkInsideTheFolderIsAnsweredByItsTarget) {
  const fs::path real = output("01-real.mp4", kPreviewMp4);
  // Unlike the refused link in the test above, this one points to a file in the same output
  // folder. The answer and the shell call carry the resolved path and not the link's.
  fs::create_symlink(real, outputs / "02-alias.mp4");
  receipt({(outputs / "02-alias.mp4").string()});
  auto r = preview(0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], real.string());
  EXPECT_TRUE(media.shell.called("asset:" + real.string()));
}

TEST_F(MediaPreview, OpenLaunchesTheDefaultProgramOnlyWhenAsked) {
  const fs::path clip = output("01-clip.mp4", kPreviewMp4);
  receipt({clip.string()});
  ASSERT_TRUE(preview(0, std::nullopt));  // `open` missing is false
  ASSERT_TRUE(preview(0, false));
  EXPECT_FALSE(media.shell.called("open-path:" + clip.string()));
  ASSERT_TRUE(preview(0, true));
  EXPECT_TRUE(media.shell.called("open-path:" + clip.string()));

  // A launch that fails answers its text; the file stays allowed. With no
  // program for the type the answer says what to do, and the folder that
  // holds the file may be opened instead.
  const struct {
    const char* what;
    std::string shell_error;
    bool folder;
    std::string answer;
  } failures[] = {
      {"other failure", "Failed to execute child process", false, "Failed to execute child process"},
      {"no program for the type", std::string(platform::kNoDefaultApplication), false,
       "No application on this computer opens MP4 files. Install one that does, or open the containing folder and "
       "choose one there."},
      {"no program for folders", std::string(platform::kNoDefaultApplication), true,
       "No application on this computer opens folders. The file is at " + clip.string()},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    // Forgets the calls of earlier rounds, which would otherwise satisfy the checks below.
    media.shell.calls.clear();
    media.shell.open_path_error = c.shell_error;
    json args = {{"id", kPreviewId}, {"index", 0}, {"open", true}, {"folder", c.folder}};
    auto failed = media.call("media_output", std::move(args));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.answer);
    // The file is allowed before the launch is tried, so the page can still show it when the
    // launch fails.
    EXPECT_TRUE(media.shell.called("asset:" + clip.string()));
    EXPECT_TRUE(media.shell.called("open-path:" + (c.folder ? outputs.string() : clip.string())));
  }
  media.shell.open_path_error.clear();
  media.shell.calls.clear();
  ASSERT_TRUE(media.call("media_output", {{"id", kPreviewId}, {"index", 0}, {"open", true}, {"folder", true}}));
  EXPECT_TRUE(media.shell.called("open-path:" + outputs.string()));
  EXPECT_FALSE(media.shell.called("open-path:" + clip.string()));
  // The folder alone is never opened: `folder` goes with `open`.
  media.shell.calls.clear();
  ASSERT_TRUE(media.call("media_output", {{"id", kPreviewId}, {"index", 0}, {"folder", true}}));
  EXPECT_FALSE(media.shell.called("open-path:" + outputs.string()));

  auto wrong = media.call("media_output", {{"id", kPreviewId}, {"index", 0}, {"open", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `open` for command `media_output`")) << wrong.error();
}

// No receipt exists when the window labels are tried, so reading it first would have answered
// "Media job was not found". The label has to match exactly: "Main" is refused.
TEST_F(MediaPreview, CallerAndReceiptAreCheckedFirst) {
  // Another window is refused before any receipt is read.
  for (const char* label : {"social-console", "ecosystem-sign-in", "Main", ""})
    EXPECT_EQ(preview(0, false, label).error(), "Review outputs in Buildloft.") << label;

  EXPECT_EQ(error_of(0), "Media job was not found");
  receipt({});
  EXPECT_EQ(error_of(0), "This output is not recorded in the job receipt");
  auto bad_id = media.call("media_output", {{"id", "0A1B2C3D-0000-4000-8000-00000000ABCD"}, {"index", 0}});
  EXPECT_EQ(bad_id.error(), "Invalid request or connection ID");
  // Well-formed JSON whose "files" is a number, so it is the shape of the record that is refused
  // and not its syntax.
  write_bytes(settings / "jobs" / (std::string(kPreviewId) + ".json"), "{\"files\": 3}");
  EXPECT_EQ(error_of(0), "Media job record is invalid");

  // The output folder is that of the receipt's workspace.
  const fs::path saved = output("01.png", kPreviewPng);
  receipt({saved.string()}, kPreviewId, (media.base / "deleted").string());
  EXPECT_EQ(error_of(0), "Choose an existing workspace folder");
  fs::create_directories(media.base / "other");
  // The file exists and is a valid image, but the receipt now names a workspace whose output
  // folder it does not lie in.
  receipt({saved.string()}, kPreviewId, (media.base / "other").string());
  EXPECT_EQ(error_of(0), "Output is outside the job's media directory");
  // With the right workspace the same file is accepted again, so the two refusals above came from
  // the receipt.
  receipt({saved.string()});
  EXPECT_TRUE(preview(0));
  fs::remove_all(workspace);
  // The receipt lives in the configuration folder and survives. Now the file is gone along with
  // its workspace, and the missing file is what gets reported. With the deleted workspace above,
  // the file still existed and the workspace was named instead.
  EXPECT_EQ(error_of(0), "The saved output is no longer available");
}

}  // namespace
}  // namespace buildloft::media_byok

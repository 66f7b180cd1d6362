/*
 * Drives the temporary uploads through their whole life: download turns a base64 data address into
 * a file plus a record, download_search reports the record, download_remove deletes the file, and
 * is_owned_upload_file tells whether a path is a current upload. The id that download returns ties
 * the later calls to the record, which lives in the NativeSocialState of the fixture. The tests
 * compare the answer's text and then look at the disk, because a refused or failed upload must
 * leave nothing behind.
 */
#include "native_social/uploads.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "native_social/social_support.hpp"
#include "support/samples.hpp"

using buildloft::testing::kSampleId;

using namespace buildloft;
using namespace buildloft::native_social;

namespace {


// The folders come before the state, so the private user folders are set up before the state is
// built. Both are new in each fixture, which keeps ids and file names from clashing between cases.
struct UploadFixture {
  buildloft::testing::SocialFolders folders;
  NativeSocialState state;

  // Puts success and failure into one string, so a single comparison checks both which of the two
  // came back and its exact content.
  std::string show(const Result<json>& r) { return r ? "ok " + r->dump() : "error " + r.error(); }
  Result<json> put(const std::string& name, const std::string& url) {
    return download(state, json{{"filename", name}, {"url", url}, {"saveAs", false}});
  }
  // The requested name already contains the upload folder, so joining it to the app data folder
  // gives the file's place on disk.
  std::filesystem::path target(const std::string& name) { return folders.app_data() / name; }
};

// The rest is appended as it stands, which lets cases pass malformed names, including ones that
// try to climb out with "../".
std::string name_of(const std::string& rest) { return std::string(kUploadFolder) + rest; }
std::string png(const std::string& payload) { return "data:image/png;base64," + payload; }

}  // namespace

// The cases follow the order of the answers: name, folder, file name, presence of the bytes, the
// address's header, then its payload. The "../" and the two-byte letter replace as many bytes as
// they add, so a check of the length alone would not catch them. In "aGVsbG9=" the 9 (code 57,
// offset 6) stands for 61, binary 111101; its last two bits belong to no byte and must be zero, as
// they are in the 8 of "aGVsbG8=".
TEST(Uploads, NamesAndDataAddresses) {
  const std::string good = png("aGVsbG8=");
  struct Case {
    json data;
    std::string answer;  // "" for a new id
  } cases[] = {
      {json::object(), "error Missing upload name."},
      {json{{"filename", 5}, {"url", good}}, "error Missing upload name."},
      {json{{"filename", "Other/" + std::string(kSampleId) + ".png"}, {"url", good}}, "error Invalid upload directory."},
      {json{{"filename", "quorlenix Social/Temporary Uploads/" + std::string(kSampleId) + ".png"}, {"url", good}},
       "error Invalid upload directory."},
      {json{{"filename", name_of(std::string(kSampleId) + ".jpeg")}, {"url", good}}, "error Invalid temporary upload name."},
      {json{{"filename", name_of(std::string(kSampleId) + ".PNG")}, {"url", good}}, "error Invalid temporary upload name."},
      {json{{"filename", name_of(std::string(kSampleId) + ".gif")}, {"url", good}}, "error Invalid temporary upload name."},
      {json{{"filename", name_of("0f8fad5b_d9cb-469f-a165-70867728950e.png")}, {"url", good}},
       "error Invalid temporary upload name."},
      {json{{"filename", name_of("0f8fad5g-d9cb-469f-a165-70867728950e.png")}, {"url", good}},
       "error Invalid temporary upload name."},
      {json{{"filename", name_of("../" + std::string(kSampleId).substr(3) + ".png")}, {"url", good}},
       "error Invalid temporary upload name."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png/")}, {"url", good}}, "error Invalid temporary upload name."},
      {json{{"filename", name_of("\xc3\xa9" + std::string(kSampleId).substr(2) + ".png")}, {"url", good}},
       "error Invalid temporary upload name."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}}, "error Missing approved bytes."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", nullptr}}, "error Missing approved bytes."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", "data:image/png;base64"}},
       "error Invalid media bytes."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", "data:image/gif;base64,aGVsbG8="}},
       "error Unsupported upload size or type."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", "data:image/png,aGVsbG8="}},
       "error Unsupported upload size or type."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", "data:image/png;base64,"}},
       "error Invalid media size."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", png("aGVsbG8")}}, "error Invalid padding"},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", png("aGVsbG9=")}},
       "error Invalid last symbol 57, offset 6."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", png("aGVs-G8=")}},
       "error Invalid symbol 45, offset 4."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", png("aGVs\nbG8=")}},
       "error Invalid symbol 10, offset 4."},
      {json{{"filename", name_of(std::string(kSampleId) + ".png")}, {"url", png("aGVsb")}}, "error Invalid padding"},
      // Upper-case digits, and a type that differs from the extension, are accepted as given.
      {json{{"filename", name_of("0F8FAD5B-D9CB-469F-A165-70867728950E.mp4")}, {"url", good}}, ""},
      {json{{"filename", name_of(std::string(kSampleId) + ".jpg")}, {"url", "data:video/mp4;base64,aGk="}}, ""},
  };
  for (const Case& c : cases) {
    UploadFixture f;
    auto r = download(f.state, c.data);
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << c.data.dump() << ": " << r.error();
      EXPECT_TRUE(r->is_number_unsigned());
      const std::string name = c.data["filename"];
      EXPECT_TRUE(std::filesystem::is_regular_file(f.target(name))) << name;
      // Exactly read and write for the owner, with no special bits. mode_of does not follow links,
      // so this is the mode of the entry itself.
      EXPECT_EQ(buildloft::testing::mode_of(f.target(name)), 0600u);
    } else {
      EXPECT_EQ(f.show(r), c.answer) << c.data.dump();
      // Looks at the one well-formed .png name, which many of the refused cases use.
      EXPECT_FALSE(std::filesystem::exists(f.folders.app_data() / "Quorlenix Social" / "Temporary Uploads" /
                                           (std::string(kSampleId) + ".png")));
    }
  }
}

TEST(Uploads, SizeBounds) {
  UploadFixture f;
  const std::string name = name_of(std::string(kSampleId) + ".mp4");
  // 69,905,074 characters pass the length check (and then fail to decode: not a multiple of 4).
  EXPECT_EQ(f.show(f.put(name, "data:video/mp4;base64," + std::string(kMaxUploadPayloadChars, 'A'))),
            "error Invalid padding");
  // One character more is refused for its length, before decoding, hence the different error from
  // the case above.
  EXPECT_EQ(f.show(f.put(name, "data:video/mp4;base64," + std::string(kMaxUploadPayloadChars + 1, 'A'))),
            "error Unsupported upload size or type.");
  // 52,428,801 bytes decode from 69,905,068 characters, within the length bound.
  const std::string over = encode_base64(std::string(kMaxUploadBytes + 1, '\x01'));
  EXPECT_EQ(f.show(f.put(name, "data:video/mp4;base64," + over)), "error Invalid media size.");
  // The largest allowed file also encodes to 69,905,068 characters: 52,428,800 bytes are
  // 17,476,266 groups of three and two bytes over, so 17,476,267 groups of four. Text length
  // cannot tell it from the case above; only the decoded size can.
  const std::string full(kMaxUploadBytes, '\x02');
  // Uses the same name as the three refused uploads, so it also shows that none of them left a
  // file in the way.
  auto r = f.put(name, "data:video/mp4;base64," + encode_base64(full));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::filesystem::file_size(f.target(name)), kMaxUploadBytes);
  auto found = download_search(f.state, json{{"id", *r}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(0).at("fileSize"), kMaxUploadBytes);
}

TEST(Uploads, RecordsSearchAndRemove) {
  UploadFixture f;
  const std::string name = name_of(std::string(kSampleId) + ".png");
  auto id = f.put(name, png("aGVsbG8="));
  ASSERT_TRUE(id) << id.error();
  const std::string path = f.target(name).string();
  EXPECT_EQ(buildloft::testing::file_bytes(path), "hello");
  // The payload decodes to "hello", hence a size of 5. Object keys are kept sorted, so comparing
  // the dumped text does not depend on the order written here.
  const json record{{"byExtensionId", "quorlenix-native-social"}, {"danger", "safe"}, {"exists", true},
                    {"fileSize", 5},  {"filename", path},   {"id", *id},     {"state", "complete"}};
  EXPECT_EQ(f.show(download_search(f.state, json{{"id", *id}})), "ok " + json::array({record}).dump());
  // An unknown id is an empty result for a search, while removing one is an error.
  EXPECT_EQ(f.show(download_search(f.state, json{{"id", id->get<std::uint64_t>() + 1}})), "ok []");
  // Ids must be unsigned whole numbers; a negative, a fraction and a numeric string are refused
  // alike by both calls.
  for (const json& bad : {json::object(), json{{"id", -1}}, json{{"id", 1.5}}, json{{"id", "1"}}}) {
    EXPECT_EQ(f.show(download_search(f.state, bad)), "error Invalid upload id.") << bad.dump();
    EXPECT_EQ(f.show(download_remove(f.state, bad)), "error Invalid upload id.") << bad.dump();
  }
  EXPECT_EQ(f.show(download_remove(f.state, json{{"id", 999}})), "error Unknown temporary upload.");

  EXPECT_EQ(is_owned_upload_file(f.state, json(path)), true);
  EXPECT_EQ(is_owned_upload_file(f.state, json(path + "x")), false);
  // The path has to arrive as a string; wrapped in an array it is not recognised.
  EXPECT_EQ(is_owned_upload_file(f.state, json::array({path})), false);

  // The same name twice: the file is not replaced and no record is made.
  EXPECT_EQ(f.show(f.put(name, png("b3RoZXI="))), "error " + os_error_text(EEXIST));
  // The second payload decodes to "other", so the old content proves that none of it was written.
  EXPECT_EQ(buildloft::testing::file_bytes(path), "hello");

  EXPECT_EQ(f.show(download_remove(f.state, json{{"id", *id}})), "ok null");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removal ends ownership at once, but the record stays searchable with exists set to false.
  EXPECT_EQ(is_owned_upload_file(f.state, json(path)), false);
  auto after = download_search(f.state, json{{"id", *id}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0).at("exists"), false);
  // Twice: nothing more happens.
  EXPECT_EQ(f.show(download_remove(f.state, json{{"id", *id}})), "ok null");
}

TEST(Uploads, ALinkAtTheTargetAndAFileDeletedBehindTheRecord) {
  UploadFixture f;
  const std::string name = name_of(std::string(kSampleId) + ".png");
  const auto elsewhere = f.folders.base / "elsewhere.txt";
  buildloft::testing::put_file(elsewhere, "keep");
  // The folder is made by hand because the link has to be in place before the first upload.
  std::filesystem::create_directories(f.target(name).parent_path());
  std::filesystem::create_symlink(elsewhere, f.target(name));
  EXPECT_EQ(f.show(f.put(name, png("aGVsbG8="))), "error " + os_error_text(EEXIST));
  EXPECT_EQ(buildloft::testing::file_bytes(elsewhere), "keep");
  // A dangling link is not followed either.
  std::filesystem::remove(elsewhere);
  // A link whose target is gone still occupies the name, so the answer is the same and no file
  // appears where it points.
  EXPECT_EQ(f.show(f.put(name, png("aGVsbG8="))), "error " + os_error_text(EEXIST));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  // Needs another name, since the link still holds the first one.
  const std::string other = name_of("1f8fad5b-d9cb-469f-a165-70867728950e.jpg");
  auto id = f.put(other, "data:image/jpeg;base64,aGk=");
  ASSERT_TRUE(id) << id.error();
  std::filesystem::remove(f.target(other));
  EXPECT_EQ(f.show(download_remove(f.state, json{{"id", *id}})), "error " + os_error_text(ENOENT));
  auto record = download_search(f.state, json{{"id", *id}});
  ASSERT_TRUE(record);
  // The flag comes from the record, not from a look at the disk. A removal that fails with ENOENT
  // leaves it unchanged, so the record still says the file exists.
  EXPECT_EQ(record->at(0).at("exists"), true);
}

TEST(Uploads, IdsShareTheCounterAndIncrease) {
  UploadFixture f;
  // The counter goes up before it is used, so 41 gives 42 and then 43.
  f.state.next_id = 41;
  auto a = f.put(name_of(std::string(kSampleId) + ".png"), png("aGk="));
  auto b = f.put(name_of("1f8fad5b-d9cb-469f-a165-70867728950e.png"), png("aGk="));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 42);
  EXPECT_EQ(*b, 43);
}

TEST(Uploads, AFailedWriteLeavesNoFileBehind) {
  UploadFixture f;
  const std::string name = name_of(std::string(kSampleId) + ".mp4");
  // Sixteen times the 4096-byte limit set below, so the write cannot finish.
  const std::string bytes(65536, '\x03');
  // A file size limit stands in for a full disk: the write fails part way.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above because by default it ends the process; ignored, the write fails with
  // EFBIG instead. Only the soft limit is lowered, since an unprivileged process could not raise a
  // lowered hard limit again.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers every file this process writes, so it is lifted right after this call and
  // before any expectation can return or report.
  const auto r = f.put(name, "data:video/mp4;base64," + encode_base64(bytes));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(f.show(r), "error " + os_error_text(EFBIG));
  // The part that did fit must be deleted as well, or the retry below would fail with EEXIST.
  EXPECT_FALSE(std::filesystem::exists(f.target(name)));
  EXPECT_EQ(f.show(download_search(f.state, json{{"id", 1}})), "ok []");

  // The name is free again once there is room.
  auto again = f.put(name, "data:video/mp4;base64," + encode_base64(bytes));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::filesystem::file_size(f.target(name)), bytes.size());
}

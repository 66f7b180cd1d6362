/*
 * Checks how a provider's finished result becomes files in the workspace. The first tests call the
 * helpers directly: telling a media type from its first bytes, decoding base64 strictly, and
 * finding the outputs named in a JSON result. The MediaDownloads tests run collect_job_outputs
 * against a local HTTPS fake that stands in for the provider and storage hosts. They register
 * answers, build a job, collect, and then compare the job, the output folder and the fake's
 * journal of requests. Where timing matters, a Gate holds a response body partway while another
 * thread sets a flag or swaps a folder, so the change lands in the middle of the download.
 */
#include "media_byok/outputs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/media_fakes.hpp"
#include "core/sha256.hpp"
#include "support/scratch.hpp"

namespace buildloft::media_byok {
namespace {

namespace bt = buildloft::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using bt::FakeAnswer;
using bt::FakeRequest;
using bt::Gate;
using bt::HttpsFake;
using bt::names_in;
using bt::read_bytes;

// Names the output folder below the workspace, so output_folder() has to use the same value as the
// job's request.
constexpr const char* kRequestId = "0a1b2c3d-0000-4000-8000-00000000abcd";
constexpr const char* kOutputKey = "sk-test-key";

const std::string kOutputPng = std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\rIHDR picture";
const std::string kOutputJpg = "\xFF\xD8\xFF\xE0 jpeg bytes";
// The counted constructor keeps the three leading zero bytes, where a plain C string would end at
// the first one. The length field holds 0x18, which is 24, the size of this whole constant.
const std::string kOutputMp4 = std::string("\0\0\0\x18", 4) + "ftypmp42 video bytes";

// Encodes with the standard alphabet and padding, the spelling that decode_strict_base64 accepts.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL as well: one input byte gives 5, and
  // removing the last character leaves the four of "QQ==".
  out.pop_back();
  return out;
}

Profile connection(std::string provider, std::string base) {
  return {.id = "11111111-2222-4333-8444-555555555555", .label = "mine", .provider = std::move(provider),
          .base_url = std::move(base)};
}
const Profile kOpenRouter = connection("openrouter", "https://openrouter.ai/api/v1");
// Has the same base address as kOpenRouter, so a difference in behaviour between the two comes
// from the provider name alone.
const Profile kOpenAi = connection("openai-compatible", "https://openrouter.ai/api/v1");
const Profile kFal = connection("fal", "https://queue.fal.run");
const Profile kReplicate = connection("replicate", "https://api.replicate.com/v1");

// Builds a job that still carries traces of an earlier attempt. A successful collection has to
// replace the files, clear the message and drop the result, while a failed one must leave these
// values as they are, so both outcomes can be seen in the fields.
Job job_with(const fs::path& workspace, std::string kind, std::optional<json> result) {
  Job job;
  job.request = {.id = kRequestId, .profile_id = "11111111-2222-4333-8444-555555555555", .kind = std::move(kind),
                 .model = "m", .prompt = "p"};
  job.workspace = workspace.string();
  job.status = "processing";
  job.files = {"/earlier/file.png"};
  job.message = "an earlier message";
  job.result = std::move(result);
  return job;
}

TEST(MediaSniff, FirstBytesTellTheKind) {
  // The short entries pin the minimum lengths. RIFF and ftyp files need more than 12 bytes, while
  // three are enough for JPEG and for a bare MP3 frame. An MP3 frame starts with eleven set bits:
  // FF FB has them, but in FF DF the third bit of the second byte is clear, so it is refused.
  struct Case {
    std::string bytes;
    const char* extension;  // null: refused
  } cases[] = {
      {kOutputPng, "png"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {"\xFF\xD8\xFF", "jpg"},
      {"RIFF\x10\0\0\0WEBPV"s, "webp"},
      {"RIFF\x10\0\0\0WEBP"s, nullptr},  // 12 bytes: too short for webp, and for wav
      {kOutputMp4, "mp4"},
      {std::string("\0\0\0\x18", 4) + "ftypisom", nullptr},
      {"RIFF\x10\0\0\0WAVEfmt "s, "wav"},
      {"ID3\x04", "mp3"},
      {"\xFF\xFB\x90", "mp3"},
      {"\xFF\xFB", nullptr},
      {"\xFF\xDF\x90", nullptr},
      {"fLaC\0\0\0\x22"s, "flac"},
      {"OggS\0\x02"s, "ogg"},
      {"<!doctype html><html>", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto ext = sniff_media_extension(c.bytes);
    if (c.extension)
      EXPECT_EQ(ext.value_or(ext.error()), c.extension) << c.bytes;
    else
      EXPECT_EQ(ext.error(), "Provider output is not a supported image, video or audio file") << c.bytes;
  }
}

// One byte string has exactly one accepted spelling, so text that a lenient decoder would tidy up
// is an error here.
TEST(MediaBase64, OnlyTheCanonicalStandardSpellingDecodes) {
  const std::string good = base64(kOutputPng);
  // The last pair uses both characters that differ in the URL-safe alphabet. "+" is 62 and "/" is
  // 63, so the four groups 111110 111111 111110 111111 regroup into the bytes FB FF BF.
  const std::pair<std::string, std::string> valid[] = {{good, kOutputPng}, {"QQ==", "A"}, {"QUI=", "AB"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, bytes] : valid) EXPECT_EQ(decode_strict_base64(text).value(), bytes) << text;
  // For the unused bits: "QQ==" ends in Q, 010000, whose last four bits are zero and carry no
  // data. R is 010001, so "QR==" would decode to the same "A" with a stray bit set. "QUJ=" does
  // the same with the last two bits of J, 001001.
  const std::string invalid[] = {
      good.substr(0, 8) + "\n" + good.substr(8),  // a line break
      "-_-_", "-/+/", "+_+/",                      // the URL-safe alphabet
      "QQ", "QUI",                                 // no padding
      "QR==", "QUJ=",                              // unused bits set
      " QQ==", "QQ== ", "QQ=", "QQ===", "Q===",
  };
  for (const std::string& text : invalid)
    EXPECT_EQ(decode_strict_base64(text).error(), "Provider returned invalid image encoding") << text;
}

TEST(MediaOutputs, HttpsAddressesAreCollectedWithoutRecursion) {
  const json value = json::parse(R"([
    "https://a/1", "http://a/2", "data:image/png;base64,AA", "HTTPS://a/3", 5, null,
    {"url": "https://a/4"}, {"url": {"url": "https://a/5"}}, {"url": ["https://a/6", {"url": "https://a/7"}]},
    {"href": "https://a/8"}, [[["https://a/9"]]], "https://a/10"
  ])");
  std::vector<std::string> found;
  collect_https_urls(value, found);
  EXPECT_EQ(found, (std::vector<std::string>{"https://a/1", "https://a/4", "https://a/5", "https://a/6",
                                             "https://a/7", "https://a/9", "https://a/10"}));

  // Nesting far beyond what a recursive walk's stack could take.
  json deep = "https://deep/x";
  // Moving wraps the value built so far without copying it. A copy in each round would make the
  // 100,000 rounds quadratic and would itself walk the nesting.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  found.clear();
  collect_https_urls(deep, found);
  EXPECT_EQ(found, std::vector<std::string>{"https://deep/x"});
}

TEST(MediaOutputs, WhereEachAdapterKeepsItsOutputs) {
  // Finding outputs reads the job and the connection and does not need the workspace to exist.
  const fs::path ws = "/nowhere";
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"url", fmt::format("https://s/{}", i)}});
  ten[2] = {{"other", 1}};
  json twelve = json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(json::array({fmt::format("https://r/{}", i)}));

  struct Case {
    const char* name;
    Profile connection;
    std::string kind;
    std::optional<json> result;
    // The provider's own job ID. OpenRouter's video address is built from it and not read from the
    // result, so without it there is nothing to fetch.
    std::optional<std::string> provider_id;
    std::vector<std::string> base64;
    std::vector<std::string> downloads;  // "+" in front: with the key
    const char* error = nullptr;
  } cases[] = {
      {"no result yet", kOpenRouter, "image", std::nullopt, {}, {}, {}, "Provider has not returned an output"},
      {"data of 10: the first 8 count, a skipped one too", kOpenAi, "image", json{{"data", ten}}, {}, {},
       {"https://s/0", "https://s/1", "https://s/3", "https://s/4", "https://s/5", "https://s/6", "https://s/7"}},
      {"base64 wins over url; null base64 gives the download", kOpenRouter, "image",
       json{{"data", {{{"b64_json", "QQ=="}, {"url", "https://s/a"}}, {{"b64_json", nullptr}, {"url", "https://s/b"}}}}},
       {}, {"QQ=="}, {"https://s/b"}},
      {"data that is no array", kOpenRouter, "image", json{{"data", {{"url", "https://s/a"}}}}, {}, {}, {}},
      {"openrouter video from its id, with the key", kOpenRouter, "video", json{{"status", "completed"}}, "vid-1", {},
       {"+https://openrouter.ai/api/v1/videos/vid-1/content"}},
      {"openrouter video without id", kOpenRouter, "video", json::object(), std::nullopt, {}, {}, "Missing video ID"},
      {"fal: images before video", kFal, "video",
       json{{"video", {{"url", "https://f/v"}}}, {"images", {{{"url", "https://f/1"}}, {{"url", "https://f/2"}}}}},
       {}, {}, {"https://f/1", "https://f/2", "https://f/v"}},
      {"fal: every member in its order", kFal, "audio",
       json{{"audio_file", {{"url", "https://f/af"}}}, {"audio", "https://f/a"}, {"image", {{"url", "https://f/i"}}}},
       {}, {}, {"https://f/i", "https://f/a", "https://f/af"}},
      {"replicate: one text", kReplicate, "image", json{{"output", "https://r/x"}}, {}, {}, {"https://r/x"}},
      {"replicate: nested arrays of 12 give 8", kReplicate, "image", json{{"output", twelve}}, {}, {},
       {"https://r/0", "https://r/1", "https://r/2", "https://r/3", "https://r/4", "https://r/5", "https://r/6",
        "https://r/7"}},
      {"replicate: a result that is no object", kReplicate, "image", json::array({"https://r/x"}), {}, {}, {}},
  };
  for (const Case& c : cases) {
    Job job = job_with(ws, c.kind, c.result);
    job.provider_id = c.provider_id;
    auto found = find_job_outputs(job, c.connection);
    if (c.error) {
      EXPECT_EQ(found.error(), c.error) << c.name;
      continue;
    }
    // A result of an unexpected shape is no error at this step and just gives empty lists.
    // Collecting from a result that names nothing is where the failure appears, as in
    // BadResultsAndFoldersWriteNothing.
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(found->base64, c.base64) << c.name;
    std::vector<std::string> downloads;
    // Folding the key flag into the text lets one comparison check the addresses, their order and
    // which of them get the key.
    for (const auto& d : found->downloads) downloads.push_back((d.send_key ? "+" : "") + d.address);
    EXPECT_EQ(downloads, c.downloads) << c.name;
  }
}

class MediaDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init answers 0 the first time and 1 when the library is already initialised, so just
    // a negative value is a failure. Later tests in the same process get the 1.
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(fake.start());
    // Built here and not as a plain member, because the fake has to be started first.
    routes.emplace(std::initializer_list<const HttpsFake*>{&fake});
  }
  fs::path output_folder() const { return workspace / ".quorlenix" / "media-output" / kRequestId; }
  // The position keeps two outputs with the same bytes apart. The hash makes a repeated collection
  // arrive at the same name, so it overwrites the file and does not add another. The position is
  // padded to two digits, as in "01-" followed by the hash.
  std::string saved_name(int position, std::string_view bytes, const char* ext) const {
    return fmt::format("{:02}-{}.{}", position, sha256_hex(bytes), ext);
  }
  std::string saved_path(int position, std::string_view bytes, const char* ext) const {
    return (output_folder() / saved_name(position, bytes, ext)).string();
  }

  fs::path workspace = bt::scratch_folder("media-outputs", "project");
  HttpsFake fake{{bt::kOpenRouterHost, bt::kFalHost, bt::kReplicateHost, bt::kOpenRouterStorageHost,
                  bt::kFalStorageHost, bt::kReplicateStorageHost}};
  // Declared after the fake and therefore destroyed before it, so the routes do not outlive the
  // server they point to.
  std::optional<bt::LoopbackRoutes> routes;
  // Generous limits, so that the large transfers do not run into them. Tests about timeouts pass
  // shorter ones of their own.
  ProviderHttpSettings http{.total = 60s, .connect = 10s};
};

TEST_F(MediaDownloads, Base64OutputsComeBeforeDownloadsAndIdenticalImagesKeepTheirPositions) {
  fake.on("GET", "/out/a.jpg", FakeAnswer{.body = kOutputJpg, .content_type = "image/jpeg"});
  // The download stands first in the result but is saved third: the two encoded images take
  // positions 1 and 2. Those two have equal bytes and so equal hashes, and just the position gives
  // them separate files.
  const json result = {{"data",
                        {{{"url", "https://storage.openrouter.ai/out/a.jpg?sig=abc&exp=1"}},
                         {{"b64_json", base64(kOutputPng)}},
                         {{"b64_json", base64(kOutputPng)}}}}};
  Job job = job_with(workspace, "image", result);
  ASSERT_TRUE(collect_job_outputs(job, kOpenRouter, kOutputKey, http));

  EXPECT_EQ(job.files, (std::vector<std::string>{saved_path(1, kOutputPng, "png"), saved_path(2, kOutputPng, "png"),
                                                 saved_path(3, kOutputJpg, "jpg")}));
  EXPECT_EQ(job.status, "completed");
  // The result is dropped once the files are saved. After a failure it stays, since the next
  // collection needs it to find the outputs again.
  EXPECT_FALSE(job.result);
  EXPECT_FALSE(job.message);
  EXPECT_EQ(read_bytes(job.files[0]), kOutputPng);
  EXPECT_EQ(read_bytes(job.files[2]), kOutputJpg);
  EXPECT_EQ(names_in(output_folder()).size(), 3u);
  // Project files, decoded or downloaded, keep the user's umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& file : job.files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask 07777 also covers the set-ID and sticky bits, so one of those would fail the
    // comparison too. With a umask of 022 the expected mode is 0644. A file created as a private
    // temporary and then renamed would show up here as 0600.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << file;
  }
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 1u);
  // The query of a signed storage address has to arrive unchanged, or the signature would no
  // longer match.
  EXPECT_EQ(journal[0].query, "sig=abc&exp=1");
  EXPECT_FALSE(journal[0].has_header("authorization"));
}

TEST_F(MediaDownloads, VideoContentIsFetchedWithTheKeyAndItsRedirectsWithout) {
  // A relative Location on the provider, then the storage host.
  fake.on("GET", "/api/v1/videos/vid-7/content",
          FakeAnswer{.status = 302, .headers = {{"Location", "../vid-7/file"}}, .body = "moved"});
  // The relative Location is resolved against /api/v1/videos/vid-7/content: ".." goes from the
  // vid-7 folder up to /api/v1/videos/, and "vid-7/file" is added to that.
  fake.on("GET", "/api/v1/videos/vid-7/file",
          FakeAnswer{.status = 307, .headers = {{"Location", "https://storage.openrouter.ai/v/7.mp4?token=t"}}});
  fake.on("GET", "/v/7.mp4", FakeAnswer{.body = kOutputMp4, .content_type = "video/mp4"});
  Job job = job_with(workspace, "video", json{{"status", "completed"}});
  job.provider_id = "vid-7";
  auto collected = collect_job_outputs(job, kOpenRouter, kOutputKey, http);
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(job.files, std::vector<std::string>{saved_path(1, kOutputMp4, "mp4")});

  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].host, "openrouter.ai");
  EXPECT_EQ(journal[0].header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(journal[1].path, "/api/v1/videos/vid-7/file");
  // The key is already gone on this hop, although the host is still the provider's own. It goes
  // with the first request and is not carried over to a redirect.
  EXPECT_FALSE(journal[1].has_header("authorization"));
  EXPECT_EQ(journal[2].host, "storage.openrouter.ai");
  EXPECT_FALSE(journal[2].has_header("authorization"));
}

TEST_F(MediaDownloads, RedirectionsAreFollowedFourTimesAndEveryHopIsChecked) {
  // /hop/<n>/<last>: redirects to n+1 until n reaches last, then answers the video.
  fake.on("GET", "/hop", [](const FakeRequest& r) {
    // The state travels in the query. For "2-4", n is 2 and last is 4, so the answer redirects to
    // /hop?3-4, and "4-4" finally returns the video.
    const int n = std::stoi(r.query.substr(0, r.query.find('-')));
    const int last = std::stoi(r.query.substr(r.query.find('-') + 1));
    if (n == last) return FakeAnswer{.body = kOutputMp4, .content_type = "video/mp4"};
    return FakeAnswer{.status = 302, .headers = {{"Location", fmt::format("/hop?{}-{}", n + 1, last)}}};
  });
  fake.on("GET", "/to-http", FakeAnswer{.status = 302, .headers = {{"Location", "http://v3.fal.media/plain"}}});
  fake.on("GET", "/with-user", FakeAnswer{.status = 301, .headers = {{"Location", "https://u:p@v3.fal.media/x"}}});
  fake.on("GET", "/nowhere", FakeAnswer{.status = 301, .body = "no location"});
  fake.on("GET", "/bad-location", FakeAnswer{.status = 303, .headers = {{"Location", "https://[::1/x"}}});
  fake.on("GET", "/missing", FakeAnswer{.status = 404, .body = "gone"});

  struct Case {
    const char* name;
    std::string url;
    const char* error;  // null: saved
    // How many requests reach the fake. "0-4" makes five, for 0 to 4. "0-5" makes five as well,
    // because the fifth redirection is refused before it is followed. A bad first address makes
    // none, and a bad redirect target leaves just the request that answered with it.
    std::size_t requests;
  } cases[] = {
      {"four redirections", "https://v3.fal.media/hop?0-4", nullptr, 5},
      {"a fifth one", "https://v3.fal.media/hop?0-5", "Provider output redirected too many times", 5},
      {"to an http address", "https://v3.fal.media/to-http", "Output URL must use HTTPS without embedded credentials",
       1},
      {"to an address with credentials", "https://v3.fal.media/with-user",
       "Output URL must use HTTPS without embedded credentials", 1},
      {"301 without Location", "https://v3.fal.media/nowhere", "Output redirect has no destination", 1},
      {"a Location that does not resolve", "https://v3.fal.media/bad-location", "Invalid output redirect", 1},
      {"404", "https://v3.fal.media/missing",
       "Provider returned HTTP 404; check this account's model access, balance and parameters", 1},
      {"an http output", "http://v3.fal.media/x.mp4", "Output URL must use HTTPS without embedded credentials", 0},
      {"a data address", "data:video/mp4;base64,AAAA", "Output URL must use HTTPS without embedded credentials", 0},
      {"no address at all", "https://", "Invalid output URL", 0},
  };
  for (const Case& c : cases) {
    // The fake lives through the whole loop, so the journal is emptied to count this case's
    // requests alone.
    fake.clear_journal();
    // The job asks for an image but the fake serves a video. The saved name still ends in mp4,
    // because the extension comes from the bytes and not from the job's kind.
    Job job = job_with(workspace, "image", json{{"data", {{{"url", c.url}}}}});
    auto collected = collect_job_outputs(job, kOpenAi, kOutputKey, http);
    EXPECT_EQ(fake.journal().size(), c.requests) << c.name;
    for (const auto& r : fake.journal()) EXPECT_FALSE(r.has_header("authorization")) << c.name;
    if (c.error) {
      ASSERT_FALSE(collected) << c.name;
      EXPECT_EQ(collected.error(), c.error) << c.name;
      EXPECT_EQ(job.status, "processing") << c.name;
      EXPECT_EQ(job.files, std::vector<std::string>{"/earlier/file.png"}) << c.name;
    } else {
      ASSERT_TRUE(collected) << c.name << ": " << collected.error();
      EXPECT_EQ(job.files, std::vector<std::string>{saved_path(1, kOutputMp4, "mp4")}) << c.name;
    }
  }
}

TEST_F(MediaDownloads, BodiesAreCheckedBeforeAnythingIsWritten) {
  // Stays closed until the loop is over, so the stalled body can end just by running into the time
  // limit.
  auto stall = std::make_shared<Gate>();
  // Several megabytes in uneven pieces: hashed across blocks as they arrive.
  std::string big = kOutputPng;
  // The total is at least 5 MiB and 7 bytes, so the data does not end on a block boundary and the
  // last partial block has to be hashed too.
  for (int i = 0; big.size() < (5u << 20) + 7; ++i) big += static_cast<char>('a' + i % 23);
  std::vector<std::string> pieces;
  // The piece sizes run 1, 4, 13, 40, 121 and so on, and stay between 1 and 65,521. The first
  // piece holds a single byte, so the type cannot be told from the first piece alone. substr
  // shortens the last piece to what is left.
  for (std::size_t at = 0, n = 1; at < big.size(); at += n, n = n * 3 % 65521 + 1) pieces.push_back(big.substr(at, n));

  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* error;  // null: saved as `saved`
    std::string saved = {};
    const char* ext = "png";
  } cases[] = {
      {"an HTML page with 200",
       FakeAnswer{.body = "<!doctype html><title>Sign in</title>", .content_type = "text/html"},
       "Provider output is not a supported image, video or audio file"},
      {"an empty body", FakeAnswer{}, "Provider output is not a supported image, video or audio file"},
      {"a short png", FakeAnswer{.body = "\x89PNG\r\n\x1a\n"}, nullptr, "\x89PNG\r\n\x1a\n"},
      {"a body cut off", FakeAnswer{.body = kOutputPng, .cut_off = true},
       "Output download interrupted; refresh to retry the download"},
      {"a stalled body", FakeAnswer{.chunks = {kOutputPng, "more"}, .chunked = true, .gates = {nullptr, stall}},
       "Output download interrupted; refresh to retry the download"},
      {"a gzip-encoded body", FakeAnswer{.headers = {{"Content-Encoding", "gzip"}}, .body = bt::gzip(kOutputMp4)}, nullptr,
       kOutputMp4, "mp4"},
      {"uneven pieces of several blocks", FakeAnswer{.chunks = pieces, .chunked = true}, nullptr, big},
  };
  // The stalled case waits out the whole limit, so it is three seconds here and not the fixture's
  // sixty.
  const ProviderHttpSettings short_limits{.total = 3s, .connect = 2s};
  for (const Case& c : cases) {
    // Starts from no folder, so the file counts below belong to this case alone.
    fs::remove_all(output_folder());
    fake.on("GET", "/body", c.answer);
    Job job = job_with(workspace, "image", json{{"output", "https://replicate.delivery/body"}});
    auto collected = collect_job_outputs(job, kReplicate, kOutputKey, short_limits);
    if (c.error) {
      ASSERT_FALSE(collected) << c.name;
      EXPECT_EQ(collected.error(), c.error) << c.name;
      // Listing the folder, and not just looking for the final name, also catches a partial file
      // left behind.
      EXPECT_TRUE(names_in(output_folder()).empty()) << c.name;
      EXPECT_TRUE(job.result) << c.name;
    } else {
      ASSERT_TRUE(collected) << c.name << ": " << collected.error();
      ASSERT_EQ(job.files, std::vector<std::string>{saved_path(1, c.saved, c.ext)}) << c.name;
      // For the gzip case this is the decoded video: both the contents and the hash in the name
      // are those of the unpacked bytes.
      EXPECT_EQ(read_bytes(job.files[0]), c.saved) << c.name;
      EXPECT_EQ(names_in(output_folder()).size(), 1u) << c.name;
    }
  }
  stall->open();
}

// The head takes ten seconds and the limit is one, so no status ever arrives. The error differs
// from that of a body cut off midway, which tells the user to refresh and retry the download.
TEST_F(MediaDownloads, SlowHeadIsAnInterruptedConnection) {
  fake.on("GET", "/slow", FakeAnswer{.body = kOutputPng, .delay = 10s});
  Job job = job_with(workspace, "image", json{{"images", {{{"url", "https://v3.fal.media/slow"}}}}});
  auto collected = collect_job_outputs(job, kFal, kOutputKey, {.total = 1s, .connect = 1s});
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(),
            "Provider connection interrupted. Check the provider dashboard before starting another job");
  EXPECT_TRUE(names_in(output_folder()).empty());
}

TEST_F(MediaDownloads, AnExitStopsTheCollectionAndWritesNothingMore) {
  auto held = std::make_shared<Gate>();
  fake.on("GET", "/held.png", FakeAnswer{.chunks = {kOutputPng, "rest"}, .chunked = true, .gates = {nullptr, held}});
  std::atomic<bool> exiting = false;
  const ProviderHttpSettings settings{.total = 60s, .connect = 10s, .cancel = &exiting};
  // The flag is set once the fake has sent the first piece and waits before the second. The gate
  // stays closed, so with a limit of sixty seconds it is the flag that ends the download.
  std::thread exit_step([&] {
    held->wait_reached();
    exiting = true;
  });
  Job job = job_with(workspace, "image", json{{"output", "https://replicate.delivery/held.png"}});
  auto collected = collect_job_outputs(job, kReplicate, kOutputKey, settings);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  exit_step.join();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), "Output download interrupted; refresh to retry the download");
  EXPECT_TRUE(names_in(output_folder()).empty());

  // The flag is still set. This job has nothing to download, which shows that decoding and saving
  // an encoded image also stops on an exit.
  Job encoded = job_with(workspace, "image", json{{"data", {{{"b64_json", base64(kOutputPng)}}}}});
  EXPECT_EQ(collect_job_outputs(encoded, kOpenAi, kOutputKey, settings).error(),
            "Output download interrupted; refresh to retry the download");
  EXPECT_TRUE(names_in(output_folder()).empty());
  held->open();
}

TEST_F(MediaDownloads, OutputsUpTo256MiBAreSaved) {
  // Made by the server as it sends them: a PNG signature, then filler.
  std::string pattern = std::string("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; pattern.size() < 128; ++i) pattern += static_cast<char>('0' + i % 43);
  // The body of exactly the limit is then a whole number of patterns: 2,097,152 of 128 bytes.
  ASSERT_EQ(kMaxOutputBytes % pattern.size(), 0u);
  fake.on("GET", "/exact", FakeAnswer{.content_type = "image/png", .generated_size = kMaxOutputBytes, .pattern = pattern});
  fake.on("GET", "/over",
          FakeAnswer{.content_type = "image/png", .generated_size = kMaxOutputBytes + 1, .pattern = pattern});

  // One byte over the limit. What had arrived before that byte has to be gone from the folder
  // afterwards.
  Job over = job_with(workspace, "image", json{{"output", "https://replicate.delivery/over"}});
  auto refused = collect_job_outputs(over, kReplicate, kOutputKey, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Output exceeds the 256 MiB file limit");
  EXPECT_TRUE(names_in(output_folder()).empty());

  Job exact = job_with(workspace, "image", json{{"output", "https://replicate.delivery/exact"}});
  auto saved = collect_job_outputs(exact, kReplicate, kOutputKey, http);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(exact.files.size(), 1u);
  EXPECT_EQ(fs::file_size(exact.files[0]), kMaxOutputBytes);
  EXPECT_TRUE(fs::path(exact.files[0]).filename().string().starts_with("01-"));
  EXPECT_TRUE(exact.files[0].ends_with(".png"));
  fs::remove_all(output_folder());
}

TEST_F(MediaDownloads, ALaterFailureKeepsEarlierFilesAndTheReceipt) {
  fake.on("GET", "/1.png", FakeAnswer{.body = kOutputPng});
  fake.on("GET", "/2.png", FakeAnswer{.status = 500});
  const json result = {{"images", {{{"url", "https://v3.fal.media/1.png"}}, {{"url", "https://v3.fal.media/2.png"}}}}};
  Job job = job_with(workspace, "image", result);
  const Job before = job;
  auto failed = collect_job_outputs(job, kFal, kOutputKey, http);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Provider returned HTTP 500; check this account's model access, balance and parameters");
  // The whole job is compared. The first file is on disk by now, but the job does not list it,
  // because its fields change just when the full collection succeeds.
  EXPECT_EQ(job, before);
  EXPECT_EQ(names_in(output_folder()), std::vector<std::string>{saved_name(1, kOutputPng, "png")});

  // The next collection writes the first file again under the same name.
  fake.on("GET", "/2.png", FakeAnswer{.body = kOutputJpg});
  ASSERT_TRUE(collect_job_outputs(job, kFal, kOutputKey, http));
  EXPECT_EQ(job.files, (std::vector<std::string>{saved_path(1, kOutputPng, "png"), saved_path(2, kOutputJpg, "jpg")}));
  // Two files and not three: the first output has the same position and bytes as before, and so
  // the same name.
  EXPECT_EQ(names_in(output_folder()).size(), 2u);
}

// Regular files anywhere below `folder`.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  // The iterator throws for a folder that does not exist, so callers pass one that does. By
  // default it does not enter linked directories.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

TEST_F(MediaDownloads, AFolderSwappedForALinkDuringADownloadIsNeverWrittenThrough) {
  const fs::path elsewhere = bt::scratch_folder("media-outputs", "elsewhere");
  // Which folder of the chain is moved away and replaced by a link, and
  // where, below the link's target, the path would then lead.
  const struct {
    std::string swapped;
    std::string inside_target;
  } cases[] = {
      {".quorlenix/media-output/"s + kRequestId, ""},
      {".quorlenix/media-output", kRequestId},
      {".quorlenix", "media-output/"s + kRequestId},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // Removing a link does not touch what it points to, so the link of the round before goes here
    // and its target is emptied separately.
    fs::remove_all(workspace / ".quorlenix");
    fs::remove_all(elsewhere);
    // Makes the path lead to a real folder through the link as well. A write that followed the
    // link would then succeed and be found by files_below, where otherwise it would fail for lack
    // of a folder and prove nothing.
    fs::create_directories(elsewhere / c.inside_target);
    auto held = std::make_shared<Gate>();
    const std::string name = fmt::format("/held-{}.png", n);
    fake.on("GET", name, FakeAnswer{.chunks = {kOutputPng, "rest"}, .chunked = true, .gates = {nullptr, held}});
    std::thread swap([&] {
      // The swap falls between the two pieces, when the download has begun but the file is not yet
      // complete. The gate is opened whether or not it was reached, so the download is not left
      // waiting.
      if (held->wait_reached()) {
        fs::rename(workspace / c.swapped, workspace / fmt::format("moved-{}", n));
        fs::create_symlink(elsewhere, workspace / c.swapped);
      }
      held->open();
    });
    Job job = job_with(workspace, "image", json{{"output", "https://replicate.delivery" + name}});
    const Job before = job;
    auto collected = collect_job_outputs(job, kReplicate, kOutputKey, http);
    swap.join();
    ASSERT_FALSE(collected) << c.swapped;
    EXPECT_EQ(collected.error(), "Media folders cannot be symbolic links") << c.swapped;
    EXPECT_EQ(job, before) << c.swapped;
    EXPECT_TRUE(files_below(elsewhere).empty()) << c.swapped;
    // The original folder, now under another name, must not keep a partial file either.
    EXPECT_TRUE(files_below(workspace / fmt::format("moved-{}", n)).empty()) << c.swapped;
    fs::remove_all(workspace / fmt::format("moved-{}", n));
  }

  // Moved away with a plain folder put in its place: the output is not saved either.
  fs::remove_all(workspace / ".quorlenix");
  const fs::path folder = output_folder();
  auto held = std::make_shared<Gate>();
  fake.on("GET", "/held-moved.png", FakeAnswer{.chunks = {kOutputPng, "rest"}, .chunked = true, .gates = {nullptr, held}});
  std::thread swap([&] {
    // The path now leads to an ordinary folder, so a check for links alone would accept it. It is
    // still not the folder the download began with, and the output is refused with a different
    // error.
    if (held->wait_reached()) {
      fs::rename(folder, elsewhere / "moved");
      fs::create_directory(folder);
    }
    held->open();
  });
  Job job = job_with(workspace, "image", json{{"output", "https://replicate.delivery/held-moved.png"}});
  auto collected = collect_job_outputs(job, kReplicate, kOutputKey, http);
  swap.join();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), "Media folder leaves the workspace");
  EXPECT_TRUE(files_below(elsewhere).empty());
  EXPECT_TRUE(names_in(folder).empty());
  fs::remove_all(elsewhere);
}

TEST_F(MediaDownloads, BadResultsAndFoldersWriteNothing) {
  struct Case {
    const char* name;
    json result;
    const char* error;
  } cases[] = {
      {"nothing named", json{{"data", json::array()}}, "Provider completed without a supported media output"},
      {"base64 with a line break", json{{"data", {{{"b64_json", "iVBO\nRw0KGgo="}}}}},
       "Provider returned invalid image encoding"},
      {"base64 of no media", json{{"data", {{{"b64_json", base64("<html>")}}}}},
       "Provider output is not a supported image, video or audio file"},
  };
  for (const Case& c : cases) {
    Job job = job_with(workspace, "image", c.result);
    auto collected = collect_job_outputs(job, kOpenAi, kOutputKey, http);
    ASSERT_FALSE(collected) << c.name;
    EXPECT_EQ(collected.error(), c.error) << c.name;
    EXPECT_TRUE(names_in(output_folder()).empty()) << c.name;
  }
  const json png = {{"data", {{{"b64_json", base64(kOutputPng)}}}}};

  const fs::path elsewhere = bt::scratch_folder("media-outputs", "elsewhere");
  fs::remove_all(workspace / ".quorlenix");
  // Here the link is in place before the collection begins, unlike the swaps during a download
  // above.
  fs::create_symlink(elsewhere, workspace / ".quorlenix");
  Job linked = job_with(workspace, "image", png);
  EXPECT_EQ(collect_job_outputs(linked, kOpenAi, kOutputKey, http).error(), "Media folders cannot be symbolic links");
  EXPECT_TRUE(names_in(elsewhere).empty());

  fs::remove(workspace / ".quorlenix");
  Job moved = job_with(workspace, "image", png);
  // Used as a folder name, this ID would climb out of media-output. It is refused before the
  // folders are created, so .quorlenix does not exist afterwards.
  moved.request.id = "../../elsewhere";
  EXPECT_EQ(collect_job_outputs(moved, kOpenAi, kOutputKey, http).error(), "Invalid request or connection ID");
  EXPECT_FALSE(fs::exists(workspace / ".quorlenix"));

  // A missing workspace is reported and not created.
  Job gone = job_with(workspace / "deleted", "image", png);
  EXPECT_EQ(collect_job_outputs(gone, kOpenAi, kOutputKey, http).error(), "Choose an existing workspace folder");
}

}  // namespace
}  // namespace buildloft::media_byok

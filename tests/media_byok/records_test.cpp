/*
 * Checks how media requests and jobs are read from JSON and written back, which IDs are accepted,
 * and how a job is prepared for display. Records can be read from an object or from an array of
 * values in declared order, and the two forms differ in what may be left out. The display tests
 * pair a job with the set of active claims, because a job marked as submitting counts as
 * interrupted only while no claim is held on its ID.
 */
#include "media_byok/records.hpp"

#include <gtest/gtest.h>

#include "media_byok/claims.hpp"
#include "support/samples.hpp"

using buildloft::testing::kSampleId;

namespace buildloft::media_byok {
namespace {


// Builds a request with its five required keys. The extra text goes in just before the closing
// brace, so it must be empty or start with a comma. Splicing text rather than building JSON lets a
// test repeat a key.
std::string record_text(const std::string& extra = "") {
  return std::string(R"({"id":")") + kSampleId +
         R"(","profileId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"image","model":"m","prompt":"p")" + extra +
         "}";
}

TEST(MediaRecords, RequestOptionsDefaultKeepNullAndRefuseUnknownTopLevelKeys) {
  auto plain = record::from_text<Request>(record_text());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->options, json::object());

  // An explicit null is kept as null. Only a missing key gets the empty object.
  auto null_options = record::from_text<Request>(record_text(R"(,"options":null)"));
  ASSERT_TRUE(null_options);
  EXPECT_TRUE(null_options->options.is_null());

  auto nested = record::from_text<Request>(record_text(R"(,"options":{"extra":1,"size":"1024x1024"})"));
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->options["extra"], 1);

  // The same key that is accepted inside options is refused at the top level, and the error names
  // both the key and the allowed ones.
  auto seventh = record::from_text<Request>(record_text(R"(,"extra":1)"));
  ASSERT_FALSE(seventh);
  EXPECT_NE(seventh.error().find("extra"), std::string::npos);
  EXPECT_NE(seventh.error().find("profileId"), std::string::npos) << "lists the allowed keys: " << seventh.error();

  // A second "prompt" makes the reading fail instead of letting the last value win.
  auto twice = record::from_text<Request>(record_text(R"(,"prompt":"q")"));
  EXPECT_FALSE(twice);
}

TEST(MediaRecords, ArrayFormsLeaveOffOnlyTheTrailingOptionalValue) {
  // Five values, with the sixth, options, left off and therefore set to its default. Four values
  // or seven are refused.
  auto request = record::from_text<Request>(
      std::string(R"([")") + kSampleId + R"(","7c9e6679-7425-40de-944b-e07fc1f90ae7","video","m","p"])");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->options, json::object());
  EXPECT_FALSE(record::from_text<Request>(std::string(R"([")") + kSampleId + R"(","x","video","m"])"));
  EXPECT_FALSE(record::from_text<Request>(std::string(R"([")") + kSampleId + R"(","x","video","m","p",{},7])"));

  const std::string r = std::string(R"([")") + kSampleId + R"(","x","image","m","p"])";
  // Eight of the nine values: the request, workspace, status, three nulls, files and a null
  // message, with only the result left off.
  auto job = record::from_text<Job>("[" + r + R"(,"/w","processing",null,null,null,[],null])");
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->result);
  // Also leaves off the message. It may be null, but in an array its place has to be filled
  // because it is not the last value.
  EXPECT_FALSE(record::from_text<Job>("[" + r + R"(,"/w","processing",null,null,null,[]])"));
}

TEST(MediaRecords, JobNeedsFilesReadsNullAsAbsentAndWritesAllNineKeys) {
  const std::string r = record_text();
  EXPECT_FALSE(record::from_text<Job>(R"({"request":)" + r + R"(,"workspace":"/w","status":"processing"})"));
  // Unlike a request, a job ignores a key it does not know, here "x".
  auto job = record::from_text<Job>(R"({"request":)" + r +
                                    R"(,"workspace":"/w","status":"processing","files":[],"result":null,"x":[1]})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->result);
  const ordered_json written = record::to_json(*job);
  // Collected in written order, so the comparison checks the order as well as the presence of the
  // keys. Absent values are written as null rather than dropped.
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"request", "workspace", "status", "providerId", "pollUrl", "resultUrl",
                                            "files", "message", "result"}));
  EXPECT_TRUE(written["result"].is_null());
  EXPECT_TRUE(written["message"].is_null());
}

TEST(MediaRecords, HeldValuesAreWrittenWithSortedKeys) {
  auto request = record::from_text<Request>(record_text(R"(,"options":{"z":1,"a":{"y":2,"b":3},"B":0})"));
  ASSERT_TRUE(request);
  // Keys are sorted by byte value at each level, so the capital B comes before a, and the order in
  // which they were read is lost.
  EXPECT_EQ(record::to_json(*request)["options"].dump(), R"({"B":0,"a":{"b":3,"y":2},"z":1})");
}

TEST(MediaRecords, OnlyCanonicalIdsPass) {
  // Only the lowercase form with hyphens and nothing around it passes. Capitals, braces, a urn
  // prefix, missing hyphens, a digit too few or a letter outside a to f are refused.
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {kSampleId.c_str(), true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto r = validate_media_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), "Invalid request or connection ID");
    }
  }
}

TEST(MediaRecords, ViewFormFlagsOnlyUnclaimedSubmissions) {
  ActiveMediaJobs active;
  Job job;
  job.request.id = kSampleId;
  job.status = "submitting";
  // Set so that the checks below can see the result being dropped from the returned copy.
  job.result = json{{"data", 1}};

  // No claim is held, so the submission counts as cut off. The change is made on a copy: the job
  // itself still says "submitting" when it is used again below.
  const Job cut_off = flag_interrupted_submission(job, active);
  EXPECT_EQ(cut_off.status, "needs_attention");
  EXPECT_EQ(cut_off.message, std::string(kInterruptedSubmission));
  EXPECT_EQ(kInterruptedSubmission.size(), 128u);
  EXPECT_FALSE(cut_off.result);

  {
    // The claim lives until the end of this block, and while it does the same job counts as
    // running.
    auto claim = active.claim(kSampleId);
    ASSERT_TRUE(claim);
    const Job running = flag_interrupted_submission(job, active);
    EXPECT_EQ(running.status, "submitting");
    EXPECT_FALSE(running.message);
  }
  // No claim is held here either, but only "submitting" is rewritten. The result is dropped
  // whatever the status.
  job.status = "processing";
  const Job processing = flag_interrupted_submission(job, active);
  EXPECT_EQ(processing.status, "processing");
  EXPECT_FALSE(processing.result);
}

TEST(MediaJobClaims, OneClaimPerExactIdReleasedWhenItEnds) {
  ActiveMediaJobs active;
  {
    auto first = active.claim(kSampleId);
    ASSERT_TRUE(first);
    auto second = active.claim(kSampleId);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "This media job is already being processed");
    auto other_case = active.claim("0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_TRUE(other_case) << "ids differing in letter case are different claims";
    // Moving a claim must hand it over without releasing it. The ID stays held until the new owner
    // goes out of scope at the end of the block.
    auto moved = std::move(*first);
    EXPECT_TRUE(active.holds(kSampleId));
  }
  EXPECT_FALSE(active.holds(kSampleId));
  // Claiming again shows that the ID is free once its claim has ended.
  EXPECT_TRUE(active.claim(kSampleId));
}

}  // namespace
}  // namespace buildloft::media_byok

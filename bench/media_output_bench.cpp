// A finished job's output (download, SHA-256, atomic write into the
// workspace) from a loopback HTTPS server beside `curl -o` + `sha256sum` of
// the same file: medians in seconds, and the peak memory each side adds.
//   media_output_bench <work folder> <MiB> <runs>
//   ($BUILDLOFT_TEST_SCRATCH holds the CA)
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "media_byok/outputs.hpp"
#include "support/https_fake.hpp"
#include "timing.hpp"

using bench::median;

namespace {

// The fake server, the loopback route, the URL and curl's --connect-to all take the name from
// here, so they stay in agreement.
constexpr const char* kHost = "v3.fal.media";

double since_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident memory in MiB of this process, or of its largest waited-for child.
double peak_mib(int who) {
  // ru_maxrss is in KiB on Linux, hence the division by 1024. It is a high-water mark that never
  // falls when memory is freed.
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: media_output_bench <work folder> <MiB> <runs>\n");
    return 2;
  }
  using namespace buildloft;
  namespace fs = std::filesystem;
  const fs::path work = argv[1];
  // The shift turns MiB into bytes: 64 becomes 67108864.
  const std::size_t size = std::strtoull(argv[2], nullptr, 10) << 20;
  const int runs = std::max(1, std::atoi(argv[3]));
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. It has to come before randombytes_buf below. The size test turns away 0, which is
  // also what text without a number gives.
  if (sodium_init() < 0 || size < 64) return 1;

  fs::create_directories(work / "project");
  const fs::path file = work / "output.png";
  {
    // A PNG signature, then random bytes written a piece at a time.
    std::ofstream out(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t written = 0; written < size; written += piece.size()) {
      randombytes_buf(piece.data(), piece.size());
      // Overwrites the first eight random bytes, so the piece keeps its length. The length is
      // given explicitly to copy exactly the signature's bytes.
      if (written == 0) piece.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
      out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - written)));
    }
  }

  testing::HttpsFake fake({kHost});
  if (auto started = fake.start(); !started) {
    std::fprintf(stderr, "fake server: %s\n", started.error().c_str());
    return 1;
  }
  fake.on("GET", "/output.png", testing::FakeAnswer{.content_type = "image/png", .file = file});
  auto ca = testing::test_ca_file();
  if (!ca) {
    std::fprintf(stderr, "certificate authority: %s\n", ca.error().c_str());
    return 1;
  }
  // Comes after start, since the route needs the port the server listens on.
  http::testing::route_to_loopback({{kHost, fake.port()}}, *ca);

  const std::string url = fmt::format("https://{}/output.png", kHost);
  const media_byok::Profile fal{"00000000-0000-4000-8000-000000000001", "fal", "fal", "https://queue.fal.run"};
  media_byok::Job job;
  job.request = {.id = "00000000-0000-4000-8000-0000000000aa", .profile_id = fal.id, .kind = "image",
                 .model = "a/b", .prompt = "p"};
  job.workspace = (work / "project").string();
  job.status = "processing";
  // The nested braces build an object whose "images" is an array of one object with the url, so a
  // run has one output to fetch.
  job.result = json{{"images", {{{"url", url}}}}};

  // Read after the input file is written and the server started, so the peak reached by that setup
  // is not counted as growth.
  const double rss_before = peak_mib(RUSAGE_SELF);
  std::vector<double> ours, theirs;
  for (int i = 0; i <= runs; ++i) {
    // Collecting fills in the job's files, so each round starts from a fresh copy of the
    // unfinished job.
    media_byok::Job run = job;
    const auto start = std::chrono::steady_clock::now();
    auto saved = media_byok::collect_job_outputs(run, fal, "");
    const double s = since_s(start);
    if (!saved) {
      std::fprintf(stderr, "output: %s\n", saved.error().c_str());
      return 1;
    }
    // Outside the timed part, and it makes the next round write its output anew.
    fs::remove(run.files.at(0));
    if (i > 0) ours.push_back(s);  // the first run warms up
  }
  // Taken before curl runs. It covers the warm-up round too, as a peak can't be reset between
  // rounds.
  const double our_growth = peak_mib(RUSAGE_SELF) - rss_before;

  const fs::path copy = work / "curl-copy";
  // --connect-to sends the connection to the loopback port while the certificate is still checked
  // against the real host name. With && a failure of either command gives a non-zero status, and
  // the hash is computed by reading the finished copy back.
  const std::string curl = fmt::format(
      "curl -sS -o '{}' --cacert '{}' --connect-to {}:443:127.0.0.1:{} '{}' && sha256sum '{}' > /dev/null",
      copy.string(), ca->string(), kHost, fake.port(), url, copy.string());
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double s = since_s(start);
    fs::remove(copy);
    if (i > 0) theirs.push_back(s);
  }
  const double a = median(ours), b = median(theirs);
  const double mib = static_cast<double>(size) / (1 << 20);
  // The children's figure is the peak of the largest single child, not a sum of curl and
  // sha256sum. For our side, growth of 96 MiB on a 64 MiB output prints as 1.50x.
  std::printf("media output of %.0f MiB: download + SHA-256 + atomic write %.3f s, peak memory +%.1f MiB; "
              "baseline curl -o + sha256sum %.3f s, peak memory %.1f MiB; ratio %.2fx (goal <= 1.5x), "
              "memory growth %.2fx the output (goal < 2x)\n",
              mib, a, our_growth, b, peak_mib(RUSAGE_CHILDREN), b > 0 ? a / b : 0, our_growth / mib);
  return 0;
}

// The self-update's download of a signed installer (download, SHA-256,
// Ed25519 check and store) from a loopback HTTPS server beside
// `curl -o` + `sha256sum` of the same file; medians in seconds.
//   updater_bench <work folder> <MiB> <runs>
//   ($BUILDLOFT_TEST_SCRATCH holds the CA, $QUORLENIX_BUILDLOFT_RUNTIME_ROOT the store)
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "curl_baseline.hpp"
#include "timing.hpp"
#include "core/http.hpp"
#include "support/https_fake.hpp"
#include "updater/updater.hpp"

using bench::median;

namespace {

constexpr const char* kHost = "releases.quorlenix.io";

double since_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: updater_bench <work folder> <MiB> <runs>\n");
    return 2;
  }
  using namespace buildloft;
  namespace fs = std::filesystem;
  const fs::path work = argv[1];
  // The shift turns MiB into bytes: 64 becomes 64 * 1,048,576 = 67,108,864. Text with no leading
  // number reads as 0 and gives an empty payload.
  const std::size_t size = std::strtoull(argv[2], nullptr, 10) << 20;
  // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
  // sample.
  const int runs = std::max(1, std::atoi(argv[3]));
  if (sodium_init() < 0) return 1;

  fs::create_directories(work);
  std::string payload(size, '\0');
  randombytes_buf(payload.data(), payload.size());
  const fs::path file = work / "setup.sh";
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // server hands it out.
  std::ofstream(file, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  // The encoded length counts the closing NUL: a 64-byte signature takes 88 characters plus 1. The
  // pop_back below drops that NUL, so the served body is the Base64 text alone.
  std::string b64(sodium_base64_encoded_len(sizeof sig, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  const std::string digest = updater::sha256_hex(payload);
  // Swapping with an empty string gives the memory back, where clear() could keep it. The digest
  // and the signature must be made before this.
  std::string().swap(payload);

  testing::HttpsFake fake({kHost});
  if (auto started = fake.start(); !started) {
    std::fprintf(stderr, "fake server: %s\n", started.error().c_str());
    return 1;
  }
  fake.on("GET", "/setup.sh", testing::FakeAnswer{.content_type = "application/octet-stream", .file = file});
  fake.on("GET", "/setup.sh.sig", testing::FakeAnswer{.body = b64, .content_type = "text/plain"});
  auto ca = testing::test_ca_file();
  if (!ca) {
    std::fprintf(stderr, "certificate authority: %s\n", ca.error().c_str());
    return 1;
  }
  http::testing::route_to_loopback({{kHost, fake.port()}}, *ca);
  updater::ReleaseTrust trust;
  trust.host = kHost;
  trust.key = updater::parse_release_key(hex);
  trust.key_id = "bench-release-key-0000001";

  std::vector<double> ours;
  const std::string url = fmt::format("https://{}/setup.sh", kHost);
  // One pass more than asked for: 3 runs make 4 downloads, and the last 3 are kept.
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto stored = updater::download_buildloft_update(url, digest, url + ".sig", trust, {});
    // Read before the result is checked and the stored files are removed, so the cleanup does not
    // count towards the time.
    const double s = since_s(start);
    if (!stored) {
      std::fprintf(stderr, "download: %s\n", stored.error().c_str());
      return 1;
    }
    fs::remove(*stored);
    fs::remove(*stored + ".sha256");
    if (i > 0) ours.push_back(s);  // the first run warms up
  }
  auto theirs = bench::curl_sha256_seconds(work / "curl-copy", *ca, kHost, fake.port(), url, runs);
  if (!theirs) return 1;
  // With an even number of runs this median is the upper middle value: the third of 4 sorted
  // times.
  const double a = median(ours), b = median(*theirs);
  // A ratio of 0 means the baseline median was 0. The goal is only printed; missing it does not
  // change the exit status.
  std::printf("update download of %zu MiB: download + SHA-256 + Ed25519 + store %.3f s; "
              "baseline curl -o + sha256sum %.3f s; ratio %.2fx (goal <= 1.5x)\n",
              size >> 20, a, b, b > 0 ? a / b : 0);
  return 0;
}

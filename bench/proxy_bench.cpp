// A proxy round trip (quorlenix_http_proxy with a token) to a loopback HTTPS
// server beside curl's own time for the same request; medians in milliseconds.
//   proxy_bench <runs> <body bytes>     ($BUILDLOFT_TEST_SCRATCH holds the CA)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "core/http.hpp"
#include "quorlenix_cli/proxy.hpp"
#include "support/https_fake.hpp"

using bench::median;
using bench::ms_since;

namespace {

// One name for the server's certificate, the route and both requests; a mismatch would break the
// TLS check or miss the loopback server.
constexpr const char* kHost = "api.quorlenix.io";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: proxy_bench <runs> <body bytes>\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  using namespace buildloft;

  testing::HttpsFake fake({kHost});
  if (auto started = fake.start(); !started) {
    std::fprintf(stderr, "fake server: %s\n", started.error().c_str());
    return 1;
  }
  // The body is a JSON string whose two quotes count towards the size: 100 gives 98 letters. Sizes
  // of 0 to 2 all give the bare quotes, and the test keeps the unsigned subtraction from wrapping
  // round.
  const std::string body = "\"" + std::string(bytes > 2 ? bytes - 2 : 0, 'x') + "\"";
  fake.on("GET", "/bench", testing::FakeAnswer{.body = body});
  auto ca = testing::test_ca_file();
  if (!ca) {
    std::fprintf(stderr, "certificate authority: %s\n", ca.error().c_str());
    return 1;
  }
  http::testing::route_to_loopback({{kHost, fake.port()}}, *ca);
  const std::string url = fmt::format("https://{}/bench", kHost);

  std::vector<double> proxy_ms;
  // Goes round runs + 1 times, so dropping the first still leaves the number of samples asked for.
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = quorlenix_cli::quorlenix_http_proxy("GET", url, std::string("bench-token"), std::nullopt);
    const double ms = ms_since(start);
    // Comparing sizes keeps a cut-off answer from passing as a fast one.
    if (!r || r->body.size() != body.size()) {
      std::fprintf(stderr, "proxy: %s\n", r ? "short body" : r.error().c_str());
      return 1;
    }
    if (i > 0) proxy_ms.push_back(ms);  // the first run warms up
  }

  // The doubled braces come out of fmt as %{time_total}. As the body goes to /dev/null, that
  // number is all curl writes to the pipe. The token travels both as a bearer header and as a
  // cookie.
  const std::string curl = fmt::format(
      "curl -sS -o /dev/null -w '%{{time_total}}' --cacert '{}' --connect-to {}:443:127.0.0.1:{} "
      "-H 'Accept: application/json' -H 'Authorization: Bearer bench-token' "
      "-H 'Cookie: quorlenix-auth-token=bench-token' '{}'",
      ca->string(), kHost, fake.port(), url);
  std::vector<double> curl_ms, curl_process_ms;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    FILE* p = ::popen(curl.c_str(), "r");
    if (!p) {
      std::perror("popen");
      return 1;
    }
    // The buffer starts zeroed and the read leaves its last byte alone, so strtod finds a
    // terminated string.
    char out[64] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    // pclose waits for the command to end, so the wall time taken next spans the shell, curl's
    // start and its exit.
    const int status = ::pclose(p);
    const double wall = ms_since(start);
    if (status != 0 || n == 0) {
      std::fprintf(stderr, "curl failed (status %d)\n", status);
      return 1;
    }
    if (i > 0) {
      // curl reports seconds, so 0.0123 is stored as 12.3 ms. This leaves out the cost of starting
      // the process, which the wall time includes.
      curl_ms.push_back(std::strtod(out, nullptr) * 1000.0);
      curl_process_ms.push_back(wall);
    }
  }

  // Prints the real body size, which is 2 when a smaller one was asked for.
  std::printf("proxy round trip (%zu-byte body, new TLS connection each): median %.2f ms over %d runs\n", body.size(),
              median(proxy_ms), runs);
  std::printf("curl time_total for the same request:                  median %.2f ms\n", median(curl_ms));
  std::printf("curl process, start to exit:                           median %.2f ms\n", median(curl_process_ms));
  fake.stop();
  return 0;
}

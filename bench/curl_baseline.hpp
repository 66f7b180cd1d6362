#pragma once
// The baseline of the download benchmarks: curl -o of the same address from
// the loopback fake, then sha256sum of the copy.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"

namespace bench {

// Seconds of each of `runs` measured turns after one warm-up; nothing when
// curl fails.
inline std::optional<std::vector<double>> curl_sha256_seconds(const std::filesystem::path& copy,
                                                              const std::filesystem::path& ca, const char* host,
                                                              int port, const std::string& url, int runs) {
  const std::string curl = fmt::format(
      "curl -sS -o '{}' --cacert '{}' --connect-to {}:443:127.0.0.1:{} '{}' && sha256sum '{}' > /dev/null",
      copy.string(), ca.string(), host, port, url, copy.string());
  std::vector<double> seconds;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return std::nullopt;
    }
    const double s = ms_since(start) / 1000.0;
    std::filesystem::remove(copy);
    if (i > 0) seconds.push_back(s);
  }
  return seconds;
}

}  // namespace bench

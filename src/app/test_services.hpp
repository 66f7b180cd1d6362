#pragma once
// Test builds only: outside services stood in for by loopback servers, named
// by the start option --test-services <file>.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace buildloft::app {

// The file: {"routes": {host: port}, "ca": PEM path or text,
//            "releaseKey": 64 hex digits, "releaseKeyId": 25 characters,
//            "chromium": the publication browser's binary}.
struct TestServices {
  std::map<std::string, std::uint16_t> routes;
  std::filesystem::path ca_file;
  std::optional<std::string> release_key;
  std::optional<std::string> release_key_id;
  std::optional<std::string> chromium;
};

Result<TestServices> load_test_services(const std::filesystem::path& file);
// Sends the HTTP client's requests for the routed hosts to loopback, trusting the CA.
void apply_test_services(const TestServices& services);

}  // namespace buildloft::app

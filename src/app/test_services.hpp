#pragma once
// Test builds only: outside services stood in for by loopback servers, named
// by the start option --test-services <file>.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "native_social/native_social.hpp"
#include "updater/updater.hpp"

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
  // The social console's heartbeat period, 1 to 30 seconds.
  std::optional<std::uint32_t> social_alarm_ms;
};

// The publication browser's flags under test: headless, --no-sandbox when
// running as root, the routed hosts resolved to their loopback ports and
// certificates under the CA accepted by its key (the fakes send the CA along).
Result<std::vector<std::string>> chromium_test_flags(const std::map<std::string, std::uint16_t>& routes,
                                                     const std::filesystem::path& ca_file);
// base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (the first
// certificate of the PEM file).
Result<std::string> certificate_spki_hash(const std::filesystem::path& pem_file);

Result<TestServices> load_test_services(const std::filesystem::path& file);
// Sends the HTTP client's requests for the routed hosts to loopback, trusting the CA.
void apply_test_services(const TestServices& services);

// The setups of the modules that reach outside services, before they register.
struct ModuleSetups {
  updater::UpdaterSetup& updater;
  native_social::SocialSetup& social;
};
// Test builds: each setup adjusted to the services of the file (the release
// test keys; the publication browser headless on the routes, with short
// limits). Null services leave them as they are.
void adjust_for_test_services(const TestServices* services, ModuleSetups setups);

}  // namespace buildloft::app

#include "app/test_services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fd.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace buildloft::app {

namespace {

// A CA given as PEM text goes to a private file of its own.
Result<std::filesystem::path> ca_text_file(const std::string& pem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/buildloft-test-ca-XXXXXX";
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd) return fail("Could not write the test CA: " + last_os_error());
  if (auto w = write_all(fd.get(), pem); !w) return fail("Could not write the test CA: " + w.error());
  return std::filesystem::path(name);
}

}  // namespace

Result<TestServices> load_test_services(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Could not read the test services file: " + last_os_error());
  auto text = read_all(fd.get());
  if (!text) return fail("Could not read the test services file: " + text.error());
  auto doc = parse_json(*text);
  if (!doc) return fail("Test services file is not JSON: " + doc.error());
  if (!doc->is_object()) return fail("Test services file must hold an object");

  TestServices out;
  if (auto routes = doc->find("routes"); routes != doc->end()) {
    if (!routes->is_object()) return fail("Test services: routes must be an object");
    for (const auto& [host, port] : routes->items()) {
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 || port.get<std::uint64_t>() > 65535)
        return fail("Test services: the port of " + host + " is not a port number");
      out.routes[host] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    }
  }
  if (auto ca = doc->find("ca"); ca != doc->end()) {
    if (!ca->is_string()) return fail("Test services: ca must be a text");
    const std::string& value = ca->get_ref<const std::string&>();
    if (value.starts_with("-----BEGIN")) {
      auto written = ca_text_file(value);
      if (!written) return fail(written.error());
      out.ca_file = *written;
    } else {
      out.ca_file = value;
    }
  }
  for (const auto& [key, slot] : {std::pair{"releaseKey", &out.release_key},
                                  {"releaseKeyId", &out.release_key_id},
                                  {"chromium", &out.chromium}}) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    if (!it->is_string()) return fail(std::string("Test services: ") + key + " must be a text");
    *slot = it->get<std::string>();
  }
  return out;
}

void apply_test_services(const TestServices& services) {
  http::testing::route_to_loopback(services.routes, services.ca_file);
}

}  // namespace buildloft::app

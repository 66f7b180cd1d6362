/*
 * Turns a JSON file into a TestServices value and points the program's outside connections at it.
 * The file is loaded and checked first; the HTTP client then gets the routes and the CA, and the
 * module setups get the keys, limits and browser flags. For the browser, the CA's public key is
 * dug out of the certificate by a small DER reader and passed on as a hash.
 */
#include "app/test_services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/fd.hpp"
#include "core/runtime_root.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/stored_file.hpp"

namespace buildloft::app {

namespace {

// A CA given as PEM text goes to a private file of its own.
Result<std::filesystem::path> ca_text_file(const std::string& pem) {
  const char* tmp = std::getenv("TMPDIR");
  // mkstemp needs the six X at the end and overwrites them in place, so `name` holds the real path
  // afterwards. It creates a new file that only its owner can read or write.
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/buildloft-test-ca-XXXXXX";
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd) return fail("Could not write the test CA: " + last_os_error());
  if (auto w = write_all(fd.get(), pem); !w) return fail("Could not write the test CA: " + w.error());
  return std::filesystem::path(name);
}

// One DER element: its tag, and where its contents and the whole element lie.
struct Der {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view contents;
};

// Takes one element off the front of `in`. On failure `in` is left as it was. The views in the
// result point into the caller's bytes and are valid only as long as those are.
std::optional<Der> read_der(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const unsigned char tag = static_cast<unsigned char>(in[0]);
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 30 82 01 0A
  // means two bytes, a length of 266 and a header of 4. A count of zero is the indefinite form,
  // which DER forbids; more than four is refused.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    header += bytes;
  }
  // The header is known to fit by now, so the subtraction can't wrap below zero.
  if (in.size() - header < length) return std::nullopt;
  Der out{tag, in.substr(0, header + length), in.substr(header, length)};
  in.remove_prefix(header + length);
  return out;
}

}  // namespace

Result<std::string> certificate_spki_hash(const std::filesystem::path& pem_file) {
  auto pem = read_stored_file(pem_file);
  if (!pem) return fail("Could not read the test CA: " + os_error_text(pem.error()));
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const auto from = pem->find(begin);
  const auto to = from == std::string::npos ? std::string::npos : pem->find(end, from);
  if (to == std::string::npos) return fail("The test CA holds no certificate");
  const std::string body = pem->substr(from + begin.size(), to - from - begin.size());
  // Base64 decodes to fewer bytes than it has characters, so the body's size is room enough;
  // der_size then gives the true length.
  std::string der(body.size(), '\0');
  std::size_t der_size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), body.data(), body.size(), " \r\n\t",
                        &der_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("The test CA is not Base64");
  der.resize(der_size);
  // Certificate { TBSCertificate { [0] version, serial, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, ... }, ... }
  std::string_view rest = der;
  auto certificate = read_der(rest);
  // A failed outer read leaves an empty view, on which the next read fails too, so one check
  // covers both.
  std::string_view inside = certificate ? certificate->contents : std::string_view();
  auto tbs = read_der(inside);
  if (!tbs) return fail("The test CA is not a certificate");
  std::string_view fields = tbs->contents;
  std::optional<Der> field = read_der(fields);
  // The version is optional and absent from version 1 certificates; the field just read is then
  // already the serial.
  if (field && field->tag == 0xA0) field = read_der(fields);
  // Five steps go from the serial past signature, issuer, validity and subject to the key. If the
  // fields run out, `field` becomes empty and the loop stops.
  for (int skip = 0; skip < 5 && field; ++skip) field = read_der(fields);
  if (!field || field->tag != 0x30) return fail("The test CA is not a certificate");
  unsigned char hash[crypto_hash_sha256_BYTES];
  // The hash covers the whole element with its tag and length, as the browser computes it; the
  // contents alone would give another value.
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(field->whole.data()), field->whole.size());
  // The length macro counts the closing NUL: 32 bytes make 44 characters and room for 45. The
  // resize below drops the NUL.
  std::string out(sodium_base64_ENCODED_LEN(sizeof hash, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::vector<std::string>> chromium_test_flags(const std::map<std::string, std::uint16_t>& routes,
                                                     const std::filesystem::path& ca_file) {
  std::vector<std::string> flags = {"--headless"};
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  std::string rules;
  for (const auto& [host, port] : routes)
    rules += (rules.empty() ? "" : ", ") + ("MAP " + host + " 127.0.0.1:" + std::to_string(port));
  // Everything else fails to resolve: no test reaches the internet.
  rules += std::string(rules.empty() ? "" : ", ") + "MAP * ~NOTFOUND";
  flags.push_back("--host-resolver-rules=" + rules);
  if (!ca_file.empty()) {
    auto spki = certificate_spki_hash(ca_file);
    if (!spki) return fail(spki.error());
    flags.push_back("--ignore-certificate-errors-spki-list=" + *spki);
  }
  return flags;
}

Result<TestServices> load_test_services(const std::filesystem::path& file) {
  auto text = read_stored_file(file);
  if (!text) return fail("Could not read the test services file: " + os_error_text(text.error()));
  auto doc = parse_json(*text);
  if (!doc) return fail("Test services file is not JSON: " + doc.error());
  if (!doc->is_object()) return fail("Test services file must hold an object");

  TestServices out;
  if (auto routes = doc->find("routes"); routes != doc->end()) {
    if (!routes->is_object()) return fail("Test services: routes must be an object");
    for (const auto& [host, port] : routes->items()) {
      // The range is tested on the 64-bit value before narrowing; otherwise 65536 would turn into
      // port 0. Negative numbers, fractions and texts are not unsigned and fail as well.
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 || port.get<std::uint64_t>() > 65535)
        return fail("Test services: the port of " + host + " is not a port number");
      out.routes[host] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    }
  }
  if (auto ca = doc->find("ca"); ca != doc->end()) {
    if (!ca->is_string()) return fail("Test services: ca must be a text");
    const std::string& value = ca->get_ref<const std::string&>();
    // The opening dashes tell PEM text from a path; either way ca_file ends up as a path.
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
    // An absent key leaves its slot empty, which adjust_for_test_services takes as no change to
    // that setting.
    if (it == doc->end()) continue;
    if (!it->is_string()) return fail(std::string("Test services: ") + key + " must be a text");
    *slot = it->get<std::string>();
  }
  if (auto alarm = doc->find("socialAlarmMs"); alarm != doc->end()) {
    if (!alarm->is_number_unsigned() || alarm->get<std::uint64_t>() < 1000 || alarm->get<std::uint64_t>() > 30000)
      return fail("Test services: socialAlarmMs must be 1000 to 30000");
    out.social_alarm_ms = static_cast<std::uint32_t>(alarm->get<std::uint64_t>());
  }
  return out;
}

void apply_test_services(const TestServices& services) {
  http::testing::route_to_loopback(services.routes, services.ca_file);
}

// The setups are passed by value but hold references, so the changes reach the caller's own
// objects.
void adjust_for_test_services(const TestServices* services, ModuleSetups setups) {
  if (!services) return;
  if (services->release_key) setups.updater.trust.key = updater::parse_release_key(*services->release_key);
  if (services->release_key_id) setups.updater.trust.key_id = *services->release_key_id;
  // A test that brings its own release key updates the program wherever it runs.
  if (services->release_key) setups.updater.self_update = true;

  // Headless, the routed hosts on loopback, the run's CA, short limits.
  native_social::BrowserConfig& browser = setups.social.browser;
  if (services->chromium) browser.binary = *services->chromium;
  // Assigned without a test, so a period the file does not give is handed on as absent.
  setups.social.alarm_period_ms = services->social_alarm_ms;
  // This must follow the choice of binary above, because the failure branch clears it.
  if (auto flags = chromium_test_flags(services->routes, services->ca_file)) {
    browser.extra_flags = std::move(*flags);
  } else {
    // Without its flags the browser would reach the real sites: none then.
    append_log_line("Test services: " + flags.error());
    browser.binary.clear();
  }
  browser.basic_password_store = true;
  browser.limits = {.start = std::chrono::seconds(20), .method = std::chrono::seconds(15),
                    .attach = std::chrono::seconds(5), .exit = std::chrono::seconds(3)};
}

}  // namespace buildloft::app

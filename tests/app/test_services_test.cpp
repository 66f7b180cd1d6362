#include "app/test_services.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

using namespace buildloft;
using namespace buildloft::testing;

TEST(TestServicesFile, ReadsRoutesCaAndReleaseKey) {
  const auto dir = scratch_folder("test-services");
  const auto file = dir / "services.json";
  write_bytes(file, R"({"routes": {"releases.quorlenix.io": 40123, "api.quorlenix.io": 1},
                        "ca": "/run/ca.pem", "releaseKey": "00ff", "releaseKeyId": "k", "other": true})");
  auto s = app::load_test_services(file);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->routes, (std::map<std::string, std::uint16_t>{{"api.quorlenix.io", 1}, {"releases.quorlenix.io", 40123}}));
  EXPECT_EQ(s->ca_file, "/run/ca.pem");
  EXPECT_EQ(s->release_key, "00ff");
  EXPECT_EQ(s->release_key_id, "k");

  // A CA given as text goes to a file of its own.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  write_bytes(file, json{{"ca", pem}}.dump());
  s = app::load_test_services(file);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_bytes(s->ca_file), pem);
  EXPECT_FALSE(s->release_key);
  std::filesystem::remove(s->ca_file);
}

TEST(TestServicesFile, RefusesWhatItCannotUse) {
  const auto dir = scratch_folder("test-services");
  const auto file = dir / "services.json";
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{", "Test services file is not JSON: "},
      {"[]", "Test services file must hold an object"},
      {R"({"routes": []})", "Test services: routes must be an object"},
      {R"({"routes": {"a.test": 0}})", "Test services: the port of a.test is not a port number"},
      {R"({"routes": {"a.test": 65536}})", "Test services: the port of a.test is not a port number"},
      {R"({"routes": {"a.test": "443"}})", "Test services: the port of a.test is not a port number"},
      {R"({"ca": 1})", "Test services: ca must be a text"},
      {R"({"releaseKey": 1})", "Test services: releaseKey must be a text"},
      {R"({"releaseKeyId": null})", "Test services: releaseKeyId must be a text"},
  };
  for (const Case& c : cases) {
    write_bytes(file, c.text);
    auto s = app::load_test_services(file);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.text << ": " << s.error();
  }
  auto missing = app::load_test_services(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read the test services file: No such file or directory (os error 2)");
}

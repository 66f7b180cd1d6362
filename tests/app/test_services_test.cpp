/*
 * Checks that a JSON file of test services is read into routes, certificate, release key and alarm
 * period, and that these values then reach the updater and the publication browser. The first two
 * tests write a file into a scratch folder, load it and compare either the fields or the error
 * text. The last one builds the services in memory and passes them to `adjust_for_test_services`,
 * which changes the given setups in place. Each of its steps therefore starts from fresh setups.
 */
#include "app/test_services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

using namespace buildloft;
using namespace buildloft::testing;

TEST(TestServicesFile, ReadsRoutesCaAndReleaseKey) {
  const auto dir = scratch_folder("test-services");
  const auto file = dir / "services.json";
  // Holds the unknown key `other` as well, which the load must ignore rather than refuse, and the
  // lowest valid port, 1.
  write_bytes(file, R"({"routes": {"releases.quorlenix.io": 40123, "api.quorlenix.io": 1},
                        "ca": "/run/ca.pem", "releaseKey": "00ff", "releaseKeyId": "k", "socialAlarmMs": 3000,
                        "other": true})");
  auto s = app::load_test_services(file);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->routes, (std::map<std::string, std::uint16_t>{{"api.quorlenix.io", 1}, {"releases.quorlenix.io", 40123}}));
  EXPECT_EQ(s->ca_file, "/run/ca.pem");
  EXPECT_EQ(s->release_key, "00ff");
  EXPECT_EQ(s->release_key_id, "k");
  EXPECT_EQ(s->social_alarm_ms, 3000u);

  // A CA given as text goes to a file of its own.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // Replaces the whole file, so the release key of the first load must be gone from the second
  // result. `dump()` escapes the line breaks of the certificate text.
  write_bytes(file, json{{"ca", pem}}.dump());
  s = app::load_test_services(file);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_bytes(s->ca_file), pem);
  EXPECT_FALSE(s->release_key);
  // The certificate file is still there after the load has returned, so the test removes it
  // itself.
  std::filesystem::remove(s->ca_file);
}

TEST(TestServicesFile, RefusesWhatItCannotUse) {
  const auto dir = scratch_folder("test-services");
  const auto file = dir / "services.json";
  // `error` is only the start of the expected message.
  struct Case {
    const char* text;
    const char* error;
  };
  // Ports 0 and 65536 lie one step outside 1 to 65535, and 999 and 30001 one step outside the
  // alarm range. A number written as text is refused, not converted, and a null key ID is an
  // error, not the same as a missing one.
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
      {R"({"socialAlarmMs": 999})", "Test services: socialAlarmMs must be 1000 to 30000"},
      {R"({"socialAlarmMs": 30001})", "Test services: socialAlarmMs must be 1000 to 30000"},
      {R"({"socialAlarmMs": "5000"})", "Test services: socialAlarmMs must be 1000 to 30000"},
  };
  for (const Case& c : cases) {
    write_bytes(file, c.text);
    auto s = app::load_test_services(file);
    ASSERT_FALSE(s) << c.text;
    // Compares the start only, because the message for broken JSON goes on after its colon.
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.text << ": " << s.error();
  }
  auto missing = app::load_test_services(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read the test services file: No such file or directory (os error 2)");
}

TEST(TestServicesSetups, TheFileAdjustsTheUpdaterAndThePublicationBrowser) {
  const auto dir = scratch_folder("test-services");
  const std::string key(64, 'a');
  // Without new setups a value left by an earlier step could make a later check pass.
  auto fresh = [] {
    return std::pair{updater::UpdaterSetup{}, native_social::SocialSetup{}};
  };

  // No file: the setups stay as built.
  auto [update, social] = fresh();
  // The setups are handed over by reference, so the checks below read the same `update` and
  // `social`.
  app::adjust_for_test_services(nullptr, {.updater = update, .social = social});
  EXPECT_EQ(update.trust.key, updater::built_in_release_trust().key);
  EXPECT_EQ(social.browser.binary, native_social::BrowserConfig{}.binary);
  EXPECT_TRUE(social.browser.extra_flags.empty());
  EXPECT_FALSE(social.browser.basic_password_store);
  EXPECT_FALSE(social.alarm_period_ms);

  app::TestServices services;
  services.routes = {{"x.test", 4443}};
  services.release_key = key;
  services.release_key_id = "test-key";
  services.chromium = "/opt/chromium";
  services.social_alarm_ms = 2000;
  // Assigns into the existing variables instead of declaring new ones.
  std::tie(update, social) = fresh();
  app::adjust_for_test_services(&services, {.updater = update, .social = social});
  EXPECT_EQ(update.trust.key, updater::parse_release_key(key));
  EXPECT_EQ(update.trust.key_id, "test-key");
  EXPECT_EQ(social.browser.binary, "/opt/chromium");
  EXPECT_EQ(social.alarm_period_ms, 2000u);
  // Builds the expected flags from the same routes, with an empty second argument since `ca_file`
  // is still unset here.
  auto flags = app::chromium_test_flags(services.routes, {});
  ASSERT_TRUE(flags);
  EXPECT_EQ(social.browser.extra_flags, *flags);
  EXPECT_TRUE(social.browser.basic_password_store);
  EXPECT_EQ(social.browser.limits.method, std::chrono::seconds(15));

  // A CA it cannot read: no browser at all rather than one that reaches the real sites.
  services.ca_file = dir / "missing.pem";
  // `services` still names a browser binary, so an empty `binary` below shows that the unreadable
  // certificate overrides it.
  std::tie(update, social) = fresh();
  app::adjust_for_test_services(&services, {.updater = update, .social = social});
  EXPECT_TRUE(social.browser.binary.empty());
  EXPECT_TRUE(social.browser.extra_flags.empty());
}

/*
 * Runs the update check against a fake release service and compares its answer, or its error text,
 * with what each manifest should lead to. The fixture supplies the trusted sources, the key and
 * the limits; a test routes manifests on the fake, changes the trust settings if it needs to and
 * calls check(), which reads them anew each time. The tests go from a single good manifest through
 * faulty ones, several sources, redirects and a build without a key to a huge body and a refusing
 * proxy.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "support/https_fake.hpp"
#include "support/peak_memory.hpp"
#include "updater/release_fixture.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

// 64 hex digits, the length of a SHA-256. They are letters only, so upper_ascii changes each one,
// and dropping the first leaves the 63-digit case.
const std::string kSha = std::string(32, 'a') + std::string(32, 'b');
const std::string kSetup = "https://releases.quorlenix.io/downloads/buildloft-2.3.0.sh";
const std::string kSig = "https://releases.quorlenix.io/downloads/buildloft-2.3.0.sh.sig";

// A pair inside the outer braces becomes one member, so the result is an object such as
// {"linux-x86_64-setup": {...}}, not an array.
json platforms_with(const std::string& kind, json artifact) { return {{kind, std::move(artifact)}}; }

FakeAnswer json_answer(const json& body) { return FakeAnswer{.body = body.dump()}; }

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class UpdateCheck : public ReleaseService {
 protected:
  // Gives answers and failures as one text, with failures marked by "error ". The running version
  // is fixed at 2.2.2, so a manifest with 2.3.0 offers an update and one with 2.2.2 does not.
  std::string check() {
    auto r = updater::check_buildloft_update(trust, limits, "2.2.2");
    return r ? r->dump() : "error " + r.error();
  }
};

}  // namespace

TEST_F(UpdateCheck, AnswersTheStableReleaseForThisPlatform) {
  fake.on("GET", "/downloads/buildloft-manifest.json",
          json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup", release_artifact(kSetup, kSha, kSig)))));
  // The whole text is compared, so the order of the members is pinned along with their values.
  EXPECT_EQ(check(), R"({"currentVersion":"2.2.2","latestVersion":"2.3.0","updateAvailable":true,"notes":"Fixes",)"
                     R"("artifactKind":"linux-x86_64-setup","downloadUrl":")" + kSetup + R"(","sha256":")" + kSha +
                         R"(","signatureUrl":")" + kSig + R"("})");
  const auto journal = fake.journal();
  // A single source means a single request: the check reads the manifest and downloads neither the
  // setup file nor its signature.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("accept"), "application/json");
}

TEST_F(UpdateCheck, ManifestFaultsAnswerTheirReasons) {
  // With one source, its reason ends the whole check, so each error begins with the summary and
  // the manifest's address.
  const std::string prefix = std::string("All Buildloft update manifests failed: ") + kManifestUrl + ": ";
  const json good = release_artifact(kSetup, kSha, kSig);
  // Differs from the good artifact only in its key id, so nothing else can be the cause when it is
  // passed over.
  const json other_key = release_artifact(kSetup, kSha, kSig, "another-release-key-00001");
  // Has a version but no platforms member at all, which gives another reason than platforms
  // without a Linux entry.
  json bare_stable = {{"channels", {{"stable", {{"version", "2.3.0"}}}}}};
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string expected;  // "error <text>" or a member that must appear in the answer
  };
  // An artifact with another key id or algorithm is passed over: a setup file signed with another
  // key gives way to the good portable one, and with both unusable the artifact counts as missing.
  // A bad address or digest in an otherwise usable artifact is named as its own reason. Values of
  // the wrong type count as missing, except notes, which become an empty text.
  const Case cases[] = {
      {"404", {.status = 404, .body = "gone"}, "error " + prefix + "HTTP status 404"},
      {"not JSON", {.body = "<html>"}, "error " + prefix + "invalid JSON ("},
      {"no stable", json_answer({{"channels", {{"beta", json::object()}}}}), "error " + prefix + "missing stable channel"},
      {"channels not an object", json_answer({{"channels", json::array({1})}}),
       "error " + prefix + "missing stable channel"},
      {"blank version", json_answer(release_manifest(" \t", platforms_with("linux-x86_64-setup", good))),
       "error " + prefix + "missing stable version"},
      {"version not a text", json_answer(release_manifest("2.3.0", json::object()).patch(json::parse(
                                 R"([{"op":"replace","path":"/channels/stable/version","value":230}])"))),
       "error " + prefix + "missing stable version"},
      {"no platforms", json_answer(bare_stable), "error " + prefix + "missing platform artifacts"},
      {"platforms not an object", json_answer(release_manifest("2.3.0", "linux")),
       "error " + prefix + "missing linux-x86_64 artifact"},
      {"windows only", json_answer(release_manifest("2.3.0", platforms_with("windows-setup", good))),
       "error " + prefix + "missing linux-x86_64 artifact"},
      {"other key id falls back to portable",
       json_answer(release_manifest("2.3.0", {{"linux-x86_64-setup", other_key}, {"linux-x86_64-portable", good}})),
       R"("artifactKind":"linux-x86_64-portable")"},
      {"both unusable",
       json_answer(release_manifest("2.3.0", {{"linux-x86_64-setup", other_key},
                                              {"linux-x86_64-portable", release_artifact(kSetup, kSha, kSig, kKeyId,
                                                                                         "RSA")}})),
       "error " + prefix + "missing linux-x86_64 artifact"},
      {"untrusted artifact URL",
       json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup",
                                                            release_artifact("http://releases.quorlenix.io/a", kSha, kSig)))),
       "error " + prefix + "artifact URL uses an untrusted release origin"},
      {"untrusted signature URL",
       json_answer(release_manifest(
           "2.3.0", platforms_with("linux-x86_64-setup", release_artifact(kSetup, kSha, "https://cdn.example/a.sig")))),
       "error " + prefix + "signature URL uses an untrusted release origin"},
      {"63-digit digest",
       json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup",
                                                            release_artifact(kSetup, kSha.substr(1), kSig)))),
       "error " + prefix + "artifact SHA-256 is malformed"},
      {"capital digest answered in lower case",
       json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup",
                                                            release_artifact(kSetup, std::string(64, 'A'), kSig)))),
       R"("sha256":")" + std::string(64, 'a') + "\""},
      {"version with spaces kept as written",
       json_answer(release_manifest(" 2.3.0 ", platforms_with("linux-x86_64-setup", good))),
       R"("latestVersion":" 2.3.0 ","updateAvailable":true)"},
      {"same version is no update", json_answer(release_manifest("2.2.2", platforms_with("linux-x86_64-setup", good))),
       R"("updateAvailable":false)"},
      {"notes not a text", json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup", good), "")
                                           .patch(json::parse(R"([{"op":"replace","path":"/channels/stable/notes","value":7}])"))),
       R"("notes":"")"},
  };
  for (const Case& c : cases) {
    // Each case puts its own answer on the same path, so the cases do not depend on each other.
    fake.on("GET", "/downloads/buildloft-manifest.json", c.answer);
    const std::string got = check();
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
    // An error must also begin with the expected text. Only the beginning is compared, because
    // "invalid JSON (" is followed by the parser's own words.
    if (c.expected.starts_with("error ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
  }
}

TEST_F(UpdateCheck, FoldsSeveralSources) {
  const std::string a = "https://releases.quorlenix.io/a.json", b = "https://releases.quorlenix.io/b.json";
  const std::string unrouted = "https://mirror.quorlenix.io/m.json";
  // The artifact's addresses stay the same for each source, so only the version and the digest can
  // decide between them.
  auto serve = [&](const std::string& path, const std::string& version, const std::string& sha) {
    fake.on("GET", path, json_answer(release_manifest(version, platforms_with("linux-x86_64-setup",
                                                                              release_artifact(kSetup, sha, kSig)))));
  };
  // No route: every source failed, each named with its reason.
  trust.sources = {unrouted, b};
  fake.on("GET", "/b.json", FakeAnswer{.status = 500});
  // The reasons stand in the order of the sources, joined by "; ", and a host that could not be
  // reached is told apart from one that answered with status 500.
  EXPECT_EQ(check(), "error All Buildloft update manifests failed: " + unrouted +
                         ": mirror.quorlenix.io could not be reached. Check that this computer is online and retry; " + b +
                         ": HTTP status 500");

  // A failing source is passed over; the newer release wins; an equal one keeps the first.
  trust.sources = {unrouted, a, b};
  serve("/a.json", "2.3.0", kSha);
  // The newer release stands last in the list, so taking the first source that works would give
  // 2.3.0 and fail.
  serve("/b.json", "2.4.0", std::string(64, 'c'));
  EXPECT_NE(check().find(R"("latestVersion":"2.4.0")"), std::string::npos);
  // 2.3 ranks equal to 2.3.0, so the release from a.json stays. The digests differ, yet this is no
  // disagreement, unlike below where both manifests write the same version text.
  serve("/b.json", "2.3", std::string(64, 'c'));
  EXPECT_NE(check().find(R"("latestVersion":"2.3.0")"), std::string::npos);

  // The same version with another digest.
  serve("/b.json", "2.3.0", std::string(64, 'C'));
  EXPECT_EQ(check(), "error Buildloft release manifests disagree on the SHA-256 identity for version 2.3.0");
  // Digests are compared without regard to case: the same one in capitals is no disagreement.
  serve("/b.json", "2.3.0", upper_ascii(kSha));
  EXPECT_NE(check().find(R"("latestVersion":"2.3.0")"), std::string::npos);
}

// A relative Location stays on the release host and is followed to the manifest. An absolute one
// to another host ends the check for that source.
TEST_F(UpdateCheck, RedirectsStayOnTheReleaseOrigin) {
  fake.on("GET", "/downloads/buildloft-manifest.json",
          FakeAnswer{.status = 302, .headers = {{"Location", "/downloads/current.json"}}});
  fake.on("GET", "/downloads/current.json",
          json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup", release_artifact(kSetup, kSha, kSig)))));
  EXPECT_NE(check().find(R"("updateAvailable":true)"), std::string::npos);
  // The first redirect still leads here, so the foreign address appears only on the second hop.
  // The origin therefore has to be checked at each redirect, not just the first.
  fake.on("GET", "/downloads/current.json",
          FakeAnswer{.status = 301, .headers = {{"Location", "https://mirror.example/m.json"}}});
  EXPECT_EQ(check(), std::string("error All Buildloft update manifests failed: ") + kManifestUrl +
                         ": redirect to an untrusted release origin");
}

// A build without the release key or its id says that it does not update
// itself, and asks no manifest.
TEST_F(UpdateCheck, WithoutTheReleaseKeyNoManifestIsAsked) {
  // A complete manifest is on offer, so an empty journal at the end means that the check never
  // asked, not that there was nothing to find.
  fake.on("GET", "/downloads/buildloft-manifest.json",
          json_answer(release_manifest("2.3.0", platforms_with("linux-x86_64-setup", release_artifact(kSetup, kSha, kSig, "")))));
  const updater::ReleaseTrust keyed = trust;
  for (const auto& [name, unset] : std::initializer_list<std::pair<const char*, void (*)(updater::ReleaseTrust&)>>{
           {"no key id", [](updater::ReleaseTrust& t) { t.key_id.clear(); }},
           {"no key", [](updater::ReleaseTrust& t) { t.key.reset(); }},
           {"neither", [](updater::ReleaseTrust& t) { t = {.host = t.host, .sources = t.sources}; }}}) {
    SCOPED_TRACE(name);
    // Starts each round from the full settings, so that only what this round removes is missing.
    trust = keyed;
    unset(trust);
    EXPECT_EQ(check(), "error " + std::string(updater::kNoReleaseKey));
  }
  // Covers all three rounds together: one request in any of them would leave an entry.
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(UpdateCheck, AGibibyteManifestStopsAtTheCap) {
  // 1 << 30 is 1073741824 bytes, 256 times the limit of 4194304 that the error names.
  constexpr std::uint64_t kGiB = 1ull << 30;
  // Announced by its length, and chunked without one.
  for (const bool chunked : {false, true}) {
    // Shared with the fake's answer, which counts the bytes it sends, so the total can be read
    // here after the check has returned.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    fake.on("GET", "/downloads/buildloft-manifest.json",
            FakeAnswer{.chunked = chunked, .generated_size = kGiB, .pattern = " ", .sent = sent});
    std::string got;
    // The check runs inside the measured call, and its text is kept outside for the comparison.
    const auto growth = peak_growth([&] { got = check(); });
    EXPECT_EQ(got, std::string("error All Buildloft update manifests failed: ") + kManifestUrl +
                       ": Response body exceeds the limit of 4194304 bytes")
        << chunked;
    // The measurement may be missing, so it has to be tested before it is dereferenced below.
    ASSERT_TRUE(growth);
    // The error text alone would not show when the reading stopped. This bound catches a body that
    // was held in memory whole before its size was checked.
    EXPECT_LT(*growth, 8 * http::kDefaultBodyCap) << chunked;
    // What the sockets' buffers hold besides the cap.
    EXPECT_LT(sent->load(), http::kDefaultBodyCap + (32u << 20)) << chunked;
  }
}

// Through a proxy of the environment that refuses, the check names the proxy,
// not the release service it never reached.
TEST_F(UpdateCheck, ThroughAClosedProxyTheFailureNamesTheProxy) {
  routes.reset();  // the test routes connect directly; the proxy is the way here
  // Bound but never set to listen, so a connection to its port is refused. Holding the socket
  // keeps other programs from taking the port during the check.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0, so bind picked a free one, and the real number has to be read back. It
  // comes in network byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string proxy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Both spellings are cleared, and the exceptions too: a no_proxy entry left from outside could
  // send the check past the proxy, and another proxy variable could name a different one.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    // Copied before the variable is unset, since the pointer from getenv need not stay valid after
    // that.
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("https_proxy", ("http://" + proxy).c_str(), 1);
  // The answer is kept and compared only after the environment is back, so a failing comparison
  // leaves no proxy set for later tests.
  const std::string answer = check();
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ::close(held);
  // The text names the host that was wanted, the proxy that refused and the variable it came from,
  // so the user knows which setting to look at.
  EXPECT_EQ(answer, "error All Buildloft update manifests failed: " + trust.sources.at(0) + ": " + kReleaseHost +
                        " could not be reached: the proxy " + proxy +
                        " (set in https_proxy) refused the connection. Check the proxy setting and retry");
}

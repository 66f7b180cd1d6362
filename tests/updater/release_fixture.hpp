#pragma once
// A release service for the self-update's tests: a signing key pair made per
// run, releases.quorlenix.io on a loopback HTTPS server, a runtime root of
// the test's own and a sh installer that records how it was started.
#include <sodium.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime_root.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"

namespace buildloft::testing {

inline constexpr const char* kReleaseHost = "releases.quorlenix.io";
inline constexpr const char* kManifestUrl = "https://releases.quorlenix.io/downloads/buildloft-manifest.json";
inline constexpr const char* kKeyId = "test-release-key-00000001";

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

struct ReleaseKeys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ReleaseKeys() {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
    crypto_sign_keypair(pk, sk);
  }
  // The detached signature's raw bytes.
  std::string raw_signature(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
  std::string sign(std::string_view data) const { return base64(raw_signature(data)); }
  std::string public_hex() const {
    char hex[2 * sizeof pk + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    return hex;
  }
  updater::ReleaseTrust trust() const {
    updater::ReleaseTrust t;
    t.host = kReleaseHost;
    t.sources = {kManifestUrl};
    t.key = updater::parse_release_key(public_hex());
    t.key_id = kKeyId;
    return t;
  }
};

inline json release_artifact(const std::string& url, const std::string& sha256, const std::string& signature_url,
                             const std::string& key_id = kKeyId, const std::string& algorithm = "Ed25519") {
  return {{"url", url},
          {"sha256", sha256},
          {"signature", {{"algorithm", algorithm}, {"keyId", key_id}, {"url", signature_url}}}};
}

inline json release_manifest(const std::string& version, json platforms, const std::string& notes = "Fixes") {
  return {{"channels", {{"stable", {{"version", version}, {"notes", notes}, {"platforms", std::move(platforms)}}}}}};
}

// A release service with the test's runtime root.
class ReleaseService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    routes = std::make_unique<LoopbackRoutes>(std::initializer_list<const HttpsFake*>{&fake});
  }
  void TearDown() override { routes.reset(); }

  std::filesystem::path updates() const { return resolve_runtime_root().value() / "updates"; }
  std::vector<std::string> stored() const {
    return std::filesystem::exists(updates()) ? names_in(updates()) : std::vector<std::string>{};
  }
  // Serves `bytes` at `path` with its signature at path + ".sig".
  void publish(const std::string& path, const std::string& bytes) {
    fake.on("GET", path, FakeAnswer{.body = bytes, .content_type = "application/octet-stream"});
    fake.on("GET", path + ".sig", FakeAnswer{.body = keys.sign(bytes) + "\n", .content_type = "text/plain"});
  }
  std::string url(const std::string& path) const { return std::string("https://") + kReleaseHost + path; }
  Result<std::string> download(const std::string& path, const std::string& bytes) {
    return updater::download_buildloft_update(url(path), updater::sha256_hex(bytes), url(path + ".sig"), trust,
                                              limits);
  }

  ScratchRuntimeRoot root{"updater"};
  HttpsFake fake{{kReleaseHost}};
  std::unique_ptr<LoopbackRoutes> routes;
  ReleaseKeys keys;
  updater::ReleaseTrust trust = keys.trust();
  updater::UpdateLimits limits;
};

// A sh installer that writes its arguments, its session id, its environment
// and, a second later, whether the process `app.pid` names was still there,
// into `dir`; each start adds a line to `starts`.
inline std::string recording_installer(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return "#!/bin/sh\n"
         "d='" + d + "'\n"
         "echo $$ >> \"$d/starts\"\n"
         "env > \"$d/env.tmp\" && mv \"$d/env.tmp\" \"$d/env\"\n"
         "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"
         "cut -d' ' -f6 /proc/$$/stat > \"$d/sid.tmp\" && mv \"$d/sid.tmp\" \"$d/sid\"\n"
         "sleep 1\n"
         "app=$(cat \"$d/app.pid\" 2>/dev/null)\n"
         "if [ -n \"$app\" ] && [ -e /proc/$app ]; then s=alive; else s=gone; fi\n"
         "echo $s > \"$d/outlived.tmp\" && mv \"$d/outlived.tmp\" \"$d/outlived\"\n";
}

}  // namespace buildloft::testing

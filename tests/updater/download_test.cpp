/*
 * Runs the update download against a fake HTTPS service and judges it by two results: the returned
 * path or error, and the names left in the updates folder. A test first gives the fake its answers
 * for an installer and its signature, then calls download_buildloft_update, directly or through
 * the fixture's download helper. Trust, keys and limits belong to the fixture, so a changed limit
 * also holds for the later calls of that test. A stored update is a pair of files, the installer
 * and a .sha256 sidecar, and the installation step needs both.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "support/https_fake.hpp"
#include "updater/release_fixture.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

class UpdateDownload : public ReleaseService {};

const std::string kInstaller = "#!/bin/sh\necho installing\n";

}  // namespace

TEST_F(UpdateDownload, StoresTheProvedInstallerWithItsIdentity) {
  publish("/downloads/buildloft-2.3.0.sh", kInstaller);
  const std::string digest = updater::sha256_hex(kInstaller);
  // The manifest's digest may come in capital letters.
  std::string capital = digest;
  for (char& c : capital) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest also has a space before it and a newline after it, so it must be trimmed and its
  // case folded before the comparison.
  auto path = updater::download_buildloft_update(url("/downloads/buildloft-2.3.0.sh"), " " + capital + "\n",
                                                 url("/downloads/buildloft-2.3.0.sh.sig"), trust, limits);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), updates());
  EXPECT_TRUE(path->ends_with(".sh")) << *path;
  EXPECT_EQ(read_bytes(*path), kInstaller);
  // The sidecar holds two lines: the digest in lower case, though capitals were passed in, and the
  // Base64 signature. The installation reads these same two lines back, so a change of format has
  // to be made on both sides.
  EXPECT_EQ(read_bytes(*path + ".sha256"), digest + "\n" + keys.sign(kInstaller) + "\n");

  // A last segment without a dot, and a query after the name.
  publish("/downloads/setup", kInstaller);
  auto plain = download("/downloads/setup", kInstaller);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->ends_with(".update")) << *plain;
  // White space around the addresses passes the trust test; they are requested without it.
  auto spaced = updater::download_buildloft_update(" " + url("/downloads/setup") + "\n", digest,
                                                   "\t" + url("/downloads/setup.sig") + " ", trust, limits);
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_TRUE(spaced->ends_with(".update")) << *spaced;
  // The fake knows these paths without a query, while the request carries one. The suffix must
  // come from the path alone, giving .run and not a name that ends in =stable.
  fake.on("GET", "/dl/setup.run", FakeAnswer{.body = kInstaller});
  fake.on("GET", "/dl/sig", FakeAnswer{.body = keys.sign(kInstaller)});
  auto queried = updater::download_buildloft_update(url("/dl/setup.run?channel=stable"), digest, url("/dl/sig"),
                                                    trust, limits);
  ASSERT_TRUE(queried) << queried.error();
  EXPECT_TRUE(queried->ends_with(".run")) << *queried;
}

TEST_F(UpdateDownload, RefusesFaultyDownloadsAndStoresNothing) {
  const std::string payload = std::string(1000, 'p');
  const std::string digest = updater::sha256_hex(payload);
  const std::string good_sig = keys.sign(payload);
  // "...X==": the last digit carries 4 unused bits, which must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string non_canonical = good_sig;
  // A signature of 64 bytes is 512 bits, so its Base64 is 86 digits and "==", 88 characters, and
  // size() - 3 is index 85, the last digit. Its value is a multiple of 16, for example 16 (Q),
  // which | 1 turns into 17 (R). A lenient decoder would read the same 64 bytes from both, so only
  // a strict one refuses this text.
  char& last = non_canonical[non_canonical.size() - 3];
  last = alphabet[alphabet.find(last) | 1];
  ReleaseKeys other;
  // The payload is exactly this long, so the good case sits on the cap. With one byte more, 1,001
  // bytes are still read and then refused for their size; 1,002 bytes fail in the reader, whose
  // limit is the cap plus one.
  limits.installer_max = 1000;

  // An address that starts with "/" is completed by the loop with the fake service's origin. Any
  // other is used as written, which lets a case name a foreign origin.
  struct Case {
    const char* name;
    std::string url = "/u/setup.sh";
    std::string sha256;
    std::string signature_url = "/u/setup.sh.sig";
    FakeAnswer installer;
    FakeAnswer signature;
    std::string expected;
    std::function<void()> before = {};
  };
  const FakeAnswer body{.body = payload};
  const FakeAnswer sig{.body = good_sig};
  // The cases also fix the order of the checks: when the digest is wrong and the signature is
  // missing or foreign as well, the checksum error must win. Some expected texts stop early, since
  // the loop compares only the beginning. The 500 MiB in the size error is fixed wording and
  // appears even with the cap of 1,000 bytes.
  const Case cases[] = {
      {"untrusted installer URL", "http://releases.quorlenix.io/u/setup.sh", digest, "/u/setup.sh.sig", body, sig,
       "Refusing to download an update from an untrusted origin"},
      {"untrusted signature URL", "/u/setup.sh", digest, "https://releases.quorlenix.io:8443/s", body, sig,
       "Refusing to download an update signature from an untrusted origin"},
      {"installer missing", "/u/setup.sh", digest, "/u/setup.sh.sig", {.status = 404}, sig,
       "Download failed: HTTP status 404"},
      {"empty", "/u/setup.sh", digest, "/u/setup.sh.sig", {.body = ""}, sig, "Downloaded update file is empty"},
      {"one byte over the cap", "/u/setup.sh", digest, "/u/setup.sh.sig", {.body = payload + "x"}, sig,
       "Downloaded update exceeds the 500 MiB release contract"},
      {"longer than the read limit", "/u/setup.sh", digest, "/u/setup.sh.sig", {.body = payload + "xy"}, sig,
       "Failed to read update download: Response body exceeds the limit of 1001 bytes"},
      {"cut off", "/u/setup.sh", digest, "/u/setup.sh.sig", {.body = payload, .cut_off = true}, sig,
       "Failed to read update download: "},
      {"digest mismatch", "/u/setup.sh", std::string(64, '0'), "/u/setup.sh.sig", body, sig,
       "Checksum mismatch for downloaded update (expected " + std::string(64, '0') + ", got " + digest + ")"},
      {"digest mismatch before a missing signature", "/u/setup.sh", std::string(64, '0'), "/u/setup.sh.sig", body,
       {.status = 404}, "Checksum mismatch for downloaded update (expected "},
      {"digest mismatch before a wrong signature", "/u/setup.sh", std::string(64, '0'), "/u/setup.sh.sig", body,
       {.body = other.sign(payload)}, "Checksum mismatch for downloaded update (expected "},
      {"bad sha256", "/u/setup.sh", digest.substr(1), "/u/setup.sh.sig", body, sig,
       "Update manifest contains an invalid SHA-256 identity"},
      {"signature missing", "/u/setup.sh", digest, "/u/setup.sh.sig", body, {.status = 403},
       "Signature download failed: HTTP status 403"},
      {"signature of 1,025 bytes", "/u/setup.sh", digest, "/u/setup.sh.sig", body,
       {.body = good_sig + std::string(1025 - good_sig.size(), '\n')}, "Update signature exceeds the release contract"},
      {"signature far too long", "/u/setup.sh", digest, "/u/setup.sh.sig", body,
       {.body = std::string(5000, 'A')}, "Update signature exceeds the release contract"},
      {"signature not UTF-8", "/u/setup.sh", digest, "/u/setup.sh.sig", body, {.body = "\xff\xfe"},
       "Failed to read update signature: stream did not contain valid UTF-8"},
      {"non-canonical Base64", "/u/setup.sh", digest, "/u/setup.sh.sig", body, {.body = non_canonical},
       "Update signature is not valid Base64"},
      {"Base64 without padding", "/u/setup.sh", digest, "/u/setup.sh.sig", body,
       {.body = good_sig.substr(0, good_sig.size() - 2)}, "Update signature is not valid Base64"},
      {"URL-safe alphabet", "/u/setup.sh", digest, "/u/setup.sh.sig", body, {.body = "-_-_"},
       "Update signature is not valid Base64"},
      {"63 bytes", "/u/setup.sh", digest, "/u/setup.sh.sig", body,
       {.body = base64(keys.raw_signature(payload).substr(0, 63))}, "Update signature is not 64-byte Ed25519"},
      {"wrong key", "/u/setup.sh", digest, "/u/setup.sh.sig", body, {.body = other.sign(payload)},
       "Ed25519 verification failed for downloaded update"},
      {"redirect away", "/u/setup.sh", digest, "/u/setup.sh.sig",
       {.status = 302, .headers = {{"Location", "https://downloads.example/setup.sh"}}}, sig,
       "Download failed: redirect to an untrusted release origin"},
      {"quota", "/u/setup.sh", digest, "/u/setup.sh.sig", body, sig,
       "Buildloft persistent artifact quota is exhausted", [this] { limits.store_quota = 1000; }},
  };
  for (const Case& c : cases) {
    // The limits outlast an iteration, so a quota lowered by one case would otherwise reach the
    // next.
    limits.store_quota = updater::UpdateLimits{}.store_quota;
    if (c.before) c.before();
    fake.on("GET", "/u/setup.sh", c.installer);
    fake.on("GET", "/u/setup.sh.sig", c.signature);
    // The whole list is compared after the call, so a leftover temporary file fails the case just
    // as a stored installer would.
    const auto before = stored();
    auto full = [this](const std::string& u) { return u.starts_with("/") ? url(u) : u; };
    auto path = updater::download_buildloft_update(full(c.url), c.sha256, full(c.signature_url), trust, limits);
    ASSERT_FALSE(path) << c.name << ": stored " << *path;
    EXPECT_TRUE(path.error().starts_with(c.expected)) << c.name << ": " << path.error();
    EXPECT_EQ(stored(), before) << c.name;
  }

  // The same service answers the good case; a signature of 1,024 bytes is read.
  limits.store_quota = updater::UpdateLimits{}.store_quota;
  fake.on("GET", "/u/setup.sh", body);
  // 88 characters of signature and 936 spaces make 1,024, while the refused case above has 1,025.
  // The padding must be trimmed before decoding, or this would fail as invalid Base64.
  fake.on("GET", "/u/setup.sh.sig", FakeAnswer{.body = good_sig + std::string(1024 - good_sig.size(), ' ')});
  auto path = download("/u/setup.sh", payload);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(UpdateDownload, RedirectsOnTheReleaseOriginAreFollowed) {
  publish("/current/setup.sh", kInstaller);
  fake.on("GET", "/latest/setup.sh", FakeAnswer{.status = 302, .headers = {{"Location", "/current/setup.sh"}}});
  auto path = updater::download_buildloft_update(url("/latest/setup.sh"), updater::sha256_hex(kInstaller),
                                                 url("/current/setup.sh.sig"), trust, limits);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_bytes(*path), kInstaller);
}

TEST_F(UpdateDownload, AcceptsExactlyTheReleaseContractsSize) {
  // A sparse file of zeros, streamed from disk by the fake and signed through a mapping.
  const auto dir = scratch_folder("updater-large");
  // 500 x 1,024 x 1,024 is 524,288,000, the last size accepted; the second is one byte beyond it.
  // The limits keep their defaults here, so this pins down the real cap, not a small one set by
  // the test.
  for (const std::uint64_t size : {524'288'000ull, 524'288'001ull}) {
    const auto file = dir / std::to_string(size);
    {
      UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      ASSERT_NE(map, MAP_FAILED);
      // The view ends with munmap, so both the signature and the digest have to be computed before
      // that call.
      const std::string_view bytes(static_cast<const char*>(map), size);
      fake.on("GET", "/big/setup.sh", FakeAnswer{.content_type = "application/octet-stream", .file = file});
      fake.on("GET", "/big/setup.sh.sig", FakeAnswer{.body = keys.sign(bytes)});
      const std::string digest = updater::sha256_hex(bytes);
      ::munmap(map, size);
      auto path = updater::download_buildloft_update(url("/big/setup.sh"), digest, url("/big/setup.sh.sig"), trust,
                                                     limits);
      if (size == 524'288'000) {
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(std::filesystem::file_size(*path), size);
        std::filesystem::remove(*path);
        std::filesystem::remove(*path + ".sha256");
      } else {
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "Downloaded update exceeds the 500 MiB release contract");
      }
    }
    std::filesystem::remove(file);
  }
}

TEST_F(UpdateDownload, ADownloadKilledWhileStoringLeavesTheNextOneWorking) {
  using namespace std::chrono_literals;
  const std::string first(1 << 20, 'a'), rest(1 << 20, 'b');
  const std::string payload = first + rest;
  // The gate belongs to the second chunk; the first has none and is sent at once. The download
  // therefore stays half done until the gate opens, which gives the parent a steady state to kill
  // it in.
  auto held = std::make_shared<Gate>();
  fake.on("GET", "/slow/setup.sh", FakeAnswer{.content_type = "application/octet-stream",
                                             .chunks = {first, rest},
                                             .gates = {nullptr, held}});
  fake.on("GET", "/slow/setup.sh.sig", FakeAnswer{.body = keys.sign(payload)});

  // Another process downloads; it dies while the first half is being stored.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither returns into the test runner nor runs the
  // parent's exit handlers a second time.
  if (child == 0) {
    (void)download("/slow/setup.sh", payload);
    ::_exit(0);
  }
  auto partial = [this]() -> std::optional<std::filesystem::path> {
    for (const std::string& name : stored())
      if (name.ends_with(".partial")) return updates() / name;
    return std::nullopt;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::optional<std::filesystem::path> temp;
  // A temporary name is not enough: the file must hold bytes, so that the kill lands in the middle
  // of storing. When time runs out with no such file, temp is empty and the assertion below
  // reports it.
  while (!((temp = partial()) && std::filesystem::file_size(*temp) > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The gate opens only after the child has been reaped, so the second half cannot reach it and
  // complete the file.
  held->open();
  ASSERT_TRUE(temp) << "the download never stored its bytes under a temporary name";
  ASSERT_EQ(stored(), std::vector<std::string>{temp->filename().string()});

  // The next download is stored as if nothing had happened, and the dead
  // writer's file is gone.
  publish("/downloads/setup.sh", kInstaller);
  auto path = download("/downloads/setup.sh", kInstaller);
  ASSERT_TRUE(path) << path.error();
  const std::string name = std::filesystem::path(*path).filename().string();
  // The order matters in this comparison: the installer's name is the beginning of the sidecar's
  // name and so sorts before it.
  EXPECT_EQ(stored(), (std::vector<std::string>{name, name + ".sha256"}));
}

// download_buildloft_update: the installer and its signature from the
// trusted release origin, proved and kept in the runtime area.
#include <sodium.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ascii.hpp"
#include "core/http.hpp"
#include "core/runtime_area.hpp"
#include "core/utf8.hpp"
#include "updater/updater.hpp"

namespace buildloft::updater {

namespace {

// Bytes in one private mapping reserved up front: pages are taken only as
// they are written, and the body is never moved while it grows.
class Buffer {
 public:
  explicit Buffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) return;
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~Buffer() {
    if (data_) ::munmap(data_, capacity_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool ready() const { return data_ != nullptr || capacity_ == 0; }
  // False when the bytes do not fit.
  bool append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) return false;
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// SHA-256 of a buffer that is still being filled, on a thread of its own that
// follows the writer; the bytes it has read are never written again.
class FollowingDigest {
 public:
  explicit FollowingDigest(const Buffer& buffer) : buffer_(buffer) {
    crypto_hash_sha256_init(&state_);
    try {
      thread_ = std::thread([this] { follow(); });
    } catch (const std::system_error&) {
      // No thread: the digest is taken at the end.
    }
  }
  ~FollowingDigest() { stop(); }
  FollowingDigest(const FollowingDigest&) = delete;
  FollowingDigest& operator=(const FollowingDigest&) = delete;

  // The first `size` bytes of the buffer are in place.
  void advance(std::size_t size) {
    if (size - announced_ < kStep) return;
    announced_ = size;
    {
      std::lock_guard lock(mutex_);
      available_ = size;
    }
    cv_.notify_one();
  }
  // The digest of the first `size` bytes, as 64 lower-case hexadecimal digits.
  std::string finish(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      available_ = size;
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    hash_up_to(size);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, crypto_hash_sha256_BYTES * 2);
  }

 private:
  static constexpr std::size_t kStep = 1 << 20;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void follow() {
    for (;;) {
      std::size_t upto;
      bool last;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_ || available_ > hashed_; });
        upto = available_;
        last = done_;
      }
      hash_up_to(upto);
      if (last) return;
    }
  }
  void hash_up_to(std::size_t upto) {
    if (upto <= hashed_) return;
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(buffer_.data()) + hashed_,
                              upto - hashed_);
    hashed_ = upto;
  }

  const Buffer& buffer_;
  crypto_hash_sha256_state state_;
  std::size_t hashed_ = 0;     // the hashing side's own
  std::size_t announced_ = 0;  // the writer's own
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// The installer reaches the store's file in pieces of about this size.
constexpr std::size_t kStoreStep = 262'144;

http::Request release_request(std::string_view url, const ReleaseTrust& trust, const UpdateLimits& limits) {
  http::Request request;
  request.url = std::string(url);
  request.timeout = limits.download_timeout;
  request.https_only = true;
  request.error_status_fails = true;
  request.redirects = http::RedirectPolicy{
      .allowed = [host = trust.host](std::string_view to) { return is_trusted_release_url(to, host); },
      .refused_text = "redirect to an untrusted release origin"};
  return request;
}

// A failure once the answer's head had arrived is a failure to read its body.
bool while_reading(const http::Error& e) {
  return e.kind == http::ErrorKind::too_large || e.kind == http::ErrorKind::aborted ||
         ((e.kind == http::ErrorKind::transport || e.kind == http::ErrorKind::timed_out) && e.status > 0);
}

// The detached signature's text, read up to the contract's size.
Result<std::string> fetch_signature(std::string_view url, const ReleaseTrust& trust, const UpdateLimits& limits) {
  http::Request request = release_request(url, trust, limits);
  request.body_cap = limits.signature_max + 1;
  auto answer = http::fetch(request);
  if (!answer) {
    const http::Error& e = answer.error();
    if (e.kind == http::ErrorKind::too_large) return fail("Update signature exceeds the release contract");
    return fail((while_reading(e) ? "Failed to read update signature: " : "Signature download failed: ") +
                http::failure_for_user(e, url));
  }
  if (!is_valid_utf8(answer->body)) return fail("Failed to read update signature: stream did not contain valid UTF-8");
  if (answer->body.size() > limits.signature_max) return fail("Update signature exceeds the release contract");
  return std::move(answer->body);
}

}  // namespace

Result<std::string> download_buildloft_update(std::string_view url, std::string_view sha256,
                                              std::string_view signature_url, const ReleaseTrust& trust,
                                              const UpdateLimits& limits) {
  if (!is_trusted_release_url(url, trust.host)) return fail("Refusing to download an update from an untrusted origin");
  if (!is_trusted_release_url(signature_url, trust.host))
    return fail("Refusing to download an update signature from an untrusted origin");
  // The trust test reads the addresses without the white space around them;
  // so are they requested.
  url = trim_white_space(url);
  signature_url = trim_white_space(signature_url);

  const std::uint64_t read_limit = limits.installer_max + 1;
  Buffer installer(static_cast<std::size_t>(read_limit));
  if (!installer.ready()) return fail("Failed to read update download: " + last_os_error());
  if (::sodium_init() < 0) return fail("Failed to read update download: libsodium could not start");
  // The bytes go to the store's temporary file as they arrive; the file is
  // named only once they are proved.
  auto stored = PendingRuntimeArtifact::begin("updates", update_file_extension(url));
  if (!stored) return fail(stored.error());
  std::optional<std::string> store_failure;
  std::size_t stored_upto = 0;
  // Writes what has arrived since the last time, once there is `at_least` of it.
  const auto store_arrived = [&](std::size_t at_least) {
    const std::string_view arrived = installer.view().substr(stored_upto);
    if (arrived.empty() || arrived.size() < at_least) return true;
    if (auto written = stored->append(arrived); !written) {
      store_failure = written.error();
      return false;
    }
    stored_upto += arrived.size();
    return true;
  };
  FollowingDigest following(installer);
  http::Request request = release_request(url, trust, limits);
  request.body_cap = read_limit;
  request.on_body = [&installer, &following, &store_arrived](std::string_view piece) {
    if (!installer.append(piece)) return false;
    following.advance(installer.view().size());
    return store_arrived(kStoreStep);
  };
  auto answer = http::fetch(request);
  if (answer && !store_arrived(0)) return fail(*store_failure);
  if (!answer) {
    if (store_failure) return fail(*store_failure);
    const http::Error& e = answer.error();
    return fail((while_reading(e) ? "Failed to read update download: " : "Download failed: ") +
                http::failure_for_user(e, url));
  }
  const std::string_view bytes = installer.view();
  if (bytes.empty()) return fail("Downloaded update file is empty");
  if (bytes.size() > limits.installer_max) return fail("Downloaded update exceeds the 500 MiB release contract");

  const std::string_view expected = trim_white_space(sha256);
  if (!is_sha256_hex(expected)) return fail("Update manifest contains an invalid SHA-256 identity");

  // The signature is fetched and checked while the digest is still being
  // taken; the answers keep their order: the digest's comes first.
  auto signature = fetch_signature(signature_url, trust, limits);
  std::optional<Status> verified;
  std::thread verifier;
  if (signature) {
    try {
      verifier = std::thread([&] { verified = verify_update_signature(bytes, *signature, trust); });
    } catch (const std::system_error&) {
      // No thread: checked below, after the digest.
    }
  }
  const std::string digest = following.finish(bytes.size());
  if (verifier.joinable()) verifier.join();
  if (!equal_ignoring_ascii_case(expected, digest))
    return fail("Checksum mismatch for downloaded update (expected " + std::string(expected) + ", got " + digest + ")");
  if (!signature) return fail(signature.error());
  if (!verified) verified = verify_update_signature(bytes, *signature, trust);
  if (!*verified) return fail(verified->error());

  const std::string identity = digest + "\n" + std::string(trim_white_space(*signature)) + "\n";
  return stored->commit(identity, limits.store_quota, limits.store_expiry);
}

}  // namespace buildloft::updater

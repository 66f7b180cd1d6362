/*
 * Turns a finished job's provider result into files in the workspace. The entry point derives a
 * list of base64 texts and addresses from the result, opens the target folder and saves one output
 * after another; the receipt changes once the last is saved. A download passes from the HTTP
 * callbacks into a sink, which identifies the type, writes each block and hands it to a hashing
 * thread that returns the buffer for reuse. The digest is part of the file name, so a file gets
 * its name after its last byte. libsodium must be initialised before the first download.
 */
#include "media_byok/outputs.hpp"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/sha256.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

namespace {

std::string hex_digest(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

// Position 3 of a PNG gives "03-", the 64 digits and ".png". The name depends on position and
// content alone, so saving the same bytes at the same position again yields the same name.
std::string output_name(std::size_t position, std::string_view sha256, std::string_view extension) {
  return fmt::format("{:02}-{}.{}", position, sha256, extension);
}

// SHA-256 of blocks handed over in order, taken on a thread of its own so
// that hashing runs beside the download. A few blocks circulate between the
// two sides, which bounds the memory whatever the output's size.
class FollowingDigest {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  // Eight blocks of 1 MiB cap the buffers at 8 MiB. The block that the sink is filling counts
  // among them, so at most seven wait or are being hashed.
  static constexpr std::size_t kBlocks = 8;

  FollowingDigest() {
    crypto_hash_sha256_init(&state_);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: blocks are hashed as they are handed over.
    }
  }
  ~FollowingDigest() { stop(); }
  FollowingDigest(const FollowingDigest&) = delete;
  FollowingDigest& operator=(const FollowingDigest&) = delete;

  // An empty block with room for kBlockBytes; waits while every block is being hashed.
  std::string take_block() {
    std::unique_lock lock(mutex_);
    // Creates blocks on demand until eight exist, then waits for one to come back. A small output
    // therefore allocates a single block.
    cv_.wait(lock, [this] { return !spare_.empty() || made_ < kBlocks; });
    if (spare_.empty()) {
      ++made_;
      std::string block;
      block.reserve(kBlockBytes);
      return block;
    }
    std::string block = std::move(spare_.back());
    spare_.pop_back();
    return block;
  }

  // The block's bytes follow those of the blocks handed over before.
  void add(std::string block) {
    // Without a thread the caller hashes here and returns the block at once, so take_block finds a
    // spare and does not wait for a notification that nobody would send. Clearing keeps the
    // capacity, which saves a new allocation per block.
    if (!thread_.joinable()) {
      update(block);
      block.clear();
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(block));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(block));
    }
    cv_.notify_all();
  }

  // The digest of every block handed over, as 64 lower-case hexadecimal digits.
  std::string finish() {
    // Joining first lets the thread hash what is still queued and leaves state_ to this thread
    // alone. Call this once, after the last add, because finalising ends the hash state.
    stop();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    return hex_digest(digest);
  }

 private:
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !pending_.empty(); });
      // The queue is tested rather than done_, so blocks queued before the stop are still hashed.
      // Returning on done_ alone would give the digest of a truncated output.
      if (pending_.empty()) return;
      std::string block = std::move(pending_.front());
      pending_.pop_front();
      // Hashing runs without the lock, so the download can queue the next block or take a spare
      // one meanwhile. Order is kept because this one thread takes blocks from the front.
      lock.unlock();
      update(block);
      block.clear();
      lock.lock();
      spare_.push_back(std::move(block));
      cv_.notify_all();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Not guarded by mutex_: while the hashing thread runs it alone updates this state, and finish
  // reads it after the join.
  crypto_hash_sha256_state state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::vector<std::string> spare_;
  // Blocks created so far, wherever they are now. It does not go down, since blocks are recycled
  // until the object is destroyed.
  std::size_t made_ = 0;
  bool done_ = false;
  // Started in the constructor's body, when the other members are already initialised. Whether it
  // is joinable changes only in stop, so add may test it without the lock.
  std::thread thread_;
};

// Names a finished output in the checked folder, still in its place then.
Result<SavedOutput> commit_output(StreamedFile& file, const WorkspaceMediaFolder& folder, const std::string& name,
                                  std::string digest) {
  // The folder is checked again right before naming, since a long download leaves time for it to
  // be moved or replaced after it was opened.
  if (auto placed = folder.still_in_place(); !placed) return fail(std::move(placed.error()));
  if (auto committed = file.commit_in(name); !committed) return fail(std::move(committed.error()));
  return SavedOutput{path_text(folder.path / name), std::move(digest)};
}

// Bytes needed to tell every supported kind apart.
constexpr std::size_t kSniffBytes = 13;

// The body of one download: the kind is told from its first bytes, and only
// a supported one is written (to a file without a name until it is
// complete) and hashed as it arrives.
class OutputSink {
 public:
  OutputSink(const WorkspaceMediaFolder& folder, const std::atomic<bool>* exiting)
      : folder_(folder), exiting_(exiting), block_(digest_.take_block()) {}

  bool take(std::string_view piece) {
    // The rest of an unsupported body is accepted and dropped, so the transfer ends normally and
    // finish can report the type instead of an interruption.
    if (mode_ == Mode::discarding) return true;
    while (!piece.empty()) {
      // A full block is flushed in the same round, so there is room here each time. With an empty
      // block, a piece of 1.5 MiB fills and flushes 1 MiB and leaves 512 KiB waiting.
      const std::size_t n = std::min(piece.size(), FollowingDigest::kBlockBytes - block_.size());
      block_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      // The type has to be settled before the flush below, because decide creates the file that
      // flush appends to. A failure to create it leaves the mode undecided and returns false,
      // which stops the transfer.
      if (mode_ == Mode::undecided && block_.size() >= kSniffBytes && !decide()) return mode_ == Mode::discarding;
      if (block_.size() == FollowingDigest::kBlockBytes && !flush()) return false;
    }
    return true;
  }

  Result<SavedOutput> finish(BodyFault fault, std::size_t position) {
    // The sink's own error goes first: a failed write makes take return false, and the transfer
    // then looks interrupted although the disk was the cause.
    if (!error_.empty()) return fail(error_);
    if (fault == BodyFault::unreadable) return fail(std::string(kOutputDownloadInterrupted));
    if (fault == BodyFault::too_large) return fail(std::string(kOutputTooLarge));
    // A body shorter than 13 bytes reaches the end undecided. A tiny file starting with "OggS" is
    // still accepted here, while an empty body is unsupported.
    if (mode_ == Mode::undecided) decide();
    if (!error_.empty()) return fail(error_);
    if (mode_ == Mode::discarding) return fail(std::string(kUnsupportedMedia));
    if (!block_.empty() && !flush()) return fail(error_);
    // Once the application exits nothing more is written.
    if (exiting_ && exiting_->load()) return fail(std::string(kOutputDownloadInterrupted));
    std::string digest = digest_.finish();
    const std::string name = output_name(position, digest, extension_);
    return commit_output(*file_, folder_, name, std::move(digest));
  }

 private:
  enum class Mode { undecided, writing, discarding };

  // Sniffs the first bytes; false when nothing more is to be written.
  bool decide() {
    auto extension = sniff_media_extension(std::string_view(block_).substr(0, 32));
    if (!extension) {
      mode_ = Mode::discarding;
      block_.clear();
      return false;
    }
    extension_ = *extension;
    auto file = StreamedFile::create_in(folder_.fd.get(), 0666);
    if (!file) {
      error_ = std::string(kCouldNotCreateSettingsFile);
      return false;
    }
    file_.emplace(std::move(*file));
    mode_ = Mode::writing;
    return true;
  }

  bool flush() {
    if (auto written = file_->append(block_); !written) {
      error_ = std::string(kCouldNotSaveSettings);
      return false;
    }
    // The block is written before it is handed over, because its bytes belong to the hashing
    // thread from then on. Taking the next block may wait, which slows the download to the pace of
    // the hashing.
    digest_.add(std::move(block_));
    block_ = digest_.take_block();
    return true;
  }

  const WorkspaceMediaFolder& folder_;
  // May be null, which means that no exit can be signalled.
  const std::atomic<bool>* exiting_;
  // Declared before block_, whose initialiser takes the first block from it; swapping the two
  // would use an object not yet constructed.
  FollowingDigest digest_;
  std::string block_;
  Mode mode_ = Mode::undecided;
  std::optional<StreamedFile> file_;
  std::string extension_;
  // Empty as long as nothing failed. It carries the reason out of take, which can return no more
  // than false to the HTTP layer.
  std::string error_;
};

// Counts the whole 3xx range, so a 304 without a destination ends as a redirect error and its body
// is not saved as an output.
bool is_redirect_status(int status) { return status >= 300 && status <= 399; }

// Compares the exact lower-case spelling, so it relies on header names arriving in lower case. The
// first match wins.
std::optional<std::string> location_of(const std::vector<http::Header>& headers) {
  for (const http::Header& h : headers)
    if (h.name == "location") return h.value;
  return std::nullopt;
}

}  // namespace

Result<std::string> sniff_media_extension(std::string_view b) {
  // substr throws when the offset lies beyond the end, so the size test must stay in front of each
  // use of this helper.
  const auto at = [&](std::size_t offset, std::string_view text) { return b.substr(offset).starts_with(text); };
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return std::string("png");
  if (b.starts_with("\xFF\xD8\xFF")) return std::string("jpg");
  if (b.size() >= 13 && at(0, "RIFF") && at(8, "WEBP")) return std::string("webp");
  if (b.size() >= 13 && at(4, "ftyp")) return std::string("mp4");
  if (b.size() >= 13 && at(0, "RIFF") && at(8, "WAVE")) return std::string("wav");
  // An MP3 without an ID3 tag starts with eleven set bits, hence 0xFF followed by at least 0xE0. A
  // JPEG's second byte, 0xD8, is below that, so the two cannot be confused.
  if (b.starts_with("ID3") ||
      (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0))
    return std::string("mp3");
  if (b.starts_with("fLaC")) return std::string("flac");
  if (b.starts_with("OggS")) return std::string("ogg");
  return fail(std::string(kUnsupportedMedia));
}

Result<std::string> decode_strict_base64(std::string_view text) {
  // Encoding the bytes again exposes other spellings: "QQ==" and "QR==" both stand for the single
  // byte "A", but only the first equals its re-encoding.
  auto bytes = decode_base64(text);
  // Only the one canonical spelling of these bytes is accepted.
  if (!bytes || encode_base64(*bytes) != text) return fail(std::string(kInvalidImageEncoding));
  return std::move(*bytes);
}

void collect_https_urls(const json& value, std::vector<std::string>& found) {
  // An explicit stack in place of recursion, so deep nesting in a provider's answer cannot exhaust
  // the call stack.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    while (v && v->is_object()) v = json_member(*v, "url");
    if (!v) continue;
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      if (text.starts_with("https://")) found.push_back(text);
    } else if (v->is_array()) {
      // Pushed last to first because the stack pops from its end: for [A, B], B goes in first and
      // A comes out first. Output positions depend on this order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
}

Result<JobOutputs> find_job_outputs(const Job& job, const Profile& connection) {
  if (!job.result) return fail(std::string(kNoOutputYet));
  const json& result = *job.result;
  JobOutputs out;
  const std::string& adapter = connection.provider;
  // The address of this video is built from the provider's job id and not read from the result. It
  // lies under the connection's own base address, which is why the key may go with it.
  if (adapter == kOpenRouter && job.request.kind == kKindVideo) {
    if (!job.provider_id) return fail(std::string(kMissingVideoId));
    out.downloads.push_back({fmt::format("{}/videos/{}/content", connection.base_url, *job.provider_id), true});
  } else if (adapter == kOpenRouter || adapter == kOpenAiCompatible) {
    if (const json* data = json_member(result, "data"); data && data->is_array()) {
      // The limit counts elements examined, not outputs found: an element with neither member is
      // skipped but uses up one of the eight. Where both members are present, the embedded image
      // wins and saves a download.
      const std::size_t n = std::min(data->size(), kMaxJobOutputs);
      for (std::size_t i = 0; i < n; ++i) {
        const json& element = (*data)[i];
        if (const json* b64 = json_member(element, "b64_json"); b64 && b64->is_string())
          out.base64.push_back(b64->get<std::string>());
        else if (const json* url = json_member(element, "url"); url && url->is_string())
          out.downloads.push_back({url->get<std::string>(), false});
      }
    }
  } else {
    std::vector<std::string> urls;
    if (adapter == kReplicate) {
      if (const json* output = json_member(result, "output")) collect_https_urls(*output, urls);
    } else {
      for (const char* name : {"images", "image", "video", "audio", "audio_file"})
        if (const json* m = json_member(result, name)) collect_https_urls(*m, urls);
    }
    // Addresses are collected in full and then cut, so with ten found the first eight in the order
    // of the walk are kept.
    if (urls.size() > kMaxJobOutputs) urls.resize(kMaxJobOutputs);
    for (std::string& url : urls) out.downloads.push_back({std::move(url), false});
  }
  return out;
}

Result<SavedOutput> fetch_output(const OutputDownload& download, const Profile& connection, std::string_view key,
                                 const WorkspaceMediaFolder& folder, std::size_t position,
                                 const ProviderHttpSettings& http) {
  std::string current = download.address;
  // Counts redirections, not requests: with a limit of four, up to five requests are made and a
  // redirection in the fifth answer fails.
  for (int followed = 0;; ++followed) {
    auto url = parse_url(current);
    if (!url) return fail(std::string(kInvalidOutputUrl));
    // Checked on each round, so a redirection to plain HTTP or to an address with embedded
    // credentials is refused before it is requested.
    if (url->scheme != "https" || url->host.empty() || !url->user.empty() || url->password)
      return fail(std::string(kOutputUrlNotHttps));

    OutputSink sink(folder, http.cancel);
    // Filled from the head callback because a body cut short there comes back from send as an
    // answer with its status but without headers.
    std::optional<std::string> location;
    ProviderRequest request;
    request.url = current;
    // The key goes to the connection's own address only, never along a redirection.
    if (download.send_key && followed == 0) request.headers.push_back(provider_auth(connection, key));
    request.body_limit = kMaxOutputBytes;
    request.on_head = [&location](int status, const std::vector<http::Header>& headers) {
      if (!is_redirect_status(status)) return true;
      location = location_of(headers);
      return false;  // a redirection's body is never read
    };
    request.on_body = [&sink](std::string_view piece) { return sink.take(piece); };
    auto call = media_http_agent(http).send(request);
    // An exit ends the download whether or not its head had come.
    if (!call && http.cancel && http.cancel->load()) return fail(std::string(kOutputDownloadInterrupted));
    if (!call) return fail(describe_provider_error(call.error()));
    if (!is_redirect_status(call->status)) return sink.finish(call->fault, position);

    if (!location) return fail(std::string(kRedirectWithoutDestination));
    // Resolved against the address just requested, so a relative destination such as "../file.png"
    // works.
    auto next = parse_url_against(current, *location);
    if (!next) return fail(std::string(kInvalidOutputRedirect));
    if (followed >= kMaxOutputRedirects) return fail(std::string(kTooManyOutputRedirects));
    current = next->text;
  }
}

Status collect_job_outputs(Job& job, const Profile& connection, std::string_view key,
                           const ProviderHttpSettings& http) {
  // Everything that can be refused without the network is settled first: the result, the id, the
  // workspace and the folder.
  auto outputs = find_job_outputs(job, connection);
  if (!outputs) return fail(outputs.error());
  if (outputs->base64.empty() && outputs->downloads.empty()) return fail(std::string(kNoSupportedOutput));
  // The id names a folder: an edited receipt must not point it elsewhere.
  if (auto id = validate_media_id(job.request.id); !id) return fail(id.error());
  auto workspace = resolve_workspace_folder(job.workspace);
  if (!workspace) return fail(workspace.error());
  auto folder = open_workspace_media_folder(*workspace, {".quorlenix", "media-output", job.request.id});
  if (!folder) return fail(folder.error());
  // Initialising again is harmless: libsodium returns 1 when it was already done, and a negative
  // value alone means failure.
  if (::sodium_init() < 0) return fail(std::string(kCouldNotSaveSettings));

  std::vector<std::string> files;
  // Runs on across both lists. With a result of [address, base64 image], the image is saved as 01
  // and the download as 02.
  std::size_t position = 0;
  const auto exited = [&http] { return http.cancel && http.cancel->load(); };
  for (const std::string& text : outputs->base64) {
    ++position;
    if (exited()) return fail(std::string(kOutputDownloadInterrupted));
    auto bytes = decode_strict_base64(text);
    if (!bytes) return fail(bytes.error());
    // The text is already decoded in memory, so type and digest come from the whole buffer and no
    // sink or hashing thread is needed.
    auto extension = sniff_media_extension(std::string_view(*bytes).substr(0, 32));
    if (!extension) return fail(extension.error());
    auto file = StreamedFile::create_in(folder->fd.get(), 0666);
    if (!file) return fail(std::string(kCouldNotCreateSettingsFile));
    if (!file->append(*bytes)) return fail(std::string(kCouldNotSaveSettings));
    std::string digest = sha256_hex(*bytes);
    const std::string name = output_name(position, digest, *extension);
    auto saved = commit_output(*file, *folder, name, std::move(digest));
    if (!saved) return fail(std::move(saved.error()));
    files.push_back(std::move(saved->path));
  }
  for (const OutputDownload& download : outputs->downloads) {
    ++position;
    if (exited()) return fail(std::string(kOutputDownloadInterrupted));
    auto saved = fetch_output(download, connection, key, *folder, position, http);
    if (!saved) return fail(saved.error());
    files.push_back(std::move(saved->path));
  }
  // Reached once every output is saved. An earlier return keeps the result in the receipt, so a
  // later refresh can start over from it.
  job.files = std::move(files);
  job.status = std::string(kStatusCompleted);
  job.result.reset();
  job.message.reset();
  return {};
}

}  // namespace buildloft::media_byok

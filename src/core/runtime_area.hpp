#pragma once
// The private runtime area under the runtime root: area locks, run folders
// with ownership leases, persistent artifacts, usage and free-space guards.
// Links are never followed inside the area.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace buildloft {

// ---- Area lock --------------------------------------------------------------

inline constexpr int kRuntimeLockAttempts = 100;
inline constexpr std::chrono::milliseconds kRuntimeLockRetryDelay{20};
inline constexpr std::int64_t kRuntimeLockStaleSeconds = 300;

// Holds <root>/.<name>.lock; dropping it deletes the file (when it is still ours).
class RuntimeAreaLock {
 public:
  RuntimeAreaLock() = default;
  RuntimeAreaLock(std::filesystem::path path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  RuntimeAreaLock(RuntimeAreaLock&& o) noexcept;
  RuntimeAreaLock& operator=(RuntimeAreaLock&& o) noexcept;
  RuntimeAreaLock(const RuntimeAreaLock&) = delete;
  RuntimeAreaLock& operator=(const RuntimeAreaLock&) = delete;
  ~RuntimeAreaLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  // Deletes the lock file; failures are ignored. Idempotent.
  void release();

 private:
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Exclusive use of one named section of the runtime root, across threads and
// processes. Waits about two seconds at most; not re-entrant.
Result<RuntimeAreaLock> lock_runtime_area(std::string_view name);

// ---- Usage and disk headroom ------------------------------------------------

inline constexpr std::uint64_t kRuntimeMinimumFreeBytes = 1'073'741'824;
inline constexpr std::uint64_t kRuntimeEntryLimit = 100'000;

// Bytes of the regular files below `folder` plus the own size of each symbolic
// link (never followed); sockets and FIFOs count 0 bytes, device nodes are
// refused; every entry counts toward `entry_limit`.
Result<std::uint64_t> measure_runtime_usage(const std::filesystem::path& folder, std::uint64_t entry_limit);
// The volume holding `path` must keep `reserve` + 1 GiB free for this user.
Status check_disk_headroom(const std::filesystem::path& path, std::uint64_t reserve);

// ---- Runs -------------------------------------------------------------------

inline constexpr std::uint64_t kRuntimeReservationLimit = 4'294'967'296;
inline constexpr std::int64_t kRuntimeRunStaleSeconds = 21'600;
inline constexpr const char* kRuntimeRunLeaseName = ".quorlenix-buildloft-run";

// Keeps ASCII letters, digits and "-", at most `max_count` of them.
std::string sanitize_runtime_name(std::string_view text, std::size_t max_count);

// A private run folder under <root>/runs; dropping it deletes the folder,
// provided it still lies in runs and carries its lease as a regular file.
class RuntimeRun {
 public:
  RuntimeRun(std::filesystem::path path, std::uint64_t reserved_max_bytes)
      : path_(std::move(path)), reserved_max_bytes_(reserved_max_bytes) {}
  RuntimeRun(RuntimeRun&& o) noexcept;
  RuntimeRun& operator=(RuntimeRun&& o) noexcept;
  RuntimeRun(const RuntimeRun&) = delete;
  RuntimeRun& operator=(const RuntimeRun&) = delete;
  ~RuntimeRun() { release(); }

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t reserved_max_bytes() const { return reserved_max_bytes_; }
  // Deletes the folder as described above; reports nothing. Idempotent.
  void release();

 private:
  std::filesystem::path path_;
  std::uint64_t reserved_max_bytes_ = 0;
};

// Creates <root>/runs/<kind>-<32 hex> holding only its lease, after reaping the
// runs of dead owners; all live reservations together stay within 4 GiB.
Result<RuntimeRun> allocate_runtime_run(std::string_view kind, std::uint64_t reserved_max_bytes);
// The reaping of allocate_runtime_run on its own (at start): the runs of
// crashed owners go, each after the processes still working in it are ended.
Status reap_crashed_runtime_runs();
// The bytes the run folder holds, failing when they exceed the reservation or
// the volume runs short of its minimum free space.
Result<std::uint64_t> check_runtime_quota(const RuntimeRun& run);
// Creates parent (with ancestors) and then parent/<prefix><32 hex>, mode 0700.
Result<std::filesystem::path> create_unique_runtime_dir(const std::filesystem::path& parent, std::string_view prefix);

// ---- Persistent artifacts ---------------------------------------------------

struct RuntimeMaxAge {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Keeps ASCII letters and digits, at most `max_count` of them.
std::string sanitize_artifact_extension(std::string_view text, std::size_t max_count);

// An artifact being written: a temporary file in <root>/<area> that only gets
// its name once whole. The file is locked while its writer lives, so a later
// commit removes one that a dead writer left. Dropped without a commit, the
// file is removed.
class PendingRuntimeArtifact {
 public:
  // Creates the area when needed and the temporary file in it.
  static Result<PendingRuntimeArtifact> begin(std::string_view area, std::string_view extension);

  PendingRuntimeArtifact(PendingRuntimeArtifact&& o) noexcept;
  PendingRuntimeArtifact& operator=(PendingRuntimeArtifact&& o) noexcept;
  PendingRuntimeArtifact(const PendingRuntimeArtifact&) = delete;
  PendingRuntimeArtifact& operator=(const PendingRuntimeArtifact&) = delete;
  ~PendingRuntimeArtifact() { discard(); }

  // Adds bytes at the end of the file.
  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Under the area lock: deletes files older than `max_age`, temporary files
  // of dead writers and artifacts or identities left without their partner,
  // checks the quota, writes the identity file <32 hex>.<ext>.sha256 and then
  // names the file <32 hex>[.<ext>]; answers that path. The pending file is
  // gone afterwards, whatever the outcome.
  Result<std::string> commit(std::string_view identity, std::uint64_t quota, RuntimeMaxAge max_age);

 private:
  PendingRuntimeArtifact() = default;
  void discard();

  std::string area_name_;
  std::string extension_;
  std::filesystem::path folder_;
  UniqueFd area_fd_;
  UniqueFd file_;
  std::string temp_name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;
};

// Writes <root>/<area>/<32 hex>[.<ext>] and its identity file <32 hex>.<ext>.sha256
// as a PendingRuntimeArtifact does; returns the artifact's path.
Result<std::string> store_runtime_artifact(std::string_view area, std::string_view extension,
                                           std::string_view payload, std::string_view identity,
                                           std::uint64_t quota, RuntimeMaxAge max_age);
// The canonical path of a regular file inside <root>/<area>.
Result<std::filesystem::path> resolve_runtime_artifact(const std::filesystem::path& path, std::string_view area);

// ---- Shared by the parts above ----------------------------------------------

namespace runtime_detail {

// One optional "+" and then decimal digits only; nothing on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The rest of the first line that starts with `key`; lines end at "\n", a
// trailing "\r" is dropped.
std::optional<std::string_view> find_field(std::string_view content, std::string_view key);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Nanoseconds from `then` to `now` (negative when `then` lies ahead).
__int128 nanos_between(const struct timespec& then, const struct timespec& now);
struct timespec realtime_now();
// Alive means the pid's current identity equals the recorded one; without a
// current identity, whether the pid runs at all (core/process/identity.hpp).
bool owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> identity);
// A lock or lease record whose whole "pid=" and "processIdentity=" lines name
// an owner that has certainly ended (process::identity_provably_gone). Such a
// record is reclaimed at once; the age rules are for owners that cannot be
// proven gone (no identity, unreadable, another boot or machine).
bool owner_provably_gone(std::string_view record);
// Component-wise: `candidate` is `folder` or lies below it.
bool path_within(const std::filesystem::path& candidate, const std::filesystem::path& folder);
struct DirEntry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};
struct ListError {
  int error;     // errno value
  bool opening;  // the folder could not be opened for reading at all
};
// The entries of the open folder `dirfd` from its start, without "." and "..".
std::expected<std::vector<DirEntry>, ListError> list_entries(int dirfd);
// Removes dirfd/name with everything in it, descriptor-relative, never following
// a link (links are removed as links). Returns 0 or an errno value; a missing
// entry counts as removed.
int remove_tree_at(int dirfd, const std::string& name);

}  // namespace runtime_detail

}  // namespace buildloft

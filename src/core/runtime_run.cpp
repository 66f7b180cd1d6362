// Run folders under <root>/runs: allocation with leases, quota check, release, reaping.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/process/proc.hpp"

#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/process/identity.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;
using namespace runtime_detail;

namespace {

// Checked after each chunk of up to 4096 bytes, so a lease of exactly 65536 bytes still passes and
// an endless file cannot fill memory.
constexpr std::size_t kLeaseReadCap = 65536;
constexpr int kUniqueDirAttempts = 16;
// Widened before the multiplication, so the product is computed in 128 bits.
constexpr __int128 kStaleNanos = static_cast<__int128>(kRuntimeRunStaleSeconds) * 1'000'000'000;

// The lease's text, or nothing when it vanished (a release is deleting the run).
Result<std::optional<std::string>> read_lease(int run_fd) {
  // scan_runs checks the lease's type in an earlier step, and the entry may change in between.
  // With these flags a link is refused and a named pipe does not block the scan.
  UniqueFd fd(::openat(run_fd, kRuntimeRunLeaseName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Could not read Buildloft run lease: " + last_os_error());
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not read Buildloft run lease: " + last_os_error());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Not a lease this program wrote.
    if (text.size() > kLeaseReadCap) return fail("Buildloft run ownership lease is malformed");
  }
  if (!is_valid_utf8(text)) return fail("Could not read Buildloft run lease: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// Whether the process works in the run folder: its temporary folder is the
// run's (a supervised child and what it starts), or its working folder lies in it.
bool works_in(pid_t pid, const std::string& run) {
  if (auto env = process::read_proc_file(pid, "environ", 1 << 20)) {
    const std::string entry = "TMPDIR=" + run;
    // Entries are separated by NUL bytes and compared whole, so a TMPDIR naming a subfolder of the
    // run does not match. std::min turns npos into the text's end when the last entry has no NUL.
    for (std::size_t start = 0; start < env->size();) {
      const std::size_t end = std::min(env->find('\0', start), env->size());
      if (std::string_view(*env).substr(start, end - start) == entry) return true;
      start = end + 1;
    }
  }
  char cwd[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/{}/cwd", pid).c_str(), cwd, sizeof cwd - 1);
  // A process whose working folder cannot be read, because it has ended or belongs to someone
  // else, counts as not working here.
  if (n <= 0) return false;
  const std::string_view at(cwd, static_cast<std::size_t>(n));
  // The separator test keeps a run named "a-1" from claiming a process in "a-12".
  return at == run || (at.size() > run.size() && at.starts_with(run) && at[run.size()] == '/');
}

// Ends every process still working in a run whose owner is gone (the tree of
// a validation the crashed owner started), stopping them all before the kill
// so none starts another meanwhile.
void end_run_processes(const std::string& run) {
  // This process is left out because its own TMPDIR or working folder may match the run as well.
  const pid_t self = ::getpid();
  // Children started between the listing and the stop signals show up in the next pass. The loop
  // ends at the first pass that finds nobody, or after ten, so a process that will not go away
  // cannot hold up the caller for good.
  for (int pass = 0; pass < 10; ++pass) {
    auto all = process::list_processes();
    if (!all) return;
    std::vector<pid_t> found;
    for (const auto& p : *all)
      if (p.pid != self && !p.gone() && works_in(p.pid, run)) found.push_back(p.pid);
    if (found.empty()) return;
    for (pid_t pid : found) ::kill(pid, SIGSTOP);
    for (pid_t pid : found) ::kill(pid, SIGKILL);
    // Ten milliseconds let the killed processes disappear before they are listed again.
    struct timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Processes are ended before the tree is removed, since they could otherwise create new files in
// it during the removal.
Status reap(int runs_fd, const fs::path& runs, const std::string& name) {
  end_run_processes((runs / name).string());
  if (int err = remove_tree_at(runs_fd, name)) return fail("Could not reap stale Buildloft run: " + os_error_text(err));
  return {};
}

// Scans runs/ under the allocation lock: reaps the runs of ended owners and
// sums the live reservations.
Result<std::uint64_t> scan_runs(int runs_fd, const fs::path& runs) {
  const struct timespec now = realtime_now();
  auto entries = list_entries(runs_fd);
  if (!entries) return fail("Could not inspect Buildloft runs area: " + os_error_text(entries.error().error));

  std::uint64_t active = 0;
  // release() deletes a run without taking the allocation lock, so an entry may vanish at any
  // point after the listing. That is why a missing folder, or a lease gone by the time it is read,
  // is skipped and not reported.
  for (const auto& [name, type] : *entries) {
    struct stat st {};
    if (::fstatat(runs_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // released meanwhile
      return fail("Could not inspect Buildloft run: " + last_os_error());
    }
    // One foreign entry fails the whole scan, and with it each allocation, until the entry is
    // removed.
    if (!S_ISDIR(st.st_mode)) return fail("Buildloft runs area contains an unsafe entry");
    UniqueFd run_fd(::openat(runs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run_fd) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP || errno == ENOTDIR) return fail("Buildloft runs area contains an unsafe entry");
      return fail("Could not inspect Buildloft run: " + last_os_error());
    }

    struct stat ls {};
    if (::fstatat(run_fd.get(), kRuntimeRunLeaseName, &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail("Buildloft run is missing its ownership lease");
      // No lease: an allocation that died before writing it, or a release
      // under way. It does not count; once the folder itself is old it goes.
      run_fd.reset();
      // Without a lease the folder's own modification time is the only age available; it is
      // renewed when entries directly inside are added or removed.
      if (nanos_between(st.st_mtim, now) > kStaleNanos) {
        if (auto r = reap(runs_fd, runs, name); !r) return fail(r.error());
      }
      continue;
    }
    if (!S_ISREG(ls.st_mode)) return fail("Buildloft run ownership lease is unsafe");
    // write_lease fills the lease once, at allocation, so this age counts from then and not from
    // the run's last activity.
    const __int128 age = nanos_between(ls.st_mtim, now);  // a future time counts as age 0

    auto lease = read_lease(run_fd.get());
    if (!lease) return fail(lease.error());
    if (!*lease) continue;
    const std::string& text = **lease;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> identity;
    if (auto v = find_field(text, "pid=")) pid = parse_u32(*v);
    if (auto v = find_field(text, "processIdentity=")) identity = parse_u64(*v);
    // Both values are needed, since a process number can be reused by an unrelated process and the
    // identity tells the two apart.
    if (!pid || !identity) return fail("Buildloft run ownership lease is malformed");

    // A crashed owner's run goes at once; one that cannot be proven gone, once old.
    if (owner_provably_gone(text) || (age > kStaleNanos && !owner_alive(pid, identity))) {
      run_fd.reset();
      if (auto r = reap(runs_fd, runs, name); !r) return fail(r.error());
      continue;
    }
    // Parsed only for runs that stay, so a bad reservation in an ended owner's lease does not
    // prevent its reaping.
    std::optional<std::uint64_t> reserved;
    if (auto v = find_field(text, "reservedMaxBytes=")) reserved = parse_u64(*v);
    if (!reserved || *reserved == 0 || *reserved > kRuntimeReservationLimit)
      return fail("Buildloft run ownership lease is malformed");
    // Saturates because a wrapped sum would look small and let the caller's quota test pass.
    active = saturating_add(active, *reserved);
  }
  return active;
}

Status write_lease(int run_fd, std::string_view content) {
  // O_EXCL makes an existing lease an error, so a run's ownership is never overwritten here.
  UniqueFd fd(::openat(run_fd, kRuntimeRunLeaseName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_os_error());
  if (auto w = write_all(fd.get(), content); !w) return w;
  // Errors from fsync and close are handed back as well, so the caller removes the run when its
  // lease may not have reached the disk.
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  return fd.close();
}

}  // namespace

// Dropped characters do not count towards max_count: "a/b c" gives "abc". The result holds no
// separator or dot and may be empty, which allocate_runtime_run rejects.
std::string sanitize_runtime_name(std::string_view text, std::size_t max_count) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_count) break;
    if (ascii_alnum(c) || c == '-') out += c;
  }
  return out;
}

// An empty path_ marks an object that owns nothing. A plain move would leave the source path
// unspecified, so it is exchanged for an empty one and release() on the source does nothing.
RuntimeRun::RuntimeRun(RuntimeRun&& o) noexcept
    : path_(std::exchange(o.path_, {})), reserved_max_bytes_(o.reserved_max_bytes_) {}

RuntimeRun& RuntimeRun::operator=(RuntimeRun&& o) noexcept {
  if (this != &o) {
    // The run held so far must go before its path is overwritten, or its folder would stay and
    // count against the quota while this process lives.
    release();
    path_ = std::exchange(o.path_, {});
    reserved_max_bytes_ = o.reserved_max_bytes_;
  }
  return *this;
}

void RuntimeRun::release() {
  if (path_.empty()) return;
  // Cleared before the first step that can fail, so a second call does nothing. A folder left by a
  // failed release is picked up by a later scan once its owner has ended.
  const fs::path path = std::exchange(path_, {});
  auto root = resolve_runtime_root();
  if (!root) return;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return;
  const fs::path canonical(resolved);
  const fs::path runs = *root / "runs";
  // Only a folder directly in runs, still carrying its lease as a regular file.
  if (canonical.parent_path() != runs) return;
  UniqueFd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!runs_fd) return;
  const std::string name = canonical.filename().string();
  {
    UniqueFd run_fd(::openat(runs_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run_fd) return;
    struct stat st {};
    // Without a regular lease file the folder is not taken for a run and is left untouched.
    if (::fstatat(run_fd.get(), kRuntimeRunLeaseName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  }
  remove_tree_at(runs_fd.get(), name);
}

Result<fs::path> create_unique_runtime_dir(const fs::path& parent, std::string_view prefix) {
  if (int err = create_private_dirs(parent)) {
    if (err == EEXIST) err = ENOTDIR;  // `parent` is no folder
    return fail("Could not create Buildloft runtime area: " + os_error_text(err));
  }
  for (int attempt = 0; attempt < kUniqueDirAttempts; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}", prefix, random_uuid_simple());
    // mkdir itself decides whether the name is free, so two processes cannot both get the same
    // folder. Only a name collision is retried; other errors end the loop at once.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return fail("Could not allocate Buildloft runtime directory: " + last_os_error());
  }
  return fail("Could not allocate a unique Buildloft runtime directory");
}

Result<RuntimeRun> allocate_runtime_run(std::string_view kind, std::uint64_t reserved_max_bytes) {
  const std::string kind_name = sanitize_runtime_name(kind, 32);
  if (reserved_max_bytes == 0 || reserved_max_bytes > kRuntimeReservationLimit || kind_name.empty())
    return fail("Buildloft runtime allocation kind is invalid");

  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path runs = *root / "runs";
  if (::mkdir(runs.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Could not create Buildloft runs area: " + last_os_error());
  UniqueFd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!runs_fd) return fail("Could not create Buildloft runs area: " + last_os_error());

  // Held until the function returns, over both the scan and the writing of the lease. Otherwise
  // two allocators could read the same sum and together exceed the limit.
  auto lock = lock_runtime_area("run-allocation");
  if (!lock) return fail(lock.error());

  auto active = scan_runs(runs_fd.get(), runs);
  if (!active) return fail(active.error());
  // Reaching the limit exactly is allowed; one byte more is refused.
  if (saturating_add(*active, reserved_max_bytes) > kRuntimeReservationLimit)
    return fail("Buildloft active runtime reservation quota is exhausted");
  if (auto room = check_disk_headroom(*root, reserved_max_bytes); !room) return fail(room.error());

  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Looked up before the folder exists, so a failure here leaves nothing to clean up.
  const auto identity = process::process_identity(pid);
  if (!identity) return fail("Could not establish the Buildloft runtime owner identity");

  auto dir = create_unique_runtime_dir(runs, kind_name + "-");
  if (!dir) return fail(dir.error());
  const std::string name = dir->filename().string();
  // scan_runs finds pid, processIdentity and reservedMaxBytes by these names. If one is renamed
  // here only, later scans fail with a malformed lease.
  const std::string content = fmt::format("schemaVersion=2\npid={}\nprocessIdentity={}\nreservedMaxBytes={}\n", pid,
                                          *identity, reserved_max_bytes);
  // The lambda closes the run's descriptor before the outcome is handled, and gathers its errors
  // in one place so that each of them removes the new folder.
  Status written = [&]() -> Status {
    UniqueFd run_fd(::openat(runs_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run_fd) return fail(last_os_error());
    return write_lease(run_fd.get(), content);
  }();
  if (!written) {
    remove_tree_at(runs_fd.get(), name);
    return fail("Could not persist Buildloft run lease: " + written.error());
  }
  return RuntimeRun(std::move(*dir), reserved_max_bytes);
}

// Runs the same scan as an allocation and discards the sum, so it fails on the same foreign
// entries and malformed leases.
Status reap_crashed_runtime_runs() {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path runs = *root / "runs";
  UniqueFd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!runs_fd) {
    // No runs folder means nothing was ever allocated under this root, so there is nothing to reap
    // and no lock to take.
    if (errno == ENOENT) return {};
    return fail("Could not inspect Buildloft runs area: " + last_os_error());
  }
  auto lock = lock_runtime_area("run-allocation");
  if (!lock) return fail(lock.error());
  auto scanned = scan_runs(runs_fd.get(), runs);
  if (!scanned) return fail(scanned.error());
  return {};
}

Result<std::uint64_t> check_runtime_quota(const RuntimeRun& run) {
  auto used = measure_runtime_usage(run.path(), kRuntimeEntryLimit);
  if (!used) return fail(used.error());
  // Use equal to the reservation still passes.
  if (*used > run.reserved_max_bytes())
    return fail(fmt::format("Buildloft runtime allocation quota is exhausted (used={}, max={})", *used,
                            run.reserved_max_bytes()));
  // The reserve is 0 because the bytes already written are gone from the free space; only the
  // fixed minimum has to remain.
  if (auto room = check_disk_headroom(run.path(), 0); !room) return fail(room.error());
  return *used;
}

}  // namespace buildloft

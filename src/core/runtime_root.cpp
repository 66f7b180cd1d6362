/*
 * Picks, creates and checks the per-user folder that holds runtime data, and writes the log file
 * inside it. resolve_runtime_root yields the checked root, log_file_path builds on it, and
 * append_log_line goes through both for each line, so the root is resolved anew every time. Log
 * lines carry raw interval counts, which log_with_dated_stamps turns into dates for reading.
 * Writer and reader share kEpochDelta and the stamp's exact wording, so the two must change
 * together.
 */
#include "core/runtime_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/folders.hpp"

namespace buildloft {

namespace fs = std::filesystem;

namespace {

// Works on the text alone and only folds ASCII letters: "/Tmp//./X/" gives "/tmp/x". The result
// serves comparison; the folder itself is created under its original spelling.
std::string lexical_lower(const fs::path& p) {
  // Components joined again: drops repeated separators, "." and a trailing separator.
  fs::path norm;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    norm /= part;
  }
  std::string text = norm.string();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The character after the prefix must be a separator, so "/tmp/x" lies in "/tmp" while "/tmpfoo"
// does not. "/" needs its own case because it already ends in the separator that the last test
// looks for.
bool inside_or_equal(const std::string& candidate, const std::string& folder) {
  if (candidate == folder) return true;
  if (folder == "/") return true;
  return candidate.size() > folder.size() && candidate.compare(0, folder.size(), folder) == 0 &&
         (candidate[folder.size()] == '/' || candidate[folder.size()] == '\\');
}

}  // namespace

int create_private_dirs(const fs::path& p) {
  fs::path acc;
  for (const auto& part : p) {
    acc /= part;
    if (acc == acc.root_path()) continue;
    // A plain file in the middle of the path also passes as EEXIST here; the mkdir one level below
    // it then fails with ENOTDIR.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // stat follows links, so a link to a folder is accepted here. resolve_runtime_root does its own
  // lstat for that reason.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno;
  // What mkdir said about the existing non-folder.
  if (!S_ISDIR(st.st_mode)) return EEXIST;
  return 0;
}

Result<fs::path> resolve_runtime_root() {
  fs::path candidate;
  // The first source that is set wins, and a path from the environment variable goes through the
  // same checks as the built-in ones.
  if (auto v = folders::env("QUORLENIX_BUILDLOFT_RUNTIME_ROOT")) {
    candidate = *v;
  } else if (auto state = folders::state_home()) {
    candidate = *state / "quorlenix" / "buildloft" / "runtime";
  } else if (auto h = folders::home()) {
    candidate = *h / ".quorlenix" / "buildloft-runtime";
  } else {
    return fail("No private per-user Buildloft runtime directory is available");
  }

  if (!candidate.is_absolute()) return fail("Buildloft runtime root must be an absolute per-user path");

  const std::string text = lexical_lower(candidate);
  // Tested before anything is created, so a rejected path leaves no folders behind.
  for (const fs::path& shared : {folders::temp_dir(), fs::path("/tmp"), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    if (inside_or_equal(text, lexical_lower(shared)))
      return fail("Buildloft runtime root cannot be the shared operating-system temp directory");
  }

  if (int err = create_private_dirs(candidate))
    return fail(fmt::format("Could not create Buildloft runtime root {}: {}", candidate.string(), os_error_text(err)));

  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0)
    return fail(fmt::format("Could not inspect Buildloft runtime root {}: {}", candidate.string(), last_os_error()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail("Buildloft runtime root must be a real directory, not a link: " + candidate.string());
  if (st.st_uid != ::geteuid()) return fail("Buildloft runtime root is not private: " + candidate.string());
  // mkdir leaves the mode of an existing folder alone, so it is tightened here: 0755 & 077 is 055
  // and leads to the chmod, while 0700 gives 0 and skips it.
  if ((st.st_mode & 077) != 0 && ::chmod(candidate.c_str(), 0700) != 0)
    return fail("Buildloft runtime root is not private: " + candidate.string());

  char resolved[PATH_MAX];
  // RuntimeRun::release compares a run's resolved parent with this root plus "runs", which only
  // matches when the root is free of links too.
  if (!::realpath(candidate.c_str(), resolved))
    return fail(fmt::format("Could not resolve Buildloft runtime root {}: {}", candidate.string(), last_os_error()));
  return fs::path(resolved);
}

Result<fs::path> log_file_path() {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path logs = *root / "logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Could not create Buildloft log directory {}: {}", logs.string(), last_os_error()));
  struct stat st {};
  if (::stat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("Could not create Buildloft log directory {}: {}", logs.string(), os_error_text(ENOTDIR)));
  return logs / "buildloft.log";
}

namespace {
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01, both UTC.
constexpr std::uint64_t kEpochDelta = 116'444'736'000'000'000ULL;
}  // namespace

std::string log_time_stamp() {
  using namespace std::chrono;
  // 100-nanosecond intervals since 1601-01-01 UTC, in the log's own form
  // "SystemTime { intervals: N }": kept verbatim, readers of the log rely on it.
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // One second is 10'000'000 intervals, so one second after the Unix epoch gives
  // 116'444'736'010'000'000.
  const std::uint64_t intervals = static_cast<std::uint64_t>(ns / 100) + kEpochDelta;
  return fmt::format("SystemTime {{ intervals: {} }}", intervals);
}

std::string log_with_dated_stamps(std::string_view text) {
  constexpr std::string_view kOpen = "[SystemTime { intervals: ";
  constexpr std::string_view kClose = " }]";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The line keeps its newline, so a last line without one is also reproduced as it was.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    std::uint64_t intervals = 0;
    const char* digits = line.data() + kOpen.size();
    const char* stop = line.data() + line.size();
    if (line.starts_with(kOpen)) {
      const auto [after, ec] = std::from_chars(digits, stop, intervals);
      const std::string_view rest(after, static_cast<std::size_t>(stop - after));
      // A smaller count would wrap around in the unsigned subtraction below. A line failing any of
      // these tests is copied unchanged at the end of the loop.
      if (ec == std::errc() && after != digits && rest.starts_with(kClose) && intervals >= kEpochDelta) {
        const std::uint64_t since = intervals - kEpochDelta;
        const auto seconds = static_cast<std::time_t>(since / 10'000'000);
        std::tm utc{};
        if (::gmtime_r(&seconds, &utc)) {
          // The remainder below one second is cut to milliseconds: 2'500'000 intervals / 10'000
          // gives 250.
          out += fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC]", utc.tm_year + 1900, utc.tm_mon + 1,
                             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, since % 10'000'000 / 10'000);
          out += rest.substr(kClose.size());
          continue;
        }
      }
    }
    out += line;
  }
  return out;
}

void append_log_line(std::string_view message) {
  auto path = log_file_path();
  if (!path) return;
  struct stat st {};
  // The size is checked before writing, so the file may pass the limit by its last line. One older
  // generation is kept, and each rotation replaces it.
  if (::stat(path->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes) {
    const fs::path old = fs::path(*path).concat(".1");
    ::unlink(old.c_str());
    ::rename(path->c_str(), old.c_str());
  }
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = fmt::format("[{}] {}\n", log_time_stamp(), message);
  // One write keeps concurrent writers' lines whole.
  std::string_view rest = line;
  // A short write goes on with the remainder; an error other than EINTR drops what is left of the
  // line.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace buildloft

// How the running program is updated: its kind of installation, the words
// for it, and the failure an installer left for the next start.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/folders.hpp"
#include "core/runtime_root.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"

namespace buildloft::updater {

namespace fs = std::filesystem;

namespace {

// Where an installer leaves the reason it failed for the version it starts,
// and where the next start keeps it until the user dismisses it.
constexpr const char* kUpdateFailureFile = "update-failure";
constexpr const char* kUpdateNoticeFile = "update-failure.notice";
// Size limit passed to both reads below, the new report and the kept notice: 64 KiB each.
constexpr std::size_t kUpdateFailureLimit = 65'536;
}  // namespace

std::string_view installation_name(Installation installation) {
  switch (installation) {
    case Installation::per_user: return "perUser";
    case Installation::package: return "package";
    case Installation::source_build: return "sourceBuild";
    case Installation::copy: return "copy";
  }
  // Reached only by a value outside the enumerators, which is then named like a copy installed by
  // hand.
  return "copy";
}

// The first match wins, so the order matters: the per-user folder, then a CMakeCache.txt beside
// the program, then the path prefix. A build tree located under /usr therefore counts as a source
// build, not as a package.
Installation installation_of(const fs::path& program, const fs::path& data_home) {
  if (is_per_user_installation(program, data_home)) return Installation::per_user;
  std::error_code ec;
  if (fs::is_regular_file(program.parent_path() / "CMakeCache.txt", ec)) return Installation::source_build;
  // Normalised first, so that a path such as /usr/lib/../local/bin/buildloft is judged as
  // /usr/local/bin/buildloft and ends up as a copy.
  const std::string path = program.lexically_normal().string();
  // /usr is the package manager's, /usr/local the local administrator's.
  if (path.starts_with("/usr/") && !path.starts_with("/usr/local/")) return Installation::package;
  return Installation::copy;
}

Installation this_installation() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // Without its own path the program cannot be classified, so it takes the same fallback as
  // installation_of.
  if (ec) return Installation::copy;
  const auto data = folders::data_home();
  // An unknown data home is passed as an empty path; is_per_user_installation refuses that, and
  // the remaining checks still run.
  return installation_of(program, data ? *data : fs::path());
}

std::string_view how_updated(Installation installation) {
  switch (installation) {
    case Installation::per_user:
      return "This Buildloft installation is updated by installing the new version with its installer";
    case Installation::package:
      return "This Buildloft installation is updated by the system's package manager, not by Buildloft itself";
    case Installation::source_build:
      return "This is a source build of Buildloft: it is updated by pulling the latest source and building it "
             "again, not by Buildloft itself";
    case Installation::copy:
      return "This copy of Buildloft was installed by hand: it is updated by installing the new version again, "
             "not by Buildloft itself";
  }
  return {};
}

bool has_release_key(const ReleaseTrust& trust) { return trust.key.has_value() && !trust.key_id.empty(); }

// The note is empty only when a key is present and self_update is set. Without a key it holds the
// missing-key sentence followed by the manual route; with a key but no self_update it holds the
// manual route alone.
ordered_json update_route(const UpdaterSetup& setup) {
  const bool keyed = has_release_key(setup.trust);
  std::string note;
  if (!keyed) note = fmt::format("{}. ", kNoReleaseKey);
  if (!keyed || !setup.self_update) note += fmt::format("{}.", how_updated(setup.installation));
  ordered_json route;
  route["installation"] = installation_name(setup.installation);
  route["selfUpdate"] = setup.self_update && keyed;
  route["releaseKey"] = keyed;
  route["note"] = note;
  return route;
}

// Returns null JSON when there is nothing to show, and an error only when the runtime root, a
// rename or an unlink fails. Both files hold the failed version on the first line and the reason
// on the rest.
Result<ordered_json> pending_update_failure(std::string_view running_version) {
  // Keeps two threads from handling the same report at once, which could log it twice or make the
  // second rename fail.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path fresh = *root / kUpdateFailureFile, notice = *root / kUpdateNoticeFile;

  // An installer's new report: logged once, then kept as the notice.
  if (auto text = read_stored_file(fresh, LastLink::Refuse, kUpdateFailureLimit); text || text.error() != ENOENT) {
    if (text && is_valid_utf8(*text)) {
      const std::string_view body = *text;
      const auto nl = body.find('\n');
      append_log_line(fmt::format("update to {} failed: {}", trim_white_space(body.substr(0, nl)),
                                  trim_white_space(nl == std::string_view::npos ? "" : body.substr(nl + 1))));
      // The rename replaces an older notice and removes the fresh name, so later calls do not log
      // this report again. If it fails, the report stays and is logged again next time.
      if (::rename(fresh.c_str(), notice.c_str()) != 0) return fail(last_os_error());
    } else if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
      // A report that cannot be read or is not UTF-8 is deleted without a log line, and an
      // existing notice stays as it was.
      return fail(last_os_error());
    }
  }

  auto text = read_stored_file(notice, LastLink::Refuse, kUpdateFailureLimit);
  if (!text || !is_valid_utf8(*text)) return ordered_json(nullptr);
  const std::string_view body = *text;
  const auto nl = body.find('\n');
  const std::string version(trim_white_space(body.substr(0, nl)));
  // The version that failed runs now, or a later one: the failure is over.
  if (!compare_versions(version, running_version)) {
    if (::unlink(notice.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
    return ordered_json(nullptr);
  }
  ordered_json failure;
  failure["version"] = version;
  failure["reason"] = std::string(trim_white_space(nl == std::string_view::npos ? "" : body.substr(nl + 1)));
  return failure;
}

Status dismiss_update_failure() {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  // A notice that is already gone counts as dismissed. A fresh report not yet turned into a notice
  // is untouched and appears on the next pending_update_failure call.
  if (::unlink((*root / kUpdateNoticeFile).c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  return {};
}

}  // namespace buildloft::updater

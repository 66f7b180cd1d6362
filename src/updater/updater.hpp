#pragma once
// The application's self-update: the release manifest check, the download
// and proof of the installer, and its start.
// Commands: buildloft_update_route, check_buildloft_update,
// download_buildloft_update, install_buildloft_update, update_failure,
// dismiss_update_failure (all on the blocking pool).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "updater/release.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::updater {

// Whether `program` (a real path) is a version of the per-user installation
// under `data_home` (<data_home>/io.quorlenix.buildloft/versions/...).
bool is_per_user_installation(const std::filesystem::path& program, const std::filesystem::path& data_home);
// The same for the running program and this user's data folder.
bool runs_per_user_installation();

// How the running copy of the program came to be where it is, which says how
// it is updated.
enum class Installation { per_user, package, source_build, copy };
// "perUser", "package", "sourceBuild", "copy".
std::string_view installation_name(Installation installation);
// `program` (a real path): a version of the per-user installation under
// `data_home`; a program beside its build's CMakeCache.txt; one the package
// manager put in place (in /usr but not /usr/local); else a copy installed
// by hand.
Installation installation_of(const std::filesystem::path& program, const std::filesystem::path& data_home);
Installation this_installation();
// How an installation that does not install its own updates is updated.
std::string_view how_updated(Installation installation);
// What a build without the release signing key says of its updates.
inline constexpr std::string_view kNoReleaseKey =
    "This build does not update itself: it was built without the release signing key, so it cannot verify an "
    "update";

struct UpdaterSetup {
  ReleaseTrust trust = built_in_release_trust();
  UpdateLimits limits;
  // The running program's version, which a release must be newer than.
  std::string current_version;
  // The start options a relaunched version gets again (--automation, say):
  // left for the installer in the runtime root's "relaunch-args", one a line.
  std::vector<std::string> relaunch_args;
  // Gives up this instance's lock and socket, so that a relaunched version
  // does not hand over to the process that is about to end.
  std::function<void()> release_instance;
  Installation installation = this_installation();
  // Whether this program installs its own updates: only the per-user
  // installation does.
  bool self_update = installation == Installation::per_user;
};

// Whether the trust holds a release signing key and its id.
bool has_release_key(const ReleaseTrust& trust);
// {"installation", "selfUpdate", "releaseKey", "note"}: how this program is
// updated; the note (empty when it updates itself) says so in words.
ordered_json update_route(const UpdaterSetup& setup);

void register_updater(command::Table& t, UpdaterSetup setup);

// BuildloftUpdateInfo of the newest stable release the manifests offer.
Result<ordered_json> check_buildloft_update(const ReleaseTrust& trust, const UpdateLimits& limits,
                                           std::string_view current_version);
// Downloads, proves and stores the installer; answers the stored file's path.
Result<std::string> download_buildloft_update(std::string_view url, std::string_view sha256,
                                              std::string_view signature_url, const ReleaseTrust& trust,
                                              const UpdateLimits& limits);
// Proves the stored installer once more and starts it, detached, with
// "--passive --relaunch"; returns once it runs.
Status start_buildloft_installer(const std::filesystem::path& path, const ReleaseTrust& trust);
// Leaves the start options for the installer's relaunch (none: no file).
Status write_relaunch_args(const std::vector<std::string>& args);
// The failure an installer started with --relaunch left in the runtime root's
// "update-failure" ({"version", "reason"}): written to the log when first
// seen, then kept ("update-failure.notice") until it is dismissed or
// `running_version` is at or past the version that failed. Null when there
// is none.
Result<ordered_json> pending_update_failure(std::string_view running_version);
Status dismiss_update_failure();

}  // namespace buildloft::updater

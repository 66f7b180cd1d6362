#pragma once
// The application's self-update: the release manifest check, the download
// and proof of the installer, and its start.
// Commands: check_buildloft_update, download_buildloft_update,
// install_buildloft_update, take_update_failure (all on the blocking pool).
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
  // Whether this program installs its own updates: only the per-user
  // installation does; the package manager updates a system-wide one.
  bool self_update = runs_per_user_installation();
};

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
// "update-failure" ({"version", "reason"}), removed as it is read; null when
// there is none.
Result<ordered_json> take_update_failure();

}  // namespace buildloft::updater
